#include "drive/callbacks/CreateCallbacks.h"
#include "drive/callbacks/OneCallbackAtATime.h"

#include "Common/util/Utils.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/NewFileKeys.h"
#include "drive/callbacks/SharedFileKey.h"
#include "platform/fileapi/FileApi.h"
#include "platform/win/Win32Error.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

using tarvel::platform::FileHandle;

// The host's operations table takes these as they are.
static_assert(std::is_same_v<decltype(&ZQFsCreateFile), decltype(DOKAN_OPERATIONS::ZwCreateFile)>);
static_assert(std::is_same_v<decltype(&ZQFsCleanup), decltype(DOKAN_OPERATIONS::Cleanup)>);
static_assert(std::is_same_v<decltype(&ZQFsCloseFile), decltype(DOKAN_OPERATIONS::CloseFile)>);

namespace {

constexpr char kCreateName[] = "ZQFsCreateFile";
constexpr char kCleanupName[] = "ZQFsCleanup";
constexpr char kCloseName[] = "ZQFsCloseFile";

bool ValidAttributes(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES;
}

bool IsFolderAttributes(DWORD attributes)
{
    return ValidAttributes(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool MayCreate(DWORD disposition)
{
    return disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
}

// A disposition that leaves an empty file behind when it succeeds on a new or existing file.
bool MayEmpty(DWORD disposition)
{
    return MayCreate(disposition) || disposition == TRUNCATE_EXISTING;
}

// The level whose key wraps slot 1 of a new file in a box, and whether every key a new header
// needs is at hand. Checked before a file is created or emptied, so that a create that could never
// get its header fails before it touches anything. The personal safe needs the personal key for
// slot 2 as well: without it slot 2 would hold zero bytes and the file could never be opened there.
bool NewHeaderKeysAvailable(int boxLevel)
{
    MappingDiskPara* para = ActiveMappingDiskPara.load();
    if (para == nullptr) return false;
    int wrapLevel = boxLevel;
    if (boxLevel == kPersonalSafeLevel) {
        if (!para->levelKeys.Contains(kPersonalSafeLevel)) return false;
        wrapLevel = para->personalLevel;
    }
    // A header naming level 0 would read back as a plain file; 255 in slot 1 is never looked up.
    if (wrapLevel <= kPlainBoxLevel || wrapLevel >= kPersonalSafeLevel) return false;
    return para->levelKeys.Contains(wrapLevel);
}

// Writes the header of a new file key for a box of boxLevel at offset 0 of an empty backing file.
// On success fileKey holds the new key, level the level of slot 1, and keystream the key's
// keystream.
bool WriteNewHeader(HANDLE handle, int boxLevel, std::uint8_t& level, unsigned char* fileKey,
                    std::unique_ptr<FileKeystream>& keystream)
{
    MappingDiskPara* para = ActiveMappingDiskPara.load();
    if (para == nullptr) return false;
    // MakeNewFileKey checks the keys it needs, as NewHeaderKeysAvailable does.
    NewFileKey made;
    if (!MakeNewFileKey(*para, boxLevel, made)) return false;
    if (!WriteAllAt(handle, made.header, sizeof(made.header), 0)) return false;
    level = made.level;
    std::memcpy(fileKey, made.fileKey, kFileKeySize);
    keystream = std::move(made.keystream);
    return true;
}

// Rights that reach a file's content (after DokanMapStandardToGenericAccess).
constexpr ACCESS_MASK kContentRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                       MAXIMUM_ALLOWED | FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                       FILE_EXECUTE;

// Rights that may change a file's content.
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

std::int64_t BackingSize(HANDLE handle)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) return -1;
    return size.QuadPart;
}

std::unique_ptr<FILE_CONTEXT> MakeContext(FileHandle handle, const std::wstring& realPath,
                                          const std::wstring& boxName)
{
    auto context = std::make_unique<FILE_CONTEXT>();
    context->handle = std::move(handle);
    context->realPath = realPath;
    context->boxName = boxName;
    context->renamesBefore = RenameCounter.load();
    context->openSequence = CreateCounter.load();
    return context;
}

NTSTATUS OpenFolder(LPCWSTR fileName, const std::wstring& realPath, const std::wstring& boxName,
                    const BoxInfo& box, DWORD attributes, ACCESS_MASK access, ULONG shareAccess,
                    DWORD disposition, DWORD flags, ULONG createOptions, SECURITY_ATTRIBUTES* security,
                    PDOKAN_FILE_INFO info)
{
    // In a box with a level a file's backing name carries the suffix, so the file system cannot
    // tell that a folder of the same drive name would stand beside it: look for the file first.
    if (!ValidAttributes(attributes) && box.Level() != kPlainBoxLevel && MayCreate(disposition)) {
        std::wstring filePath, fileBox;
        const DWORD fileAttributes =
            static_cast<DWORD>(MapVirtualPath(fileName, filePath, fileBox, true, true, false));
        if (!filePath.empty() && ValidAttributes(fileAttributes) && !IsFolderAttributes(fileAttributes))
            return disposition == CREATE_NEW ? STATUS_OBJECT_NAME_COLLISION : STATUS_NOT_A_DIRECTORY;
    }

    // The root and the boxes' top folders exist on the drive whatever their backing folders do: a
    // create never makes (or remakes) the host's folder behind them.
    const bool virtualFolder = IsDriveRoot(fileName) || IsBoxTopFolder(fileName);
    if (virtualFolder && disposition == CREATE_NEW) return STATUS_OBJECT_NAME_COLLISION;

    bool created = false;
    if (!virtualFolder && (disposition == CREATE_NEW || disposition == OPEN_ALWAYS)) {
        if (CreateDirectoryW(realPath.c_str(), security)) {
            ForgetRecentMisses();
            created = true;
        } else {
            const DWORD error = GetLastError();
            if (disposition == CREATE_NEW || error != ERROR_ALREADY_EXISTS)
                return DokanNtStatusFromWin32(error);
        }
    }
    if (ValidAttributes(attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (createOptions & FILE_DIRECTORY_FILE))
        return STATUS_NOT_A_DIRECTORY;

    FileHandle handle(CreateFileW(realPath.c_str(), access, shareAccess, security, OPEN_EXISTING,
                                  flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return LastErrorStatus();

    StoreFileContext(info, MakeContext(std::move(handle), realPath, boxName));
    if (created) LogFileAccess(fileName, nullptr, AccessLogAction::Create, false, info->ProcessId);
    DokanDbgPrint("create: %d:%s \n", 10, kCreateName);
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile(LPCWSTR fileName, const std::wstring& realPath, const std::wstring& boxName,
                  const BoxInfo& box, DWORD folderAttributes, DWORD attributes, DWORD probeError, ACCESS_MASK access,
                  ULONG shareAccess, ULONG kernelDisposition, DWORD disposition, DWORD flags,
                  SECURITY_ATTRIBUTES* security, PDOKAN_FILE_INFO info)
{
    if (IsFolderAttributes(attributes) && kernelDisposition == FILE_CREATE)
        return STATUS_OBJECT_NAME_COLLISION;
    // The drive name is a folder (its backing name has no suffix) while a file was asked for.
    if (IsFolderAttributes(folderAttributes))
        return kernelDisposition == FILE_CREATE ? STATUS_OBJECT_NAME_COLLISION : STATUS_FILE_IS_A_DIRECTORY;

    const int boxLevel = box.Level();
    const bool encrypted = boxLevel != kPlainBoxLevel;
    // A new or emptied file must get its header; fail before the backing file is created or cut
    // when that cannot be done.
    if (encrypted && MayEmpty(disposition) && disposition != OPEN_ALWAYS &&
        !NewHeaderKeysAvailable(boxLevel)) {
        ConsoleWrite(kCreateFileHeaderFailed);
        return STATUS_ACCESS_DENIED;
    }

    // An open that can neither read nor write content and creates nothing (the host's opens for
    // attributes, deletion and renames, one behind nearly every stat of a path) gets no key, as
    // one whose key does not load: unwrapping, checking and expanding it cost more than the rest
    // of such an open.
    const bool needsKey = (access & kContentRights) != 0 || disposition != OPEN_EXISTING;
    // The header is read for every other open in a box with a level, a write-only or append open
    // included, and written into a file the open creates or empties: the backing handle needs
    // read access then, and write access whenever the file may end up empty. An open that gets no
    // key asks for no more than it was asked, so it takes no share of the content either.
    ACCESS_MASK backingAccess = access;
    if (encrypted && needsKey) {
        backingAccess |= GENERIC_READ;
        if (MayEmpty(disposition)) backingAccess |= GENERIC_WRITE;
    }
    // The probe found neither the name nor another case of its suffix: an open of an existing file
    // ends here with the error its backing open would give, without making it. (Nearly every new
    // name is looked up like this first.)
    if (!ValidAttributes(attributes) && probeError == ERROR_FILE_NOT_FOUND &&
        (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
        return DokanNtStatusFromWin32(MissingNameError(realPath));

    SetLastError(ERROR_SUCCESS);
    FileHandle handle(
        CreateFileW(realPath.c_str(), backingAccess, shareAccess, security, disposition, flags, nullptr));
    const DWORD openError = handle ? ERROR_SUCCESS : GetLastError();
    if (!handle && backingAccess != access && (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS) &&
        (openError == ERROR_ACCESS_DENIED || openError == ERROR_SHARING_VIOLATION)) {
        // The added rights are refused here (no permission on the content, or another open of
        // this process does not share them): open as asked. Such an open gets no key; it still
        // serves attributes, renames and deletion. An open that may cut the file is never retried
        // without the rights its new header needs.
        SetLastError(ERROR_SUCCESS);
        handle.reset(
            CreateFileW(realPath.c_str(), access, shareAccess, security, disposition, flags, nullptr));
    }
    if (!handle) return LastErrorStatus();
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!existed && MayCreate(disposition)) ForgetRecentMisses();

    // Every open that reaches the content of a file with a level shares the file's key, so that a
    // later open that empties the file and gives it a new key moves the earlier ones to it too.
    // The key is read and a new header written under the file's lock.
    std::shared_ptr<SharedFileKey> shared = encrypted && needsKey ? JoinSharedFileKey(handle.get()) : nullptr;
    std::unique_lock<std::mutex> fileLock;
    if (shared) fileLock = std::unique_lock<std::mutex>(shared->mutex);

    std::uint8_t level = static_cast<std::uint8_t>(boxLevel);
    std::vector<char> keyText;
    unsigned char fileKey[kFileKeySize] = {};
    EncryptedFileHeader header;
    ClearEncryptedFileHeader(header);
    // A file this open made or emptied has no header to read yet.
    const bool emptiedHere = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                             disposition == TRUNCATE_EXISTING || (disposition == OPEN_ALWAYS && !existed);
    bool keyLoaded = false;
    std::shared_ptr<FileKeystream> sharedKeystream;
    if (needsKey && !emptiedHere) {
        if (shared && shared->hasKey) {
            // Another open holds the key the header names now: it is not read again.
            level = shared->level;
            std::memcpy(fileKey, shared->fileKey, kFileKeySize);
            sharedKeystream = shared->keystream;
            keyLoaded = true;
        } else {
            keyLoaded = LoadFileKey(handle.get(), level, keyText, fileKey, header);
        }
    }
    bool headerWritten = false;
    std::unique_ptr<FileKeystream> madeKeystream;
    if (!keyLoaded && encrypted) {
        level = static_cast<std::uint8_t>(boxLevel);
        explicit_bzero(fileKey, sizeof(fileKey));
        // Content is never overwritten by a new header: only an empty file gets one (a file this
        // open made or emptied is one without a look). A 0-byte file without a header (a create
        // that never finished) is an empty file: the first open that may write it gives it its
        // header; one that only reads leaves it as it is.
        const bool mayWrite = (access & kWriteRights) != 0 && !box.ReadOnly();
        if ((MayEmpty(disposition) || mayWrite) && (emptiedHere || BackingSize(handle.get()) == 0)) {
            if (!WriteNewHeader(handle.get(), boxLevel, level, fileKey, madeKeystream)) {
                const DWORD error = GetLastError();
                ConsoleWrite(kCreateFileHeaderFailed);
                if (shared) shared->ClearLocked();
                if (fileLock.owns_lock()) fileLock.unlock();
                handle.reset();
                // A file this call made and could not finish is not left behind as an empty
                // file that no one could open; an existing one (emptied, or of 0 bytes) stays.
                if (!existed && MayCreate(disposition)) DeleteFileW(realPath.c_str());
                // A full backing store is said as such: programs act on it.
                if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return STATUS_DISK_FULL;
                return STATUS_ACCESS_DENIED;
            }
            headerWritten = true;
            keyLoaded = true;
        }
    }

    auto context = MakeContext(std::move(handle), realPath, boxName);
    if (encrypted && keyLoaded) {
        if (sharedKeystream) {
            context->level = level;
            std::memcpy(context->fileKey, fileKey, kFileKeySize);
            context->keystream = std::move(sharedKeystream);
        } else {
            context->SetFileKey(level, fileKey, std::move(madeKeystream));
        }
        if (shared && (headerWritten || !shared->hasKey))
            shared->SetLocked(level, fileKey, context->keystream);
    } else {
        // A file whose key could not be loaded keeps its level but has no keystream: it can be
        // listed, renamed and deleted, while its content is refused (until an open gives the file
        // a new header).
        context->level = level;
    }
    if (shared) {
        context->sharedGeneration = shared->hasKey ? shared->generation : 0;
        context->sharedKey = std::move(shared);
    }
    if (fileLock.owns_lock()) fileLock.unlock();
    explicit_bzero(fileKey, sizeof(fileKey));
    StoreFileContext(info, std::move(context));

    // A header given to a 0-byte file on its first open for writing finishes an earlier create:
    // that open creates nothing.
    if (headerWritten && MayEmpty(disposition)) {
        LogFileAccess(fileName, nullptr, AccessLogAction::Create, true, info->ProcessId);
        if (existed) {
            ConsolePrint("~~~~~ \n%d: error = %d\n", 11, static_cast<int>(ERROR_ALREADY_EXISTS));
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    DokanDbgPrint("create: %d:%s \n", 11, kCreateName);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ZQFsCreateFile(LPCWSTR fileName, PDOKAN_IO_SECURITY_CONTEXT securityContext,
                        ACCESS_MASK desiredAccess, ULONG fileAttributes, ULONG shareAccess,
                        ULONG createDisposition, ULONG createOptions, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    const std::int32_t sequence = NextCreateSequence();
    DokanDbgPrint("createin %d: #%06d, %s, \n", 1, sequence, kCreateName);

    SECURITY_ATTRIBUTES security{};
    security.nLength = 12;
    security.lpSecurityDescriptor =
        securityContext != nullptr ? securityContext->AccessState.SecurityDescriptor : nullptr;
    security.bInheritHandle = FALSE;
    DWORD flags = 0;
    DWORD disposition = 0;
    DokanMapKernelToUserCreateFileFlags(fileAttributes, createOptions, createDisposition, &flags,
                                        &disposition);
    const ACCESS_MASK access = DokanMapStandardToGenericAccess(desiredAccess);

    if (fileName == nullptr || IsRefusedCreateName(fileName)) return RefuseName(info);
    if (disposition == 0) return STATUS_INVALID_PARAMETER;

    // The probes below only ask what is there: every error this call reports comes from the
    // backing open that follows, so why a name is missing is never looked up here. A create that
    // may make the name takes what the host's lookup of it found missing just before.
    const TrustRecentMisses trust(MayCreate(disposition));
    std::wstring realPath, boxName;
    // An open of an existing object that must not be a folder (the host's opens for unlink, and
    // for a file's content) looks for the file first: where it is there, the folder form of the
    // name is not looked at, which in a box with a level is nearly always a look at nothing. The
    // drive names a folder first only where both forms exist side by side, and the kernel asked
    // for a non-folder because it was shown one.
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    DWORD probeError = ERROR_SUCCESS;
    bool fileLooked = false, fileFound = false;
    std::wstring filePath;
    DWORD fileFormAttributes = INVALID_FILE_ATTRIBUTES, fileError = ERROR_SUCCESS;
    if ((createOptions & FILE_NON_DIRECTORY_FILE) &&
        (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
        fileFormAttributes = static_cast<DWORD>(MapVirtualPath(fileName, filePath, boxName, true, true, false));
        fileError = ValidAttributes(fileFormAttributes) ? ERROR_SUCCESS : GetLastError();
        fileLooked = true;
        fileFound = !filePath.empty() && ValidAttributes(fileFormAttributes) && !IsFolderAttributes(fileFormAttributes);
        if (fileFound) {
            realPath = filePath;
            attributes = fileFormAttributes;
        }
    }
    const DWORD folderAttributes =
        fileFound ? INVALID_FILE_ATTRIBUTES
                  : static_cast<DWORD>(MapVirtualPath(fileName, realPath, boxName, false, true, false));
    if (!fileFound) attributes = folderAttributes;
    if (DriveDebugFlag.load(std::memory_order_relaxed))
        DokanDbgPrint("create: %d:%s %s\n", 4, kCreateName, WideToUtf8(realPath).c_str());
    if (realPath.empty()) return STATUS_FILE_NOT_AVAILABLE;
    if (BackingPathTooLong(realPath)) return STATUS_NAME_TOO_LONG;

    const BoxInfo box = LookupBox(boxName);
    // A read-only box gains nothing and loses nothing: no create and no truncation.
    if (box.ReadOnly() && (MayCreate(disposition) || disposition == TRUNCATE_EXISTING)) {
        ConsoleWrite(kCreateReadOnly);
        return STATUS_ACCESS_DENIED;
    }

    // Deletion is carried out by the cleanup callback, which knows the box rules and records it;
    // the backing handle never deletes on its own.
    const bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    flags &= ~FILE_FLAG_DELETE_ON_CLOSE;

    auto folderTest = [&](DWORD a) {
        return (IsFolderAttributes(a) && !(createOptions & FILE_NON_DIRECTORY_FILE)) ||
               (box.known && realPath == box.box().realPath);
    };
    ULONG share = shareAccess;
    auto markFolder = [&]() {
        info->IsDirectory = TRUE;
        if (desiredAccess & DELETE) share |= FILE_SHARE_READ;
    };
    if (folderTest(attributes)) markFolder();
    if (!info->IsDirectory && !fileFound) {
        if (fileLooked) {
            realPath = std::move(filePath);
            attributes = fileFormAttributes;
            probeError = fileError;
        } else {
            attributes = static_cast<DWORD>(MapVirtualPath(fileName, realPath, boxName, true, true, false));
            probeError = ValidAttributes(attributes) ? ERROR_SUCCESS : GetLastError();
        }
        if (realPath.empty()) return STATUS_FILE_NOT_AVAILABLE;
        if (BackingPathTooLong(realPath)) return STATUS_NAME_TOO_LONG;
        if (folderTest(attributes)) markFolder();
    }

    if (deleteOnClose) {
        if (box.ReadOnly()) {
            ConsoleWrite(kCreateDeleteOnClose);
            info->DeleteOnClose = FALSE;
            return STATUS_ACCESS_DENIED;
        }
        // The root lists the boxes and a box's top folder is its backing folder: neither goes.
        if (IsDriveRoot(fileName) || IsBoxTopFolder(fileName)) return STATUS_ACCESS_DENIED;
    }

    NTSTATUS status;
    if (info->IsDirectory) {
        status = OpenFolder(fileName, realPath, boxName, box, attributes, access, share, disposition, flags,
                            createOptions, &security, info);
    } else {
        status = OpenFile(fileName, realPath, boxName, box, folderAttributes, attributes, probeError, access, share,
                          createDisposition, disposition, flags, &security, info);
    }
    if (deleteOnClose && GetFileContext(info) != nullptr) info->DeleteOnClose = TRUE;
    return status;
}

void ZQFsCleanup(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("cleanupin %d:%s, \n", 1, kCleanupName);
    if (info == nullptr) return;
    if (fileName == nullptr || IsRefusedCreateName(fileName)) {
        info->Context = 0;
        return;
    }

    std::wstring realPath, boxName;
    if (FILE_CONTEXT* context = GetFileContext(info)) {
        realPath = context->realPath;
        boxName = context->boxName;
        if (DriveDebugFlag.load(std::memory_order_relaxed))
            DokanDbgPrint("%d:%s: #%06d, %s, ", 3, kCleanupName, context->openSequence,
                          WideToUtf8(realPath).c_str());
        // The backing handle is closed before the backing object is deleted.
        ReleaseFileContext(info);
    } else {
        MapVirtualPath(fileName, realPath, boxName, !info->IsDirectory, false);
        if (DriveDebugFlag.load(std::memory_order_relaxed))
            DokanDbgPrint("%d:%s: %s, ", 4, kCleanupName, WideToUtf8(realPath).c_str());
    }
    if (LookupBox(boxName).ReadOnly()) info->DeleteOnClose = FALSE;

    if (info->DeleteOnClose) {
        bool removed = false;
        if (!realPath.empty() && !IsDriveRoot(fileName) && !IsBoxTopFolder(fileName)) {
            removed = info->IsDirectory ? RemoveDirectoryW(realPath.c_str()) : DeleteFileW(realPath.c_str());
            if (removed) {
                LogFileAccess(fileName, nullptr, AccessLogAction::Delete, !info->IsDirectory, info->ProcessId);
            } else {
                // Nothing was deleted, so nothing is recorded.
                const DWORD error = GetLastError();
                DokanDbgPrint("%d:%s, remove failed %u\n", 5, kCleanupName, static_cast<unsigned>(error));
                SetLastError(error);
            }
        }
        // A deletion that did not happen is called off, its reason left as the last error, so
        // the host does not report the name as gone.
        if (!removed) info->DeleteOnClose = FALSE;
    }
    DokanDbgPrint("%d:%s\n", 6, kCleanupName);
}

void ZQFsCloseFile(LPCWSTR /*fileName*/, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kCloseName);
    if (info == nullptr) return;
    if (FILE_CONTEXT* context = GetFileContext(info)) {
        if (LookupBox(context->boxName).ReadOnly()) info->DeleteOnClose = FALSE;
        ReleaseFileContext(info);
    }
    DokanDbgPrint("%d:%s\n", 2, kCloseName);
}
