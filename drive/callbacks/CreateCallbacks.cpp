#include "drive/callbacks/CreateCallbacks.h"
#include "drive/callbacks/OneCallbackAtATime.h"

#include "Common/util/Utils.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/NewFileKeys.h"
#include "drive/callbacks/SharedFileKey.h"
#include "platform/fileapi/FileApi.h"
#include "platform/sys/Memory.h"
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

// One create as ZQFsCreateFile has worked it out so far. It lives on that callback's stack and
// is handed on by reference: splitting the work among the functions below copies nothing.
struct CreateRequest {
    LPCWSTR fileName = nullptr;
    PDOKAN_FILE_INFO info = nullptr;
    std::wstring realPath; // the backing object the open is for
    std::wstring boxName;
    BoxInfo box;
    DWORD folderAttributes = INVALID_FILE_ATTRIBUTES; // of the name's folder form; invalid when not looked at
    DWORD attributes = INVALID_FILE_ATTRIBUTES;       // of realPath
    DWORD probeError = ERROR_SUCCESS;                 // why realPath was not there, when it was not
    ACCESS_MASK desiredAccess = 0;                    // as the kernel asked
    ACCESS_MASK access = 0;                           // the same in generic rights
    ULONG shareAccess = 0;
    ULONG kernelDisposition = 0; // FILE_CREATE and the like
    DWORD disposition = 0;       // CREATE_NEW and the like
    DWORD flags = 0;             // never FILE_FLAG_DELETE_ON_CLOSE: the cleanup callback deletes
    ULONG createOptions = 0;
    SECURITY_ATTRIBUTES security{};
};

// The file form of a name, looked at before its folder form by an open that must not be a folder,
// and kept for when the folder form turns out not to be one.
struct FileFormProbe {
    bool looked = false;
    bool found = false; // a file (not a folder) is there
    std::wstring path;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    DWORD error = ERROR_SUCCESS;
};

NTSTATUS OpenFolder(CreateRequest& request)
{
    const LPCWSTR fileName = request.fileName;
    const DWORD disposition = request.disposition;
    // In a box with a level a file's backing name carries the suffix, so the file system cannot
    // tell that a folder of the same drive name would stand beside it: look for the file first.
    if (!ValidAttributes(request.attributes) && request.box.Level() != kPlainBoxLevel && MayCreate(disposition)) {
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
        if (CreateDirectoryW(request.realPath.c_str(), &request.security)) {
            ForgetRecentMisses();
            created = true;
        } else {
            const DWORD error = GetLastError();
            if (disposition == CREATE_NEW || error != ERROR_ALREADY_EXISTS)
                return DokanNtStatusFromWin32(error);
        }
    }
    if (ValidAttributes(request.attributes) && !(request.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (request.createOptions & FILE_DIRECTORY_FILE))
        return STATUS_NOT_A_DIRECTORY;

    FileHandle handle(CreateFileW(request.realPath.c_str(), request.access, request.shareAccess, &request.security,
                                  OPEN_EXISTING, request.flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return LastErrorStatus();

    StoreFileContext(request.info, MakeContext(std::move(handle), request.realPath, request.boxName));
    if (created) LogFileAccess(fileName, nullptr, AccessLogAction::Create, false, request.info->ProcessId);
    DokanDbgPrint("create: %d:%s \n", 10, kCreateName);
    return STATUS_SUCCESS;
}

// An open that can neither read nor write content and creates nothing (the host's opens for
// attributes, deletion and renames, one behind nearly every stat of a path) gets no key, as one
// whose key does not load: unwrapping, checking and expanding it cost more than the rest of such
// an open.
bool NeedsKey(const CreateRequest& request)
{
    return (request.access & kContentRights) != 0 || request.disposition != OPEN_EXISTING;
}

// What a file open refuses before it touches the backing file; STATUS_SUCCESS to go on.
NTSTATUS RefuseFileOpen(const CreateRequest& request)
{
    if (IsFolderAttributes(request.attributes) && request.kernelDisposition == FILE_CREATE)
        return STATUS_OBJECT_NAME_COLLISION;
    // The drive name is a folder (its backing name has no suffix) while a file was asked for.
    if (IsFolderAttributes(request.folderAttributes))
        return request.kernelDisposition == FILE_CREATE ? STATUS_OBJECT_NAME_COLLISION
                                                        : STATUS_FILE_IS_A_DIRECTORY;

    const int boxLevel = request.box.Level();
    const DWORD disposition = request.disposition;
    // A new or emptied file must get its header; fail before the backing file is created or cut
    // when that cannot be done.
    if (boxLevel != kPlainBoxLevel && MayEmpty(disposition) && disposition != OPEN_ALWAYS &&
        !NewHeaderKeysAvailable(boxLevel)) {
        ConsoleWrite(kCreateFileHeaderFailed);
        return STATUS_ACCESS_DENIED;
    }
    // The probe found neither the name nor another case of its suffix: an open of an existing file
    // ends here with the error its backing open would give, without making it. (Nearly every new
    // name is looked up like this first.)
    if (!ValidAttributes(request.attributes) && request.probeError == ERROR_FILE_NOT_FOUND &&
        (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING))
        return DokanNtStatusFromWin32(MissingNameError(request.realPath));
    return STATUS_SUCCESS;
}

// Opens (or creates) the backing file. The header is read for every open that gets a key in a box
// with a level, a write-only or append open included, and written into a file the open creates or
// empties: the backing handle needs read access then, and write access whenever the file may end up
// empty. An open that gets no key asks for no more than it was asked, so it takes no share of the
// content either. existed: the file was there before.
NTSTATUS OpenBackingFile(CreateRequest& request, bool keyed, FileHandle& handle, bool& existed)
{
    const ACCESS_MASK access = request.access;
    const DWORD disposition = request.disposition;
    ACCESS_MASK backingAccess = access;
    if (keyed) {
        backingAccess |= GENERIC_READ;
        if (MayEmpty(disposition)) backingAccess |= GENERIC_WRITE;
    }
    SetLastError(ERROR_SUCCESS);
    handle.reset(CreateFileW(request.realPath.c_str(), backingAccess, request.shareAccess, &request.security,
                             disposition, request.flags, nullptr));
    const DWORD openError = handle ? ERROR_SUCCESS : GetLastError();
    if (!handle && backingAccess != access && (disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS) &&
        (openError == ERROR_ACCESS_DENIED || openError == ERROR_SHARING_VIOLATION)) {
        // The added rights are refused here (no permission on the content, or another open of
        // this process does not share them): open as asked. Such an open gets no key; it still
        // serves attributes, renames and deletion. An open that may cut the file is never retried
        // without the rights its new header needs.
        SetLastError(ERROR_SUCCESS);
        handle.reset(CreateFileW(request.realPath.c_str(), access, request.shareAccess, &request.security,
                                 disposition, request.flags, nullptr));
    }
    if (!handle) return LastErrorStatus();
    existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!existed && MayCreate(disposition)) ForgetRecentMisses();
    return STATUS_SUCCESS;
}

// The key a file open ends up with, and the file's shared key whose lock it holds meanwhile.
struct OpenFileKey {
    std::shared_ptr<SharedFileKey> shared;
    std::unique_lock<std::mutex> fileLock; // of shared; released before shared
    std::uint8_t level = 0;
    unsigned char fileKey[kFileKeySize] = {};
    std::shared_ptr<FileKeystream> sharedKeystream; // taken from another open of the file
    std::unique_ptr<FileKeystream> madeKeystream;   // of a header written here
    bool loaded = false;
    bool headerWritten = false;

    explicit OpenFileKey(int boxLevel) : level(static_cast<std::uint8_t>(boxLevel)) {}
    ~OpenFileKey() { tarvel::platform::sys::WipeSecret(fileKey, sizeof(fileKey)); }
    OpenFileKey(const OpenFileKey&) = delete;
    OpenFileKey& operator=(const OpenFileKey&) = delete;
};

// Reads the key of the file an open reaches, or takes it from another open of the file. A file
// this open made or emptied (emptiedHere) has no header to read yet.
void LoadKey(HANDLE handle, bool emptiedHere, bool needsKey, OpenFileKey& key)
{
    if (!needsKey || emptiedHere) return;
    if (key.shared && key.shared->hasKey) {
        // Another open holds the key the header names now: it is not read again.
        key.level = key.shared->level;
        std::memcpy(key.fileKey, key.shared->fileKey, kFileKeySize);
        key.sharedKeystream = key.shared->keystream;
        key.loaded = true;
        return;
    }
    std::vector<char> keyText;
    EncryptedFileHeader header;
    ClearEncryptedFileHeader(header);
    key.loaded = LoadFileKey(handle, key.level, keyText, key.fileKey, header);
}

// Gives a file with a level whose key did not load a new header, when it is empty and the open may
// write it. Content is never overwritten by a new header: only an empty file gets one (a file this
// open made or emptied is one without a look). A 0-byte file without a header (a create that never
// finished) is an empty file: the first open that may write it gives it its header; one that only
// reads leaves it as it is. STATUS_SUCCESS unless a header was due and could not be written; the
// open has then failed and its handle is closed.
NTSTATUS GiveNewHeader(const CreateRequest& request, FileHandle& handle, bool existed, bool emptiedHere,
                       OpenFileKey& key)
{
    const int boxLevel = request.box.Level();
    const DWORD disposition = request.disposition;
    key.level = static_cast<std::uint8_t>(boxLevel);
    tarvel::platform::sys::WipeSecret(key.fileKey, sizeof(key.fileKey));
    const bool mayWrite = (request.access & kWriteRights) != 0 && !request.box.ReadOnly();
    if (!(MayEmpty(disposition) || mayWrite) || !(emptiedHere || BackingSize(handle.get()) == 0))
        return STATUS_SUCCESS;
    if (WriteNewHeader(handle.get(), boxLevel, key.level, key.fileKey, key.madeKeystream)) {
        key.headerWritten = true;
        key.loaded = true;
        return STATUS_SUCCESS;
    }
    const DWORD error = GetLastError();
    ConsoleWrite(kCreateFileHeaderFailed);
    if (key.shared) key.shared->ClearLocked();
    if (key.fileLock.owns_lock()) key.fileLock.unlock();
    handle.reset();
    // A file this call made and could not finish is not left behind as an empty file that no one
    // could open; an existing one (emptied, or of 0 bytes) stays.
    if (!existed && MayCreate(disposition)) DeleteFileW(request.realPath.c_str());
    // A full backing store is said as such: programs act on it.
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) return STATUS_DISK_FULL;
    return STATUS_ACCESS_DENIED;
}

// The open's context with the key it got; the shared key learns a key it did not hold yet.
std::unique_ptr<FILE_CONTEXT> KeyedContext(const CreateRequest& request, FileHandle handle, bool encrypted,
                                           OpenFileKey& key)
{
    auto context = MakeContext(std::move(handle), request.realPath, request.boxName);
    if (encrypted && key.loaded) {
        if (key.sharedKeystream) {
            context->level = key.level;
            std::memcpy(context->fileKey, key.fileKey, kFileKeySize);
            context->keystream = std::move(key.sharedKeystream);
        } else {
            context->SetFileKey(key.level, key.fileKey, std::move(key.madeKeystream));
        }
        if (key.shared && (key.headerWritten || !key.shared->hasKey))
            key.shared->SetLocked(key.level, key.fileKey, context->keystream);
    } else {
        // A file whose key could not be loaded keeps its level but has no keystream: it can be
        // listed, renamed and deleted, while its content is refused (until an open gives the file
        // a new header).
        context->level = key.level;
    }
    if (key.shared) {
        context->sharedGeneration = key.shared->hasKey ? key.shared->generation : 0;
        context->sharedKey = std::move(key.shared);
    }
    return context;
}

NTSTATUS OpenFile(CreateRequest& request)
{
    if (const NTSTATUS refused = RefuseFileOpen(request); refused != STATUS_SUCCESS) return refused;
    const DWORD disposition = request.disposition;
    const bool encrypted = request.box.Level() != kPlainBoxLevel;
    const bool needsKey = NeedsKey(request);

    FileHandle handle;
    bool existed = false;
    if (const NTSTATUS failed = OpenBackingFile(request, encrypted && needsKey, handle, existed);
        failed != STATUS_SUCCESS)
        return failed;

    // Every open that reaches the content of a file with a level shares the file's key, so that a
    // later open that empties the file and gives it a new key moves the earlier ones to it too.
    // The key is read and a new header written under the file's lock.
    OpenFileKey key(request.box.Level());
    if (encrypted && needsKey) key.shared = JoinSharedFileKey(handle.get());
    if (key.shared) key.fileLock = std::unique_lock<std::mutex>(key.shared->mutex);

    const bool emptiedHere = disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
                             disposition == TRUNCATE_EXISTING || (disposition == OPEN_ALWAYS && !existed);
    LoadKey(handle.get(), emptiedHere, needsKey, key);
    if (!key.loaded && encrypted) {
        if (const NTSTATUS failed = GiveNewHeader(request, handle, existed, emptiedHere, key);
            failed != STATUS_SUCCESS)
            return failed;
    }

    auto context = KeyedContext(request, std::move(handle), encrypted, key);
    if (key.fileLock.owns_lock()) key.fileLock.unlock();
    StoreFileContext(request.info, std::move(context));

    // A header given to a 0-byte file on its first open for writing finishes an earlier create:
    // that open creates nothing.
    if (key.headerWritten && MayEmpty(disposition)) {
        LogFileAccess(request.fileName, nullptr, AccessLogAction::Create, true, request.info->ProcessId);
        if (existed) {
            ConsolePrint("~~~~~ \n%d: error = %d\n", 11, static_cast<int>(ERROR_ALREADY_EXISTS));
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    DokanDbgPrint("create: %d:%s \n", 11, kCreateName);
    return STATUS_SUCCESS;
}

// Maps the name to its backing object, into realPath, boxName and the attributes. An open of an
// existing object that must not be a folder (the host's opens for unlink, and for a file's content)
// looks for the file first: where it is there, the folder form of the name is not looked at, which
// in a box with a level is nearly always a look at nothing. The drive names a folder first only
// where both forms exist side by side, and the kernel asked for a non-folder because it was shown
// one.
NTSTATUS MapCreateName(CreateRequest& request, FileFormProbe& fileForm)
{
    if ((request.createOptions & FILE_NON_DIRECTORY_FILE) &&
        (request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING)) {
        fileForm.attributes =
            static_cast<DWORD>(MapVirtualPath(request.fileName, fileForm.path, request.boxName, true, true, false));
        fileForm.error = ValidAttributes(fileForm.attributes) ? ERROR_SUCCESS : GetLastError();
        fileForm.looked = true;
        fileForm.found = !fileForm.path.empty() && ValidAttributes(fileForm.attributes) &&
                         !IsFolderAttributes(fileForm.attributes);
        if (fileForm.found) {
            request.realPath = fileForm.path;
            request.attributes = fileForm.attributes;
        }
    }
    request.folderAttributes =
        fileForm.found ? INVALID_FILE_ATTRIBUTES
                       : static_cast<DWORD>(
                             MapVirtualPath(request.fileName, request.realPath, request.boxName, false, true, false));
    if (!fileForm.found) request.attributes = request.folderAttributes;
    if (DriveDebugFlag.load(std::memory_order_relaxed))
        DokanDbgPrint("create: %d:%s %s\n", 4, kCreateName, WideToUtf8(request.realPath).c_str());
    if (request.realPath.empty()) return STATUS_FILE_NOT_AVAILABLE;
    if (BackingPathTooLong(request.realPath)) return STATUS_NAME_TOO_LONG;
    return STATUS_SUCCESS;
}

// Decides whether the open is of a folder (info->IsDirectory, which takes a read share along for a
// deletion) and, for a file, moves realPath to the name's file form.
NTSTATUS SettleFolderOrFile(CreateRequest& request, FileFormProbe& fileForm)
{
    auto folderTest = [&](DWORD a) {
        return (IsFolderAttributes(a) && !(request.createOptions & FILE_NON_DIRECTORY_FILE)) ||
               (request.box.known && request.realPath == request.box.box().realPath);
    };
    auto markFolder = [&]() {
        request.info->IsDirectory = TRUE;
        if (request.desiredAccess & DELETE) request.shareAccess |= FILE_SHARE_READ;
    };
    if (folderTest(request.attributes)) markFolder();
    if (request.info->IsDirectory || fileForm.found) return STATUS_SUCCESS;
    if (fileForm.looked) {
        request.realPath = std::move(fileForm.path);
        request.attributes = fileForm.attributes;
        request.probeError = fileForm.error;
    } else {
        request.attributes =
            static_cast<DWORD>(MapVirtualPath(request.fileName, request.realPath, request.boxName, true, true, false));
        request.probeError = ValidAttributes(request.attributes) ? ERROR_SUCCESS : GetLastError();
    }
    if (request.realPath.empty()) return STATUS_FILE_NOT_AVAILABLE;
    if (BackingPathTooLong(request.realPath)) return STATUS_NAME_TOO_LONG;
    if (folderTest(request.attributes)) markFolder();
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

    CreateRequest request;
    request.fileName = fileName;
    request.info = info;
    request.security.nLength = 12;
    request.security.lpSecurityDescriptor =
        securityContext != nullptr ? securityContext->AccessState.SecurityDescriptor : nullptr;
    request.security.bInheritHandle = FALSE;
    DokanMapKernelToUserCreateFileFlags(fileAttributes, createOptions, createDisposition, &request.flags,
                                        &request.disposition);
    request.desiredAccess = desiredAccess;
    request.access = DokanMapStandardToGenericAccess(desiredAccess);
    request.shareAccess = shareAccess;
    request.kernelDisposition = createDisposition;
    request.createOptions = createOptions;

    if (fileName == nullptr || IsRefusedCreateName(fileName)) return RefuseName(info);
    if (request.disposition == 0) return STATUS_INVALID_PARAMETER;

    // The probes below only ask what is there: every error this call reports comes from the
    // backing open that follows, so why a name is missing is never looked up here. A create that
    // may make the name takes what the host's lookup of it found missing just before.
    const TrustRecentMisses trust(MayCreate(request.disposition));
    FileFormProbe fileForm;
    if (const NTSTATUS failed = MapCreateName(request, fileForm); failed != STATUS_SUCCESS) return failed;

    request.box = LookupBox(request.boxName);
    // A read-only box gains nothing and loses nothing: no create and no truncation.
    if (request.box.ReadOnly() && (MayCreate(request.disposition) || request.disposition == TRUNCATE_EXISTING)) {
        ConsoleWrite(kCreateReadOnly);
        return STATUS_ACCESS_DENIED;
    }

    // Deletion is carried out by the cleanup callback, which knows the box rules and records it;
    // the backing handle never deletes on its own.
    const bool deleteOnClose = (request.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    request.flags &= ~FILE_FLAG_DELETE_ON_CLOSE;
    if (const NTSTATUS failed = SettleFolderOrFile(request, fileForm); failed != STATUS_SUCCESS) return failed;

    if (deleteOnClose) {
        if (request.box.ReadOnly()) {
            ConsoleWrite(kCreateDeleteOnClose);
            info->DeleteOnClose = FALSE;
            return STATUS_ACCESS_DENIED;
        }
        // The root lists the boxes and a box's top folder is its backing folder: neither goes.
        if (IsDriveRoot(fileName) || IsBoxTopFolder(fileName)) return STATUS_ACCESS_DENIED;
    }

    const NTSTATUS status = info->IsDirectory ? OpenFolder(request) : OpenFile(request);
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
