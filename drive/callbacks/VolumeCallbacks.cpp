#include "drive/callbacks/VolumeCallbacks.h"
#include "drive/callbacks/OneCallbackAtATime.h"

#include "Common/util/Utils.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/OpenTarget.h"
#include "drive/format/EncryptedFileHeader.h"
#include "platform/fileapi/FileApi.h"
#include "platform/fileapi/FileSecurity.h"
#include "platform/win/Win32Error.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

static_assert(
    std::is_same_v<decltype(&ZQFsSetFileAttributes), decltype(DOKAN_OPERATIONS::SetFileAttributes)>);
static_assert(std::is_same_v<decltype(&ZQFsSetFileTime), decltype(DOKAN_OPERATIONS::SetFileTime)>);
static_assert(std::is_same_v<decltype(&ZQFsLockFile), decltype(DOKAN_OPERATIONS::LockFile)>);
static_assert(std::is_same_v<decltype(&ZQFsUnlockFile), decltype(DOKAN_OPERATIONS::UnlockFile)>);
static_assert(std::is_same_v<decltype(&ZQFsGetFileSecurity), decltype(DOKAN_OPERATIONS::GetFileSecurity)>);
static_assert(std::is_same_v<decltype(&ZQFsSetFileSecurity), decltype(DOKAN_OPERATIONS::SetFileSecurity)>);
static_assert(std::is_same_v<decltype(&ZQFsGetDiskFreeSpace), decltype(DOKAN_OPERATIONS::GetDiskFreeSpace)>);
static_assert(
    std::is_same_v<decltype(&ZQFsGetVolumeInformation), decltype(DOKAN_OPERATIONS::GetVolumeInformation)>);
static_assert(std::is_same_v<decltype(&ZQFsFindStreams), decltype(DOKAN_OPERATIONS::FindStreams)>);

namespace {

using tarvel::platform::FileHandle;

constexpr char kSetFileAttributesName[] = "ZQFsSetFileAttributes";
constexpr char kSetFileTimeName[] = "ZQFsSetFileTime";
constexpr char kLockFileName[] = "ZQFsLockFile";
constexpr char kUnlockFileName[] = "ZQFsUnlockFile";
constexpr char kGetFileSecurityName[] = "ZQFsGetFileSecurity";
constexpr char kSetFileSecurityName[] = "ZQFsSetFileSecurity";
constexpr char kGetVolumeInformationName[] = "ZQFsGetVolumeInformation";
constexpr char kFindStreamsName[] = "ZQFsFindStreams";

constexpr LONGLONG kHeaderSize = static_cast<LONGLONG>(kEncryptedFileHeaderSize);

// A change of attributes, times or security: refused on the virtual root (it maps onto the host's
// own root folder, which the drive must never change) and in read-only boxes.
bool ChangeRefused(LPCWSTR fileName, const std::wstring& boxName)
{
    if (IsDriveRoot(fileName) || boxName.empty()) return true;
    return LookupBox(boxName).ReadOnly();
}

// The box a change acts in: the open's when it has a context, else the path's.
std::wstring BoxOfCall(LPCWSTR fileName, PDOKAN_FILE_INFO info)
{
    if (FILE_CONTEXT* context = GetOpenContext(info)) return context->boxName;
    return GetSafeboxNameOfPath(fileName != nullptr ? fileName : L"");
}

NTSTATUS ChangeLock(LONGLONG offset, LONGLONG length, PDOKAN_FILE_INFO info, bool lock)
{
    if (offset < 0 || length < 0) return STATUS_INVALID_PARAMETER;
    // A lock lives as long as the handle that holds it. Without the open's own handle a lock would
    // have to be taken on a handle closed at the end of this call, and so be gone before the caller
    // relied on it.
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) return STATUS_INVALID_HANDLE;
    LONGLONG start = offset;
    if (context->level != 0) {
        if (offset > std::numeric_limits<LONGLONG>::max() - kHeaderSize) return STATUS_INVALID_PARAMETER;
        start += kHeaderSize;
    }
    const auto begin = static_cast<ULONGLONG>(start);
    const auto count = static_cast<ULONGLONG>(length);
    const DWORD offsetLow = static_cast<DWORD>(begin & 0xFFFFFFFFu);
    const DWORD offsetHigh = static_cast<DWORD>(begin >> 32);
    const DWORD lengthLow = static_cast<DWORD>(count & 0xFFFFFFFFu);
    const DWORD lengthHigh = static_cast<DWORD>(count >> 32);
    const BOOL done = lock ? LockFile(context->handle.get(), offsetLow, offsetHigh, lengthLow, lengthHigh)
                           : UnlockFile(context->handle.get(), offsetLow, offsetHigh, lengthLow, lengthHigh);
    return done ? STATUS_SUCCESS : LastErrorStatus();
}

// Copies text into a host buffer of `size` characters, cut to fit and always terminated.
void CopyBounded(LPWSTR buffer, DWORD size, const std::wstring& text)
{
    if (buffer == nullptr || size == 0) return;
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
}

} // namespace

NTSTATUS ZQFsSetFileAttributes(LPCWSTR fileName, DWORD fileAttributes, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, \n", 1, kSetFileAttributesName);
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    const CallbackTarget target = ResolveOpenTarget(fileName, info, !info->IsDirectory);
    if (ChangeRefused(fileName, target.boxName)) return STATUS_ACCESS_DENIED;
    if (target.context != nullptr && !info->IsDirectory) {
        // Through the open's own handle: the file may have no name left, or its old name may
        // lead to another file by now.
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = fileAttributes != 0 ? fileAttributes : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(target.context->handle.get(), FileBasicInfo, &basic, sizeof basic))
            return LastErrorStatus();
        return STATUS_SUCCESS;
    }
    if (target.realPath.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!SetFileAttributesW(target.realPath.c_str(), fileAttributes)) return LastErrorStatus();
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsSetFileTime(LPCWSTR fileName, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                         const FILETIME* lastWriteTime, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, \n", 1, kSetFileTimeName);
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    if (ChangeRefused(fileName, BoxOfCall(fileName, info))) return STATUS_ACCESS_DENIED;
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) return STATUS_INVALID_HANDLE;
    if (!SetFileTime(context->handle.get(), creationTime, lastAccessTime, lastWriteTime))
        return LastErrorStatus();
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsLockFile(LPCWSTR /*fileName*/, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    ConsolePrint("%d:%s, ", 1, kLockFileName);
    return ChangeLock(byteOffset, length, info, true);
}

NTSTATUS ZQFsUnlockFile(LPCWSTR /*fileName*/, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kUnlockFileName);
    return ChangeLock(byteOffset, length, info, false);
}

NTSTATUS ZQFsGetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                             PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength, PULONG lengthNeeded,
                             PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kGetFileSecurityName);
    if (info == nullptr || securityInformation == nullptr) return STATUS_INVALID_PARAMETER;
    const CallbackTarget target = ResolveOpenTarget(fileName, info, !info->IsDirectory);
    if (target.realPath.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;

    if (!HasSecurityPrivilege.load())
        *securityInformation &= ~(SACL_SECURITY_INFORMATION | BACKUP_SECURITY_INFORMATION);
    const SECURITY_INFORMATION requested = *securityInformation & ~SACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    const BOOL done =
        GetFileSecurityW(target.realPath.c_str(), requested, securityDescriptor, bufferLength, &needed);
    if (lengthNeeded != nullptr) *lengthNeeded = needed;
    if (done) return STATUS_SUCCESS;
    const DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER) return STATUS_BUFFER_OVERFLOW;
    return DokanNtStatusFromWin32(error);
}

NTSTATUS ZQFsSetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                             PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength,
                             PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, \n", 1, kSetFileSecurityName);
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    if (ChangeRefused(fileName, BoxOfCall(fileName, info))) return STATUS_ACCESS_DENIED;
    FILE_CONTEXT* context = GetOpenContext(info);
    if (context == nullptr) return STATUS_INVALID_HANDLE;
    if (!SetUserObjectSecurity(context->handle.get(), securityInformation, securityDescriptor, bufferLength))
        return LastErrorStatus();
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsGetDiskFreeSpace(PULONGLONG freeBytesAvailable, PULONGLONG totalNumberOfBytes,
                              PULONGLONG totalNumberOfFreeBytes, PDOKAN_FILE_INFO /*info*/)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    if (freeBytesAvailable != nullptr) *freeBytesAvailable = kVolumeSpace;
    if (totalNumberOfBytes != nullptr) *totalNumberOfBytes = kVolumeSpace;
    if (totalNumberOfFreeBytes != nullptr) *totalNumberOfFreeBytes = kVolumeSpace;
    return STATUS_SUCCESS;
}

namespace {

// How long a file name of each length (in bytes, index 0 unused) is once stored in one kind of
// box. An encrypted name grows with the cipher's padding and its text form and gains the name
// suffix; a name in a box with a level gains the file suffix before that. The growth depends on the
// length alone, never on the key or the characters (ASCII is the worst case per byte), so it is
// measured once per kind of box. 0 where the name cannot be stored at all.
std::vector<std::size_t> StoredLengths(const SafeboxData& box, const MappingDiskPara& para)
{
    std::vector<std::size_t> stored(kMaxBackingNameBytes + 1, 0);
    const std::wstring fileSuffix = box.level != kPlainBoxLevel ? para.fileSuffix : std::wstring();
    for (std::size_t length = 1; length <= kMaxBackingNameBytes; ++length) {
        const std::wstring name = std::wstring(length, L'a') + fileSuffix;
        if (!box.encryptNames) {
            stored[length] = name.size();
            continue;
        }
        std::wstring path;
        // The stored path starts with its separator.
        if (EncryptPathComponents(path, L"\\" + name, box.nameKey) && !path.empty())
            stored[length] = path.size() - 1;
    }
    return stored;
}

// The longest file name a box takes in its top folder: its stored form must fit one backing name,
// and the backing path the whole path limit.
DWORD NameLimitOf(const SafeboxData& box, const std::vector<std::size_t>& stored)
{
    const std::size_t folder = WideToUtf16(box.realPath).size() + 1;
    DWORD limit = 0;
    for (std::size_t length = 1; length < stored.size(); ++length) {
        if (stored[length] == 0 || stored[length] > kMaxBackingNameBytes ||
            folder + stored[length] >= kMaxBackingPathLength)
            break;
        limit = static_cast<DWORD>(length);
    }
    return limit;
}

} // namespace

DWORD DriveNameLimit()
{
    MappingDiskPara* para = ActiveMappingDiskPara.load();
    const std::shared_ptr<const SafeboxTable> table = GetSafeboxTable();
    if (para == nullptr) return static_cast<DWORD>(kMaxBackingNameBytes);
    // Worked out again only when the table or the parameters change.
    static std::mutex mutex;
    static std::shared_ptr<const SafeboxTable> cachedTable;
    static const MappingDiskPara* cachedPara = nullptr;
    static std::wstring cachedSuffixes;
    static DWORD cachedLimit = 0;
    const std::wstring suffixes = para->fileSuffix + L"/" + para->nameSuffix;
    std::lock_guard lock(mutex);
    if (cachedTable == table && cachedPara == para && cachedSuffixes == suffixes && cachedLimit != 0)
        return cachedLimit;
    DWORD limit = static_cast<DWORD>(kMaxBackingNameBytes);
    std::vector<std::size_t> kinds[2][2]; // [encrypted names][with a level]
    for (const auto& [name, box] : table->boxes) {
        std::vector<std::size_t>& kind = kinds[box.encryptNames ? 1 : 0][box.level != kPlainBoxLevel ? 1 : 0];
        if (kind.empty()) kind = StoredLengths(box, *para);
        limit = std::min(limit, NameLimitOf(box, kind));
    }
    // A volume that takes no name at all still reports one: 0 reads as "no limit known".
    limit = std::max<DWORD>(limit, 1);
    cachedTable = table;
    cachedPara = para;
    cachedSuffixes = suffixes;
    cachedLimit = limit;
    return limit;
}

NTSTATUS ZQFsGetVolumeInformation(LPWSTR volumeNameBuffer, DWORD volumeNameSize, LPDWORD volumeSerialNumber,
                                  LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                                  LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize,
                                  PDOKAN_FILE_INFO /*info*/)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kGetVolumeInformationName);
    MappingDiskPara* para = ActiveMappingDiskPara.load();
    CopyBounded(volumeNameBuffer, volumeNameSize, para != nullptr ? para->volumeLabel : std::wstring());
    if (volumeSerialNumber != nullptr) *volumeSerialNumber = kVolumeSerialNumber;
    if (maximumComponentLength != nullptr) *maximumComponentLength = DriveNameLimit();
    if (fileSystemFlags != nullptr) *fileSystemFlags = kFileSystemFlags;
    CopyBounded(fileSystemNameBuffer, fileSystemNameSize, kFileSystemName);
    DokanDbgPrint("%d:%s, ", 2, kGetVolumeInformationName);
    return STATUS_SUCCESS;
}

NTSTATUS ZQFsFindStreams(LPCWSTR fileName, PFillFindStreamData fillFindStreamData, PDOKAN_FILE_INFO info)
{
    const tarvel::drive::OneCallbackAtATime one(__func__);
    DokanDbgPrint("%d:%s, ", 1, kFindStreamsName);
    if (info == nullptr || fillFindStreamData == nullptr) return STATUS_INVALID_PARAMETER;
    if (HasDesktopIni(fileName)) {
        ConsolePrint("%d:%s, error? = desktop.ini \n", 2, kFindStreamsName);
        return RefuseName(info);
    }
    const CallbackTarget target = ResolveOpenTarget(fileName, info, !info->IsDirectory);
    if (target.realPath.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The stream of a file with a header holds the content only, as its size on the drive says.
    const bool header = !info->IsDirectory &&
                        (target.context != nullptr ? target.context->level != 0 : target.box.Level() != 0);

    WIN32_FIND_STREAM_DATA data{};
    FileHandle find(FindFirstStreamW(target.realPath.c_str(), FindStreamInfoStandard, &data, 0));
    if (find) {
        do {
            if (header && data.StreamSize.QuadPart >= kHeaderSize) data.StreamSize.QuadPart -= kHeaderSize;
            if (fillFindStreamData(&data, info) != 0) return STATUS_SUCCESS;
        } while (FindNextStreamW(find.get(), &data));
    }
    const DWORD error = GetLastError();
    return error == ERROR_HANDLE_EOF ? STATUS_SUCCESS : DokanNtStatusFromWin32(error);
}
