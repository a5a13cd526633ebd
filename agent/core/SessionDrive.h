#pragma once
// The session's drive as the agent holds it: the mount manager and the thread that runs its mount,
// kept together so that a manager is never deleted while its thread may still use it.
//
// A manager is deleted only after its mount thread has ended: it is unmounted, then its thread is
// joined within a bound. One whose thread does not end in time is kept aside (and logged) rather
// than freed under the thread; later replacements and the release at exit try those again. At exit
// a thread that still will not end is left to the process's end together with its manager.
//
// Used from the UI thread only.

#include "drive/mount/MappingDisk.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SessionDrive {
public:
    // How long a mount thread may take to end once its drive has been unmounted.
    static constexpr std::chrono::milliseconds kJoinBound{10000};

    SessionDrive() = default;
    SessionDrive(const SessionDrive&) = delete;
    SessionDrive& operator=(const SessionDrive&) = delete;
    ~SessionDrive();

    // The held manager; null before the first set-up.
    MappingDisk* Disk() const { return current_.disk.get(); }

    // Puts a new manager in place of the held one, which is unmounted (when its mount runs) and
    // deleted once its thread has ended, or kept aside.
    void Replace(std::unique_ptr<MappingDisk> next);
    // Starts MappingDisk::Mount of the held manager on a thread of its own. False when there is no
    // manager or its mount thread still runs.
    bool StartMount();
    // Whether the held manager's mount thread runs (its Mount has not returned).
    bool MountRunning() const;
    // Waits up to `limit` for the held manager's mount thread to end; true when none runs.
    bool WaitMountEnded(std::chrono::milliseconds limit) const;
    // Unmounts the held manager's drive and joins its thread; the manager stays held. True when no
    // mount thread of it is left running.
    bool Unmount();
    // At exit: unmounts and deletes the held manager and every one kept aside, each once its
    // thread has ended. True when every thread ended.
    bool Release();
    // Managers kept aside because their threads did not end.
    std::size_t KeptCount() const { return kept_.size(); }

private:
    struct Ended {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        bool ended = false;
    };
    struct Slot {
        std::unique_ptr<MappingDisk> disk;
        std::thread thread;
        std::shared_ptr<Ended> ended;
    };

    // Unmounts the slot's drive when its thread runs, then joins the thread within the bound. True
    // when the slot holds no thread any more (its manager may then go).
    static bool Stop(Slot& slot, bool unmount);
    static bool WaitEnded(const Slot& slot, std::chrono::milliseconds limit);
    void RetryKept();
    void Keep(Slot slot);

    Slot current_;
    std::vector<Slot> kept_;
};
