// Mount points: drive letters as folders, and NTSTATUS → errno.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "platform/fileapi/PathText.h"

namespace tarvel::platform {
namespace {

// Picks the parent folder for drive-letter mounts in fixed order: a non-empty TARVEL_MOUNT_BASE as
// given, then a non-empty XDG_RUNTIME_DIR plus "/tarvel", then /run/user/<uid>/tarvel. Only the
// first two are used without checking the disk.
std::optional<std::string> MountBase()
{
    if (const char* base = std::getenv("TARVEL_MOUNT_BASE"); base && *base) return std::string(base);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/tarvel";
    std::string userRuntime = "/run/user/" + std::to_string(getuid());
    std::error_code ec;
    // The tarvel subfolder itself need not exist; callers create it. With no such directory and
    // both variables unset or empty, no base is found.
    if (std::filesystem::is_directory(userRuntime, ec)) return userRuntime + "/tarvel";
    return std::nullopt;
}

} // namespace

std::optional<std::string> DokanMountFolder(std::wstring_view mountPoint)
{
    if (mountPoint.empty()) return std::nullopt;
    // Letter form is exactly "X", "X:", "X:\" or "X:/". Text such as "EF" or "E:\x" is treated as
    // a folder path, and "." passes here only to be refused below as a non-letter.
    const bool letterForm = mountPoint.size() == 1 ||
                            (mountPoint.size() >= 2 && mountPoint[1] == L':' &&
                             (mountPoint.size() == 2 ||
                              (mountPoint.size() == 3 && (mountPoint[2] == L'\\' || mountPoint[2] == L'/'))));
    if (letterForm) {
        wchar_t letter = mountPoint[0];
        // Lower case folds to upper, so "e:\" and "E" name the same folder, for example with
        // XDG_RUNTIME_DIR=/run/user/1000 the text "/run/user/1000/tarvel/E" goes to
        // MountTablePath.
        if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
        if (letter < L'A' || letter > L'Z') return std::nullopt;
        auto base = MountBase();
        if (!base) return std::nullopt;
        return MountTablePath(*base + "/" + static_cast<char>(letter));
    }
    // A path that does not convert, or converts to nothing, is refused rather than made absolute
    // into the working directory.
    auto utf8 = ToPosixPath(mountPoint);
    if (!utf8 || utf8->empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(*utf8, ec);
    if (ec) return std::nullopt;
    // lexically_normal keeps a trailing slash ("/mnt/x/" stays "/mnt/x/"), so it is stripped
    // after, but never down from "/" itself. This lets one folder match the same gInstances key
    // however it is spelled.
    std::string folder = path.lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return MountTablePath(folder);
}

int ErrnoFromNtStatus(NTSTATUS status)
{
    // Warnings (0x8… values) are negative as NTSTATUS, so they fail this test and are mapped
    // below, e.g. STATUS_BUFFER_OVERFLOW to ERANGE.
    if (NT_SUCCESS(status)) return 0;
    // Compared as unsigned so the hexadecimal case labels match without sign conversion.
    switch (static_cast<std::uint32_t>(status)) {
    case 0xC0000034: // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003A: // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC000000F: // STATUS_NO_SUCH_FILE
    case 0xC0000056: // STATUS_DELETE_PENDING: the name is on its way out
    case 0xC0000123: // STATUS_FILE_DELETED
    case 0xC0000467: // STATUS_FILE_NOT_AVAILABLE: the drive has nothing under that name
    // A warning, not an error, but it still means nothing is found under the name.
    case 0x80000006: // STATUS_NO_MORE_FILES
        return ENOENT;
    case 0xC0000022: // STATUS_ACCESS_DENIED
    case 0xC00000CA: // STATUS_NETWORK_ACCESS_DENIED
    case 0xC0000121: // STATUS_CANNOT_DELETE
        return EACCES;
    case 0xC0000061: return EPERM;        // STATUS_PRIVILEGE_NOT_HELD
    case 0xC0000035: return EEXIST;       // STATUS_OBJECT_NAME_COLLISION
    case 0xC0000101: return ENOTEMPTY;    // STATUS_DIRECTORY_NOT_EMPTY
    case 0xC0000103: return ENOTDIR;      // STATUS_NOT_A_DIRECTORY
    case 0xC00000BA: return EISDIR;       // STATUS_FILE_IS_A_DIRECTORY
    case 0xC0000106: return ENAMETOOLONG; // STATUS_NAME_TOO_LONG
    case 0xC0000033:                      // STATUS_OBJECT_NAME_INVALID
    case 0xC0000039:                      // STATUS_OBJECT_PATH_INVALID
    case 0xC000003B:                      // STATUS_OBJECT_PATH_SYNTAX_BAD
    case 0xC000000D:                      // STATUS_INVALID_PARAMETER
        return EINVAL;
    case 0xC0000717: return EILSEQ; // STATUS_NO_UNICODE_TRANSLATION
    case 0xC0000043: return EBUSY;  // STATUS_SHARING_VIOLATION
    case 0x80000011: return EBUSY;  // STATUS_DEVICE_BUSY
    case 0xC0000054:                // STATUS_FILE_LOCK_CONFLICT
    case 0xC0000055:                // STATUS_LOCK_NOT_GRANTED
        return EAGAIN;
    case 0xC000002A: // STATUS_NOT_LOCKED
    case 0xC000007E: // STATUS_RANGE_NOT_LOCKED
        return ENOLCK;
    case 0xC000007F: return ENOSPC; // STATUS_DISK_FULL
    case 0xC0000044: return EDQUOT; // STATUS_QUOTA_EXCEEDED
    case 0xC0000017:                // STATUS_NO_MEMORY
    case 0xC000009A:                // STATUS_INSUFFICIENT_RESOURCES
        return ENOMEM;
    case 0xC000011F: return EMFILE;    // STATUS_TOO_MANY_OPENED_FILES
    case 0xC0000008: return EBADF;     // STATUS_INVALID_HANDLE
    case 0xC00000D4: return EXDEV;     // STATUS_NOT_SAME_DEVICE: callers fall back to copying
    case 0xC00000A2: return EROFS;     // STATUS_MEDIA_WRITE_PROTECTED
    case 0xC00000B5: return ETIMEDOUT; // STATUS_IO_TIMEOUT
    case 0xC0000120: return ECANCELED; // STATUS_CANCELLED
    case 0xC0000904: return EFBIG;     // STATUS_FILE_TOO_LARGE
    case 0xC0000023:                   // STATUS_BUFFER_TOO_SMALL
    case 0x80000005:                   // STATUS_BUFFER_OVERFLOW
        return ERANGE;
    case 0xC0000002: // STATUS_NOT_IMPLEMENTED
    case 0xC00000BB: // STATUS_NOT_SUPPORTED
    case 0xC0000010: // STATUS_INVALID_DEVICE_REQUEST
    case 0xC00000AF: // STATUS_ILLEGAL_FUNCTION
        // Not ENOSYS: the kernel would remember that for good and stop asking.
        return EOPNOTSUPP;
    case 0xC000014B: // STATUS_PIPE_BROKEN
    case 0xC00000B0: // STATUS_PIPE_DISCONNECTED
        return EPIPE;
    case 0xC00000BE: return EHOSTUNREACH; // STATUS_BAD_NETWORK_PATH
    case 0xC0000280: return ELOOP;        // STATUS_REPARSE_POINT_NOT_RESOLVED
    // Every unlisted failure, warnings included, becomes EIO, so a failing status never yields 0.
    default: return EIO;
    }
}

} // namespace tarvel::platform
