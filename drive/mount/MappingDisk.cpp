#include "drive/mount/MappingDisk.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>


#include "Common/util/Utils.h"
#include "drive/mount/DokanMount.h"
#include "drive/mount/ShellLink.h"
#include "platform/dokan/DokanHost.h"

namespace fs = std::filesystem;

namespace {

// Lines a drive killed before its unmount left behind: this folder under another label (the label
// comes from the server and may have changed), and letter folders of the mount base that no longer
// hold a volume. Dead volumes of this drive at letter folders are detached first, so their letters
// are free again and their lines go too. Every other line is somebody else's and stays.
void RemoveStaleBookmarks(const fs::path& folder, const std::wstring& label)
{
    std::error_code ec;
    const fs::path base = fs::absolute(GetMountBaseFolder(), ec).lexically_normal();
    const fs::path realBase = fs::canonical(base, ec);
    const bool haveBase = !ec;
    if (haveBase) {
        // This drive's own folder was seen to before its volume started.
        for (wchar_t letter = L'A'; letter <= L'Z'; ++letter)
            if (GetDriveLetterFolder(letter).lexically_normal() != folder.lexically_normal())
                ReleaseDeadDriveVolume(std::wstring(1, letter));
    }
    const std::string line = MakeBookmarkLine(folder, label);
    const fs::path mine = BookmarkFolder(line);
    const int error = RemoveBookmarksIf(
        [&](const fs::path& marked) {
            if (marked == mine) return true;
            const std::string name = marked.filename().string();
            const bool letterFolder = haveBase && marked.parent_path() == base && name.size() == 1 &&
                                      name[0] >= 'A' && name[0] <= 'Z';
            // The mount table only: a hung volume there must not hold the mount.
            return letterFolder && !tarvel::platform::IsMountPoint((realBase / name).string());
        },
        line);
    if (error != 0) DebugPrintA("stale bookmarks not removed: %d\n", error);
}

} // namespace

MappingDiskImp::MappingDiskImp(const std::wstring& mountPoint, const MappingDiskPara& para)
    : m_MountRootDirectory(mountPoint), m_Para(para)
{
    DebugPrintA("MappingDiskImp:\n");
    DebugPrintW(L"m_MountRootDirectory = %ls\n", m_MountRootDirectory.c_str());
}

bool MappingDiskImp::AddSafebox(const SafeboxData& box)
{
    if (!::AddSafebox(box, &m_Boxes)) DebugPrintW(L"box refused: %ls\n", box.name.c_str());
    return true;
}

void MappingDiskImp::AddSafeboxes(const std::vector<SafeboxData>& boxes)
{
    if (const std::size_t refused = ::AddSafeboxes(boxes, &m_Boxes))
        DebugPrintW(L"boxes refused: %zu\n", refused);
}

void MappingDiskImp::AddLevelKey(int level, const std::vector<char>& keyText)
{
    m_Para.levelKeys.Insert(level, keyText);
}

std::wstring MappingDiskImp::GetMountRootDirectory() const
{
    std::lock_guard lock(m_Mutex);
    return m_MountRootDirectory;
}

bool MappingDiskImp::Mount()
{
    if (m_Boxes.empty()) return false;
    // Announced first thing, so an unmount from another thread that comes while this mount is still
    // being prepared waits for it and makes it start nothing.
    ReserveDriveStart();
    const std::wstring mountPoint = GetMountRootDirectory();
    const fs::path folder = GetMountFolder(mountPoint);

    // A drive killed with its watcher left its volume behind: the new one takes its place.
    ReleaseDeadDriveVolume(mountPoint);

    // Before the folder is made: it would otherwise be made inside a box's backing folder.
    if (auto box = BoxOverlappingMountFolder(folder, m_Boxes)) {
        ReleaseDriveStart();
        std::fprintf(stderr, "the backing folder of box %s overlaps the mount folder %s\n", WideToUtf8(*box).c_str(),
                     folder.c_str());
        std::fflush(stderr);
        return false;
    }

    // A drive letter is served by a folder of its own here, so it is made like a folder mount point.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        if (fs::exists(folder, ec) || !fs::create_directories(folder, ec) || ec) {
            ReleaseDriveStart();
            printfDokanError(DOKAN_MOUNT_POINT_ERROR);
            return false;
        }
    }

    InsertSafeboxes(m_Boxes);

    bool driveResult = false;
    std::thread drive([&] { driveResult = ZQDokanMount(mountPoint, m_Boxes, &m_Para, true); });

    bool makeLink = false;
    {
        std::lock_guard lock(m_Mutex);
        if (!m_LinkCreated) {
            m_LinkCreated = true;
            makeLink = true;
            if (m_MountRootDirectory.size() == 1) m_MountRootDirectory += L':';
        }
    }
    if (makeLink) {
        const fs::path bookmarks = GetBookmarksFile();
        RemoveStaleBookmarks(folder, m_Para.volumeLabel);
        int error = AddBookmark(folder, m_Para.volumeLabel);
        std::printf("%s %ls -> %s\n", bookmarks.c_str(), m_Para.volumeLabel.c_str(), folder.c_str());
        if (error == 0)
            std::printf("%s", kCreateLinkSuccess);
        else
            std::printf("createlink failed, hr code = %d\n", error);
        std::fflush(stdout);
    }

    drive.join();
    return driveResult;
}

bool MappingDiskImp::Unmount()
{
    const std::wstring mountPoint = GetMountRootDirectory();
    const fs::path folder = GetMountFolder(mountPoint);
    try {
        const bool removed = ZQDokanUnMount(mountPoint);
        std::printf("%s", kListEmpty);
        std::fflush(stdout);
        // Only the now empty folder goes, and never recursively: should the volume still be attached,
        // a recursive removal would delete the boxes' contents through it.
        if (!IsDriveLetterMountPoint(mountPoint) && removed) {
            if (::rmdir(folder.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "remove mount folder " + folder.string());
        }
    } catch (const std::exception& e) {
        std::printf("exception: %s\n", e.what());
        std::fflush(stdout);
    }

    // The bookmark goes whatever happened to the folder: it must not outlive the volume.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int error = RemoveBookmark(folder, m_Para.volumeLabel);
    if (error == 0)
        std::printf("%s", kRemoveLinkSuccess);
    else
        std::printf("remove failed, code = %d\n", error);
    std::fflush(stdout);
    {
        // The next mount of this object makes the bookmark again.
        std::lock_guard lock(m_Mutex);
        m_LinkCreated = false;
    }
    return true;
}

MappingDisk::MappingDisk(const std::wstring& mountPoint, const MappingDiskPara& para)
    : m_pImp(std::make_unique<MappingDiskImp>(mountPoint, para))
{
}

MappingDisk::~MappingDisk() = default;
