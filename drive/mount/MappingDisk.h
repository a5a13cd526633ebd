#pragma once
// The mount manager: what the agent holds to show the safe boxes as one volume. The agent makes a
// MappingDisk with a mount point and the drive's parameters after sign-in, adds boxes and level keys,
// runs Mount on a thread of its own (it returns when the volume is removed) and calls
// MappingDiskImp::Unmount at sign-out.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/box/SafeboxTable.h"

// Console lines of the mount manager (standard output).
inline constexpr char kCreateLinkSuccess[] = "createlink success\n";
inline constexpr char kListEmpty[] = "list == 0\n";
inline constexpr char kRemoveLinkSuccess[] = "remove success\n";

class MappingDiskImp {
public:
    // mountPoint: a drive letter ("E") or a folder path.
    MappingDiskImp(const std::wstring& mountPoint, const MappingDiskPara& para);
    MappingDiskImp(const MappingDiskImp&) = delete;
    MappingDiskImp& operator=(const MappingDiskImp&) = delete;

    // Adds a box to m_Boxes and to the box table (see AddSafebox in SafeboxTable.h). Always true,
    // as callers expect; a box the table refuses (empty name, level out of range, ...) is left out
    // and traced.
    bool AddSafebox(const SafeboxData& box);
    // The same for many boxes at once, with one table published for all of them.
    void AddSafeboxes(const std::vector<SafeboxData>& boxes);
    // Adds a level key to m_Para (the first text of an id stays).
    void AddLevelKey(int level, const std::vector<char>& keyText);

    // Registers the boxes, runs the drive on a thread of its own, makes the bookmark once, and waits
    // until the volume is removed. False when there is no box, the mount folder cannot be made, or
    // the drive did not run or ended with an error.
    bool Mount();
    // Removes the volume (waiting for the drive to stop), then the mount folder when the mount point
    // is a folder, then the bookmark. Always true.
    bool Unmount();

    std::wstring GetMountRootDirectory() const;
    // The parameters the drive reads while mounted (the agent reloads the level keys through them).
    MappingDiskPara& Para() { return m_Para; }

private:
    mutable std::mutex m_Mutex; // guards m_MountRootDirectory and m_LinkCreated across threads
    std::wstring m_MountRootDirectory;
    MappingDiskPara m_Para;
    std::vector<SafeboxData> m_Boxes;
    bool m_LinkCreated = false;
};

// The facade the agent owns. Deleting it does not unmount: the agent unmounts first.
class MappingDisk {
public:
    MappingDisk(const std::wstring& mountPoint, const MappingDiskPara& para);
    ~MappingDisk();
    MappingDisk(const MappingDisk&) = delete;
    MappingDisk& operator=(const MappingDisk&) = delete;

    std::wstring GetMountRootDirectory() const { return m_pImp->GetMountRootDirectory(); }
    bool Mount() { return m_pImp->Mount(); }

    std::unique_ptr<MappingDiskImp> m_pImp;
};
