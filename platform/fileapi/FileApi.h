#pragma once
// Win32 file calls over POSIX, for the backing files behind the drive. The functions keep the
// Win32 names, arguments and results so the drive code reads as it would against Windows: BOOL
// results, INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES on failure, and the reason in the calling
// thread's last error (GetLastError, platform/win/Win32Error.h), always taken from the one
// errno→Win32 map. This layer knows nothing of encryption or of the file-system host.
//
// Paths are wide, NUL-terminated, in UTF-8-encodable text; '\' and '/' both separate components.
// What maps to what is written down in docs/drive-platform.md. In short:
// - CreateFileW: dispositions 1..5 with Windows's results (ERROR_FILE_EXISTS for CREATE_NEW on an
//   existing file; success with last error ERROR_ALREADY_EXISTS for CREATE_ALWAYS and OPEN_ALWAYS
//   on one), GENERIC_*/FILE_*_DATA → O_RDONLY/O_WRONLY/O_RDWR, folders only with
//   FILE_FLAG_BACKUP_SEMANTICS, FILE_FLAG_DELETE_ON_CLOSE.
// - Share modes are honoured between the opens of this process (a table keyed by device and inode):
//   a conflicting open, delete or rename fails with ERROR_SHARING_VIOLATION. Other processes are
//   not held back, as POSIX has no share modes.
// - LockFile/UnlockFile are open-file-description locks (F_OFD_SETLK): other descriptors and other
//   processes see them, but they are advisory: reads and writes are not refused.

#include <functional>

#include "platform/fileapi/Win32FileTypes.h"

HANDLE CreateFileW(LPCWSTR path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);

// Without an OVERLAPPED the handle's file pointer is used and advanced; with one, its offset is
// used (and the pointer is left after the data, as for a synchronous Windows handle). A read at or
// past the end gives TRUE with 0 bytes. For WriteFile, an offset of 0xFFFFFFFF:0xFFFFFFFF writes at
// the end of the file.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
// Cuts or extends the file at the file pointer.
BOOL SetEndOfFile(HANDLE handle);
BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size);
BOOL FlushFileBuffers(HANDLE handle);
BOOL GetFileInformationByHandle(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info);
// A null time, or one of 0, leaves that time as it is. The creation time cannot be set on POSIX
// file systems and is ignored. The handle needs FILE_WRITE_ATTRIBUTES, unless the file has no name
// left.
BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
BOOL GetFileTime(HANDLE handle, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
// FileBasicInfo (attributes and times of this open file; the handle needs FILE_WRITE_ATTRIBUTES,
// unless the file has no name left), FileRenameInfo (rename this open file; the handle needs
// DELETE access) and FileDispositionInfo (delete the file or empty folder when its last handle of
// this process closes).
BOOL SetFileInformationByHandle(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);

// Exclusive byte-range locks. A range that overlaps one this handle holds is refused
// (ERROR_LOCK_VIOLATION), as Windows does; an unlock must name exactly a locked range
// (ERROR_NOT_LOCKED otherwise). A handle opened for reading only takes a shared lock, since POSIX
// grants exclusive locks to writers only.
BOOL LockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);
BOOL UnlockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);

DWORD GetFileAttributesW(LPCWSTR path);
// Only FILE_ATTRIBUTE_READONLY has a POSIX meaning (no write permission bits); the other
// attributes are accepted and dropped.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR path);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);

// A folder search. The last component of the pattern may hold the wildcards '*' and '?' ("*.*"
// matches every name); without wildcards the search finds that one entry. Entries come in the
// order the file system gives them, "." and ".." included; names that are not UTF-8 are skipped,
// because no wide name could reach them again. The end is FALSE with ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// Streams: POSIX files have only their unnamed data stream, reported as "::$DATA" with the file's
// size; a folder has none (ERROR_HANDLE_EOF at once).
HANDLE FindFirstStreamW(LPCWSTR path, STREAM_INFO_LEVELS level, LPVOID data, DWORD flags);
BOOL FindNextStreamW(HANDLE find, LPVOID data);

namespace tarvel::platform {

// Opens an existing file of the local file system for reading (FILE_SHARE_READ), as CreateFileW
// with OPEN_EXISTING would, but takes the path exactly as given: '/' alone separates, and a '\' is
// part of a name, as Linux allows. For paths that name the user's own files rather than backing
// files the drive composes.
HANDLE OpenLocalFileForReading(LPCWSTR path);

// Attributes of a stat result as this layer reports them everywhere: FILE_ATTRIBUTE_DIRECTORY for
// folders, FILE_ATTRIBUTE_READONLY when no write permission bit is set, FILE_ATTRIBUTE_HIDDEN for a
// name that starts with '.' (other than "." and ".."), FILE_ATTRIBUTE_NORMAL for a file with none.
DWORD AttributesFromMode(unsigned mode, bool dotName);

// GetFileAttributesW for a caller that looks at a name it expects to be missing often and needs the
// reason only at times: a missing name fails with ERROR_FILE_NOT_FOUND even when a folder on its way
// is missing too, which saves a look at the folder. MissingPathError then gives the reason
// GetFileAttributesW would have given (ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
// Inside a DeferredWorkScope the file or folder found is held (by an O_PATH descriptor) until the
// next probe or the scope's end, and an open of the same path for attributes only (no content
// rights, OPEN_EXISTING) takes it instead of opening and looking at the name again.
DWORD ProbeFileAttributes(LPCWSTR path);
DWORD MissingPathError(LPCWSTR path);

// Whether an open file handle is a folder, as its open found it, without a look at the disk.
// FALSE with ERROR_INVALID_HANDLE for anything but an open file.
BOOL HandleIsDirectory(HANDLE handle, bool& isDirectory);

// For this layer's own modules (file security): calls fn with the POSIX descriptor and the access
// an open file handle was granted, holding the open meanwhile so that a CloseHandle on another
// thread cannot close the descriptor underneath. FALSE with ERROR_INVALID_HANDLE for anything but
// an open file; otherwise fn's result.
BOOL WithFileDescriptor(HANDLE handle, const std::function<BOOL(int fd, ACCESS_MASK access)>& fn);

// The backing file's identity: its device and inode, in full (the volume serial number of
// GetFileInformationByHandle folds the device into 32 bits), as the open found them. FALSE with
// ERROR_INVALID_HANDLE when the handle is no open file.
BOOL GetFileIdentity(HANDLE handle, ULONGLONG& device, ULONGLONG& inode);

// The bytes the calling user may still take on the file system that holds an open file (what
// GetDiskFreeSpaceExW calls free to the caller), asked through the handle so that no path is
// resolved again.
BOOL GetFreeBytesOfHandle(HANDLE handle, ULONGLONG& freeToCaller);

// Whether a folder holds no entry but "." and "..". The folder is named as openat(2) names it:
// AT_FDCWD and a path, or an open folder's descriptor and ".". False, with err set, when it cannot
// be read; err is 0 otherwise.
bool FolderIsEmpty(int dirfd, const char* path, int& err);

// A request's scope on one thread: work that need not be done before the request is answered
// waits for the scope's end. A server that answers its caller before the scope ends moves that
// work past the answer, while the caller wakes up.
// - Closing a file handle releases the handle and its share state at once but leaves the
//   descriptor's close(2) until the end (the last close of an unlinked file, which frees its
//   pages, among them). Nothing a caller can see depends on when a descriptor goes: this layer
//   holds no record locks on them, and a handle that deletes on close still closes (and deletes)
//   at once. At most kMaxDeferredCloses descriptors wait; past that they close at once.
// - Defer(fn) runs fn at the end, once however often it was asked for (a wake-up of another
//   thread, say).
// - ProbeFileAttributes keeps what it found for the open that follows (see there).
// Scopes nest; the outermost one's end does the work.
class DeferredWorkScope {
public:
    static constexpr int kMaxDeferredCloses = 32;
    static constexpr int kMaxDeferredCalls = 8;
    DeferredWorkScope();
    ~DeferredWorkScope();
    DeferredWorkScope(const DeferredWorkScope&) = delete;
    DeferredWorkScope& operator=(const DeferredWorkScope&) = delete;

    // Queues fn for the end of this thread's scope; false (nothing queued) outside a scope or
    // when kMaxDeferredCalls others already wait, and the caller then does the work itself.
    static bool Defer(void (*fn)());
};

// For a caller that needs the attributes of only the first entries of a large folder (a listing
// server whose first reply carries attributes and whose later ones carry names and types only):
// within the scope, a search with a wildcard that FindFirstFileW starts on this thread reads the
// attributes of its first `count` entries, and of the others only what the folder itself records:
// the name and whether it is a folder. Such an entry has kFindDataNameOnly in dwReserved1, no
// times, no size, and the attributes FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL; it is not
// checked to be still there. Entries whose kind the folder does not record (symbolic links,
// file systems without entry types) are looked at in full anyway. Scopes nest; the innermost counts.
constexpr DWORD kFindDataNameOnly = 0x6E616D65;
class ScopedFindAttributeLimit {
public:
    explicit ScopedFindAttributeLimit(std::size_t count);
    ~ScopedFindAttributeLimit();
    ScopedFindAttributeLimit(const ScopedFindAttributeLimit&) = delete;
    ScopedFindAttributeLimit& operator=(const ScopedFindAttributeLimit&) = delete;

private:
    std::size_t previous_;
};

// Owns one handle of this layer and closes it (CloseHandle, or FindClose for a search) when it
// goes. Null and INVALID_HANDLE_VALUE both mean "no handle".
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release()
    {
        HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace tarvel::platform
