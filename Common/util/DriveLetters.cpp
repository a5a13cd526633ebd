#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "platform/win/Win32Error.h"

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

bool GetFreeDriveLetters(char* buffer)
{
    if (!buffer) return false;
    std::memset(buffer, 0, kDriveLetterBufferSize);
    // One reading of the table for all letters; no letter's folder is ever looked at, so a dead
    // drive among them cannot hold the answer.
    const auto table = tarvel::platform::MountTable();
    if (!table) return false;
    std::set<std::string> points;
    for (const auto& e : *table) points.insert(e.mountPoint);
    std::size_t n = 0;
    for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
        if (!points.count(tarvel::platform::MountTablePath(GetDriveLetterFolder(letter))))
            buffer[n++] = static_cast<char>(letter);
    }
    return true;
}

void RefreshExplorerWindows()
{
    // Nothing to post: file managers here watch the folders they show (inotify) and refresh by
    // themselves when the drive's folder is mounted or unmounted.
}
