#include "platform/fileapi/FileApi.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/fileapi/FileTime.h"
#include "platform/fileapi/PathText.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

using tarvel::platform::AttributesFromMode;
using tarvel::platform::DeferredWorkScope;
using tarvel::platform::FileTimeFromTimespec;
using tarvel::platform::FileTimeToTicks;
using tarvel::platform::FileTimeToTimespec;
using tarvel::platform::ToPosixPath;
using tarvel::platform::Utf8ToWide;

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL FailErrno(int err)
{
    SetLastErrorFromErrno(err);
    return FALSE;
}

// The final component of a POSIX path, trailing separators ignored.
std::string LastComponent(const std::string& path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string ParentOf(const std::string& path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return ".";
    size_t parentEnd = path.find_last_not_of('/', slash);
    if (parentEnd == std::string::npos) return "/";
    return path.substr(0, parentEnd + 1);
}

bool IsDotName(std::string_view name)
{
    return name.size() > 1 && name[0] == '.' && name != "..";
}

// Windows tells a missing file (the folder exists) from a missing folder on the way to it.
DWORD MissingError(const std::string& path)
{
    struct stat st {};
    if (stat(ParentOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

DWORD PathError(int err, const std::string& path)
{
    if (err == ENOENT) return MissingError(path);
    return Win32ErrorFromErrno(err);
}

BOOL FailPath(int err, const std::string& path)
{
    return Fail(PathError(err, path));
}

std::optional<std::string> PosixPathOrFail(LPCWSTR path)
{
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    if (!*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // A request names one backing path to several calls in a row (the probe, the open, the
    // deletion): the last conversion on this thread is kept, and a path equal to it is a copy.
    thread_local std::wstring lastWide;
    thread_local std::string lastPosix;
    const std::wstring_view wide(path);
    if (!lastWide.empty() && wide == lastWide) return lastPosix;
    auto posix = ToPosixPath(wide);
    if (!posix) {
        SetLastError(ERROR_INVALID_NAME);
        return posix;
    }
    lastWide.assign(wide);
    lastPosix = *posix;
    return posix;
}

std::string ProcFdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// stat with the creation time where the file system keeps one. A dangling symbolic link is
// reported as the link itself rather than as missing, so it can still be listed and deleted.
bool StatAt(int dirfd, const char* path, int flags, struct statx& out)
{
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
    if (flags & AT_EMPTY_PATH) return statx(dirfd, path, flags, kMask, &out) == 0;
    // The name itself first: a missing name, the most frequent miss, and any name that is no link
    // then cost one call; only a link needs a second look, at its target.
    if (statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, kMask, &out) != 0) return false;
    if (!S_ISLNK(out.stx_mode)) return true;
    struct statx target {};
    if (statx(dirfd, path, flags, kMask, &target) == 0) {
        out = target;
        return true;
    }
    if (errno != ENOENT) return false;
    errno = 0;
    return true; // a dangling link: the link itself
}

FILETIME ToFileTime(const struct statx_timestamp& t)
{
    return FileTimeFromTimespec(timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
}

FILETIME CreationTimeOf(const struct statx& st)
{
    return (st.stx_mask & STATX_BTIME) ? ToFileTime(st.stx_btime) : ToFileTime(st.stx_mtime);
}

ULONGLONG ReportedSize(const struct statx& st)
{
    return S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
}

// ---------------------------------------------------------------------------------------------
// Share modes between the opens of this process

// Data access of an open in the bits of the share modes it must be granted.
constexpr DWORD kUsesRead = FILE_SHARE_READ;
constexpr DWORD kUsesWrite = FILE_SHARE_WRITE;
constexpr DWORD kUsesDelete = FILE_SHARE_DELETE;

bool AsksRead(ACCESS_MASK a)
{
    return a & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE);
}
bool AsksWrite(ACCESS_MASK a)
{
    return a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}
bool AsksDelete(ACCESS_MASK a)
{
    return a & (GENERIC_ALL | DELETE);
}

struct InodeKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const InodeKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct FileObject;

struct InodeState {
    std::map<std::uint64_t, FileObject*> opens;
    bool deletePending = false;
    std::string deletePath;
};

std::mutex shareMutex;
std::map<InodeKey, InodeState> inodes; // guarded by shareMutex

// Whether an open that uses `uses` and shares `share` may join the opens of an inode. Opens that
// touch no data (attributes only) neither check nor restrict, as on Windows.
bool ShareAllows(const InodeState& state, DWORD uses, DWORD share);

// ---------------------------------------------------------------------------------------------
// Handle table

struct Object {
    virtual ~Object() = default;
};

struct FileObject : Object {
    std::uint64_t id = 0;
    int fd = -1;
    bool pathOnly = false; // an O_PATH descriptor: attributes only
    // A file below the size whose last close is kept off the deferred closes, when opened. An
    // open for attributes only (every unlink's and rename's) grows nothing, so at its close it is
    // not looked at again: a file it holds last grew through another descriptor meanwhile, at
    // worst, and is then freed past the reply instead of before it.
    bool smallWhenOpened = false;
    bool isDirectory = false;
    ACCESS_MASK access = 0;
    DWORD uses = 0;
    DWORD share = 0;
    bool deleteOnClose = false;
    bool registered = false;
    InodeKey key{};
    std::string path; // guarded by shareMutex once registered (renames rewrite it)

    std::mutex mutex; // guards position and locks
    LONGLONG position = 0;
    std::vector<std::pair<ULONGLONG, ULONGLONG>> locks;

    bool CanRead() const { return !pathOnly && AsksRead(access); }
    bool CanWrite() const { return !pathOnly && AsksWrite(access); }
    bool AppendOnly() const
    {
        return (access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL));
    }

    ~FileObject() override;
};

// Entries of searches started on this thread past which only names and kinds are read
// (ScopedFindAttributeLimit); SIZE_MAX outside any scope.
thread_local std::size_t tFindAttributeLimit = SIZE_MAX;

// How much of a folder's entries one getdents64 reads: the first read, and the later ones of a
// large folder (FindFirstFileW).
constexpr std::size_t kFirstFolderRead = 64 * 1024;
constexpr std::size_t kLaterFolderReads = 256 * 1024;

// Names read from a folder, one after the other with a NUL after each (one allocation for a folder
// of any size), where each starts, and the d_type of each.
struct FolderNames {
    std::string text;
    std::vector<std::uint32_t> starts;
    std::vector<unsigned char> types;

    // Takes the entries of one getdents64 result that match the pattern ("*": every name).
    void Take(const char* buffer, std::size_t length, const std::string& fnPattern)
    {
        const bool everyName = fnPattern == "*";
        for (std::size_t at = 0; at < length;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            if (!everyName && fnmatch(fnPattern.c_str(), e->d_name, 0) != 0) continue;
            starts.push_back(static_cast<std::uint32_t>(text.size()));
            text.append(e->d_name, std::strlen(e->d_name) + 1);
            types.push_back(e->d_type);
        }
    }
    void Append(FolderNames& more)
    {
        const auto base = static_cast<std::uint32_t>(text.size());
        text += more.text;
        for (const std::uint32_t start : more.starts) starts.push_back(base + start);
        types.insert(types.end(), more.types.begin(), more.types.end());
        more = FolderNames();
    }
};

struct FindObject : Object {
    int dirfd = -1;
    FolderNames names; // what the caller goes through
    size_t next = 0;
    size_t attributeLimit = SIZE_MAX; // entries past this many carry names and kinds only
    std::atomic<bool> closed{false};  // FindClose took the handle away

    // A large folder's rest is read by a thread of the search while the caller works through the
    // names read first: the kernel's reading of the folder and the caller's work on each name
    // overlap instead of following each other.
    std::mutex mutex;
    std::condition_variable readMore;
    FolderNames pending;   // guarded by mutex: read, not yet taken
    bool readDone = false; // guarded by mutex
    int readErr = 0;       // guarded by mutex: why the reading stopped early
    bool stop = false;     // guarded by mutex: the search is closed
    std::thread reader;

    // Moves what the thread read since into names; false once nothing more comes (readErr says
    // whether the folder was read to its end).
    bool TakeMore(int& err)
    {
        std::unique_lock lock(mutex);
        readMore.wait(lock, [&] { return readDone || !pending.starts.empty(); });
        err = readErr;
        if (pending.starts.empty()) return false;
        names.Append(pending);
        return true;
    }

    ~FindObject() override
    {
        if (reader.joinable()) {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            reader.join();
        }
        if (dirfd >= 0) close(dirfd);
    }
};

struct StreamFindObject : Object {};

std::mutex tableMutex;
std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> table; // guarded by tableMutex
std::uintptr_t nextHandleValue = 4;                                // guarded by tableMutex

HANDLE Register(std::shared_ptr<Object> object)
{
    std::lock_guard lock(tableMutex);
    std::uintptr_t value = nextHandleValue;
    nextHandleValue += 4;
    table.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

template <class T> std::shared_ptr<T> Lookup(HANDLE handle)
{
    std::lock_guard lock(tableMutex);
    auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
}

// Takes the object out of the table when it is a T; the caller drops the last reference outside
// the table lock, so closing a file (which may delete it) never runs under that lock.
template <class T> std::shared_ptr<Object> Remove(HANDLE handle)
{
    std::lock_guard lock(tableMutex);
    auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.end() || !std::dynamic_pointer_cast<T>(it->second)) return nullptr;
    auto object = std::move(it->second);
    table.erase(it);
    return object;
}

std::uint64_t NextObjectId()
{
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

bool ShareAllows(const InodeState& state, DWORD uses, DWORD share)
{
    if (uses == 0) return true;
    for (const auto& [id, other] : state.opens) {
        if (other->uses == 0) continue;
        if ((uses & ~other->share) != 0) return false;
        if ((other->uses & ~share) != 0) return false;
    }
    return true;
}

// Whether every open of the inode lets it be deleted or renamed by path.
bool DeleteSharedByAll(const InodeKey& key)
{
    auto it = inodes.find(key);
    return it == inodes.end() ||
           ShareAllows(it->second, kUsesDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

// Descriptors whose close waits for the end of this thread's DeferredWorkScope.
struct DeferredCloses {
    int depth = 0;
    int count = 0;
    int fds[DeferredWorkScope::kMaxDeferredCloses];
    int calls = 0;
    void (*fns[DeferredWorkScope::kMaxDeferredCalls])();
    ~DeferredCloses()
    {
        for (int i = 0; i < count; ++i) close(fds[i]);
    }
};
thread_local DeferredCloses deferredCloses;

// Whether the descriptor holds the last of a large deleted file. Its close frees the file's pages,
// which takes long (about 90 ms for 512 MiB on tmpfs here): deferred past the reply, it would run
// beside the caller's next requests and slow them down for as long. Closed at once, deleting the
// file costs what deleting it costs anywhere.
constexpr off_t kLargeDeletedFile = 256 * 1024;

bool HoldsLargeDeletedFile(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink == 0 && S_ISREG(st.st_mode) &&
           static_cast<off_t>(st.st_blocks) * 512 >= kLargeDeletedFile;
}

// mayHoldDeleted: the descriptor's open could delete (only those are looked at).
void CloseDescriptor(int fd, bool mayHoldDeleted = false)
{
    DeferredCloses& d = deferredCloses;
    if (d.depth > 0 && d.count < DeferredWorkScope::kMaxDeferredCloses &&
        !(mayHoldDeleted && HoldsLargeDeletedFile(fd))) {
        d.fds[d.count++] = fd;
        return;
    }
    close(fd);
}

// The file or folder the last probe of this thread found, held by an O_PATH descriptor while the
// request that probed it runs (a DeferredWorkScope): the open that nearly always follows the
// probe of a name, when it only needs the object's attributes (the host's opens behind stat,
// unlink and rename), takes this descriptor instead of opening and looking at the name again.
struct ProbedObject {
    std::string path;
    int fd = -1;
    struct stat st {};

    void Drop()
    {
        if (fd >= 0) CloseDescriptor(fd);
        fd = -1;
    }
    ~ProbedObject()
    {
        if (fd >= 0) close(fd);
    }
};
thread_local ProbedObject probedObject;

// Removes the path only while it still names the inode that was marked, so a file created in its
// place after a rename is never deleted by mistake.
void DeletePendingObject(const InodeKey& key, const std::string& path)
{
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    if (st.st_dev != key.dev || st.st_ino != key.ino) return;
    if (S_ISDIR(st.st_mode))
        rmdir(path.c_str());
    else
        unlink(path.c_str());
}

FileObject::~FileObject()
{
    if (registered) {
        std::optional<std::string> toDelete;
        {
            std::lock_guard lock(shareMutex);
            auto it = inodes.find(key);
            if (it != inodes.end()) {
                InodeState& state = it->second;
                state.opens.erase(id);
                if (deleteOnClose) {
                    state.deletePending = true;
                    state.deletePath = path;
                }
                if (state.opens.empty()) {
                    if (state.deletePending) toDelete = state.deletePath;
                    inodes.erase(it);
                }
            }
            // Delete while still holding the lock: an open racing with this close must either
            // join before (and keep the file) or find it gone.
            if (toDelete) {
                if (fd >= 0) close(fd);
                fd = -1;
                DeletePendingObject(key, *toDelete);
            }
        }
    }
    if (fd >= 0) CloseDescriptor(fd, (access & (DELETE | GENERIC_ALL)) != 0 && !(pathOnly && smallWhenOpened));
}

ULONGLONG Combine(DWORD low, DWORD high)
{
    return (static_cast<ULONGLONG>(high) << 32) | low;
}

// Renames a path, keeping the opens of this process pointing at the moved object.
BOOL RenamePath(const std::string& from, const std::string& to, bool replace, bool checkSource)
{
    probedObject.Drop(); // names change here: a later open looks again
    struct stat src {};
    if (lstat(from.c_str(), &src) != 0) return FailPath(errno, from);
    std::lock_guard lock(shareMutex);
    const InodeKey srcKey{src.st_dev, src.st_ino};
    if (checkSource && !DeleteSharedByAll(srcKey)) return Fail(ERROR_SHARING_VIOLATION);

    struct stat dst {};
    const bool targetExists = lstat(to.c_str(), &dst) == 0;
    const bool sameObject = targetExists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
    if (sameObject && from == to) return TRUE;
    if (targetExists && !sameObject) {
        if (!replace) return Fail(ERROR_ALREADY_EXISTS);
        // Windows never replaces a folder, nor replaces anything with one.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        if (!DeleteSharedByAll(InodeKey{dst.st_dev, dst.st_ino})) return Fail(ERROR_SHARING_VIOLATION);
    }

    int rc;
    if (replace) {
        rc = rename(from.c_str(), to.c_str());
    } else {
        rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // File systems without RENAME_NOREPLACE (some network ones): the existence check above
            // is the best that can be done there.
            struct stat again {};
            if (lstat(to.c_str(), &again) == 0) return Fail(ERROR_ALREADY_EXISTS);
            rc = rename(from.c_str(), to.c_str());
        }
    }
    if (rc != 0) {
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOTEMPTY) return Fail(ERROR_ACCESS_DENIED);
        return FailPath(errno, errno == ENOENT ? to : from);
    }
    auto it = inodes.find(srcKey);
    if (it != inodes.end()) {
        for (auto& [id, object] : it->second.opens)
            if (object->path == from) object->path = to;
        if (it->second.deletePath == from) it->second.deletePath = to;
    }
    return TRUE;
}

// Clears an entry for a new name: every field but the name's characters past the name's end (over
// 1 KiB, never read past the NUL), which a listing would otherwise clear once per entry.
void ClearFindData(WIN32_FIND_DATAW& data)
{
    std::memset(&data, 0, offsetof(WIN32_FIND_DATAW, cFileName));
    std::memset(data.cAlternateFileName, 0, sizeof data.cAlternateFileName);
}

void FillFindData(const struct statx& st, const std::wstring& name, std::string_view utf8Name,
                  WIN32_FIND_DATAW& data)
{
    ClearFindData(data);
    data.dwFileAttributes = AttributesFromMode(st.stx_mode, IsDotName(utf8Name));
    data.ftCreationTime = CreationTimeOf(st);
    data.ftLastAccessTime = ToFileTime(st.stx_atime);
    data.ftLastWriteTime = ToFileTime(st.stx_mtime);
    const ULONGLONG size = ReportedSize(st);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::wmemcpy(data.cFileName, name.data(), n);
    data.cFileName[n] = L'\0';
}

// The next entry of a search; false at its end, with the reason in readErr (0: no more names).
bool NextFindEntry(FindObject& find, WIN32_FIND_DATAW& data, int& readErr)
{
    readErr = 0;
    for (;;) {
        if (find.next >= find.names.starts.size()) {
            if (!find.reader.joinable() || !find.TakeMore(readErr)) return false;
            continue;
        }
        const std::size_t index = find.next++;
        const char* const nameText = find.names.text.c_str() + find.names.starts[index];
        const std::string_view name(nameText);
        // Kept per thread: every name of a listing passes here. A name read from the folder holds
        // no NUL.
        thread_local std::wstring wide;
        if (!tarvel::platform::DecodeUtf8Strict(name, wide) || wide.size() >= MAX_PATH) continue;
        const unsigned char type = find.names.types[index];
        if (index >= find.attributeLimit && (type == DT_DIR || type == DT_REG) && name[0] != '.') {
            // The folder says what kind the entry is; the caller asked for no more. Names with a
            // leading dot (".", "..", hidden ones) are looked at: their attributes say more.
            ClearFindData(data);
            data.dwFileAttributes = type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            data.dwReserved1 = tarvel::platform::kFindDataNameOnly;
            std::wmemcpy(data.cFileName, wide.data(), wide.size());
            data.cFileName[wide.size()] = L'\0';
            return true;
        }
        struct statx st {};
        if (!StatAt(find.dirfd, nameText, 0, st)) continue; // gone since the folder was read
        FillFindData(st, wide, name, data);
        return true;
    }
}

// A Windows wildcard pattern as an fnmatch pattern: '*' and '?' keep their meaning, "*.*" matches
// every name, and brackets are literal characters.
std::string ToFnmatchPattern(const std::string& pattern)
{
    if (pattern == "*.*") return "*";
    std::string out;
    for (char c : pattern) {
        if (c == '[' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

namespace tarvel::platform {

DeferredWorkScope::DeferredWorkScope()
{
    ++deferredCloses.depth;
}

DeferredWorkScope::~DeferredWorkScope()
{
    DeferredCloses& d = deferredCloses;
    if (--d.depth > 0) return;
    probedObject.Drop();
    for (int i = 0; i < d.count; ++i) close(d.fds[i]);
    d.count = 0;
    // Taken out first: what a call does may open a scope of its own.
    const int calls = d.calls;
    void (*fns[kMaxDeferredCalls])();
    std::copy(d.fns, d.fns + calls, fns);
    d.calls = 0;
    for (int i = 0; i < calls; ++i) fns[i]();
}

bool DeferredWorkScope::Defer(void (*fn)())
{
    DeferredCloses& d = deferredCloses;
    if (d.depth == 0 || fn == nullptr) return false;
    if (std::find(d.fns, d.fns + d.calls, fn) != d.fns + d.calls) return true;
    if (d.calls == kMaxDeferredCalls) return false;
    d.fns[d.calls++] = fn;
    return true;
}

ScopedFindAttributeLimit::ScopedFindAttributeLimit(std::size_t count) : previous_(tFindAttributeLimit)
{
    tFindAttributeLimit = count;
}

ScopedFindAttributeLimit::~ScopedFindAttributeLimit()
{
    tFindAttributeLimit = previous_;
}

DWORD AttributesFromMode(unsigned mode, bool dotName)
{
    DWORD attributes = 0;
    if (S_ISDIR(mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (dotName) attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL WithFileDescriptor(HANDLE handle, const std::function<BOOL(int fd, ACCESS_MASK access)>& fn)
{
    auto object = Lookup<FileObject>(handle);
    if (!object || object->fd < 0) return Fail(ERROR_INVALID_HANDLE);
    return fn(object->fd, object->access);
}

BOOL GetFileIdentity(HANDLE handle, ULONGLONG& device, ULONGLONG& inode)
{
    auto object = Lookup<FileObject>(handle);
    if (!object || object->fd < 0) return Fail(ERROR_INVALID_HANDLE);
    // What the open saw: a descriptor stays with its inode for life, so no second look is needed
    // (every content open of a file with a level asks, a create among them).
    device = static_cast<ULONGLONG>(object->key.dev);
    inode = static_cast<ULONGLONG>(object->key.ino);
    return TRUE;
}

BOOL GetFreeBytesOfHandle(HANDLE handle, ULONGLONG& freeToCaller)
{
    auto object = Lookup<FileObject>(handle);
    if (!object || object->fd < 0) return Fail(ERROR_INVALID_HANDLE);
    struct statvfs vfs {};
    if (fstatvfs(object->fd, &vfs) != 0) return FailErrno(errno);
    const ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    freeToCaller = static_cast<ULONGLONG>(vfs.f_bavail) * unit;
    return TRUE;
}

BOOL HandleIsDirectory(HANDLE handle, bool& isDirectory)
{
    auto object = Lookup<FileObject>(handle);
    if (!object || object->fd < 0) return Fail(ERROR_INVALID_HANDLE);
    isDirectory = object->isDirectory;
    return TRUE;
}

bool FolderIsEmpty(int dirfd, const char* path, int& err)
{
    int fd = openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        err = errno;
        close(fd);
        return false;
    }
    bool empty = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    err = 0;
    return empty;
}

void FileHandle::reset(HANDLE handle)
{
    if (valid()) {
        Remove<Object>(handle_);
    }
    handle_ = handle;
}

} // namespace tarvel::platform

namespace {

HANDLE FailHandle(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// The flags CreateFileW opens an existing object with. O_NONBLOCK keeps a FIFO or device in a
// backing folder from stalling the open; such objects are refused, and regular files do not notice
// the flag.
int OpenFlags(ACCESS_MASK access)
{
    const int accessMode = AsksWrite(access) ? (AsksRead(access) ? O_RDWR : O_WRONLY) : O_RDONLY;
    return accessMode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

// A folder asked for with write access: opened to be listed, or for its attributes alone where it
// may not be listed.
int OpenFolder(const std::string& p, FileObject& object)
{
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        fd = open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        object.pathOnly = fd >= 0;
    }
    return fd;
}

// What CreateFileW's open or create reached.
struct Reached {
    int fd = -1;
    bool existed = false;
    bool nonblocking = false;    // fd carries the O_NONBLOCK of OpenFlags
    DWORD error = ERROR_SUCCESS; // why there is no fd
};

// Opens the object, or makes it, as the disposition asks. MAXIMUM_ALLOWED gives up writing (in
// `access`) where writing is refused.
//
// The create is always exclusive, so "already existed" is known exactly, and losing a race to
// another creator simply tries again. Where a create may also open an existing object, the create
// comes first: such opens mostly make new files (copies, saves through a new name), and an existing
// name answers it at once; the existing object is opened on the next round.
Reached OpenOrCreate(const std::string& p, DWORD disposition, ACCESS_MASK& access, bool maximumAllowed,
                     mode_t createMode, FileObject& object)
{
    Reached r;
    auto fail = [&r](DWORD error) {
        r.error = error;
        return r;
    };
    const bool createFirst = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (disposition != CREATE_NEW && !(createFirst && attempt == 0)) {
            r.fd = open(p.c_str(), OpenFlags(access));
            int err = r.fd < 0 ? errno : 0;
            if (r.fd < 0 && maximumAllowed && (err == EACCES || err == EROFS) && AsksWrite(access)) {
                access &= ~(GENERIC_WRITE | FILE_WRITE_ATTRIBUTES);
                r.fd = open(p.c_str(), OpenFlags(access));
                err = r.fd < 0 ? errno : 0;
            }
            if (r.fd >= 0) {
                r.existed = true;
                r.nonblocking = true;
                return r;
            }
            // A FIFO without a reader, or a socket: neither a file nor a folder.
            if (err == ENXIO) return fail(ERROR_ACCESS_DENIED);
            if (err == EISDIR) { // a folder asked for with write access
                r.fd = OpenFolder(p, object);
                if (r.fd < 0) return fail(PathError(errno, p));
                r.existed = true;
                return r;
            }
            if (err == EACCES && !AsksRead(access) && !AsksWrite(access)) {
                // Attributes-only access needs no permission on the content.
                r.fd = open(p.c_str(), O_PATH | O_CLOEXEC);
                if (r.fd >= 0) {
                    object.pathOnly = true;
                    r.existed = true;
                    return r;
                }
                err = errno;
            }
            if (err != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
                return fail(PathError(err, p));
        }
        // What an exclusive create opens is the new empty file it made: nothing there can stall.
        r.fd = open(p.c_str(), (OpenFlags(access) & ~O_NONBLOCK) | O_CREAT | O_EXCL, createMode);
        if (r.fd >= 0) return r;
        if (errno == EEXIST) {
            if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
            if (createFirst && attempt == 0) continue;
            // Not there to open, yet the name is taken: a symbolic link to nothing.
            struct stat lst {};
            if (lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return fail(ERROR_ACCESS_DENIED);
            continue;
        }
        return fail(PathError(errno, p));
    }
    return fail(ERROR_SHARING_VIOLATION); // the name kept appearing and vanishing
}

// Learns what the object holding the descriptor is (`probed`: as the probe saw it, else asked) and
// whether CreateFileW may give it out: ERROR_SUCCESS, or why not.
DWORD LearnObject(FileObject& object, const struct stat* probed, bool nonblocking, DWORD disposition,
                  DWORD flagsAndAttributes)
{
    struct stat st {};
    if (probed)
        st = *probed;
    else if (fstat(object.fd, &st) != 0)
        return Win32ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // Of the flags F_SETFL can change, the open set O_NONBLOCK alone (a folder opened as one sets
    // none), so clearing them all needs no F_GETFL first. An open that may neither read nor write
    // (attributes, deletion, renames: one behind nearly every stat of a path) never meets the flag.
    if (nonblocking && !object.pathOnly && (AsksRead(object.access) || AsksWrite(object.access)) &&
        fcntl(object.fd, F_SETFL, 0) != 0)
        return Win32ErrorFromErrno(errno);
    object.isDirectory = S_ISDIR(st.st_mode);
    object.smallWhenOpened =
        S_ISREG(st.st_mode) && static_cast<off_t>(st.st_blocks) * 512 < kLargeDeletedFile;
    object.key = InodeKey{st.st_dev, st.st_ino};
    if (object.isDirectory) {
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) return ERROR_ACCESS_DENIED;
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The open joins the other opens of its inode in this process when their share modes, and its own,
// allow it, and no deletion is pending: ERROR_SUCCESS, or why not.
DWORD JoinOpensOfInode(FileObject& object)
{
    std::lock_guard lock(shareMutex);
    InodeState& state = inodes[object.key];
    if (state.deletePending || !ShareAllows(state, object.uses, object.share)) {
        const bool pending = state.deletePending;
        if (state.opens.empty()) inodes.erase(object.key);
        return pending ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION;
    }
    state.opens.emplace(object.id, &object);
    object.registered = true;
    return ERROR_SUCCESS;
}

// Cuts an existing file to nothing, through a second descriptor where the open may not write.
DWORD TruncateOpened(const FileObject& object)
{
    int rc;
    if (object.CanWrite()) {
        rc = ftruncate(object.fd, 0);
    } else {
        int wfd = open(ProcFdPath(object.fd).c_str(), O_WRONLY | O_CLOEXEC);
        rc = wfd < 0 ? -1 : ftruncate(wfd, 0);
        int saved = errno;
        if (wfd >= 0) close(wfd);
        errno = saved;
    }
    return rc != 0 ? Win32ErrorFromErrno(errno) : ERROR_SUCCESS;
}


// CreateFileW once the path is POSIX text; the disposition was checked by the caller.
HANDLE CreateFileAt(const std::string& p, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                    DWORD flagsAndAttributes)
{
    auto object = std::make_shared<FileObject>();
    object->id = NextObjectId();
    object->share = shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    object->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    object->path = p;

    // MAXIMUM_ALLOWED asks for whatever the caller may have: reading and writing, or reading only
    // where writing is refused.
    ACCESS_MASK access = desiredAccess;
    bool maximumAllowed = (access & MAXIMUM_ALLOWED) != 0;
    if (maximumAllowed) access |= GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES;
    const mode_t createMode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    Reached reached;
    struct stat probed {};
    bool haveProbed = false;
    // An open for attributes only (no content, no creation) of the name this request just probed
    // takes the probe's descriptor and what it saw.
    if (disposition == OPEN_EXISTING && !AsksRead(access) && !AsksWrite(access) && !maximumAllowed &&
        probedObject.fd >= 0 && probedObject.path == p) {
        reached.fd = probedObject.fd;
        probed = probedObject.st;
        probedObject.fd = -1;
        object->pathOnly = true;
        haveProbed = true;
        reached.existed = true;
    } else {
        reached = OpenOrCreate(p, disposition, access, maximumAllowed, createMode, *object);
        if (reached.fd < 0) return FailHandle(reached.error);
    }
    object->fd = reached.fd;
    object->access = access;
    object->uses = (AsksRead(access) ? kUsesRead : 0) | (AsksWrite(access) ? kUsesWrite : 0) |
                   (AsksDelete(access) || object->deleteOnClose ? kUsesDelete : 0);
    // From here on a refused open's descriptor is closed with its object.
    if (DWORD error = LearnObject(*object, haveProbed ? &probed : nullptr, reached.nonblocking, disposition,
                                  flagsAndAttributes))
        return FailHandle(error);
    if (DWORD error = JoinOpensOfInode(*object)) return FailHandle(error);
    // Truncation waits until the share check passed: a refused open must not have cut the file.
    if (reached.existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING))
        if (DWORD error = TruncateOpened(*object)) return FailHandle(error);

    HANDLE handle = Register(std::move(object));
    SetLastError(reached.existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return handle;
}

} // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES /*security*/,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
    auto posix = PosixPathOrFail(path);
    if (!posix) return INVALID_HANDLE_VALUE;
    return CreateFileAt(*posix, desiredAccess, shareMode, disposition, flagsAndAttributes);
}

namespace tarvel::platform {

HANDLE OpenLocalFileForReading(LPCWSTR path)
{
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const auto utf8 = WideToUtf8(path);  // as it is: no separator is translated
    if (!utf8) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileAt(*utf8, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
}

} // namespace tarvel::platform

BOOL CloseHandle(HANDLE handle)
{
    auto object = Remove<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    object.reset();
    return TRUE;
}

namespace {

ULONGLONG OffsetOf(const OVERLAPPED* overlapped)
{
    return Combine(overlapped->Offset, overlapped->OffsetHigh);
}

constexpr ULONGLONG kMaxOffset = static_cast<ULONGLONG>(std::numeric_limits<off_t>::max());

} // namespace

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read) *read = 0;
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!buffer && toRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (object->isDirectory) return Fail(ERROR_INVALID_FUNCTION);
    if (!object->CanRead()) return Fail(ERROR_ACCESS_DENIED);

    std::lock_guard lock(object->mutex);
    ULONGLONG offset = overlapped ? OffsetOf(overlapped) : static_cast<ULONGLONG>(object->position);
    if (offset > kMaxOffset) return Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < toRead) {
        ssize_t n = pread(object->fd, bytes + done, toRead - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return FailErrno(errno);
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    object->position = static_cast<LONGLONG>(offset + done);
    if (read) *read = done;
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (written) *written = 0;
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!buffer && toWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (object->isDirectory) return Fail(ERROR_INVALID_FUNCTION);
    if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);

    std::lock_guard lock(object->mutex);
    ULONGLONG offset;
    const bool toEnd = object->AppendOnly() || (overlapped && overlapped->Offset == 0xFFFFFFFFu &&
                                                overlapped->OffsetHigh == 0xFFFFFFFFu);
    if (toEnd) {
        struct stat st {};
        if (fstat(object->fd, &st) != 0) return FailErrno(errno);
        offset = static_cast<ULONGLONG>(st.st_size);
    } else {
        offset = overlapped ? OffsetOf(overlapped) : static_cast<ULONGLONG>(object->position);
    }
    if (offset > kMaxOffset || toWrite > kMaxOffset - offset) return Fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < toWrite) {
        ssize_t n = pwrite(object->fd, bytes + done, toWrite - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            object->position = static_cast<LONGLONG>(offset + done);
            if (written) *written = done;
            return FailErrno(errno);
        }
        if (n == 0) {
            if (written) *written = done;
            return Fail(ERROR_DISK_FULL);
        }
        done += static_cast<DWORD>(n);
    }
    object->position = static_cast<LONGLONG>(offset + done);
    if (written) *written = done;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard lock(object->mutex);
    LONGLONG base;
    switch (moveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = object->position; break;
    case FILE_END: {
        struct stat st {};
        if (fstat(object->fd, &st) != 0) return FailErrno(errno);
        base = st.st_size;
        break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, distance.QuadPart, &target)) return Fail(ERROR_INVALID_PARAMETER);
    if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    object->position = target;
    if (newPosition) newPosition->QuadPart = target;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->isDirectory) return Fail(ERROR_INVALID_FUNCTION);
    if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(object->mutex);
    if (ftruncate(object->fd, static_cast<off_t>(object->position)) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (fstat(object->fd, &st) != 0) return FailErrno(errno);
    size->QuadPart = object->isDirectory ? 0 : st.st_size;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (object->pathOnly) return Fail(ERROR_ACCESS_DENIED);
    if (fsync(object->fd) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    struct statx st {};
    if (!StatAt(object->fd, "", AT_EMPTY_PATH, st)) return FailErrno(errno);
    std::string name;
    {
        std::lock_guard lock(shareMutex);
        name = LastComponent(object->path);
    }
    std::memset(info, 0, sizeof *info);
    info->dwFileAttributes = AttributesFromMode(st.stx_mode, IsDotName(name));
    info->ftCreationTime = CreationTimeOf(st);
    info->ftLastAccessTime = ToFileTime(st.stx_atime);
    info->ftLastWriteTime = ToFileTime(st.stx_mtime);
    const ULONGLONG dev = (static_cast<ULONGLONG>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
    const ULONGLONG size = ReportedSize(st);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = st.stx_nlink;
    info->nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(st.stx_ino & 0xFFFFFFFFu);
    return TRUE;
}

namespace {

// Whether the handle may change its file's attributes and times. A file whose every name is gone
// can only be reached through the handles already open on it; as on POSIX, any of them may then
// change its mode and times (the system still checks ownership).
bool MayWriteAttributes(const FileObject& object)
{
    if (object.access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL)) return true;
    struct stat st {};
    return fstat(object.fd, &st) == 0 && st.st_nlink == 0 && !S_ISDIR(st.st_mode);
}

// The file's new mode for FILE_ATTRIBUTE_READONLY set or cleared: the write bits go, or the
// owner's comes back when there was none.
mode_t ModeForAttributes(mode_t mode, DWORD attributes)
{
    mode_t wanted = mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        wanted &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if ((wanted & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        wanted |= S_IWUSR;
    return wanted;
}

} // namespace

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite)
{
    (void)creation;
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!MayWriteAttributes(*object)) return Fail(ERROR_ACCESS_DENIED);
    auto toTimespec = [](const FILETIME* ft) {
        // 0 keeps the time; all ones ("stop updating it") cannot be had on POSIX and keeps it too.
        if (!ft || FileTimeToTicks(*ft) == 0 || FileTimeToTicks(*ft) == ~ULONGLONG{0})
            return timespec{0, UTIME_OMIT};
        return FileTimeToTimespec(*ft);
    };
    const timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
    int rc = object->pathOnly ? utimensat(AT_FDCWD, ProcFdPath(object->fd).c_str(), times, 0)
                              : futimens(object->fd, times);
    if (rc != 0) return FailErrno(errno);
    return TRUE;
}

BOOL GetFileTime(HANDLE handle, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    struct statx st {};
    if (!StatAt(object->fd, "", AT_EMPTY_PATH, st)) return FailErrno(errno);
    if (creation) *creation = CreationTimeOf(st);
    if (lastAccess) *lastAccess = ToFileTime(st.stx_atime);
    if (lastWrite) *lastWrite = ToFileTime(st.stx_mtime);
    return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    if (infoClass == FileBasicInfo) {
        if (size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_INVALID_PARAMETER);
        if (!MayWriteAttributes(*object)) return Fail(ERROR_ACCESS_DENIED);
        const auto* basic = static_cast<const FILE_BASIC_INFO*>(info);
        // Attributes of 0 leave them as they are; folders keep their permissions (as in
        // SetFileAttributesW).
        if (basic->FileAttributes != 0 && !object->isDirectory) {
            struct stat st {};
            if (fstat(object->fd, &st) != 0) return FailErrno(errno);
            const mode_t wanted = ModeForAttributes(st.st_mode, basic->FileAttributes);
            if (wanted != (st.st_mode & 07777) &&
                (object->pathOnly ? chmod(ProcFdPath(object->fd).c_str(), wanted) : fchmod(object->fd, wanted)) != 0)
                return FailErrno(errno);
        }
        FILETIME access{}, write{};
        access.dwLowDateTime = static_cast<DWORD>(basic->LastAccessTime.QuadPart & 0xFFFFFFFF);
        access.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(basic->LastAccessTime.QuadPart) >> 32);
        write.dwLowDateTime = static_cast<DWORD>(basic->LastWriteTime.QuadPart & 0xFFFFFFFF);
        write.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(basic->LastWriteTime.QuadPart) >> 32);
        return SetFileTime(handle, nullptr, &access, &write);
    }
    if (!AsksDelete(object->access)) return Fail(ERROR_ACCESS_DENIED);

    if (infoClass == FileDispositionInfo) {
        if (size < sizeof(FILE_DISPOSITION_INFO)) return Fail(ERROR_INVALID_PARAMETER);
        const bool deleteIt = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0;
        if (deleteIt && object->isDirectory) {
            int err = 0;
            if (!tarvel::platform::FolderIsEmpty(object->fd, ".", err)) return err ? FailErrno(err) : Fail(ERROR_DIR_NOT_EMPTY);
        }
        std::lock_guard lock(shareMutex);
        InodeState& state = inodes[object->key];
        state.deletePending = deleteIt;
        state.deletePath = deleteIt ? object->path : std::string();
        return TRUE;
    }
    if (infoClass == FileRenameInfo) {
        const size_t header = offsetof(FILE_RENAME_INFO, FileName);
        if (size < header) return Fail(ERROR_INVALID_PARAMETER);
        const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
        if (rename->RootDirectory) return Fail(ERROR_NOT_SUPPORTED);
        if (rename->FileNameLength % sizeof(WCHAR) != 0 || rename->FileNameLength == 0 ||
            rename->FileNameLength > size - header)
            return Fail(ERROR_INVALID_PARAMETER);
        std::wstring target(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
        while (!target.empty() && target.back() == L'\0') target.pop_back();
        auto to = PosixPathOrFail(target.c_str());
        if (!to) return FALSE;
        std::string from;
        {
            std::lock_guard lock(shareMutex);
            from = object->path;
        }
        return RenamePath(from, *to, rename->ReplaceIfExists != 0, false);
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

namespace {

BOOL LockRange(HANDLE handle, ULONGLONG offset, ULONGLONG length, bool lock)
{
    auto object = Lookup<FileObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!object->CanRead() && !object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    if (offset > kMaxOffset) return Fail(ERROR_INVALID_PARAMETER);

    std::lock_guard guard(object->mutex);
    auto& held = object->locks;
    auto exact = std::find(held.begin(), held.end(), std::make_pair(offset, length));
    if (lock) {
        auto end = [](ULONGLONG o, ULONGLONG l) { return l > ~ULONGLONG{0} - o ? ~ULONGLONG{0} : o + l; };
        for (const auto& [o, l] : held) {
            if (l == 0 || length == 0) continue;
            if (offset < end(o, l) && o < end(offset, length)) return Fail(ERROR_LOCK_VIOLATION);
        }
    } else if (exact == held.end()) {
        return Fail(ERROR_NOT_LOCKED);
    }

    // A zero-length range locks nothing and conflicts with nothing, as on Windows.
    if (length > 0) {
        struct flock fl {};
        fl.l_type = lock ? (object->CanWrite() ? F_WRLCK : F_RDLCK) : F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(offset);
        // A range running past the largest offset is "to the end", which POSIX writes as 0.
        fl.l_len = length > kMaxOffset - offset ? 0 : static_cast<off_t>(length);
        if (fcntl(object->fd, F_OFD_SETLK, &fl) != 0) {
            if (errno == EAGAIN || errno == EACCES) return Fail(ERROR_LOCK_VIOLATION);
            return FailErrno(errno);
        }
    }
    if (lock)
        held.emplace_back(offset, length);
    else
        held.erase(exact);
    return TRUE;
}

} // namespace

BOOL LockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh)
{
    return LockRange(handle, Combine(offsetLow, offsetHigh), Combine(lengthLow, lengthHigh), true);
}

BOOL UnlockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh)
{
    return LockRange(handle, Combine(offsetLow, offsetHigh), Combine(lengthLow, lengthHigh), false);
}

namespace {

DWORD AttributesOfPath(LPCWSTR path, bool tellMissingFolder)
{
    auto posix = PosixPathOrFail(path);
    if (!posix) return INVALID_FILE_ATTRIBUTES;
    if (!tellMissingFolder && deferredCloses.depth > 0) {
        // A probe inside a request: one look that also holds what it found for the open after it.
        // Links (and anything but files and folders) take the ordinary way below.
        probedObject.Drop();
        const int fd = open(posix->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_FILE_ATTRIBUTES;
        }
        if (fd >= 0) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                probedObject.fd = fd;
                probedObject.st = st;
                probedObject.path = *posix;
                return AttributesFromMode(st.st_mode, IsDotName(LastComponent(*posix)));
            }
            close(fd);
        }
    }
    struct statx st {};
    if (!StatAt(AT_FDCWD, posix->c_str(), 0, st)) {
        const int err = errno;
        SetLastError(err == ENOENT && !tellMissingFolder ? ERROR_FILE_NOT_FOUND : PathError(err, *posix));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesFromMode(st.stx_mode, IsDotName(LastComponent(*posix)));
}

} // namespace

DWORD GetFileAttributesW(LPCWSTR path)
{
    return AttributesOfPath(path, true);
}

namespace tarvel::platform {

DWORD ProbeFileAttributes(LPCWSTR path)
{
    return AttributesOfPath(path, false);
}

DWORD MissingPathError(LPCWSTR path)
{
    if (!path || !*path) return ERROR_PATH_NOT_FOUND;
    auto posix = ToPosixPath(path);
    return posix ? MissingError(*posix) : ERROR_INVALID_NAME;
}

} // namespace tarvel::platform

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes)
{
    auto posix = PosixPathOrFail(path);
    if (!posix) return FALSE;
    struct stat st {};
    if (stat(posix->c_str(), &st) != 0) return FailPath(errno, *posix);
    // On Windows a read-only folder is only a hint to the shell; here it would refuse every new
    // entry, so folders keep their permissions.
    if (S_ISDIR(st.st_mode)) return TRUE;
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = ModeForAttributes(mode, attributes);
    if (wanted != mode && chmod(posix->c_str(), wanted) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES /*security*/)
{
    probedObject.Drop();
    auto posix = PosixPathOrFail(path);
    if (!posix) return FALSE;
    if (mkdir(posix->c_str(), 0777) != 0) {
        if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno(errno);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path)
{
    probedObject.Drop();
    auto posix = PosixPathOrFail(path);
    if (!posix) return FALSE;
    struct stat st {};
    if (lstat(posix->c_str(), &st) != 0) return FailPath(errno, *posix);
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    std::lock_guard lock(shareMutex);
    if (!DeleteSharedByAll(InodeKey{st.st_dev, st.st_ino})) return Fail(ERROR_SHARING_VIOLATION);
    if (rmdir(posix->c_str()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
        if (errno == ENOTDIR) return Fail(ERROR_DIRECTORY);
        return FailPath(errno, *posix);
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path)
{
    probedObject.Drop();
    auto posix = PosixPathOrFail(path);
    if (!posix) return FALSE;
    {
        // With no file of this process open, no share mode can refuse the deletion, and the
        // file's identity is not needed: unlink says itself when the name is a folder.
        std::lock_guard lock(shareMutex);
        if (inodes.empty()) {
            if (unlink(posix->c_str()) == 0) return TRUE;
            return errno == EISDIR ? Fail(ERROR_ACCESS_DENIED) : FailPath(errno, *posix);
        }
    }
    struct stat st {};
    if (lstat(posix->c_str(), &st) != 0) return FailPath(errno, *posix);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(shareMutex);
    if (!DeleteSharedByAll(InodeKey{st.st_dev, st.st_ino})) return Fail(ERROR_SHARING_VIOLATION);
    if (unlink(posix->c_str()) != 0) return FailPath(errno, *posix);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags)
{
    auto from = PosixPathOrFail(existing);
    if (!from) return FALSE;
    auto to = PosixPathOrFail(target);
    if (!to) return FALSE;
    return RenamePath(*from, *to, (flags & MOVEFILE_REPLACE_EXISTING) != 0, true);
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree)
{
    std::string posix = ".";
    if (path) {
        auto converted = PosixPathOrFail(path);
        if (!converted) return FALSE;
        posix = *converted;
    }
    struct statvfs vfs {};
    if (statvfs(posix.c_str(), &vfs) != 0) return FailPath(errno, posix);
    const ULONGLONG unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeToCaller) freeToCaller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * unit;
    if (total) total->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * unit;
    if (totalFree) totalFree->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * unit;
    return TRUE;
}

namespace {

// The one entry a path without wildcards names: ERROR_SUCCESS, or why there is none.
DWORD FindNamedEntry(const std::string& p, const std::string& name, WIN32_FIND_DATAW& data)
{
    struct statx st {};
    if (!StatAt(AT_FDCWD, p.c_str(), 0, st)) return PathError(errno, p);
    auto wide = Utf8ToWide(name);
    if (!wide) return ERROR_INVALID_NAME;
    FillFindData(st, *wide, name, data);
    return ERROR_SUCCESS;
}

// The rest of a large folder, read by a thread of the search beside the caller's work on the names
// read first (ReadFolderNames); closes `dir`.
void ReadRestOfFolder(FindObject* f, DIR* dir, const std::string& fnPattern)
{
    // The caller may be held to one processor (a serving thread of a ring), and a new thread
    // inherits that: the reader takes the process's processors instead, or it would only take
    // turns with the caller.
    cpu_set_t processors;
    if (sched_getaffinity(getpid(), sizeof processors, &processors) == 0)
        pthread_setaffinity_np(pthread_self(), sizeof processors, &processors);
    std::unique_ptr<char[]> rest(new (std::nothrow) char[kLaterFolderReads]);
    int err = rest ? 0 : ENOMEM;
    try {
        FolderNames read;
        while (err == 0) {
            const ssize_t n = getdents64(dirfd(dir), rest.get(), kLaterFolderReads);
            if (n < 0) err = errno;
            if (n <= 0) break;
            read.Take(rest.get(), static_cast<std::size_t>(n), fnPattern);
            std::lock_guard lock(f->mutex);
            if (f->stop) break;
            if (f->pending.starts.empty())
                std::swap(f->pending, read);
            else
                f->pending.Append(read);
            f->readMore.notify_one();
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    closedir(dir);
    std::lock_guard lock(f->mutex);
    f->readErr = err;
    f->readDone = true;
    f->readMore.notify_one();
}

// Reads the names of the folder that match the pattern into the search, with getdents64, 64 KiB
// at first. A folder that fills more than half of that is likely to hold more: its rest is read
// 256 KiB at a time by a thread of the search while the caller goes through the names read first.
// A smaller one is read to its end here. Takes `dir`; 0, or the errno that ended the reading.
int ReadFolderNames(FindObject& find, DIR* dir, const std::string& fnPattern)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFirstFolderRead]);
    int readErr = buffer ? 0 : ENOMEM;
    bool more = readErr == 0;
    for (bool first = true; more && readErr == 0; first = false) {
        const ssize_t got = getdents64(dirfd(dir), buffer.get(), kFirstFolderRead);
        if (got < 0) {
            readErr = errno;
            break;
        }
        more = got > 0;
        find.names.Take(buffer.get(), static_cast<std::size_t>(got), fnPattern);
        if (first && static_cast<std::size_t>(got) > kFirstFolderRead / 2) {
            buffer.reset();
            FindObject* const f = &find;
            try {
                f->reader = std::thread([f, dir, fnPattern] { ReadRestOfFolder(f, dir, fnPattern); });
            } catch (const std::system_error&) {
                // No thread to be had: the rest is read here.
                buffer.reset(new (std::nothrow) char[kFirstFolderRead]);
                if (!buffer) readErr = ENOMEM;
                continue;
            }
            dir = nullptr;
            break;
        }
    }
    if (dir) closedir(dir);
    return readErr;
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data)
{
    if (!data) return FailHandle(ERROR_INVALID_PARAMETER);
    auto posix = PosixPathOrFail(pattern);
    if (!posix) return INVALID_HANDLE_VALUE;
    const std::string& p = *posix;
    const size_t slash = p.find_last_of('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    if (last.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);

    auto find = std::make_shared<FindObject>();
    if (last.find_first_of("*?") == std::string::npos) {
        // No wildcard: the one entry the path names.
        if (DWORD error = FindNamedEntry(p, last, *data)) return FailHandle(error);
        return Register(std::move(find));
    }

    find->dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (find->dirfd < 0)
        return FailHandle(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    int listFd = openat(find->dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (!dir) {
        SetLastError(Win32ErrorFromErrno(errno));
        if (listFd >= 0) close(listFd);
        return INVALID_HANDLE_VALUE;
    }
    const std::string fnPattern = ToFnmatchPattern(last);
    find->attributeLimit = tFindAttributeLimit;
    if (const int readErr = ReadFolderNames(*find, dir, fnPattern); readErr != 0)
        return FailHandle(Win32ErrorFromErrno(readErr));
    int nextErr = 0;
    if (!NextFindEntry(*find, *data, nextErr))
        return FailHandle(nextErr != 0 ? Win32ErrorFromErrno(nextErr) : ERROR_FILE_NOT_FOUND);
    return Register(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data)
{
    // A listing comes here once per entry: the search last used on this thread is kept (without
    // keeping it alive) beside its handle, so a listing takes the handle table's lock once, not per
    // entry. Handle values are never given out twice.
    thread_local HANDLE lastHandle = nullptr;
    thread_local std::weak_ptr<FindObject> lastFind;
    std::shared_ptr<FindObject> find;
    if (handle == lastHandle && handle != nullptr) {
        find = lastFind.lock();
        if (find && find->closed.load(std::memory_order_acquire)) find.reset();
    }
    if (!find) {
        find = Lookup<FindObject>(handle);
        if (find) {
            lastHandle = handle;
            lastFind = find;
        }
    }
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    int readErr = 0;
    if (find->dirfd < 0 || !NextFindEntry(*find, *data, readErr))
        return Fail(readErr != 0 ? Win32ErrorFromErrno(readErr) : ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL FindClose(HANDLE handle)
{
    auto object = Remove<FindObject>(handle);
    if (auto* find = dynamic_cast<FindObject*>(object.get())) find->closed.store(true, std::memory_order_release);
    if (!object) object = Remove<StreamFindObject>(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

HANDLE FindFirstStreamW(LPCWSTR path, STREAM_INFO_LEVELS level, LPVOID data, DWORD flags)
{
    if (level != FindStreamInfoStandard || flags != 0 || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto posix = PosixPathOrFail(path);
    if (!posix) return INVALID_HANDLE_VALUE;
    struct stat st {};
    if (stat(posix->c_str(), &st) != 0) {
        SetLastError(PathError(errno, *posix));
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_HANDLE_EOF);
        return INVALID_HANDLE_VALUE;
    }
    auto* out = static_cast<WIN32_FIND_STREAM_DATA*>(data);
    std::memset(out, 0, sizeof *out);
    out->StreamSize.QuadPart = st.st_size;
    std::wcscpy(out->cStreamName, L"::$DATA");
    return Register(std::make_shared<StreamFindObject>());
}

BOOL FindNextStreamW(HANDLE handle, LPVOID /*data*/)
{
    if (!Lookup<StreamFindObject>(handle)) return Fail(ERROR_INVALID_HANDLE);
    return Fail(ERROR_HANDLE_EOF);
}
