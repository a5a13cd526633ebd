#include "drive/callbacks/OpenTarget.h"

#include "platform/fileapi/FileApi.h"

namespace {

// Volume and file index of a backing object; false when it cannot be read.
bool IdentityOf(HANDLE handle, ULONGLONG& volume, ULONGLONG& index)
{
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle, &data)) return false;
    volume = data.dwVolumeSerialNumber;
    index = (static_cast<ULONGLONG>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
    return true;
}

bool SameObject(HANDLE handle, const std::wstring& path)
{
    // An open for attributes only: it needs no permission on the content and takes no share.
    tarvel::platform::FileHandle other(
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ULONGLONG volume = 0, index = 0, otherVolume = 0, otherIndex = 0;
    return other && IdentityOf(handle, volume, index) && IdentityOf(other.get(), otherVolume, otherIndex) &&
           volume == otherVolume && index == otherIndex;
}

} // namespace

CallbackTarget ResolveOpenTarget(LPCWSTR path, PDOKAN_FILE_INFO info, bool isFile)
{
    CallbackTarget target = ResolveTarget(path, info, isFile);
    if (target.context == nullptr || IsDriveRoot(path)) return target;
    // An open made by the latest create, with no rename on the drive since, still stands where the
    // path leads: the host's opens for a delete or a rename come straight before the call.
    if (target.context->openSequence == CreateCounter.load() &&
        target.context->renamesBefore == RenameCounter.load())
        return target;

    // The common case: the drive path still leads where the open was made.
    CallbackTarget mapped = ResolveTarget(path, nullptr, isFile);
    if (mapped.realPath.empty() || mapped.realPath == target.realPath) return target;
    if (!SameObject(target.context->handle.get(), mapped.realPath)) return target;
    target.context->realPath = mapped.realPath;
    target.context->boxName = mapped.boxName;
    target.realPath = mapped.realPath;
    target.boxName = mapped.boxName;
    target.box = mapped.box;
    return target;
}
