// DokanMain and DokanRemoveMountPoint over a FUSE 3 session (the high-level, path-based API, which
// matches the callbacks' path-based world). Every FUSE request becomes the callback sequence a
// Dokan volume would see for the same work; docs/drive-platform.md has the table.
//
// DokanMain's own thread serves the volume, with helper threads beside it once the session has
// started: each waits on the FUSE device and an eventfd, so DokanRemoveMountPoint can wake them at
// any time. Where the kernel offers requests over io_uring, threads kept on each processor serve
// them instead (FuseRing.h). Whoever serves, requests that reach names are served alone and
// requests on one open file beside one another, one at a time per file (RequestOrder.h).

#define FUSE_USE_VERSION 35

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/Dokan.h"
#include "platform/dokan/DokanHost.h"
#include "platform/dokan/RequestOrder.h"
#include "platform/fusering/FuseInit.h"
#include "platform/fusering/FuseRing.h"
#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/FileTime.h"
#include "platform/fileapi/PathText.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

namespace tarvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Attribute, entry and negative entries live this long in the kernel: short, so that what another
// program changes in a backing folder shows on the drive within a second.
constexpr double kCacheSeconds = 1.0;
// How long DokanRemoveMountPoint waits for the loop to finish before it detaches the mount itself.
constexpr auto kRemoveWait = std::chrono::seconds(10);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opcodes of the FUSE protocol that no callback serves.
constexpr uint32_t kFuseForget = 2;
constexpr uint32_t kFuseInterrupt = 36;
constexpr uint32_t kFuseBatchForget = 42;

// The opcode in a request's header (after its length); 0 for a request too short to hold one.
uint32_t OpcodeOf(const fuse_buf& buf)
{
    uint32_t opcode = 0;
    if (buf.size >= 8) std::memcpy(&opcode, static_cast<const char*>(buf.mem) + 4, sizeof opcode);
    return opcode;
}

void Trace(const std::string& text)
{
    OutputDebugStringA(("[Tarvel] dokan: " + text + "\n").c_str());
}

// ---------------------------------------------------------------------------------------------
// One open on the volume, as the callbacks see it.

struct Instance;

struct Open {
    DOKAN_FILE_INFO info{};
    Instance* volume = nullptr;
    std::string fusePath; // the path the open was last seen under
    std::wstring path;    // the same in Windows form
    bool closed = false;
    uint64_t node = 0;     // the kernel's node of the opened object; 0 while unknown
    // Of a folder open: the handle libfuse made for it and gave the kernel (its opendir reply
    // names it). libfuse frees that handle only in the folder's release.
    uint64_t folderHandle = 0;
    bool nameless = false; // every name of the object is gone (unlinked, or replaced by a rename)
    // A folder listing, taken at offset 0 and served from here for later offsets. A large folder's
    // listing is held in three blocks, not in one allocation per name: the names one after the
    // other (each followed by a NUL), the attributes, and per entry where its name and attributes
    // are. Entries that carry their kind only share one set of attributes while they are alike (a
    // listing of 20,000 names then holds about 1,000 stat structures, not 20,000).
    struct Listing {
        static constexpr uint32_t kNone = UINT32_MAX;
        struct Entry {
            uint32_t name = 0; // offset into names
            uint32_t stat = kNone;
            bool attributes = false; // the stat holds the entry's attributes, not only its kind
        };
        std::string names;
        std::vector<Entry> entries;
        std::vector<struct stat> stats;
        // What FillStat made a stat from: kind-only entries made from the same share one.
        struct StatSource {
            DWORD attributes = 0;
            ULONGLONG size = 0;
            FILETIME access{}, write{};
            bool operator==(const StatSource& o) const
            {
                return attributes == o.attributes && size == o.size &&
                       access.dwLowDateTime == o.access.dwLowDateTime &&
                       access.dwHighDateTime == o.access.dwHighDateTime &&
                       write.dwLowDateTime == o.write.dwLowDateTime && write.dwHighDateTime == o.write.dwHighDateTime;
            }
        };
        uint32_t sharedStat = kNone; // the stat kind-only entries share lately
        StatSource shared;           // what it was made from
        const char* Name(const Entry& e) const { return names.data() + e.name; }
        uint32_t AddStat(const struct stat& st)
        {
            stats.push_back(st);
            return static_cast<uint32_t>(stats.size() - 1);
        }
    };
    Listing listing;
    bool entriesRead = false; // the folder was read in full for them (AddAttributes)
};

// One running volume.
struct Instance {
    std::string folder;
    std::optional<std::string> device; // of the mount, as the mount table showed it once mounted
    PDOKAN_OPTIONS options = nullptr;
    PDOKAN_OPERATIONS ops = nullptr;
    int wakeFd = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::thread::id loopThread;
    // Changed only by requests served alone (opens, releases, renames, deletes); file requests
    // read them.
    std::unordered_set<Open*> opens;
    // Opens whose object has no name left, by kernel node. The kernel asks for their attributes,
    // and changes them, by node alone (fstat, fchmod, futimens), where the path-based layer can
    // only answer ESTALE; such requests are served through one of these opens instead.
    std::unordered_multimap<uint64_t, Open*> nameless;
    // Which requests may be served at the same time, by the device's threads or the rings'.
    RequestOrder order;
    std::unique_ptr<FuseRing> ring;      // requests over io_uring, when the kernel offers them
    std::atomic<bool> ringFailed{false}; // a ring queue broke: the session ends

    // Thread id → process id, since FUSE reports the calling thread.
    std::mutex tgidMutex;
    std::unordered_map<pid_t, std::pair<pid_t, Clock::time_point>> tgidCache;

    std::atomic<bool> stopRequested{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
};

std::mutex gInstancesMutex;
std::map<std::string, std::shared_ptr<Instance>> gInstances;

// The volume whose request this thread serves (a ring thread); the loop thread is loopThread.
thread_local Instance* tServingVolume = nullptr;

// The request this thread serves, as its header names it. A create learns its object's node only
// from its own reply, which passes through HostWritev on this thread.
struct CurrentRequest {
    uint32_t opcode = 0;
    uint64_t unique = 0;
    uint64_t node = 0;
    Open* created = nullptr; // the open a create made, waiting for its node
    Open* openedFolder = nullptr; // the open an opendir made, waiting for libfuse's handle
};
thread_local CurrentRequest tRequest;

// Set while the host serves a request of its own making (the end of a volume releases the folders
// the kernel never released): its reply goes nowhere.
thread_local bool tOwnRequest = false;
// A read reply whose body lies in a buffer the library does not own (the ring's payload buffer, or
// the serving thread's own read buffer: OpReadBuf): the library frees the buffers of a read's reply
// once the reply is out, so HostWritev takes that buffer out of it as the reply passes.
thread_local fuse_bufvec* tLentBody = nullptr;

Instance& Self()
{
    return *static_cast<Instance*>(fuse_get_context()->private_data);
}

pid_t ProcessOfThread(Instance& v, pid_t tid)
{
    if (tid <= 0) return tid;
    const auto now = Clock::now();
    {
        std::lock_guard lock(v.tgidMutex);
        if (auto it = v.tgidCache.find(tid);
            it != v.tgidCache.end() && now - it->second.second < std::chrono::seconds(2))
            return it->second.first;
    }
    pid_t tgid = tid;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "Tgid:", 5) == 0) {
                tgid = static_cast<pid_t>(std::strtol(line + 5, nullptr, 10));
                break;
            }
        }
        std::fclose(f);
    }
    std::lock_guard lock(v.tgidMutex);
    if (v.tgidCache.size() > 256) v.tgidCache.clear();
    v.tgidCache[tid] = {tgid, now};
    return tgid;
}

// The process behind the current request; 0 when the kernel names none (a release, say).
ULONG CallerPid(Instance& v)
{
    return static_cast<ULONG>(ProcessOfThread(v, fuse_get_context()->pid));
}

// "/Box/dir/file" → L"\Box\dir\file". A name holding '\' cannot be told apart from a separator on
// the callbacks' side, and one holding ':' names a stream there: both are invalid names (EINVAL);
// a name that is not UTF-8 has no wide form (EILSEQ).
int ToDokanPath(const char* fusePath, std::wstring& out)
{
    if (!fusePath) return EINVAL;
    if (std::strpbrk(fusePath, "\\:")) return EINVAL;
    auto wide = Utf8ToWide(fusePath);
    if (!wide) return EILSEQ;
    std::replace(wide->begin(), wide->end(), L'/', L'\\');
    if (wide->empty()) *wide = L"\\";
    out = std::move(*wide);
    return 0;
}

void PrepareInfo(Instance& v, Open& o, ULONG pid)
{
    o.info.DokanOptions = v.options;
    o.info.DokanContext = reinterpret_cast<ULONG64>(&o);
    o.volume = &v;
    if (pid != 0) o.info.ProcessId = pid;
}

Open* OpenOf(fuse_file_info* fi)
{
    return fi ? reinterpret_cast<Open*>(fi->fh) : nullptr;
}

// Brings an open's path up to date (the high-level layer follows renames) and notes the caller.
int Refresh(Instance& v, Open& o, const char* fusePath)
{
    if (fusePath && o.fusePath != fusePath) {
        std::wstring path;
        if (int err = ToDokanPath(fusePath, path)) return err;
        o.fusePath = fusePath;
        o.path = std::move(path);
    }
    PrepareInfo(v, o, CallerPid(v));
    return 0;
}

struct CreateRequest {
    ACCESS_MASK access = 0;
    ULONG attributes = 0;
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;
    bool directory = false; // the request is for a folder
};

// Runs a callback that has no result to report; an exception is traced and goes no further (this
// runs in destructors and at the end of the volume too).
template <typename Call> void Quietly(const char* what, Call call)
{
    try {
        call();
    } catch (const std::exception& e) {
        Trace(std::string(what) + " failed: " + e.what());
    } catch (...) {
        Trace(std::string(what) + " failed");
    }
}

// The end of an open: Cleanup, then CloseFile, once. The last error Cleanup left is returned: a
// deletion it called off (DeleteOnClose cleared) leaves its reason there.
DWORD CloseOpen(Instance& v, Open& o)
{
    if (o.closed) return ERROR_SUCCESS;
    o.closed = true;
    DWORD error = ERROR_SUCCESS;
    if (v.ops->Cleanup)
        Quietly("Cleanup", [&] {
            SetLastError(ERROR_SUCCESS);
            v.ops->Cleanup(o.path.c_str(), &o.info);
            error = GetLastError();
        });
    if (v.ops->CloseFile) Quietly("CloseFile", [&] { v.ops->CloseFile(o.path.c_str(), &o.info); });
    return error;
}

// ZwCreateFile for an open. A collision under a disposition that may open an existing object is
// how the callbacks say "opened, and it was there already": that is success. A failed create that
// left a context behind is cleaned up and closed so nothing leaks.
NTSTATUS CreateOpen(Instance& v, Open& o, const CreateRequest& r)
{
    o.info.IsDirectory = r.directory ? 1 : 0;
    o.info.SynchronousIo = (r.options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) ? 1 : 0;
    o.info.Nocache = (r.options & FILE_NO_INTERMEDIATE_BUFFERING) ? 1 : 0;
    if (!v.ops->ZwCreateFile) return STATUS_SUCCESS;
    DOKAN_IO_SECURITY_CONTEXT security{};
    security.AccessState.OriginalDesiredAccess = r.access;
    security.AccessState.RemainingDesiredAccess = r.access;
    security.DesiredAccess = r.access;
    NTSTATUS status = v.ops->ZwCreateFile(o.path.c_str(), &security, r.access, r.attributes, kShareAll,
                                          r.disposition, r.options, &o.info);
    if (status == STATUS_OBJECT_NAME_COLLISION &&
        (r.disposition == FILE_OPEN_IF || r.disposition == FILE_OVERWRITE_IF ||
         r.disposition == FILE_SUPERSEDE))
        status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        if (o.info.Context != 0) CloseOpen(v, o);
        o.closed = true;
    }
    return status;
}

// An open made by the host for one request (getattr, truncate, utimens, unlink, rename, …),
// closed again when the object goes.
class ScopedOpen {
public:
    ScopedOpen(Instance& v) : v_(v) {}
    ~ScopedOpen()
    {
        if (created_) CloseOpen(v_, o_);
    }
    ScopedOpen(const ScopedOpen&) = delete;
    ScopedOpen& operator=(const ScopedOpen&) = delete;

    // 0 or an errno.
    int Create(const char* fusePath, const CreateRequest& r, NTSTATUS* statusOut = nullptr)
    {
        if (int err = ToDokanPath(fusePath, o_.path)) return err;
        o_.fusePath = fusePath;
        PrepareInfo(v_, o_, CallerPid(v_));
        NTSTATUS status = CreateOpen(v_, o_, r);
        if (statusOut) *statusOut = status;
        if (!NT_SUCCESS(status)) return ErrnoFromNtStatus(status);
        created_ = true;
        return 0;
    }
    Open& open() { return o_; }

private:
    Instance& v_;
    Open o_;
    bool created_ = false;
};

timespec ToTimespec(const FILETIME& ft)
{
    if (ft.dwHighDateTime == 0 && ft.dwLowDateTime == 0) return timespec{0, 0};
    return FileTimeToTimespec(ft);
}

void FillStat(Instance& v, DWORD attributes, bool directory, ULONGLONG size, const FILETIME& access,
              const FILETIME& write, DWORD links, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    directory =
        directory || (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    if (directory) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_size = 0;
    } else {
        const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
        st->st_mode = S_IFREG | (readOnly ? 0444 : 0644);
        st->st_nlink = links ? links : 1;
        st->st_size = static_cast<off_t>(size);
    }
    st->st_uid = v.uid;
    st->st_gid = v.gid;
    const ULONG unit = v.options->AllocationUnitSize ? v.options->AllocationUnitSize : 4096;
    st->st_blksize = static_cast<blksize_t>(unit);
    st->st_blocks = static_cast<blkcnt_t>((st->st_size + 511) / 512);
    st->st_atim = ToTimespec(access);
    st->st_mtim = ToTimespec(write);
    st->st_ctim = st->st_mtim;
}

int StatOfOpen(Instance& v, Open& o, struct stat* st)
{
    if (!v.ops->GetFileInformation) return EOPNOTSUPP;
    BY_HANDLE_FILE_INFORMATION bh{};
    NTSTATUS status = v.ops->GetFileInformation(o.path.c_str(), &bh, &o.info);
    if (!NT_SUCCESS(status)) return ErrnoFromNtStatus(status);
    const ULONGLONG size = (static_cast<ULONGLONG>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    FillStat(v, bh.dwFileAttributes, o.info.IsDirectory != 0, size, bh.ftLastAccessTime, bh.ftLastWriteTime,
             bh.nNumberOfLinks, st);
    return 0;
}

// The object the opens under `fusePath` reached has lost that name (there are no hard links on the
// volume, so it was the only one): from now on they are found by their node.
void MarkNameless(Instance& v, const std::string& fusePath)
{
    for (Open* o : v.opens) {
        if (o->nameless || o->closed || o->fusePath != fusePath) continue;
        o->nameless = true;
        if (o->node != 0) v.nameless.emplace(o->node, o);
    }
}

void ForgetNameless(Instance& v, Open& o)
{
    auto [first, last] = v.nameless.equal_range(o.node);
    for (auto it = first; it != last; ++it)
        if (it->second == &o) {
            v.nameless.erase(it);
            return;
        }
}

// ---------------------------------------------------------------------------------------------
// FUSE operations

void* OpInit(fuse_conn_info* conn, fuse_config* cfg)
{
    // An O_TRUNC open arrives as one open with FILE_OVERWRITE, so the drive can give the file a fresh
    // key instead of cutting it to zero behind an existing header.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    cfg->entry_timeout = kCacheSeconds;
    cfg->attr_timeout = kCacheSeconds;
    cfg->negative_timeout = kCacheSeconds;
    // Unlinking an open file deletes it, as the callbacks decide, instead of hiding it under a
    // ".fuse_hidden" name; requests on such an open still come, without a path.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->use_ino = 0;
    cfg->kernel_cache = 0;
    cfg->direct_io = 0;
    return fuse_get_context()->private_data;
}

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    Instance& v = Self();
    if (Open* o = OpenOf(fi)) {
        if (int err = Refresh(v, *o, path)) return -err;
        if (int err = StatOfOpen(v, *o, st)) return -err;
        if (o->nameless) st->st_nlink = 0;
        return 0;
    }
    ScopedOpen open(v);
    CreateRequest r;
    r.access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    int err = open.Create(path, r);
    if (!err) err = StatOfOpen(v, open.open(), st);
    if (err && path && std::strcmp(path, "/") == 0) {
        // The root of a volume always exists, whatever the callbacks make of it.
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        FillStat(v, FILE_ATTRIBUTE_DIRECTORY, true, 0, now, now, 0, st);
        return 0;
    }
    return -err;
}

ACCESS_MASK AccessForFlags(int flags)
{
    ACCESS_MASK access = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: access = FILE_GENERIC_READ; break;
    // The drive reads an encrypted file's header before it can write content, so a write-only
    // open also asks to read.
    case O_WRONLY: access = FILE_GENERIC_WRITE | FILE_READ_DATA; break;
    default: access = FILE_GENERIC_READ | FILE_GENERIC_WRITE; break;
    }
    if (flags & O_TRUNC) access |= FILE_GENERIC_WRITE;
    return access;
}

ULONG OptionsForFlags(int flags)
{
    ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    if (flags & (O_SYNC | O_DSYNC)) options |= FILE_WRITE_THROUGH;
    if (flags & O_DIRECT) options |= FILE_NO_INTERMEDIATE_BUFFERING;
    return options;
}

int OpenWith(const char* path, fuse_file_info* fi, const CreateRequest& r)
{
    Instance& v = Self();
    auto o = std::make_unique<Open>();
    if (int err = ToDokanPath(path, o->path)) return -err;
    o->fusePath = path;
    PrepareInfo(v, *o, CallerPid(v));
    o->info.WriteToEndOfFile = (fi->flags & O_APPEND) ? 1 : 0;
    NTSTATUS status = CreateOpen(v, *o, r);
    if (!NT_SUCCESS(status)) return -ErrnoFromNtStatus(status);
    if (o->info.IsDirectory && !r.directory) {
        // Not for a file open: the kernel sends opendir for folders.
        CloseOpen(v, *o);
        return -EISDIR;
    }
    fi->fh = reinterpret_cast<uint64_t>(o.get());
    fi->direct_io = 0;
    fi->keep_cache = 0;
    if (tRequest.opcode == FUSE_OPEN || tRequest.opcode == FUSE_OPENDIR)
        o->node = tRequest.node;
    else if (tRequest.opcode == FUSE_CREATE)
        tRequest.created = o.get();
    v.opens.insert(o.release());
    return 0;
}

int OpOpen(const char* path, fuse_file_info* fi)
{
    CreateRequest r;
    r.access = AccessForFlags(fi->flags);
    r.disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
    r.options = OptionsForFlags(fi->flags);
    return OpenWith(path, fi, r);
}

int OpCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    CreateRequest r;
    r.access = AccessForFlags(fi->flags);
    r.attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    r.disposition = (fi->flags & O_EXCL)    ? FILE_CREATE
                    : (fi->flags & O_TRUNC) ? FILE_OVERWRITE_IF
                                            : FILE_OPEN_IF;
    r.options = OptionsForFlags(fi->flags);
    return OpenWith(path, fi, r);
}

int OpRead(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    Instance& v = Self();
    Open* o = OpenOf(fi);
    if (!o) return -EBADF;
    if (int err = Refresh(v, *o, path)) return -err;
    if (!v.ops->ReadFile) return -EOPNOTSUPP;
    size_t total = 0;
    while (total < size) {
        DWORD want = static_cast<DWORD>(std::min<size_t>(size - total, 0x7FFFFFFF));
        DWORD got = 0;
        NTSTATUS status = v.ops->ReadFile(o->path.c_str(), buf + total, want, &got,
                                          static_cast<LONGLONG>(offset + total), &o->info);
        if (status == STATUS_END_OF_FILE) break;
        if (!NT_SUCCESS(status)) {
            if (total > 0) break;
            return -ErrnoFromNtStatus(status);
        }
        if (got == 0) break;
        total += std::min<DWORD>(got, want);
    }
    return static_cast<int>(total);
}

// Over io_uring the data is read straight into the ring entry's payload buffer, where the reply's
// body has to be, instead of into a buffer of its own that the reply would then copy there. Over
// the device a read of up to 128 KiB (the read-ahead's size, most reads) goes into a buffer the
// serving thread keeps: several threads serve the device side by side, and a buffer from the
// allocator for every read would have them queue for its one arena (ProcessMemory.h).
int OpReadBuf(const char* path, fuse_bufvec** bufp, size_t size, off_t offset, fuse_file_info* fi)
{
    constexpr size_t kKeptReadBuffer = 128 * 1024;
    thread_local std::unique_ptr<char[]> kept;
    std::unique_ptr<fuse_bufvec, decltype(&std::free)> vec(
        static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec))), &std::free);
    if (!vec) return -ENOMEM;
    *vec = FUSE_BUFVEC_INIT(0);
    char* lent = static_cast<char*>(FuseRing::ReplyBody(size));
    if (!lent && size <= kKeptReadBuffer) {
        if (!kept) kept.reset(new (std::nothrow) char[kKeptReadBuffer]);
        lent = kept.get();
    }
    std::unique_ptr<char, decltype(&std::free)> own(nullptr, &std::free);
    if (!lent) {
        own.reset(static_cast<char*>(std::malloc(std::max<size_t>(size, 1))));
        if (!own) return -ENOMEM;
    }
    const int res = OpRead(path, lent ? lent : own.get(), size, offset, fi);
    if (res < 0) return res;
    vec->buf[0].size = static_cast<size_t>(res);
    vec->buf[0].mem = lent ? lent : own.release();
    if (lent) tLentBody = vec.get();
    *bufp = vec.release();
    return 0;
}

int OpWrite(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    Instance& v = Self();
    Open* o = OpenOf(fi);
    if (!o) return -EBADF;
    if (int err = Refresh(v, *o, path)) return -err;
    if (!v.ops->WriteFile) return -EOPNOTSUPP;
    // Page-cache write-back of a shared mapping is the paging I/O of this platform.
    o->info.PagingIo = fi->writepage ? 1 : 0;
    size_t total = 0;
    while (total < size) {
        DWORD want = static_cast<DWORD>(std::min<size_t>(size - total, 0x7FFFFFFF));
        DWORD written = 0;
        NTSTATUS status = v.ops->WriteFile(o->path.c_str(), buf + total, want, &written,
                                           static_cast<LONGLONG>(offset + total), &o->info);
        if (!NT_SUCCESS(status)) {
            if (total > 0) break;
            o->info.PagingIo = 0;
            return -ErrnoFromNtStatus(status);
        }
        if (written == 0) break;
        total += std::min<DWORD>(written, want);
    }
    o->info.PagingIo = 0;
    return static_cast<int>(total);
}

int OpFsync(const char* path, int, fuse_file_info* fi)
{
    Instance& v = Self();
    Open* o = OpenOf(fi);
    if (!o) return -EBADF;
    if (int err = Refresh(v, *o, path)) return -err;
    if (!v.ops->FlushFileBuffers) return 0;
    return -ErrnoFromNtStatus(v.ops->FlushFileBuffers(o->path.c_str(), &o->info));
}

int OpRelease(const char* path, fuse_file_info* fi)
{
    Instance& v = Self();
    Open* o = OpenOf(fi);
    if (!o) return 0;
    if (path && o->fusePath != path && !o->nameless) Refresh(v, *o, path);
    CloseOpen(v, *o);
    if (o->nameless) ForgetNameless(v, *o);
    v.opens.erase(o);
    delete o;
    fi->fh = 0;
    return 0;
}

int OpOpendir(const char* path, fuse_file_info* fi)
{
    CreateRequest r;
    r.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    r.disposition = FILE_OPEN;
    r.options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
    r.directory = true;
    int err = OpenWith(path, fi, r);
    if (err) return err;
    if (!OpenOf(fi)->info.IsDirectory) {
        // The callbacks found a file under the name.
        OpRelease(path, fi);
        return -ENOTDIR;
    }
    if (tRequest.opcode == FUSE_OPENDIR) tRequest.openedFolder = OpenOf(fi);
    return 0;
}

int FillFindData(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO info)
{
    Open* o = reinterpret_cast<Open*>(info->DokanContext);
    if (!o || !data) return 0;
    const size_t length = wcsnlen(data->cFileName, MAX_PATH);
    std::wstring_view name(data->cFileName, length);
    // A name the caller could not hand back to us is not listed.
    if (name.empty()) return 0;
    for (const wchar_t c : name)
        if (c == L'/' || c == L'\\') return 0;
    // Kept per thread: every name of a listing passes here. The name holds no NUL (wcsnlen).
    thread_local std::string utf8;
    if (!EncodeUtf8Strict(name, utf8)) return 0;
    Open::Listing& l = o->listing;
    Instance& v = *o->volume;
    const bool attributes = data->dwReserved1 != kFindDataNameOnly;
    const ULONGLONG size = (static_cast<ULONGLONG>(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
    const Open::Listing::StatSource source{data->dwFileAttributes, size, data->ftLastAccessTime,
                                           data->ftLastWriteTime};
    // "." and ".." have their places at the start (ListFolder); a second one of either is dropped.
    if (utf8 == "." || utf8 == "..") {
        Open::Listing::Entry& place = l.entries[utf8 == "." ? 0 : 1];
        if (place.attributes) return 0;
        place.attributes = attributes;
        FillStat(v, source.attributes, false, size, source.access, source.write, 0, &l.stats[place.stat]);
        return 0;
    }
    Open::Listing::Entry& entry = l.entries.emplace_back();
    entry.name = static_cast<uint32_t>(l.names.size());
    l.names.append(utf8.c_str(), utf8.size() + 1);
    entry.attributes = attributes;
    if (!attributes && l.sharedStat != Open::Listing::kNone && l.shared == source) {
        entry.stat = l.sharedStat;
        return 0;
    }
    entry.stat = static_cast<uint32_t>(l.stats.size());
    FillStat(v, source.attributes, false, size, source.access, source.write, 0, &l.stats.emplace_back());
    if (!attributes) {
        l.sharedStat = entry.stat;
        l.shared = source;
    }
    return 0;
}

int FillFindDataWithPattern(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO info)
{
    return FillFindData(data, info);
}

// A listing's first reply may carry attributes (READDIRPLUS); the kernel asks for them in later
// replies only when the caller looks at entries while it reads (ls -l), and a plain `find` reads
// names and kinds only. So a listing reads the attributes of its first kAttributedEntries backing
// entries, and of the rest only names and kinds, which costs a stat(2) per entry less. A reply
// that is to carry attributes and meets an entry without them within its first kRepliedEntries
// (what a reply to readdir(3)'s 32 KiB reads holds, about 200) reads the folder once more in full
// (AddAttributes); the margin between the two keeps entries the callbacks do not show from
// costing a full listing in the first reply. Past that, in a larger reply, entries go without
// attributes.
constexpr std::size_t kAttributedEntries = 1024;
constexpr std::size_t kRepliedEntries = 256;

int ListFolder(Instance& v, Open& o, std::size_t attributedEntries = kAttributedEntries)
{
    // "." and ".." come first, once, whether or not the callbacks give them: their places (and
    // attributes of their own) are kept here, and FillFindData fills them when the callbacks do.
    Open::Listing& l = o.listing;
    l = Open::Listing();
    o.entriesRead = false;
    l.names.assign(".\0..\0", 5);
    l.stats.resize(2);
    l.entries.resize(2);
    l.entries[0] = {0, 0, false};
    l.entries[1] = {2, 1, false};
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    {
        const ScopedFindAttributeLimit limit(attributedEntries);
        if (v.ops->FindFiles) status = v.ops->FindFiles(o.path.c_str(), FillFindData, &o.info);
        if (status == STATUS_NOT_IMPLEMENTED && v.ops->FindFilesWithPattern)
            status = v.ops->FindFilesWithPattern(o.path.c_str(), L"*", FillFindDataWithPattern, &o.info);
    }
    if (!NT_SUCCESS(status) && status != STATUS_NO_MORE_FILES) {
        l = Open::Listing();
        return ErrnoFromNtStatus(status);
    }
    for (size_t i = 0; i < 2 && i < l.entries.size(); ++i) {
        Open::Listing::Entry& e = l.entries[i];
        struct stat& st = l.stats[e.stat];
        if (!e.attributes) {
            FILETIME now{};
            GetSystemTimeAsFileTime(&now);
            FillStat(v, FILE_ATTRIBUTE_DIRECTORY, true, 0, now, now, 0, &st);
            e.attributes = true;
        }
        st.st_mode = S_IFDIR | 0755;
        // The kernel gives these two the inode number we pass, and readdir(3) hides entries of
        // inode 0.
        st.st_ino = 1;
    }
    return 0;
}

// Gives the entries of the listing taken at offset 0 their attributes from a fresh full listing,
// matched by name: the names and their order stay those already served from. A name gone since
// stays without attributes (it is then listed without them).
void AddAttributes(Instance& v, Open& o)
{
    Open::Listing served = std::move(o.listing);
    if (ListFolder(v, o, SIZE_MAX) == 0) {
        const Open::Listing& fresh = o.listing;
        std::unordered_map<std::string_view, const struct stat*> byName;
        byName.reserve(fresh.entries.size());
        for (const Open::Listing::Entry& e : fresh.entries) byName.emplace(fresh.Name(e), &fresh.stats[e.stat]);
        for (Open::Listing::Entry& e : served.entries) {
            if (e.attributes) continue;
            if (auto it = byName.find(served.Name(e)); it != byName.end()) {
                e.stat = served.AddStat(*it->second);
                e.attributes = true;
            }
        }
    }
    o.listing = std::move(served);
    // Once per listing: entries still without attributes are gone, and another reading would
    // find them gone again.
    o.entriesRead = true;
}

int OpReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags flags)
{
    Instance& v = Self();
    Open* o = OpenOf(fi);
    if (!o) return -EBADF;
    if (int err = Refresh(v, *o, path)) return -err;
    // Offset 0 is a fresh listing (also after rewinddir); later offsets continue the one taken.
    if (offset == 0)
        if (int err = ListFolder(v, *o)) return -err;
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    const size_t first = static_cast<size_t>(std::max<off_t>(offset, 0));
    if (plus && !o->entriesRead) {
        const size_t end = std::min(o->listing.entries.size(), first + kRepliedEntries);
        for (size_t i = first; i < end; ++i)
            if (!o->listing.entries[i].attributes) {
                AddAttributes(v, *o);
                break;
            }
    }
    const Open::Listing& l = o->listing;
    for (size_t i = first; i < l.entries.size(); ++i) {
        const Open::Listing::Entry& e = l.entries[i];
        // An entry without attributes goes without them also in a reply that carries them: the
        // kernel then looks it up when it is wanted.
        const auto fill = plus && e.attributes ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
        if (filler(buf, l.Name(e), &l.stats[e.stat], static_cast<off_t>(i + 1), fill)) break;
    }
    return 0;
}

int OpReleasedir(const char* path, fuse_file_info* fi)
{
    return OpRelease(path, fi);
}

int OpMkdir(const char* path, mode_t)
{
    Instance& v = Self();
    ScopedOpen open(v);
    CreateRequest r;
    r.access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
    r.attributes = FILE_ATTRIBUTE_NORMAL;
    r.disposition = FILE_CREATE;
    r.options = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT;
    r.directory = true;
    return -open.Create(path, r);
}

// unlink and rmdir: an open for DELETE, the delete request with DeleteOnClose set, then the open's
// end, where the callbacks carry the deletion out.
int DeleteObject(const char* path, bool directory)
{
    Instance& v = Self();
    ScopedOpen open(v);
    CreateRequest r;
    r.access = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    r.disposition = FILE_OPEN;
    r.options = (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_SYNCHRONOUS_IO_NONALERT |
                FILE_OPEN_REPARSE_POINT;
    r.directory = directory;
    if (int err = open.Create(path, r)) return -err;
    Open& o = open.open();
    if (!directory && o.info.IsDirectory) return -EISDIR;
    if (directory && !o.info.IsDirectory) return -ENOTDIR;
    o.info.DeleteOnClose = 1;
    NTSTATUS status = STATUS_SUCCESS;
    auto call = directory ? v.ops->DeleteDirectory : v.ops->DeleteFile;
    if (call) status = call(o.path.c_str(), &o.info);
    if (!NT_SUCCESS(status)) {
        o.info.DeleteOnClose = 0;
        return -ErrnoFromNtStatus(status);
    }
    // The deletion itself happens in cleanup, which can still fail on this system (a read-only
    // backing file system, say). The callbacks then call it off (DeleteOnClose cleared) and leave
    // the reason as the last error; the caller hears of it instead of being told the name is gone.
    const DWORD error = CloseOpen(v, o);
    if (o.info.DeleteOnClose) return 0;
    return error != ERROR_SUCCESS ? -ErrnoFromNtStatus(DokanNtStatusFromWin32(error)) : -EACCES;
}

int OpUnlink(const char* path)
{
    const int result = DeleteObject(path, false);
    if (result == 0) MarkNameless(Self(), path);
    return result;
}

int OpRmdir(const char* path)
{
    const int result = DeleteObject(path, true);
    if (result == 0) MarkNameless(Self(), path);
    return result;
}

// Opens of a renamed object, and of everything below a renamed folder, go on under the new name,
// as they would on Windows. (Requests on an open carry no path: nullpath_ok spares building one.)
void FollowRename(Instance& v, const std::string& from, const std::string& to)
{
    for (Open* o : v.opens) {
        if (o->nameless) continue;
        const std::string& p = o->fusePath;
        if (p.compare(0, from.size(), from) != 0 || (p.size() > from.size() && p[from.size()] != '/'))
            continue;
        std::string moved = to + p.substr(from.size());
        std::wstring path;
        if (ToDokanPath(moved.c_str(), path) != 0) continue;
        o->fusePath = std::move(moved);
        o->path = std::move(path);
    }
}

int OpRename(const char* from, const char* to, unsigned int flags)
{
    Instance& v = Self();
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL; // RENAME_EXCHANGE, RENAME_WHITEOUT
    std::wstring target;
    if (int err = ToDokanPath(to, target)) return -err;
    ScopedOpen open(v);
    CreateRequest r;
    r.access = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    r.disposition = FILE_OPEN;
    r.options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
    if (int err = open.Create(from, r)) return -err;
    if (!v.ops->MoveFile) return -EOPNOTSUPP;
    Open& o = open.open();
    const BOOL replace = (flags & RENAME_NOREPLACE) ? FALSE : TRUE;
    const NTSTATUS status = v.ops->MoveFile(o.path.c_str(), target.c_str(), replace, &o.info);
    if (NT_SUCCESS(status) && std::strcmp(from, to) != 0) {
        // What stood under the target name, and is still open, lost its name to the moved object.
        MarkNameless(v, to);
        FollowRename(v, from, to);
    }
    return -ErrnoFromNtStatus(status);
}

// Runs `call` on the request's open, or on an open made for it when the caller holds none.
template <typename Call> int WithOpen(const char* path, fuse_file_info* fi, ACCESS_MASK access, Call call)
{
    Instance& v = Self();
    if (Open* o = OpenOf(fi)) {
        if (int err = Refresh(v, *o, path)) return -err;
        return -ErrnoFromNtStatus(call(*o));
    }
    ScopedOpen open(v);
    CreateRequest r;
    r.access = access;
    r.disposition = FILE_OPEN;
    r.options = FILE_SYNCHRONOUS_IO_NONALERT;
    if (int err = open.Create(path, r)) return -err;
    return -ErrnoFromNtStatus(call(open.open()));
}

int OpTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    Instance& v = Self();
    if (size < 0) return -EINVAL;
    if (!v.ops->SetEndOfFile) return -EOPNOTSUPP;
    // Reading too: the drive needs the header of an encrypted file to know where content ends.
    return WithOpen(path, fi, FILE_GENERIC_READ | FILE_GENERIC_WRITE, [&](Open& o) {
        if (o.info.IsDirectory) return STATUS_FILE_IS_A_DIRECTORY;
        return v.ops->SetEndOfFile(o.path.c_str(), static_cast<LONGLONG>(size), &o.info);
    });
}

int OpUtimens(const char* path, const timespec tv[2], fuse_file_info* fi)
{
    Instance& v = Self();
    if (!v.ops->SetFileTime) return -EOPNOTSUPP;
    FILETIME times[2]{};
    const FILETIME* given[2]{};
    for (int i = 0; i < 2; ++i) {
        if (tv && tv[i].tv_nsec == UTIME_OMIT) continue;
        if (!tv || tv[i].tv_nsec == UTIME_NOW)
            GetSystemTimeAsFileTime(&times[i]);
        else
            times[i] = FileTimeFromTimespec(tv[i]);
        given[i] = &times[i];
    }
    return WithOpen(path, fi, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, [&](Open& o) {
        return v.ops->SetFileTime(o.path.c_str(), nullptr, given[0], given[1], &o.info);
    });
}

int OpChmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    Instance& v = Self();
    if (!v.ops->SetFileAttributes) return -EOPNOTSUPP;
    // Only "read-only" has a counterpart.
    const DWORD attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    return WithOpen(path, fi, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                    [&](Open& o) { return v.ops->SetFileAttributes(o.path.c_str(), attributes, &o.info); });
}

int OpChown(const char*, uid_t uid, gid_t gid, fuse_file_info*)
{
    // Everything on the volume belongs to its user; giving it to that user changes nothing.
    Instance& v = Self();
    if ((uid != static_cast<uid_t>(-1) && uid != v.uid) || (gid != static_cast<gid_t>(-1) && gid != v.gid))
        return -EPERM;
    return 0;
}

int OpStatfs(const char*, struct statvfs* st)
{
    Instance& v = Self();
    Open volume;
    PrepareInfo(v, volume, CallerPid(v));
    ULONGLONG available = 0, total = 0, free = 0;
    if (v.ops->GetDiskFreeSpace) {
        NTSTATUS status = v.ops->GetDiskFreeSpace(&available, &total, &free, &volume.info);
        if (!NT_SUCCESS(status)) return -ErrnoFromNtStatus(status);
    }
    DWORD maxComponent = 255;
    if (v.ops->GetVolumeInformation) {
        WCHAR name[MAX_PATH + 1]{};
        WCHAR fsName[MAX_PATH + 1]{};
        DWORD serial = 0, flags = 0, component = 0;
        NTSTATUS status = v.ops->GetVolumeInformation(name, MAX_PATH, &serial, &component, &flags, fsName,
                                                      MAX_PATH, &volume.info);
        if (NT_SUCCESS(status) && component) maxComponent = std::min<DWORD>(component, 255);
    }
    std::memset(st, 0, sizeof *st);
    const ULONG unit = v.options->AllocationUnitSize ? v.options->AllocationUnitSize : 4096;
    st->f_bsize = unit;
    st->f_frsize = unit;
    st->f_blocks = total / unit;
    st->f_bfree = free / unit;
    st->f_bavail = available / unit;
    st->f_namemax = maxComponent;
    return 0;
}

// Links, special files and symbolic links have no counterpart on the volume.
int OpMknod(const char*, mode_t, dev_t)
{
    return -EPERM;
}
int OpSymlink(const char*, const char*)
{
    return -EPERM;
}
int OpLink(const char*, const char*)
{
    return -EPERM;
}
int OpReadlink(const char*, char*, size_t)
{
    return -EINVAL;
}

// A callback that throws must not unwind through libfuse's C frames: the request fails with EIO.
template <auto Fn> struct Safe;
template <typename... Args, int (*Fn)(Args...)> struct Safe<Fn> {
    static int Call(Args... args)
    {
        try {
            return Fn(args...);
        } catch (const std::exception& e) {
            Trace(std::string("a callback failed: ") + e.what());
        } catch (...) {
            Trace("a callback failed");
        }
        return -EIO;
    }
};

fuse_operations MakeOperations()
{
    fuse_operations ops{};
    ops.init = OpInit;
    ops.getattr = Safe<OpGetattr>::Call;
    ops.readlink = Safe<OpReadlink>::Call;
    ops.mknod = Safe<OpMknod>::Call;
    ops.mkdir = Safe<OpMkdir>::Call;
    ops.unlink = Safe<OpUnlink>::Call;
    ops.rmdir = Safe<OpRmdir>::Call;
    ops.symlink = Safe<OpSymlink>::Call;
    ops.rename = Safe<OpRename>::Call;
    ops.link = Safe<OpLink>::Call;
    ops.chmod = Safe<OpChmod>::Call;
    ops.chown = Safe<OpChown>::Call;
    ops.truncate = Safe<OpTruncate>::Call;
    ops.open = Safe<OpOpen>::Call;
    ops.read = Safe<OpRead>::Call;
    ops.read_buf = Safe<OpReadBuf>::Call;
    ops.write = Safe<OpWrite>::Call;
    ops.statfs = Safe<OpStatfs>::Call;
    // No flush: close(2) of a descriptor flushes nothing on Windows either (fsync does), and without
    // the operation the kernel stops sending one request per close.
    ops.release = Safe<OpRelease>::Call;
    ops.fsync = Safe<OpFsync>::Call;
    ops.opendir = Safe<OpOpendir>::Call;
    ops.readdir = Safe<OpReaddir>::Call;
    ops.releasedir = Safe<OpReleasedir>::Call;
    ops.create = Safe<OpCreate>::Call;
    ops.utimens = Safe<OpUtimens>::Call;
    return ops;
}

// ---------------------------------------------------------------------------------------------
// Unmount when the host dies: a small child process that waits for the host's end of a pipe to
// close. A byte before the close means the host unmounted by itself; a bare end of file means the
// host is gone and the child detaches the mount. (libfuse's own auto_unmount keeps a helper and a
// socket alive for every mount until the process ends, and then unmounts by path whatever is
// mounted there by then.)

struct Watcher {
    pid_t pid = -1;
    int fd = -1;
};

Watcher StartWatcher(const std::string& folder)
{
    Watcher w;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return w;
    const bool root = geteuid() == 0;
    // Everything the child needs is prepared here: after fork only async-signal-safe calls.
    const char* helper =
        access("/usr/bin/fusermount3", X_OK) == 0 ? "/usr/bin/fusermount3" : "/bin/fusermount3";
    const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", folder.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return w;
    }
    if (pid == 0) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        setsid();
        if (fds[0] != 3) dup2(fds[0], 3);
        close_range(4, ~0U, 0);
        close(0);
        close(1);
        close(2);
        if (open("/dev/null", O_RDWR) == 0) {
            dup2(0, 1);
            dup2(0, 2);
        }
        if (chdir("/") != 0) _exit(1);
        char byte;
        ssize_t n;
        do n = read(3, &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1) _exit(0);
        if (root) {
            umount2(folder.c_str(), MNT_DETACH);
            _exit(0);
        }
        sigprocmask(SIG_UNBLOCK, &all, nullptr);
        execv(helper, const_cast<char* const*>(argv));
        _exit(1);
    }
    close(fds[0]);
    w.pid = pid;
    w.fd = fds[1];
    return w;
}

void StopWatcher(Watcher& w)
{
    if (w.fd >= 0) {
        const char byte = 1;
        ssize_t n;
        do n = write(w.fd, &byte, 1);
        while (n < 0 && errno == EINTR);
        close(w.fd);
        w.fd = -1;
    }
    if (w.pid > 0) {
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {}
        w.pid = -1;
    }
}

// Mount options may not hold commas, and the label is only a name for `mount` listings.
std::string OptionText(const WCHAR* text, const char* fallback)
{
    std::string out;
    if (text)
        for (const WCHAR* p = text; *p; ++p)
            out.push_back(
                (*p < 128 && (std::isalnum(static_cast<int>(*p)) || *p == '-' || *p == '_' || *p == '.'))
                    ? static_cast<char>(*p)
                    : '_');
    return out.empty() ? fallback : out;
}

void FuseLog(fuse_log_level level, const char* fmt, va_list ap)
{
    if (level > FUSE_LOG_WARNING) return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    Trace("fuse: " + line);
}

bool FolderIsEmpty(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool empty = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

// Reads ahead in 1 MiB requests instead of 128 KiB. The mount's device settings are root's to
// change; as another user the default stays.
void SetReadAhead(const std::string& folder)
{
    auto device = MountDevice(folder);
    if (!device) return;
    if (FILE* ra = std::fopen(("/sys/class/bdi/" + *device + "/read_ahead_kb").c_str(), "we")) {
        std::fputs("1024", ra);
        std::fclose(ra);
    }
}

// How long the loop keeps asking for the next request before it sleeps. A program working through
// files sends its next request a few microseconds after our reply reaches it; sleeping in between
// costs a wake-up per request, which on virtual machines takes longer than most requests
// themselves. The window bounds what waiting costs: at most this much processor time after the
// last request of a burst, none while the drive is idle. docs/drive-platform.md has the figures.
constexpr auto kBusyPollWindow = std::chrono::microseconds(60);

// With rings serving, the device carries forgets (and interrupts) alone, and nobody waits for a
// forget's answer. The thread taking them neither watches the device nor sleeps on it while they
// come: it looks every kForgetRound and takes what gathered, which the kernel hands over as one
// batch. A forget then costs the program that sent it (an unlink's caller) no wake-up of another
// processor, and no processor turns in a busy wait for it. Once none came for kForgetSpan, the
// thread sleeps on the device again. An interrupt waits at most one round.
constexpr auto kForgetRound = std::chrono::milliseconds(2);
constexpr auto kForgetSpan = std::chrono::milliseconds(50);

bool IsForget(const fuse_buf& buf)
{
    const uint32_t opcode = OpcodeOf(buf);
    return opcode == kFuseForget || opcode == kFuseBatchForget;
}

// Sleeps for one round of forgets, or until the volume's wake-up: false on the wake-up.
bool SleepForgetRound(int wakeFd)
{
    pollfd wake{wakeFd, POLLIN, 0};
    const timespec round{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kForgetRound).count()};
    return ppoll(&wake, 1, &round, nullptr) <= 0 || !(wake.revents & POLLIN);
}

// With one processor the loop would only take time from the program it waits for.
bool BusyPollPays()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
}

// The kernel asks for an object's attributes, and changes its mode and times, by node alone
// (fstat, fchmod, futimens pass no handle). For an object with no name left the path-based layer
// cannot answer; the request is made to name one of the object's opens as its handle instead, and
// is then served through that open. Any open will do, as on POSIX: a mode or time change is the
// owner's right, not the descriptor's.
void ServeThroughOpen(Instance& v, const fuse_buf& buf, const fuse_in_header& in)
{
    auto it = v.nameless.find(in.nodeid);
    if (it == v.nameless.end()) return;
    const uint64_t fh = reinterpret_cast<uint64_t>(it->second);
    auto* body = static_cast<unsigned char*>(buf.mem) + sizeof in;
    if (in.opcode == FUSE_GETATTR && buf.size >= sizeof in + sizeof(fuse_getattr_in)) {
        fuse_getattr_in arg;
        std::memcpy(&arg, body, sizeof arg);
        if (arg.getattr_flags & FUSE_GETATTR_FH) return;
        arg.getattr_flags |= FUSE_GETATTR_FH;
        arg.fh = fh;
        std::memcpy(body, &arg, sizeof arg);
    } else if (in.opcode == FUSE_SETATTR && buf.size >= sizeof in + sizeof(fuse_setattr_in)) {
        fuse_setattr_in arg;
        std::memcpy(&arg, body, sizeof arg);
        if (arg.valid & FATTR_FH) return;
        arg.valid |= FATTR_FH;
        arg.fh = fh;
        std::memcpy(body, &arg, sizeof arg);
    }
}

// The session's writev: a create's reply names the node of the object it made, and an opendir's
// the handle libfuse made for the folder, which the open keeps, before the reply goes out as
// FuseRing::Writev sends it. The reply to a request of the host's own goes nowhere.
ssize_t HostWritev(int fd, struct iovec* iov, int count, void* userdata)
{
    if (tOwnRequest) {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        return static_cast<ssize_t>(total);
    }
    if ((tRequest.created || tRequest.openedFolder) && count >= 1) {
        unsigned char head[sizeof(fuse_out_header) + std::max(sizeof(fuse_entry_out), sizeof(fuse_open_out))];
        std::size_t have = 0;
        for (int i = 0; i < count && have < sizeof head; ++i) {
            const std::size_t n = std::min(iov[i].iov_len, sizeof head - have);
            std::memcpy(head + have, iov[i].iov_base, n);
            have += n;
        }
        fuse_out_header out{};
        std::memcpy(&out, head, std::min(have, sizeof out));
        const bool answered = have >= sizeof out && out.unique == tRequest.unique && out.error == 0;
        if (Open* o = tRequest.created; o && answered && have >= sizeof out + sizeof(fuse_entry_out)) {
            fuse_entry_out entry;
            std::memcpy(&entry, head + sizeof out, sizeof entry);
            o->node = entry.nodeid;
        }
        if (Open* o = tRequest.openedFolder; o && answered && have >= sizeof out + sizeof(fuse_open_out)) {
            fuse_open_out open;
            std::memcpy(&open, head + sizeof out, sizeof open);
            o->folderHandle = open.fh;
        }
        tRequest.created = nullptr;
        tRequest.openedFolder = nullptr;
    }
    const ssize_t res = FuseRing::Writev(fd, iov, count, userdata);
    if (fuse_bufvec* lent = tLentBody) {
        // The ring's buffer, sent or not, is not the library's to free.
        lent->buf[0].mem = nullptr;
        tLentBody = nullptr;
    }
    return res;
}

// Serves one request read from the device or a ring. Descriptors the request closes (and the
// pages of a file it deleted) are let go after its reply, while its caller wakes up.
void ServeOne(Instance& v, fuse_session* se, const fuse_buf& buf)
{
    DeferredWorkScope closesAfterReply;
    // Forgets and interrupts reach no callback: the library keeps its own tables under its own
    // lock. With rings serving, they come through the device while a ring thread serves.
    const uint32_t opcode = OpcodeOf(buf);
    if (opcode == kFuseForget || opcode == kFuseBatchForget || opcode == kFuseInterrupt) {
        fuse_session_process_buf(se, &buf);
        return;
    }
    fuse_in_header in{};
    const bool whole = buf.size >= sizeof in;
    if (whole) std::memcpy(&in, buf.mem, sizeof in);
    const bool onFile =
        whole && RequestOrder::OnOneFile(in, static_cast<const char*>(buf.mem) + sizeof in, buf.size - sizeof in);
    RequestOrder::Turn turn(v.order, onFile, in.nodeid);
    tRequest = CurrentRequest{};
    if (whole) {
        tRequest.opcode = in.opcode;
        tRequest.unique = in.unique;
        tRequest.node = in.nodeid;
        if (!onFile && !v.nameless.empty()) ServeThroughOpen(v, buf, in);
    }
    fuse_session_process_buf(se, &buf);
    tRequest = CurrentRequest{};
}

// The folders the kernel never released (a program still held them open when the volume ended)
// are released through libfuse as the kernel would have done it, so that libfuse frees the
// handles it made for them; the release ends each open for the callbacks too.
void ReleaseFoldersLeftOpen(Instance& v, fuse_session* se)
{
    std::vector<Open*> folders;
    for (Open* o : v.opens)
        if (o->folderHandle != 0 && !o->closed) folders.push_back(o);
    tOwnRequest = true;
    for (Open* o : folders) {
        struct {
            fuse_in_header in;
            fuse_release_in release;
        } request{};
        request.in.len = sizeof request;
        request.in.opcode = FUSE_RELEASEDIR;
        request.in.unique = 0;
        request.in.nodeid = o->node;
        request.release.fh = o->folderHandle;
        fuse_buf buf{};
        buf.mem = &request;
        buf.size = sizeof request;
        ServeOne(v, se, buf);
    }
    tOwnRequest = false;
}

// At the session's INIT: where the kernel offers requests over io_uring, threads with rings are
// made ready, the INIT reply asks for the transport, and the rings take over. Anything that fails
// on the way leaves the device serving everything. Where the kernel can time requests out, the
// reply asks it to, so that a host that hangs or dies frees its callers and its mount by itself.
void ServeInit(Instance& v, fuse_session* se, const fuse_buf& buf, bool customIo)
{
    const auto offer = ReadFuseInit(buf.mem, buf.size);
    if (!customIo || !offer) {
        ServeOne(v, se, buf);
        return;
    }
    if (FuseRing::Offered(*offer)) {
        Instance* vp = &v;
        v.ring = FuseRing::Prepare(
            fuse_session_fd(se),
            [vp, se](const fuse_buf& request) {
                tServingVolume = vp;
                ServeOne(*vp, se, request);
                tServingVolume = nullptr;
            },
            [vp] {
                vp->ringFailed.store(true);
                const uint64_t one = 1;
                std::lock_guard lock(vp->mutex);
                if (vp->wakeFd >= 0 && write(vp->wakeFd, &one, sizeof one) < 0) Trace("waking the volume loop failed");
            });
    }
    FuseInitWish wish;
    wish.ring = v.ring != nullptr;
    wish.requestTimeout = FuseRequestTimeoutSeconds(v.options->Timeout);
    std::optional<FuseInitAnswer> sent;
    {
        FuseInitReply reply(*offer, wish);
        ServeOne(v, se, buf);
        sent = reply.sent();
    }
    if (sent && sent->requestTimeout)
        Trace("the kernel ends requests not answered within " + std::to_string(sent->requestTimeout) + " s");
    if (!v.ring) return;
    if (!v.ring->Begin(sent)) {
        Trace("requests stay on the FUSE device");
        v.ring.reset();
    }
}

// How long the end of a volume goes on serving what was queued before it: the releases a close
// sends in the background reach the device or a ring only after close(2) has returned, and
// libfuse frees its own handle of an open folder only in its release. Programs that keep sending
// requests cannot hold the end longer than this.
constexpr auto kQueuedBound = std::chrono::seconds(2);

// Serves the requests waiting on the device when the volume is asked to end, and those their
// replies let the kernel hand over next (it holds background requests back while many are out),
// until none waits or the bound is reached.
void ServeQueued(Instance& v, fuse_session* se, fuse_buf& buf, Clock::time_point until)
{
    while (!fuse_session_exited(se) && Clock::now() < until) {
        const int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR) continue;
        if (res <= 0) return; // nothing waits (EAGAIN), or the connection is gone
        ServeOne(v, se, buf);
    }
}

// How many threads serve the FUSE device once the session has started: one per processor this
// process may run on, at least two (a callback waiting on a slow backing store must not hold up
// the requests on other files), at most eight (beyond that they only wait for the same locks).
int DeviceThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(processors, 2, 8);
}

// What the threads serving the device share.
//
// A thread that has answered a request keeps asking the device for the next one for a short while
// (the busy wait below). When its wait is over, it sleeps on the device only if no other thread
// watches it (busy-waiting or asleep there); otherwise it sleeps on `needFd` until a thread that
// takes a request calls it. Were every idle thread asleep on the device, each request would wake
// one of them, and on virtual machines that wake-up costs the caller more than most requests take:
// this way a program working through small files alone is served by the thread that just answered
// it, as with a single thread. A sleeping thread is called when a thread takes a file request while
// no other one watches the device and more requests already wait, or once such a request has taken
// longer than 5 ms (an alarm on `alarmFd`, see `watched`): then
// another thread is ready for them while this one serves. The last thread to stop watching always
// sleeps on the device, so a request never waits for nobody but a thread serving another.
struct DeviceServing {
    DeviceServing(Instance& volume, fuse_session* session, int device, Clock::duration busyWait)
        : v(volume), se(session), fd(device), window(busyWait)
    {
    }
    Instance& v;
    fuse_session* se;
    int fd;
    Clock::duration window; // the busy wait after each request
    int needFd = -1;        // an eventfd counting the calls for a sleeping thread
    int alarmFd = -1;       // a timerfd: a call for a sleeping thread, should a request take long
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};

    std::mutex mutex;
    int busyWaiting = 0;     // threads asking the device between two requests
    bool deviceSleeper = false; // a thread sleeps on the device
    int called = 0;          // threads asleep on needFd

    // Tells every thread to leave: they wait on the wake-up descriptor too.
    void End(bool failure)
    {
        if (failure) failed.store(true);
        ended.store(true);
        const uint64_t one = 1;
        std::lock_guard lock(v.mutex);
        if (v.wakeFd >= 0 && write(v.wakeFd, &one, sizeof one) < 0) Trace("waking the serving threads failed");
    }

    // A thread took this request and stops watching the device: calls a sleeping one when more
    // requests wait, or has one called should the request take long.
    void Took(const fuse_buf& buf, int slot)
    {
        bool call;
        {
            std::lock_guard lock(mutex);
            --busyWaiting;
            call = busyWaiting == 0 && !deviceSleeper && called > 0;
        }
        // Only file requests are served beside others: while a request that reaches names is served
        // no other can be, and a thread called for it would only wait.
        if (!call || !OnFile(buf)) return;
        pollfd more{fd, POLLIN, 0};
        if (poll(&more, 1, 0) == 1 && (more.revents & POLLIN)) {
            const uint64_t one = 1;
            if (write(needFd, &one, sizeof one) < 0) Trace("calling a serving thread failed");
            return;
        }
        if (slot < 0 || slot >= static_cast<int>(watched.size())) return;
        std::lock_guard lock(mutex);
        watched[slot] = Clock::now();
        if (!alarmSet) alarmSet = SetAlarm(watched[slot] + kSlowRequest);
    }

    // The alarm went off: true when a request it watches has taken kSlowRequest by now (the thread
    // that woke then watches the device for the others); false when every such request was
    // answered in time. Sets it again for the requests still served.
    bool AlarmFindsSlowRequest()
    {
        std::lock_guard lock(mutex);
        alarmSet = false;
        const auto now = Clock::now();
        // kUnwatched is the latest time there is: the earliest entry is the oldest request.
        const auto oldest = std::min_element(watched.begin(), watched.end());
        if (*oldest == kUnwatched) return false;
        const bool slow = now - *oldest >= kSlowRequest;
        if (slow) *oldest = kUnwatched; // one thread called per slow request
        const auto next = std::min_element(watched.begin(), watched.end());
        if (*next != kUnwatched) alarmSet = SetAlarm(*next + kSlowRequest);
        return slow;
    }

    // The thread answered its request and watches the device again.
    void Answered(int slot)
    {
        std::lock_guard lock(mutex);
        ++busyWaiting;
        if (slot >= 0 && slot < static_cast<int>(watched.size())) watched[slot] = kUnwatched;
    }

    int Slot()
    {
        std::lock_guard lock(mutex);
        return threads++;
    }

    // The thread's busy wait is over: true when it is to sleep on the device, false on needFd.
    bool ToSleep()
    {
        std::lock_guard lock(mutex);
        --busyWaiting;
        if (busyWaiting == 0 && !deviceSleeper) {
            deviceSleeper = true;
            return true;
        }
        ++called;
        return false;
    }

    void Woke(bool onDevice)
    {
        std::lock_guard lock(mutex);
        if (onDevice)
            deviceSleeper = false;
        else
            --called;
        ++busyWaiting;
    }

    static bool OnFile(const fuse_buf& buf)
    {
        fuse_in_header in;
        if (buf.size < sizeof in) return false;
        std::memcpy(&in, buf.mem, sizeof in);
        return RequestOrder::OnOneFile(in, static_cast<const char*>(buf.mem) + sizeof in, buf.size - sizeof in);
    }

    // A request still served after this long may be waiting for its backing store: the others
    // are not to wait for it.
    static constexpr auto kSlowRequest = std::chrono::milliseconds(5);
    static constexpr Clock::time_point kUnwatched = Clock::time_point::max();

    // The alarm is set once for a run of requests, not for each: a request answered in time
    // leaves it as it is, and when it goes off it looks at the requests served then (a wake-up
    // of one sleeping thread every 5 ms while requests come, instead of two system calls each).
    // (mutex) When each thread's request that may call a sleeping one began; kUnwatched for none.
    using Watched = std::array<Clock::time_point, 16>; // more than DeviceThreads() ever makes
    Watched watched = MakeUnwatched();
    bool alarmSet = false; // (mutex)
    int threads = 0;       // (mutex) slots in `watched` handed out

    static Watched MakeUnwatched()
    {
        Watched all;
        all.fill(kUnwatched);
        return all;
    }

    bool SetAlarm(Clock::time_point when)
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        itimerspec alarm{};
        alarm.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        alarm.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        return timerfd_settime(alarmFd, TFD_TIMER_ABSTIME, &alarm, nullptr) == 0;
    }
};

// An epoll set of `fd` and `also` (as exclusive members: one event wakes one of the sets'
// sleepers) and the volume's wake-up descriptor; -1 when it cannot be made.
int WaitSet(int wakeFd, int fd, int also = -1)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -1;
    epoll_event member{};
    member.events = EPOLLIN | EPOLLEXCLUSIVE;
    member.data.u32 = 0;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = 1;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &member) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd, &wake) != 0 ||
        (also >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, also, &member) != 0)) {
        close(ep);
        return -1;
    }
    return ep;
}

// Sleeps in a wait set: 1 when its member is ready, 0 when the volume's wake-up came, -1 on error.
int SleepIn(int ep)
{
    for (;;) {
        epoll_event events[2];
        const int n = epoll_wait(ep, events, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (int i = 0; i < n; ++i)
            if (events[i].data.u32 == 1) return 0;
        return 1;
    }
}

// One thread's share of serving the device, until the session ends or the volume is removed.
// `first` serves the session's INIT and starts the helpers.
void ServeDevice(DeviceServing& d, const std::function<void(const fuse_buf&)>& first)
{
    Instance& v = d.v;
    tServingVolume = &v;
    int wakeFd;
    {
        std::lock_guard lock(v.mutex);
        wakeFd = v.wakeFd;
    }
    const int onDevice = WaitSet(wakeFd, d.fd);
    const int onCall = WaitSet(wakeFd, d.needFd, d.alarmFd);
    if (onDevice < 0 || onCall < 0) {
        Trace(std::string("waiting on the FUSE device failed: ") + std::strerror(errno));
        if (onDevice >= 0) close(onDevice);
        if (onCall >= 0) close(onCall);
        tServingVolume = nullptr;
        d.End(true);
        return;
    }
    fuse_buf buf{};
    bool initSeen = !first;
    auto pollUntil = Clock::now();
    auto forgetsUntil = Clock::time_point::min(); // rounds of forgets are taken until then
    const int slot = d.Slot();
    d.Answered(slot);
    bool watching = true;
    while (!d.ended.load(std::memory_order_relaxed) && !fuse_session_exited(d.se) &&
           !v.stopRequested.load(std::memory_order_relaxed)) {
        if (v.ringFailed.load(std::memory_order_relaxed)) {
            d.End(true);
            break;
        }
        const int res = fuse_session_receive_buf(d.se, &buf);
        if (res == -EINTR) continue;
        if (res == -EAGAIN) {
            if (Clock::now() < pollUntil) continue;
            if (Clock::now() < forgetsUntil) {
                if (SleepForgetRound(wakeFd)) continue;
                if (v.ringFailed.load()) d.failed.store(true);
                break;
            }
            const bool toDevice = d.ToSleep();
            watching = false;
            if (!toDevice) {
                // A request buffer is as large as the largest request (1 MiB): a thread that sleeps
                // until called gives its buffer back and takes a new one with its next request.
                std::free(buf.mem);
                buf.mem = nullptr;
            }
            int slept;
            for (;;) {
                slept = SleepIn(toDevice ? onDevice : onCall);
                if (toDevice || slept != 1) break;
                // A call or the alarm, whichever woke this thread; the other may stay for another.
                uint64_t count;
                const bool calledNow = read(d.needFd, &count, sizeof count) == sizeof count;
                if (!calledNow && errno != EAGAIN) Trace(std::string("taking a call failed: ") + std::strerror(errno));
                const bool alarmed = read(d.alarmFd, &count, sizeof count) == sizeof count;
                if (!alarmed && errno != EAGAIN) Trace(std::string("taking an alarm failed: ") + std::strerror(errno));
                // An alarm whose requests were all answered in time calls nobody: sleep on.
                if (calledNow || !alarmed || d.AlarmFindsSlowRequest()) break;
            }
            d.Woke(toDevice);
            watching = true;
            // Called for requests that wait: look for them a while before sleeping again.
            if (!toDevice) pollUntil = Clock::now() + d.window;
            if (slept < 0) {
                Trace(std::string("waiting on the FUSE device failed: ") + std::strerror(errno));
                d.End(true);
                break;
            }
            if (slept == 0) {
                if (v.ringFailed.load()) d.failed.store(true);
                break;
            }
            continue;
        }
        if (res == 0) break; // unmounted from outside, or the connection was aborted
        if (res < 0) {
            Trace(std::string("reading the FUSE device failed: ") + std::strerror(-res));
            d.End(true);
            break;
        }
        d.Took(buf, slot);
        watching = false;
        if (!initSeen) {
            // The first request is the session's INIT; its reply caps the read-ahead at 128 KiB.
            initSeen = true;
            first(buf);
        } else {
            ServeOne(v, d.se, buf);
        }
        d.Answered(slot);
        watching = true;
        const auto now = Clock::now();
        if (v.ring && IsForget(buf)) {
            forgetsUntil = now + kForgetSpan;
            pollUntil = now;
        } else {
            pollUntil = now + d.window;
        }
    }
    if (watching) {
        std::lock_guard lock(d.mutex);
        --d.busyWaiting;
    }
    // The others may sleep where the end of the session does not reach them (on needFd).
    d.End(false);
    std::free(buf.mem);
    close(onDevice);
    close(onCall);
    tServingVolume = nullptr;
}

// Serves the session until it is removed, unmounted from outside, or fails. True when it ended
// without error.
bool ServeLoop(Instance& v, fuse* f)
{
    fuse_session* se = fuse_get_session(f);
    const int fd = fuse_session_fd(se);
    // Non-blocking: the threads ask for requests themselves and sleep in epoll, where the wake-up
    // descriptor can reach them. (A request may also vanish between the wake-up and the read when
    // its caller is interrupted, or another thread took it; a blocking read would then wait for
    // the next one.)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Replies pass through FuseRing::Writev, which routes those of ring requests to their ring
    // (HostWritev notes what a create made first).
    const fuse_custom_io io{HostWritev, FuseRing::Read, nullptr, nullptr};
    const bool customIo = fuse_session_custom_io(se, &io, fd) == 0;
    // The busy wait stays with the rings too: it spares an unlink's caller the wake-up that the
    // forget its unlink sends would otherwise cost it.
    DeviceServing d(v, se, fd, BusyPollPays() ? kBusyPollWindow : Clock::duration::zero());
    d.needFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    d.alarmFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (d.needFd < 0 || d.alarmFd < 0) {
        Trace(std::string("no eventfd or timerfd for the serving threads: ") + std::strerror(errno));
        if (d.needFd >= 0) close(d.needFd);
        if (d.alarmFd >= 0) close(d.alarmFd);
        return false;
    }
    std::vector<std::thread> helpers;
    // The session's INIT decides the transport. Over io_uring the device carries only forgets and
    // interrupts, which this thread serves alone; otherwise helpers join it on the device.
    ServeDevice(d, [&](const fuse_buf& init) {
        ServeInit(v, se, init, customIo);
        SetReadAhead(v.folder);
        if (v.ring) return;
        for (int i = 1; i < DeviceThreads(); ++i) {
            try {
                helpers.emplace_back([&d] { ServeDevice(d, nullptr); });
            } catch (const std::system_error& e) {
                Trace(std::string("a thread serving the device could not start: ") + e.what());
                break;
            }
        }
    });
    // Whatever ended this thread's share ended the helpers' too (ServeDevice's end wakes them).
    for (auto& helper : helpers) helper.join();
    close(d.needFd);
    close(d.alarmFd);
    const bool ok = !d.failed.load() && !v.ringFailed.load();
    // What was queued before a removal is served first, on the device and on the rings.
    if (ok) {
        const auto until = Clock::now() + kQueuedBound;
        fuse_buf buf{};
        ServeQueued(v, se, buf, until);
        std::free(buf.mem);
        if (v.ring) v.ring->Settle(until);
    }
    // No ring thread serves past the loop: the volume's end runs callbacks of its own. They still
    // answer (ENOTCONN) until the unmount is done: the kernel's teardown of the
    // connection, which the unmount may run on this very thread, waits for every request it has
    // put in a ring entry, and such a request reaches its entry only while the ring's thread
    // waits on the ring.
    if (v.ring) v.ring->Refuse();
    return ok;
}

} // namespace
} // namespace tarvel::platform

using namespace tarvel::platform;

int DokanMain(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations)
{
    if (!options || !operations) return DOKAN_ERROR;
    if (options->Version < DOKAN_MINIMUM_COMPATIBLE_VERSION) return DOKAN_VERSION_ERROR;
    if (!options->MountPoint) return DOKAN_MOUNT_POINT_ERROR;
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { fuse_set_log_func(FuseLog); });

    const std::wstring_view mountPoint(options->MountPoint);
    const bool letter =
        mountPoint.size() <= 3 && !mountPoint.empty() && (mountPoint.size() == 1 || mountPoint[1] == L':');
    auto folder = DokanMountFolder(mountPoint);
    if (!folder) return letter ? DOKAN_DRIVE_LETTER_ERROR : DOKAN_MOUNT_POINT_ERROR;

    // A drive letter's folder is the host's to make and to remove; a folder mount point is the
    // caller's.
    bool madeFolder = false;
    if (letter) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(*folder).parent_path(), ec);
        // Now that the base exists, its real path names the folder.
        folder = DokanMountFolder(mountPoint);
        if (!folder) return DOKAN_DRIVE_LETTER_ERROR;
        if (mkdir(folder->c_str(), 0700) == 0)
            madeFolder = true;
        else if (errno != EEXIST)
            return DOKAN_DRIVE_LETTER_ERROR;
    }
    auto removeFolder = [&] {
        if (madeFolder) rmdir(folder->c_str());
    };
    // The mount table first: asking a dead mount for its type could hang.
    if (IsMountPoint(*folder)) {
        Trace(*folder + " is already a mount point");
        return letter ? DOKAN_MOUNT_ERROR : DOKAN_MOUNT_POINT_ERROR;
    }
    struct stat st {};
    if (lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !FolderIsEmpty(*folder)) {
        Trace(*folder + " is not an empty folder");
        removeFolder();
        return letter ? DOKAN_MOUNT_ERROR : DOKAN_MOUNT_POINT_ERROR;
    }

    auto instance = std::make_shared<Instance>();
    Instance& v = *instance;
    v.folder = *folder;
    v.options = options;
    v.ops = operations;
    v.uid = geteuid();
    v.gid = getegid();
    v.loopThread = std::this_thread::get_id();
    {
        std::lock_guard lock(gInstancesMutex);
        if (!gInstances.emplace(v.folder, instance).second) {
            removeFolder();
            return letter ? DOKAN_MOUNT_ERROR : DOKAN_MOUNT_POINT_ERROR;
        }
    }
    auto finish = [&](int result) {
        {
            std::lock_guard lock(gInstancesMutex);
            gInstances.erase(v.folder);
        }
        removeFolder();
        {
            std::lock_guard lock(v.mutex);
            if (v.wakeFd >= 0) close(v.wakeFd);
            v.wakeFd = -1;
            v.finished = true;
        }
        v.ended.notify_all();
        return result;
    };

    {
        // The volume is listed already: a removal may be reading the descriptor right now.
        std::lock_guard lock(v.mutex);
        v.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (v.wakeFd < 0) return finish(DOKAN_START_ERROR);
    // Other users reach the device through the set-user-id fusermount3; it only has to exist.
    if (access("/dev/fuse", F_OK) != 0) return finish(DOKAN_DRIVER_INSTALL_ERROR);

    // Names for `mount` listings: the volume label and the file-system name.
    std::string fsName = "dokan", subtype = "dokan";
    if (operations->GetVolumeInformation) {
        WCHAR label[MAX_PATH + 1]{}, fs[MAX_PATH + 1]{};
        DWORD serial = 0, component = 0, flags = 0;
        DOKAN_FILE_INFO info{};
        info.DokanOptions = options;
        info.ProcessId = static_cast<ULONG>(getpid());
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // One character short of the buffers, so the texts stay terminated.
        Quietly("GetVolumeInformation", [&] {
            status = operations->GetVolumeInformation(label, MAX_PATH, &serial, &component, &flags, fs,
                                                      MAX_PATH, &info);
        });
        if (NT_SUCCESS(status)) {
            fsName = OptionText(label, "dokan");
            subtype = OptionText(fs, "dokan");
        }
    }
    std::string mountOptions = "fsname=" + fsName + ",subtype=" + subtype;
    if (options->Options & DOKAN_OPTION_WRITE_PROTECT) mountOptions += ",ro";
    std::vector<std::string> argStrings = {"tarvel-dokan", "-o", mountOptions};
    if ((options->Options & DOKAN_OPTION_DEBUG) && (options->Options & DOKAN_OPTION_STDERR))
        argStrings.push_back("-d");
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

    const fuse_operations fuseOps = MakeOperations();
    fuse* f = fuse_new(&args, &fuseOps, sizeof fuseOps, &v);
    fuse_opt_free_args(&args);
    if (!f) return finish(DOKAN_START_ERROR);
    // The watcher comes first: a host killed right after the mount, before a watcher stood by,
    // would leave its mount behind.
    Watcher watcher = StartWatcher(v.folder);
    if (watcher.pid < 0) Trace("no unmount watcher for " + v.folder);
    if (fuse_mount(f, v.folder.c_str()) != 0) {
        StopWatcher(watcher);
        fuse_destroy(f);
        return finish(DOKAN_MOUNT_ERROR);
    }
    v.device = MountDevice(v.folder);

    bool ok = true;
    DOKAN_FILE_INFO volumeInfo{};
    volumeInfo.DokanOptions = options;
    volumeInfo.ProcessId = static_cast<ULONG>(getpid());
    const bool serve = !v.stopRequested.load();
    if (serve) {
        if (operations->Mounted) Quietly("Mounted", [&] { operations->Mounted(&volumeInfo); });
        ok = ServeLoop(v, f);
    }

    // Lazy: the mount point goes at once, even while programs hold files open there; their
    // further requests fail because the session's device is closed here too.
    fuse_unmount(f);
    // libfuse leaves the mount of a connection that was aborted (by the kernel's request time-out,
    // or by hand) in place. Ours, and only ours, is still shown by its device: detach it.
    if (v.device && MountDevice(v.folder) == v.device) DetachMountLazily(v.folder);
    // Opens the kernel never released end now, so every callback context is freed; folders go
    // through libfuse first, which frees its own handles of them.
    ReleaseFoldersLeftOpen(v, fuse_get_session(f));
    for (Open* o : v.opens) {
        CloseOpen(v, *o);
        delete o;
    }
    v.opens.clear();
    v.nameless.clear();
    if (serve && operations->Unmounted) Quietly("Unmounted", [&] { operations->Unmounted(&volumeInfo); });
    StopWatcher(watcher);
    // The ring threads stop once the unmount (and any detach above) is done, and before
    // fuse_destroy: it takes away libfuse's per-thread state, which a thread still running then
    // would leave behind.
    if (v.ring) v.ring->Stop();
    fuse_destroy(f);
    // Only now that the device is closed does the kernel name no ring buffer any more.
    v.ring.reset();
    return finish(ok ? DOKAN_SUCCESS : DOKAN_ERROR);
}

BOOL DokanRemoveMountPoint(LPCWSTR mountPoint)
{
    if (!mountPoint) return FALSE;
    auto folder = DokanMountFolder(mountPoint);
    if (!folder) return FALSE;
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard lock(gInstancesMutex);
        if (auto it = gInstances.find(*folder); it != gInstances.end()) instance = it->second;
    }
    if (!instance) {
        // Not served by this process: a FUSE mount left by a host that is gone, or another's. Only
        // a FUSE volume is ever taken down this way; a bind mount or any other file system mounted
        // at the folder is somebody else's and stays.
        if (!IsMountPoint(*folder)) return FALSE;
        if (FileSystemTypeAt(*folder).rfind("fuse", 0) != 0) return FALSE;
        DetachMountLazily(*folder);
        return IsMountPoint(*folder) ? FALSE : TRUE;
    }
    instance->stopRequested.store(true);
    {
        const uint64_t one = 1;
        std::lock_guard lock(instance->mutex);
        if (!instance->finished && instance->wakeFd >= 0 && write(instance->wakeFd, &one, sizeof one) < 0)
            Trace("waking the volume loop failed");
    }
    // From a callback the loop cannot end before this returns.
    if (instance->loopThread == std::this_thread::get_id() || tServingVolume == instance.get()) return TRUE;
    std::unique_lock lock(instance->mutex);
    if (instance->ended.wait_for(lock, kRemoveWait, [&] { return instance->finished; })) return TRUE;
    lock.unlock();
    // A callback is stuck: take the mount point away from users now; the loop ends when the
    // callback returns.
    Trace("volume loop at " + *folder + " did not end in time; detaching the mount");
    DetachMountLazily(*folder);
    return IsMountPoint(*folder) ? FALSE : TRUE;
}
