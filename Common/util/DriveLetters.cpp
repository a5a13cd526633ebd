#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "Common/util/Utils.h"
#include "platform/win/Win32Error.h"

namespace {

// The kernel writes space, tab, newline and backslash in mount points as "\ooo" octal escapes.
std::string DecodeMountInfoPath(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The mount points of this process's mount namespace, or nullopt when the table cannot be read.
std::optional<std::set<std::string>> ReadMountPoints()
{
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return std::nullopt;
    std::set<std::string> points;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (fields >> id >> parent >> device >> root >> mountPoint)
            points.insert(DecodeMountInfoPath(mountPoint));
    }
    if (in.bad()) return std::nullopt;
    return points;
}

// The mount table lists resolved absolute paths, so the folder is resolved the same way (the base may
// lie behind a link such as /tmp → /private/tmp).
std::string Resolve(const std::filesystem::path& folder)
{
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
    if (ec) return std::filesystem::absolute(folder, ec).lexically_normal().string();
    std::string s = resolved.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool IsListed(const std::set<std::string>& points, const std::filesystem::path& folder)
{
    return points.count(Resolve(folder)) != 0;
}

} // namespace

std::filesystem::path GetMountBaseFolder()
{
    if (const char* base = std::getenv("TARVEL_MOUNT_BASE"); base && *base) return base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::filesystem::path(runtime) / "tarvel";
    }
    return std::filesystem::path("/tmp") / ("tarvel-" + std::to_string(::getuid()));
}

std::filesystem::path GetDriveLetterFolder(wchar_t letter)
{
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z') return {};
    return GetMountBaseFolder() / std::string(1, static_cast<char>(letter));
}

bool IsMountPoint(const std::filesystem::path& folder)
{
    const auto points = ReadMountPoints();
    return points && IsListed(*points, folder);
}

bool GetFreeDriveLetters(char* buffer)
{
    if (!buffer) return false;
    std::memset(buffer, 0, kDriveLetterBufferSize);
    const auto points = ReadMountPoints();
    if (!points) return false;
    std::size_t n = 0;
    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
        if (!IsListed(*points, GetDriveLetterFolder(letter))) buffer[n++] = static_cast<char>(letter);
    }
    return true;
}

void RefreshExplorerWindows()
{
    // Nothing to post: file managers here watch the folders they show (inotify) and refresh by
    // themselves when the drive's folder is mounted or unmounted.
}
