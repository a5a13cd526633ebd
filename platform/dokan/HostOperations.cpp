// The FUSE operations of the host behind DokanMain: every request becomes the callback sequence a
// Dokan volume would see for the same work (docs/drive-platform.md has the table). Requests that
// carry no open are served through an open the host makes for them and ends at once.

#include "platform/dokan/HostVolume.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/dokan/DokanHost.h"
#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/FileTime.h"
#include "platform/fileapi/PathText.h"
#include "platform/win/Utf8.h"

namespace tarvel::platform::dokanhost {
namespace {

// Attribute, entry and negative entries live this long in the kernel: short, so that what another
// program changes in a backing folder shows on the drive within a second.
constexpr double kCacheSeconds = 1.0;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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

} // namespace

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

} // namespace tarvel::platform::dokanhost
