#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "platform/sys/OwnFolders.h"
#include "platform/win/Win32Error.h"

std::filesystem::path GetMountBaseFolder()
{
    if (const char* base = std::getenv("TARVEL_MOUNT_BASE"); base && *base) return base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::filesystem::path(runtime) / "tarvel";
    }
    // In /tmp the folder may be another user's, made to catch this user's volumes.
    return tarvel::platform::sys::UserTempFolder();
}

std::filesystem::path GetDriveLetterFolder(wchar_t letter)
{
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z') return {};
    const std::filesystem::path base = GetMountBaseFolder();
    if (base.empty()) return {};
    return base / std::string(1, static_cast<char>(letter));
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
    // Without a base no letter has a folder to be served at: none is offered.
    const std::filesystem::path base = GetMountBaseFolder();
    if (base.empty()) return true;
    std::size_t n = 0;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if (!points.count(tarvel::platform::MountTablePath(base / std::string(1, letter)))) buffer[n++] = letter;
    }
    return true;
}

void RefreshExplorerWindows()
{
    // Nothing to post: file managers here watch the folders they show (inotify) and refresh by
    // themselves when the drive's folder is mounted or unmounted.
}
