#pragma once
// The mount manager: what the agent holds to show the safe boxes as one volume. The agent makes a
// MappingDisk with a mount point and the drive's parameters after sign-in, adds boxes and level keys,
// runs Mount on a thread of its own (it returns when the volume is removed) and calls
// MappingDiskImp::Unmount at sign-out.
//
// The volume is never served by the agent's own process: Mount starts the helper tarvel-drive and
// hands it the parameters, keys and boxes over a socket; the helper serves the volume and ends it
// when asked, or by itself when this process dies (docs/drive-platform.md). The helper is found
// through $TARVEL_DRIVE_HELPER, else beside this program, else where the product installs it.


#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/HelperProcess.h"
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

    ~MappingDiskImp();

    // Adds a box to m_Boxes, in its stored form (NormalizeSafebox), for the next mount. Always true,
    // as callers expect; a box that NormalizeSafebox refuses (empty name, level out of range, ...) is
    // left out and traced.
    bool AddSafebox(const SafeboxData& box);
    // The same for many boxes at once.
    void AddSafeboxes(const std::vector<SafeboxData>& boxes);

    // Adds a level key to m_Para (the first text of an id stays). While a drive runs, the whole key
    // map then reaches the helper, and the call returns once the helper uses it.
    void AddLevelKey(int level, const std::vector<char>& keyText);
    // Replaces every level key in one step. While a drive runs the helper gets the new map and the
    // call returns once the helper uses it: files opened from then on use the new keys. False when a
    // drive runs and its helper did not take the keys (it ended, or gave no answer within a bound).
    bool ReloadLevelKeys(const LevelKeyMap& keys);

    // Starts the helper with the parameters, keys and boxes, makes the bookmark once, and waits until
    // the volume has gone. False when there is no box, the mount folder cannot be made, this object's
    // drive runs already, the helper cannot be started, or the drive did not run or ended with an
    // error (LastEndReason says which).
    bool Mount();
    // Asks the helper to remove the volume and waits until it has ended (a helper that does not end
    // within a bound is killed), then removes the mount folder when the mount point is a folder and
    // this object's volume was there, then the bookmark. Always true.
    bool Unmount();

    std::wstring GetMountRootDirectory() const;
    // The name at the drive's root of the box backed by the folder (a trailing "/" ignored), as it
    // was added; empty when no box has that folder.
    std::wstring BoxNameOfFolder(const std::wstring& realPath) const;
    // The manager's copy of the parameters. Key changes reach a running drive through AddLevelKey
    // and ReloadLevelKeys; a change made here directly reaches it with the next of those.
    MappingDiskPara& Para() { return m_Para; }

    // Whether the volume is in the mount table now (the helper has said so and has not ended).
    bool IsVolumeUp() const;
    // Whether a Mount of this object is under way (from its first step until it returns).
    bool IsStartingOrRunning() const;
    // Why the last drive ended or could not start (UTF-8, empty before the first Mount), e.g.
    // "unmounted on request" or "the drive helper was killed by signal 9 (SIGKILL)".
    std::string LastEndReason() const;

private:
    struct HelperEnd;
    // The steps of Mount: each that fails has called Finish.
    bool PrepareMountFolder(const std::wstring& mountPoint, const std::filesystem::path& folder);
    void SendSetup(const tarvel::platform::HelperProcess& helper, const std::wstring& mountPoint);
    void AddBookmarkOnce(const std::filesystem::path& folder);
    HelperEnd ReadHelperMessages(int socket);
    static std::string ReapHelper(pid_t pid, const HelperEnd& end, bool& ok);

    bool SendKeysToHelper();
    void Finish(const std::string& reason);

    mutable std::mutex m_Mutex; // guards everything below but m_Para, m_Boxes and m_SendMutex's fields
    std::condition_variable m_Changed;
    std::wstring m_MountRootDirectory;
    MappingDiskPara m_Para;
    std::vector<SafeboxData> m_Boxes;
    bool m_LinkCreated = false;
    bool m_Running = false;       // a Mount is under way
    bool m_StopRequested = false; // Unmount came while it was
    bool m_VolumeUp = false;
    bool m_WasUp = false; // the last drive's volume was in the mount table at some point
    pid_t m_HelperPid = -1;
    std::uint32_t m_KeysTaken = 0; // the last key replacement the helper confirmed
    std::string m_LastEndReason;

    // Sends go out whole and in order; the setup is sent under it, so a key change either is part of
    // the setup or follows it.
    std::mutex m_SendMutex;
    int m_Socket = -1; // written under both mutexes
    bool m_SetupSent = false;
    std::uint32_t m_KeySequence = 0;
};

// The facade the agent owns. Deleting it does not unmount: the agent unmounts first.
class MappingDisk {
public:
    MappingDisk(const std::wstring& mountPoint, const MappingDiskPara& para);
    ~MappingDisk();
    MappingDisk(const MappingDisk&) = delete;
    MappingDisk& operator=(const MappingDisk&) = delete;

    std::wstring GetMountRootDirectory() const { return m_pImp->GetMountRootDirectory(); }
    std::wstring BoxNameOfFolder(const std::wstring& realPath) const { return m_pImp->BoxNameOfFolder(realPath); }
    bool Mount() { return m_pImp->Mount(); }
    bool ReloadLevelKeys(const LevelKeyMap& keys) { return m_pImp->ReloadLevelKeys(keys); }
    std::string LastEndReason() const { return m_pImp->LastEndReason(); }
    bool IsVolumeUp() const { return m_pImp->IsVolumeUp(); }

    std::unique_ptr<MappingDiskImp> m_pImp;
};
