#include "drive/callbacks/ListingCallbacks.h"
#include "drive/callbacks/OneCallbackAtATime.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/OpenTarget.h"
#include "drive/format/EncryptedFileHeader.h"
#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/FileTime.h"
#include "platform/win/Win32Error.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

static_assert(std::is_same_v<decltype(&ZQFsFindFiles), decltype(DOKAN_OPERATIONS::FindFiles)>);
static_assert(std::is_same_v<decltype(&ZQFsDeleteFile), decltype(DOKAN_OPERATIONS::DeleteFile)>);
static_assert(std::is_same_v<decltype(&ZQFsDeleteDirectory), decltype(DOKAN_OPERATIONS::DeleteDirectory)>);
static_assert(std::is_same_v<decltype(&ZQFsMoveFile), decltype(DOKAN_OPERATIONS::MoveFile)>);

namespace {

using tarvel::platform::FileHandle;

constexpr char kFindFilesName[] = "ZQFsFindFiles";
constexpr char kDeleteFileName[] = "ZQFsDeleteFile";
constexpr char kDeleteDirectoryName[] = "ZQFsDeleteDirectory";
constexpr char kMoveFileName[] = "ZQFsMoveFile";

constexpr char kDeleteFileReadOnly[] = "delete file, read only\n";
constexpr char kDeleteDirNotFromContext[] = "delete dir, care that path not from DFI\n";
constexpr char kDeleteDirNotAsked[] = "delete dir, should not here??, %d\n\n";
constexpr char kMoveFileReadOnly[] = "move file, read only\n";

// The folder that cloud operations keep their change records in; it is listed like a file.
constexpr wchar_t kMetaDataFolderName[] = L"~Tarvel_MetaData";

constexpr std::int64_t kHeaderSize = static_cast<std::int64_t>(kEncryptedFileHeaderSize);

bool IsDotEntry(const std::wstring& name)
{
    return name == L"." || name == L"..";
}

// A drive path directly below the root ("\Name"), whether or not a box of that name exists: the
// root's entries are the boxes, and nothing may be moved in or out of that level.
bool IsRootEntry(LPCWSTR path)
{
    if (path == nullptr || path[0] != L'\\' || path[1] == L'\0') return false;
    return std::wcspbrk(path + 1, L"\\/") == nullptr;
}

// A decrypted name that can be shown as one entry: it must stay one component and be no
// special entry, or the host would read it as a path.
bool IsListableName(const std::wstring& name)
{
    if (name.empty() || name.size() >= MAX_PATH || IsDotEntry(name)) return false;
    // One pass: every name of a listing comes here.
    for (const wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L':' || c == L'\0') return false;
    return true;
}

// Hands one entry to the host under the given name (written into data's name); true when the host
// wants no more.
bool Fill(PFillFindData fill, WIN32_FIND_DATAW& data, const std::wstring& name, PDOKAN_FILE_INFO info)
{
    const std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::wmemcpy(data.cFileName, name.data(), n);
    data.cFileName[n] = L'\0';
    data.cAlternateFileName[0] = L'\0';
    return fill(&data, info) != 0;
}

NTSTATUS ListDriveRoot(PFillFindData fill, PDOKAN_FILE_INFO info)
{
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    data.ftCreationTime = now;
    data.ftLastAccessTime = now;
    data.ftLastWriteTime = now;

    std::vector<std::wstring> names = {L".", L".."};
    const SafeboxNameList boxes = GetSafeboxNameList();
    names.insert(names.end(), boxes.begin(), boxes.end());
    for (const std::wstring& name : names) {
        // A box name that does not fit an entry could never be opened under the name shown.
        if (name.size() >= MAX_PATH) continue;
        if (Fill(fill, data, name, info)) break;
    }
    return STATUS_SUCCESS;
}

std::wstring SearchPattern(const std::wstring& folder)
{
    std::wstring pattern = folder;
    if (pattern.empty() || (pattern.back() != L'/' && pattern.back() != L'\\')) pattern += L'/';
    return pattern + L'*';
}

// What the listing shows for one backing entry of a box; false when the entry is not shown (shown
// is then unspecified). The caller keeps shown from one entry to the next, so a listing does not
// allocate a name per entry. suffixCaseDiffers: a level file whose suffix is spelt in another case
// than the drive's own.
bool ShownEntry(const BoxInfo& box, const MappingDiskPara& para, WIN32_FIND_DATAW& data, std::wstring& shown,
                bool& suffixCaseDiffers)
{
    suffixCaseDiffers = false;
    const std::wstring_view stored(data.cFileName);
    const bool dot = stored == L"." || stored == L"..";
    const int level = box.Level();

    std::wstring& name = shown;
    if (box.known && box.box().encryptNames && !dot) {
        const std::wstring& suffix = para.nameSuffix;
        if (suffix.empty() || stored.size() <= suffix.size() ||
            stored.compare(stored.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        if (!DecryptNameComponent(stored.substr(0, stored.size() - suffix.size()), box.box().nameKey, name))
            return false;
        if (!IsListableName(name)) return false;
    } else {
        name.assign(stored);
    }

    // A name with ':' cannot be opened on the drive (the host refuses it as invalid): it is not
    // shown either.
    if (!dot && name.find(L':') != std::wstring::npos) return false;
    const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (dot || (folder && name != kMetaDataFolderName)) return true;
    if (level == kPlainBoxLevel) return para.hiddenNames.count(name) == 0;
    if (!EndsWithSuffixNoCase(name, para.fileSuffix)) return false;
    suffixCaseDiffers = name.compare(name.size() - para.fileSuffix.size(), para.fileSuffix.size(), para.fileSuffix) != 0;
    name.resize(name.size() - para.fileSuffix.size());
    const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size >= static_cast<ULONGLONG>(kHeaderSize)) {
        const ULONGLONG content = size - kHeaderSize;
        data.nFileSizeHigh = static_cast<DWORD>(content >> 32);
        data.nFileSizeLow = static_cast<DWORD>(content & 0xFFFFFFFFu);
    }
    return true;
}

// Whether a lookup of the shown name in the drive folder leads to the backing entry of this name,
// or to nothing (the entry is then shown as before).
bool IsLookupTarget(const std::wstring& drivePath, const std::wstring& shown, const std::wstring& backingName)
{
    std::wstring path = drivePath;
    if (path.empty() || (path.back() != L'\\' && path.back() != L'/')) path += L'\\';
    path += shown;
    std::wstring realPath, boxName;
    const int attributes = MapVirtualPath(path, realPath, boxName, true, true, false);
    if (attributes == -1 || realPath.empty()) return true;
    const std::size_t slash = realPath.find_last_of(L'/');
    return realPath.compare(slash == std::wstring::npos ? 0 : slash + 1, std::wstring::npos, backingName) == 0;
}

// Whether a folder holds anything besides "." and "..". The wide search skips names that are not
// UTF-8, so an empty-looking result is checked once more on the raw folder.
NTSTATUS CheckFolderEmpty(const std::wstring& folder)
{
    WIN32_FIND_DATAW data{};
    FileHandle search(FindFirstFileW(SearchPattern(folder).c_str(), &data));
    if (!search) return LastErrorStatus();
    do {
        if (!IsDotEntry(data.cFileName)) return STATUS_DIRECTORY_NOT_EMPTY;
    } while (FindNextFileW(search.get(), &data));
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) return DokanNtStatusFromWin32(error);

    std::error_code ec;
    std::filesystem::directory_iterator it(WideToUtf8(folder), ec);
    if (ec) return DokanNtStatusFromWin32(Win32ErrorFromErrno(ec.value()));
    if (it != std::filesystem::directory_iterator()) return STATUS_DIRECTORY_NOT_EMPTY;
    return STATUS_SUCCESS;
}

// Whether a file or folder may pass from one box into another as it is stored: same level (the
// header and its key slots stay readable) and the same name rules (names below stay decryptable).
bool SameStorageRules(const SafeboxData& from, const SafeboxData& to)
{
    if (from.level != to.level || from.encryptNames != to.encryptNames) return false;
    return !from.encryptNames || std::memcmp(from.nameKey, to.nameKey, kNameKeySize) == 0;
}

// In a box with a level a file "x" is stored as "x.QUORV" and a folder "x" as "x", so a new name
// can already be taken by an entry of the other kind. Such a name is refused as Windows refuses it:
// a collision, or access denied when replacing was asked (a folder never replaces a file nor is
// replaced by one).
NTSTATUS CheckOtherKind(LPCWSTR newFileName, bool movingFolder, BOOL replace)
{
    std::wstring other, box;
    const int attributes = MapVirtualPath(newFileName, other, box, movingFolder, true);
    if (other.empty() || static_cast<DWORD>(attributes) == INVALID_FILE_ATTRIBUTES) return STATUS_SUCCESS;
    const bool otherIsFolder = (static_cast<DWORD>(attributes) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only what the listing would show under this name counts: a folder, or a suffixed file.
    if (movingFolder == otherIsFolder) return STATUS_SUCCESS;
    if (!replace) return STATUS_OBJECT_NAME_COLLISION;
    return movingFolder ? STATUS_NOT_A_DIRECTORY : STATUS_FILE_IS_A_DIRECTORY;
}

// Whether path lies below folder (backing paths, '/' separated).
bool LiesBelow(const std::wstring& path, const std::wstring& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == L'/' || path[folder.size()] == L'\\');
}

// A replacing move onto a name that is taken, as POSIX programs expect of rename: a file never
// replaces a folder (EISDIR) nor a folder a file (ENOTDIR); a folder replaces an empty folder,
// which goes first, and never one that holds entries (ENOTEMPTY). STATUS_SUCCESS when the move may
// go ahead; removed says that an empty folder was taken away for it.
NTSTATUS MakeRoomForReplace(const std::wstring& sourcePath, const std::wstring& targetPath, bool movingFolder,
                            bool& removed)
{
    removed = false;
    if (targetPath == sourcePath) return STATUS_SUCCESS;
    const DWORD attributes = GetFileAttributesW(targetPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return STATUS_SUCCESS;
    const bool targetIsFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (movingFolder != targetIsFolder)
        return movingFolder ? STATUS_NOT_A_DIRECTORY : STATUS_FILE_IS_A_DIRECTORY;
    if (!movingFolder) return STATUS_SUCCESS;
    // A folder moved into itself: nothing may be taken away for that.
    if (LiesBelow(targetPath, sourcePath)) return STATUS_INVALID_PARAMETER;
    if (!RemoveDirectoryW(targetPath.c_str())) return LastErrorStatus();
    removed = true;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ZQFsFindFiles(LPCWSTR pathName, PFillFindData fillFindData, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kFindFilesName);
    if (fillFindData == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsDriveRoot(pathName)) return ListDriveRoot(fillFindData, info);

    MappingDiskPara* para = ActiveMappingDiskPara.load();
    if (para == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
    const CallbackTarget target = ResolveOpenTarget(pathName, info, false);
    if (target.realPath.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;

    WIN32_FIND_DATAW data{};
    FileHandle search(FindFirstFileW(SearchPattern(target.realPath).c_str(), &data));
    if (!search) return LastErrorStatus();
    std::wstring shown;
    do {
        bool suffixCaseDiffers = false;
        if (!ShownEntry(target.box, *para, data, shown, suffixCaseDiffers)) continue;
        // "x.quorv" beside "x.QUORV" (copied in from a system that ignores case, say) would show "x"
        // twice; it is shown once, as the entry a lookup of "x" resolves to.
        if (suffixCaseDiffers && !IsLookupTarget(pathName, shown, data.cFileName)) continue;
        if (Fill(fillFindData, data, shown, info)) return STATUS_SUCCESS;
    } while (FindNextFileW(search.get(), &data));
    const DWORD error = GetLastError();
    DokanDbgPrint("%d:%s\n", 2, kFindFilesName);
    return error == ERROR_NO_MORE_FILES ? STATUS_SUCCESS : DokanNtStatusFromWin32(error);
}

NTSTATUS ZQFsDeleteFile(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("delete file %d:%s, \n", 1, kDeleteFileName);
    ConsoleWrite("delete file 1:ZQFsDeleteFile, \n");
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    // The root and the boxes' top folders are folders: never deleted as files.
    if (IsDriveRoot(fileName) || IsRootEntry(fileName)) return STATUS_ACCESS_DENIED;

    const CallbackTarget target = ResolveOpenTarget(fileName, info, true);
    if (target.realPath.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (target.box.ReadOnly()) {
        ConsoleWrite(kDeleteFileReadOnly);
        info->DeleteOnClose = FALSE;
        return STATUS_ACCESS_DENIED;
    }
    // An open knows what it opened; a look at the disk only without one.
    bool openIsFolder = false;
    DWORD attributes =
        target.context != nullptr && tarvel::platform::HandleIsDirectory(target.context->handle.get(), openIsFolder)
            ? (openIsFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL)
            : GetFileAttributesW(target.realPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && target.context == nullptr) {
        // In a box with a level the file form carries the suffix; a folder has none.
        std::wstring folderPath, box;
        attributes = static_cast<DWORD>(MapVirtualPath(fileName, folderPath, box, false, true));
        if (folderPath.empty()) attributes = INVALID_FILE_ATTRIBUTES;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return STATUS_ACCESS_DENIED;

    if (target.context != nullptr && info->DeleteOnClose) {
        // Marking the handle proves that the open may delete (it holds DELETE access). The mark is
        // taken back at once: the cleanup removes the file by its path after closing the handle and
        // records the delete only when that removal succeeds, so the file must still be there then.
        FILE_DISPOSITION_INFO disposition{1};
        if (!SetFileInformationByHandle(target.context->handle.get(), FileDispositionInfo, &disposition,
                                        sizeof(disposition)))
            return LastErrorStatus();
        disposition.DeleteFile = 0;
        SetFileInformationByHandle(target.context->handle.get(), FileDispositionInfo, &disposition,
                                   sizeof(disposition));
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsDeleteDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kDeleteDirectoryName);
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    // The root and a box's top folder stay, whatever lies behind them.
    if (IsDriveRoot(fileName) || IsRootEntry(fileName)) return STATUS_ACCESS_DENIED;

    const CallbackTarget target = ResolveOpenTarget(fileName, info, false);
    if (target.context == nullptr) ConsoleWrite(kDeleteDirNotFromContext);
    if (target.realPath.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (target.box.ReadOnly()) return STATUS_ACCESS_DENIED;
    if (!info->DeleteOnClose) {
        ConsolePrint(kDeleteDirNotAsked, static_cast<int>(info->DeleteOnClose));
        return STATUS_SUCCESS;
    }

    // Hidden names count as content: a folder that looks empty on the drive may still hold them.
    const NTSTATUS status = CheckFolderEmpty(target.realPath);
    if (status != STATUS_SUCCESS) return status;
    LogFileAccess(fileName, nullptr, AccessLogAction::Delete, false, info->ProcessId);
    DokanDbgPrint("%d:%s\n", 7, kDeleteDirectoryName);
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsMoveFile(LPCWSTR fileName, LPCWSTR newFileName, BOOL replaceIfExisting, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kMoveFileName);
    if (info == nullptr || fileName == nullptr || newFileName == nullptr) return STATUS_INVALID_PARAMETER;
    // The root holds the boxes only: a box's top folder is neither renamed nor replaced, and
    // nothing becomes a new entry of the root.
    if (IsDriveRoot(fileName) || IsDriveRoot(newFileName) || IsRootEntry(fileName) ||
        IsRootEntry(newFileName))
        return STATUS_ACCESS_DENIED;

    // A name the create callback refuses could never be opened again: what was moved there would
    // be out of reach.
    if (IsRefusedCreateName(newFileName)) return STATUS_OBJECT_NAME_INVALID;

    const bool folder = info->IsDirectory != 0;
    std::wstring newRealPath, newBoxName;
    MapVirtualPath(newFileName, newRealPath, newBoxName, !folder, false);
    const BoxInfo newBox = LookupBox(newBoxName);
    if (newRealPath.empty() || !newBox.known) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (newBox.ReadOnly()) {
        ConsoleWrite(kMoveFileReadOnly);
        return STATUS_ACCESS_DENIED;
    }

    const CallbackTarget source = ResolveOpenTarget(fileName, info, !folder);
    if (!source.box.known) return STATUS_OBJECT_PATH_NOT_FOUND;
    // Moving out of a read-only box would delete from it.
    if (source.box.ReadOnly()) {
        ConsoleWrite(kMoveFileReadOnly);
        return STATUS_ACCESS_DENIED;
    }
    // Moved as stored, a file would keep a header or a name another box cannot read: refuse it as
    // a move across devices, so callers copy (and the create callback converts) instead.
    if (source.boxName != newBoxName && !SameStorageRules(source.box.box(), newBox.box()))
        return STATUS_NOT_SAME_DEVICE;
    if (BackingPathTooLong(newRealPath)) return STATUS_NAME_TOO_LONG;
    if (newBox.Level() != kPlainBoxLevel) {
        const NTSTATUS other = CheckOtherKind(newFileName, folder, replaceIfExisting);
        if (other != STATUS_SUCCESS) return other;
    }
    if (source.context == nullptr) return STATUS_INVALID_HANDLE;
    if (replaceIfExisting) {
        bool removed = false;
        const NTSTATUS room = MakeRoomForReplace(source.realPath, newRealPath, folder, removed);
        if (room != STATUS_SUCCESS) return room;
        if (removed) LogFileAccess(newFileName, nullptr, AccessLogAction::Delete, false, info->ProcessId);
    }

    // The rename record: the new backing path follows the fixed part, NUL-terminated.
    const std::size_t nameBytes = newRealPath.size() * sizeof(WCHAR);
    std::vector<unsigned char> buffer;
    try {
        buffer.assign(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(WCHAR), 0);
    } catch (const std::bad_alloc&) {
        return STATUS_BUFFER_OVERFLOW;
    }
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replaceIfExisting ? 1 : 0;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), newRealPath.data(), nameBytes);

    if (!SetFileInformationByHandle(source.context->handle.get(), FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())))
        return LastErrorStatus();

    // The open now stands for the moved object: later calls and the cleanup must find it there.
    // Other opens of it find it again through ResolveOpenTarget.
    source.context->realPath = newRealPath;
    source.context->boxName = newBoxName;
    RenameCounter.fetch_add(1);
    LogFileAccess(fileName, newFileName, AccessLogAction::Rename, !folder, info->ProcessId);
    DokanDbgPrint("%d:%s\n", 5, kMoveFileName);
    return STATUS_SUCCESS;
}
