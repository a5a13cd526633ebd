/*
 * Serves a Dokan volume that passes each request through to a backing folder and records what it
 * saw. Every Pass callback maps the Dokan path onto the backing folder with backingPath, makes the
 * matching Win32 call, and files a RecordedCall carrying the returned status; a Create that throws
 * leaves before recording. Callbacks reach the volume through GlobalContext, which VolumeThread
 * points at itself before it runs DokanMain on its own thread. Tests steer callbacks through state
 * shared under mutexes: injected statuses, throwing paths, stalls, holds and one armed meeting
 * between reads. OpenSequences later turns the recording into one line of operations per open.
 */
#include "tests/platform/dokan/PassThroughVolume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/PathText.h"
#include "platform/win/Win32Error.h"

namespace tarvel::test {
namespace {

// Per-open context kept in info->Context: PassCreate allocates it, Cleanup closes its handle, and
// Close frees it, so every call on one open carries the id handed out by its Create.
struct PassOpen {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int id = 0;
};

// GlobalContext holds the VolumeThread that started DokanMain, so this reference is valid only
// while that VolumeThread lives.
VolumeThread& MountOf(PDOKAN_FILE_INFO info)
{
    return *reinterpret_cast<VolumeThread*>(info->DokanOptions->GlobalContext);
}

PassThroughVolume& Vol(PDOKAN_FILE_INFO info)
{
    return MountOf(info).volume();
}

// Null before a Create succeeds and after Close zeroes the context; the callbacks that need a
// handle answer STATUS_INVALID_HANDLE then.
PassOpen* Ctx(PDOKAN_FILE_INFO info)
{
    return reinterpret_cast<PassOpen*>(info->Context);
}

// Calls on a volume, not a file, pass a null path and keep an empty one; openId is taken from the
// context, which ties Read, Write or Close back to the Create that opened the file.
RecordedCall Call(const char* op, LPCWSTR path, PDOKAN_FILE_INFO info)
{
    RecordedCall c;
    c.op = op;
    if (path) c.path = path;
    if (info) {
        c.processId = info->ProcessId;
        c.deleteOnClose = info->DeleteOnClose != 0;
        c.writeToEnd = info->WriteToEndOfFile != 0;
        if (PassOpen* o = Ctx(info)) c.openId = o->id;
    }
    return c;
}

// Counts the callbacks running at once, for the tests of their order: callbacks that reach names
// run alone, callbacks on a file's content (given its path) beside those on other files. A volume
// told to may hold each one a little, so that an overlap would be seen.
class CallbackScope {
public:
    // With a file the callback counts as work on that file's content; without one it must run
    // alone. The path is copied so that leave uses the same key as enter.
    explicit CallbackScope(PDOKAN_FILE_INFO info, LPCWSTR file = nullptr)
        : v_(Vol(info)), file_(file ? std::optional<std::wstring>(file) : std::nullopt)
    {
        v_.enterCallback(file_ ? &*file_ : nullptr);
    }
    ~CallbackScope() { v_.leaveCallback(file_ ? &*file_ : nullptr); }

private:
    PassThroughVolume& v_;
    std::optional<std::wstring> file_;
};

// Returns the status it records, so a callback can end with return Record(...).
NTSTATUS Record(PassThroughVolume& v, RecordedCall c, NTSTATUS status)
{
    c.status = status;
    v.record(std::move(c));
    return status;
}

NTSTATUS LastStatus()
{
    return DokanNtStatusFromWin32(GetLastError());
}

// Injection is checked before throwing and stalling, so an injected status wins over both. The
// open id is taken before any of them, so a refused Create still uses up an id, though it leaves
// no context behind.
NTSTATUS PassCreate(LPCWSTR path, PDOKAN_IO_SECURITY_CONTEXT, ACCESS_MASK desiredAccess, ULONG fileAttributes,
                    ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("Create", path, info);
    c.disposition = createDisposition;
    c.access = desiredAccess;
    c.options = createOptions;
    c.hostSaidDirectory = info->IsDirectory != 0;
    c.openId = v.nextOpenId();
    NTSTATUS injected;
    if (v.injected("Create", path, &injected)) return Record(v, c, injected);
    if (v.throwsFor(path)) throw std::runtime_error("create refused by throwing");
    if (v.stalls(path)) return Record(v, c, STATUS_IO_TIMEOUT);

    DWORD flags = 0, disposition = 0;
    // Turns the kernel's disposition and options into CreateFileW's disposition and flags; the
    // switches below compare against these mapped values.
    DokanMapKernelToUserCreateFileFlags(fileAttributes, createOptions, createDisposition, &flags,
                                        &disposition);
    const ACCESS_MASK access = DokanMapStandardToGenericAccess(desiredAccess);
    const std::wstring backing = v.backingPath(path);
    const DWORD attributes = GetFileAttributesW(backing.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    const bool isFolder = exists && (attributes & FILE_ATTRIBUTE_DIRECTORY);

    // A folder is wanted when Dokan marks the open as one or the backing path already is a folder;
    // FILE_NON_DIRECTORY_FILE overrides both.
    bool wantFolder = info->IsDirectory || isFolder;
    if (createOptions & FILE_NON_DIRECTORY_FILE) {
        if (isFolder) return Record(v, c, STATUS_FILE_IS_A_DIRECTORY);
        wantFolder = false;
    }
    if (exists && !isFolder && (createOptions & FILE_DIRECTORY_FILE))
        return Record(v, c, STATUS_NOT_A_DIRECTORY);

    // Every failure path below deletes o before returning; only success hands it to info->Context.
    auto* o = new PassOpen;
    o->id = c.openId;
    if (wantFolder) {
        info->IsDirectory = 1;
        // Only CREATE_NEW and OPEN_ALWAYS make the folder. OPEN_ALWAYS accepts a folder that
        // already exists, while CREATE_NEW turns any failure into the last error's status.
        if (disposition == CREATE_NEW || disposition == OPEN_ALWAYS) {
            if (!CreateDirectoryW(backing.c_str(), nullptr) &&
                (disposition == CREATE_NEW || GetLastError() != ERROR_ALREADY_EXISTS)) {
                delete o;
                return Record(v, c, LastStatus());
            }
        }
        // A folder is always opened as existing, with FILE_FLAG_BACKUP_SEMANTICS, which
        // CreateFileW requires to open a directory.
        o->handle = CreateFileW(backing.c_str(), access, shareAccess, nullptr, OPEN_EXISTING,
                                flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    } else {
        o->handle = CreateFileW(backing.c_str(), access, shareAccess, nullptr, disposition, flags, nullptr);
    }
    if (o->handle == INVALID_HANDLE_VALUE) {
        const NTSTATUS status = LastStatus();
        delete o;
        return Record(v, c, status);
    }
    // Read right after a successful CreateFileW: for OPEN_ALWAYS or CREATE_ALWAYS it is
    // ERROR_ALREADY_EXISTS when the file was there before. The open then stands, with its context
    // set, but reports STATUS_OBJECT_NAME_COLLISION.
    const DWORD error = GetLastError();
    info->Context = reinterpret_cast<ULONG64>(o);
    if (!wantFolder && error == ERROR_ALREADY_EXISTS &&
        (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS))
        return Record(v, c, STATUS_OBJECT_NAME_COLLISION);
    return Record(v, c, STATUS_SUCCESS);
}

// Closes the handle but keeps the context, so Close still finds the open id; Close frees it.
void PassCleanup(LPCWSTR path, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("Cleanup", path, info);
    if (PassOpen* o = Ctx(info)) {
        CloseHandle(o->handle);
        o->handle = INVALID_HANDLE_VALUE;
    }
    // The record was built before DeleteOnClose is cleared below, so it still reads as a deletion
    // in OpenSequences; its status is success whether or not the file went.
    if (info->DeleteOnClose) {
        // As the drive's callbacks do: a deletion that does not happen is called off, with its
        // reason as the last error. An injected status stands for a deletion the system refused.
        NTSTATUS injected;
        bool removed = false;
        DWORD error = ERROR_SUCCESS;
        if (v.injected("Cleanup", path, &injected)) {
            error = ERROR_WRITE_PROTECT;
        } else {
            const std::wstring backing = v.backingPath(path);
            removed = info->IsDirectory ? RemoveDirectoryW(backing.c_str()) : DeleteFileW(backing.c_str());
            if (!removed) error = GetLastError();
        }
        if (!removed) {
            info->DeleteOnClose = FALSE;
            Record(v, c, STATUS_SUCCESS);
            SetLastError(error);
            return;
        }
    }
    Record(v, c, STATUS_SUCCESS);
}

// After Cleanup the handle is already INVALID_HANDLE_VALUE and is not closed twice; zeroing
// Context makes later lookups see no open.
void PassClose(LPCWSTR path, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("Close", path, info);
    if (PassOpen* o = Ctx(info)) {
        if (o->handle != INVALID_HANDLE_VALUE) CloseHandle(o->handle);
        delete o;
        info->Context = 0;
    }
    Record(v, c, STATUS_SUCCESS);
}

// Splits the 64-bit offset into two halves: offset 0x100000010 gives Offset 0x10 and OffsetHigh 1.
// The cast to unsigned keeps the shift logical.
OVERLAPPED At(LONGLONG offset)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(offset) >> 32);
    return ov;
}

// Counted as content work on path, so it may overlap callbacks on other files. arriveToRead comes
// first, so a read held by a meeting blocks before injection is checked and while it is still
// counted as inside.
NTSTATUS PassRead(LPCWSTR path, LPVOID buffer, DWORD length, LPDWORD read, LONGLONG offset,
                  PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info, path);
    PassThroughVolume& v = Vol(info);
    v.arriveToRead(path);
    RecordedCall c = Call("Read", path, info);
    c.offset = offset;
    c.length = length;
    NTSTATUS injected;
    if (v.injected("Read", path, &injected)) return Record(v, c, injected);
    PassOpen* o = Ctx(info);
    if (!o) return Record(v, c, STATUS_INVALID_HANDLE);
    OVERLAPPED ov = At(offset);
    if (!ReadFile(o->handle, buffer, length, read, &ov)) return Record(v, c, LastStatus());
    return Record(v, c, STATUS_SUCCESS);
}

NTSTATUS PassWrite(LPCWSTR path, LPCVOID buffer, DWORD length, LPDWORD written, LONGLONG offset,
                   PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info, path);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("Write", path, info);
    c.offset = offset;
    c.length = length;
    NTSTATUS injected;
    if (v.injected("Write", path, &injected)) return Record(v, c, injected);
    PassOpen* o = Ctx(info);
    if (!o) return Record(v, c, STATUS_INVALID_HANDLE);
    OVERLAPPED ov = At(offset);
    // Setting both halves to 0xFFFFFFFF is how WriteFile is told to write at the current end of
    // file, in place of the given offset.
    if (info->WriteToEndOfFile) ov.Offset = ov.OffsetHigh = 0xFFFFFFFF;
    if (!WriteFile(o->handle, buffer, length, written, &ov)) return Record(v, c, LastStatus());
    return Record(v, c, STATUS_SUCCESS);
}

// The record is built only after the context check; both outcomes record a Flush.
NTSTATUS PassFlush(LPCWSTR path, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info, path);
    PassThroughVolume& v = Vol(info);
    PassOpen* o = Ctx(info);
    if (!o) return Record(v, Call("Flush", path, info), STATUS_INVALID_HANDLE);
    return Record(v, Call("Flush", path, info), FlushFileBuffers(o->handle) ? STATUS_SUCCESS : LastStatus());
}

// Fills out straight from the backing handle, so times, size and attributes are those of the
// backing file.
NTSTATUS PassInfo(LPCWSTR path, LPBY_HANDLE_FILE_INFORMATION out, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info, path);
    PassThroughVolume& v = Vol(info);
    PassOpen* o = Ctx(info);
    if (!o) return Record(v, Call("Info", path, info), STATUS_INVALID_HANDLE);
    return Record(v, Call("Info", path, info),
                  GetFileInformationByHandle(o->handle, out) ? STATUS_SUCCESS : LastStatus());
}

// Runs alone. The pattern is the backing folder plus a backslash and *, and the root, which maps
// to the bare backing folder, gets the backslash added. Every entry, dot entries included, goes to
// fill; the loop ends when FindNextFileW fails, and only ERROR_NO_MORE_FILES counts as a clean
// end.
NTSTATUS PassFind(LPCWSTR path, PFillFindData fill, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("Find", path, info);
    std::wstring pattern = v.backingPath(path);
    if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return Record(v, c, LastStatus());
    do fill(&data, info);
    while (FindNextFileW(find, &data));
    const DWORD error = GetLastError();
    FindClose(find);
    return Record(v, c, error == ERROR_NO_MORE_FILES ? STATUS_SUCCESS : DokanNtStatusFromWin32(error));
}

// Works by path, not by handle, so no open is needed; the attributes are kept in the record's
// length field.
NTSTATUS PassSetAttributes(LPCWSTR path, DWORD attributes, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("SetAttributes", path, info);
    c.length = attributes;
    return Record(
        v, c, SetFileAttributesW(v.backingPath(path).c_str(), attributes) ? STATUS_SUCCESS : LastStatus());
}

NTSTATUS PassSetTime(LPCWSTR path, const FILETIME* creation, const FILETIME* access, const FILETIME* write,
                     PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    PassOpen* o = Ctx(info);
    if (!o) return Record(v, Call("SetTime", path, info), STATUS_INVALID_HANDLE);
    return Record(v, Call("SetTime", path, info),
                  SetFileTime(o->handle, creation, access, write) ? STATUS_SUCCESS : LastStatus());
}

// Deletes nothing: it only says whether the deletion may go ahead, and Cleanup removes the file
// once DeleteOnClose is set. A folder gives STATUS_ACCESS_DENIED; a missing path passes.
NTSTATUS PassDeleteFile(LPCWSTR path, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("DeleteFile", path, info);
    NTSTATUS injected;
    if (v.injected("DeleteFile", path, &injected)) return Record(v, c, injected);
    const DWORD attributes = GetFileAttributesW(v.backingPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Record(v, c, STATUS_ACCESS_DENIED);
    return Record(v, c, STATUS_SUCCESS);
}

// Stops at the first entry other than . and ..; a folder that cannot be listed returns that
// failure instead.
NTSTATUS PassDeleteDirectory(LPCWSTR path, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("DeleteDirectory", path, info);
    NTSTATUS injected;
    if (v.injected("DeleteDirectory", path, &injected)) return Record(v, c, injected);
    std::wstring pattern = v.backingPath(path) + L"\\*";
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return Record(v, c, LastStatus());
    bool empty = true;
    do {
        if (std::wcscmp(data.cFileName, L".") != 0 && std::wcscmp(data.cFileName, L"..") != 0) empty = false;
    } while (empty && FindNextFileW(find, &data));
    FindClose(find);
    return Record(v, c, empty ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY);
}

// Both paths are mapped onto the backing folder; replace decides whether an existing target is
// overwritten.
NTSTATUS PassMove(LPCWSTR path, LPCWSTR newPath, BOOL replace, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("Move", path, info);
    c.newPath = newPath;
    c.replace = replace;
    NTSTATUS injected;
    if (v.injected("Move", path, &injected)) return Record(v, c, injected);
    const BOOL ok = MoveFileExW(v.backingPath(path).c_str(), v.backingPath(newPath).c_str(),
                                replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return Record(v, c, ok ? STATUS_SUCCESS : LastStatus());
}

// Moves the file pointer to offset and sets the end of the file there, which shrinks or extends
// it.
NTSTATUS PassSetEnd(LPCWSTR path, LONGLONG offset, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    PassThroughVolume& v = Vol(info);
    RecordedCall c = Call("SetEnd", path, info);
    c.offset = offset;
    PassOpen* o = Ctx(info);
    if (!o) return Record(v, c, STATUS_INVALID_HANDLE);
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (!SetFilePointerEx(o->handle, to, nullptr, FILE_BEGIN) || !SetEndOfFile(o->handle))
        return Record(v, c, LastStatus());
    return Record(v, c, STATUS_SUCCESS);
}

// Fixed sizes: 3 GiB available, 10 GiB total, 4 GiB free.
NTSTATUS PassDiskFree(PULONGLONG available, PULONGLONG total, PULONGLONG free, PDOKAN_FILE_INFO info)
{
    CallbackScope busy(info);
    *available = 3ULL << 30;
    *total = 10ULL << 30;
    *free = 4ULL << 30;
    return Record(Vol(info), Call("DiskFree", nullptr, info), STATUS_SUCCESS);
}

// No CallbackScope here, so this call is never counted in the order figures; the names are copied
// within the sizes the caller gives.
NTSTATUS PassVolume(LPWSTR name, DWORD nameSize, LPDWORD serial, LPDWORD maxComponent, LPDWORD flags,
                    LPWSTR fsName, DWORD fsNameSize, PDOKAN_FILE_INFO info)
{
    std::wcsncpy(name, L"PassVol", nameSize);
    std::wcsncpy(fsName, L"PASSFS", fsNameSize);
    *serial = 0x12345678;
    *maxComponent = 255;
    *flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    return Record(Vol(info), Call("Volume", nullptr, info), STATUS_SUCCESS);
}

// Records first and then wakes waitMounted, so a test that sees the volume mounted also finds
// Mounted among the calls.
NTSTATUS PassMounted(PDOKAN_FILE_INFO info)
{
    Record(Vol(info), Call("Mounted", nullptr, info), STATUS_SUCCESS);
    MountOf(info).signalMounted();
    return STATUS_SUCCESS;
}

NTSTATUS PassUnmounted(PDOKAN_FILE_INFO info)
{
    return Record(Vol(info), Call("Unmounted", nullptr, info), STATUS_SUCCESS);
}

// Gives the kernel disposition names used in OpenSequences text; any other value reads as "?".
const char* DispositionName(ULONG d)
{
    switch (d) {
    case FILE_SUPERSEDE: return "SUPERSEDE";
    case FILE_OPEN: return "OPEN";
    case FILE_CREATE: return "CREATE";
    case FILE_OPEN_IF: return "OPEN_IF";
    case FILE_OVERWRITE: return "OVERWRITE";
    case FILE_OVERWRITE_IF: return "OVERWRITE_IF";
    default: return "?";
    }
}

// A name that cannot be converted shows as "?" rather than failing the sequence.
std::string Narrow(const std::wstring& text)
{
    return platform::WideToUtf8(text).value_or("?");
}

} // namespace

// backingWide_ is built once here, so each backingPath call only appends.
PassThroughVolume::PassThroughVolume(std::string backingFolder)
    : backing_(std::move(backingFolder)), backingWide_(platform::Utf8ToWide(backing_).value())
{
    auto& o = operations_;
    o.ZwCreateFile = PassCreate;
    o.Cleanup = PassCleanup;
    o.CloseFile = PassClose;
    o.ReadFile = PassRead;
    o.WriteFile = PassWrite;
    o.FlushFileBuffers = PassFlush;
    o.GetFileInformation = PassInfo;
    o.FindFiles = PassFind;
    o.SetFileAttributes = PassSetAttributes;
    o.SetFileTime = PassSetTime;
    o.DeleteFile = PassDeleteFile;
    o.DeleteDirectory = PassDeleteDirectory;
    o.MoveFile = PassMove;
    o.SetEndOfFile = PassSetEnd;
    o.GetDiskFreeSpace = PassDiskFree;
    o.GetVolumeInformation = PassVolume;
    o.Mounted = PassMounted;
    o.Unmounted = PassUnmounted;
}

std::vector<RecordedCall> PassThroughVolume::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

void PassThroughVolume::clearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// One status per operation and path; a later inject for the same pair replaces it.
void PassThroughVolume::inject(const std::string& op, const std::wstring& path, NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    injected_[{op, path}] = status;
}

// Entries are kept in a list and matched by exact path, so repeating a path only adds a duplicate.
void PassThroughVolume::injectThrow(const std::wstring& path)
{
    std::lock_guard lock(mutex_);
    throwing_.push_back(path);
}

bool PassThroughVolume::throwsFor(const std::wstring& path) const
{
    std::lock_guard lock(mutex_);
    return std::find(throwing_.begin(), throwing_.end(), path) != throwing_.end();
}

// A path-free callback is out of order when anything else is inside; a file callback is out of
// order when a path-free one runs or another is on the same file. Example: Read on \a while Find
// is inside makes outOfOrder 1; Read on \a beside Write on \b counts nothing but raises the peak
// to 2. The hold sleeps outside the lock, so it widens overlaps without serialising them.
void PassThroughVolume::enterCallback(const std::wstring* file)
{
    {
        std::lock_guard lock(orderMutex_);
        if (file ? (alone_ > 0 || files_[*file] > 0) : inside_ > 0) ++outOfOrder_;
        if (file)
            ++files_[*file];
        else
            ++alone_;
        const int now = ++inside_;
        if (now > mostInside_) mostInside_ = now;
    }
    if (holdCallbacks_) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Erasing at zero keeps only files with a callback inside in the map.
void PassThroughVolume::leaveCallback(const std::wstring* file)
{
    std::lock_guard lock(orderMutex_);
    if (file) {
        if (--files_[*file] == 0) files_.erase(*file);
    } else {
        --alone_;
    }
    --inside_;
}

int PassThroughVolume::mostAtOnce() const
{
    std::lock_guard lock(orderMutex_);
    return mostInside_;
}

int PassThroughVolume::outOfOrder() const
{
    std::lock_guard lock(orderMutex_);
    return outOfOrder_;
}

// Arms one meeting, replacing any earlier one.
void PassThroughVolume::meet(const std::wstring& waiting, const std::wstring& forPath, std::chrono::milliseconds limit)
{
    std::lock_guard lock(meetMutex_);
    meeting_ = Meeting{waiting, forPath, limit};
    arrived_.clear();
}

int PassThroughVolume::met() const
{
    std::lock_guard lock(meetMutex_);
    return met_;
}

// A read of the waiting path takes the meeting, so it fires only once. wait_for releases
// meetMutex_, letting reads of other paths add themselves to arrived_ and wake it; met_ rises only
// if the forPath read comes within the limit.
void PassThroughVolume::arriveToRead(const std::wstring& path)
{
    std::unique_lock lock(meetMutex_);
    if (meeting_ && path == meeting_->waiting) {
        // Only a read that comes while this one waits counts.
        const Meeting m = *meeting_;
        meeting_.reset();
        arrived_.clear();
        if (arrivals_.wait_for(lock, m.limit, [&] { return arrived_.count(m.forPath) > 0; })) ++met_;
        return;
    }
    arrived_.insert(path);
    arrivals_.notify_all();
}

void PassThroughVolume::record(RecordedCall call)
{
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Create on this path will block until releaseStalls or the limit, and then answer
// STATUS_IO_TIMEOUT.
void PassThroughVolume::stall(const std::wstring& path, std::chrono::milliseconds limit)
{
    std::lock_guard lock(mutex_);
    stalled_[path] = limit;
}

void PassThroughVolume::releaseStalls()
{
    {
        std::lock_guard lock(mutex_);
        stalled_.clear();
    }
    released_.notify_all();
}

// The wait releases mutex_, so recording and injection go on meanwhile. Release and timeout both
// return true, so the stalled Create reports STATUS_IO_TIMEOUT either way.
bool PassThroughVolume::stalls(const std::wstring& path)
{
    std::unique_lock lock(mutex_);
    auto it = stalled_.find(path);
    if (it == stalled_.end()) return false;
    released_.wait_for(lock, it->second, [&] { return !stalled_.count(path); });
    return true;
}

bool PassThroughVolume::injected(const std::string& op, const std::wstring& path, NTSTATUS* status) const
{
    std::lock_guard lock(mutex_);
    auto it = injected_.find({op, path});
    if (it == injected_.end()) return false;
    *status = it->second;
    return true;
}

std::wstring PassThroughVolume::backingPath(LPCWSTR path) const
{
    std::wstring p = path ? path : L"";
    if (p == L"\\") return backingWide_;
    return backingWide_ + p;
}

// Groups calls by open id and keeps only the opens whose Create named exactly path, in increasing
// id order. An id whose Create is absent from calls is dropped, because ofPath defaults to false.
// Example: Create(OPEN_IF), Write, Write, Write(end), Cleanup(delete), Close collapses the
// repeated Write and yields five entries.
std::vector<std::vector<std::string>> OpenSequences(const std::vector<RecordedCall>& calls,
                                                    const std::wstring& path, bool withInfo)
{
    std::map<int, std::vector<std::string>> byOpen;
    std::map<int, bool> ofPath;
    for (const auto& c : calls) {
        if (c.openId < 0) continue;
        std::string text = c.op;
        if (c.op == "Create") {
            ofPath[c.openId] = c.path == path;
            text +=
                std::string("(") + DispositionName(c.disposition) + (c.hostSaidDirectory ? ",dir" : "") + ")";
        } else if (c.op == "Info" && !withInfo) {
            continue;
        } else if (c.op == "Write" && c.writeToEnd) {
            text += "(end)";
        } else if (c.op == "SetEnd") {
            text += "(" + std::to_string(c.offset) + ")";
        } else if (c.op == "Move") {
            text += "(" + Narrow(c.newPath) + "," + (c.replace ? "replace" : "keep") + ")";
        } else if (c.op == "Cleanup" && c.deleteOnClose) {
            text += "(delete)";
        }
        auto& seq = byOpen[c.openId];
        // Reads and writes may be split into several requests.
        if ((c.op == "Read" || c.op == "Write") && !seq.empty() && seq.back() == text) continue;
        seq.push_back(text);
    }
    std::vector<std::vector<std::string>> out;
    for (auto& [id, seq] : byOpen)
        if (ofPath[id]) out.push_back(seq);
    return out;
}

// GlobalContext is this object's address, which every callback uses through MountOf. One thread
// serves requests. DokanMain blocks until the volume ends; its result and ended_ are then set
// under mutex_ and the waiters are woken.
VolumeThread::VolumeThread(PassThroughVolume& volume, std::wstring mountPoint, std::string folder, ULONG options,
                           ULONG timeoutMs)
    : volume_(volume), mountPoint_(std::move(mountPoint)), folder_(std::move(folder))
{
    options_.Timeout = timeoutMs;
    options_.Version = DOKAN_VERSION;
    options_.ThreadCount = 1;
    options_.Options = options;
    options_.GlobalContext = reinterpret_cast<ULONG64>(this);
    options_.MountPoint = mountPoint_.c_str();
    options_.AllocationUnitSize = 4096;
    options_.SectorSize = 2048;
    thread_ = std::thread([this] {
        const int result = DokanMain(&options_, &volume_.operations());
        std::lock_guard lock(mutex_);
        result_ = result;
        ended_ = true;
        changed_.notify_all();
    });
}

// Asks Dokan to remove the mount point only if the volume is still running, then detaches it by
// force if it does not end. The thread is joined only once DokanMain has returned, and any mount
// still left on the folder is detached at the end.
VolumeThread::~VolumeThread()
{
    if (!waitEnded(std::chrono::milliseconds(0))) DokanRemoveMountPoint(mountPoint_.c_str());
    if (!waitEnded()) ForceUnmount(folder_);
    if (waitEnded())
        thread_.join();
    else
        thread_.detach(); // a stuck callback; the process ends with the test anyway
    if (platform::IsMountPoint(folder_)) ForceUnmount(folder_);
}

// False when the volume ended first, even if it had been mounted, or when the limit passes.
bool VolumeThread::waitMounted(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return mounted_ || ended_; }) && mounted_ && !ended_;
}

bool VolumeThread::waitEnded(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

int VolumeThread::result() const
{
    std::lock_guard lock(mutex_);
    return result_;
}

void VolumeThread::signalMounted()
{
    std::lock_guard lock(mutex_);
    mounted_ = true;
    changed_.notify_all();
}

// A lazy detach is tried first; only if the folder is still a mount point does a child run
// fusermount3 -u -z, exiting 127 when exec fails, and the parent waits for it.
void ForceUnmount(const std::string& folder)
{
    umount2(folder.c_str(), MNT_DETACH);
    if (!platform::IsMountPoint(folder)) return;
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "--", folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

} // namespace tarvel::test
