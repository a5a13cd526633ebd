/*
 * Runs each MappingDisk's Mount on a thread of its own and tracks the thread's end through a
 * shared Ended flag, which the thread sets after Mount returns. Stop unmounts on request, waits up
 * to kJoinBound for that flag, and only then joins. Slots whose threads did not end move to kept_
 * and are retried on each Replace and at Release.
 */
#include "agent/core/SessionDrive.h"

#include "Common/util/Utils.h"
#include "agent/core/AppVersion.h"
#include "agent/core/ErrorLog.h"
#include "drive/mount/MappingDisk.h"

#include <utility>

SessionDrive::~SessionDrive() { Release(); }

bool SessionDrive::WaitEnded(const Slot& slot, std::chrono::milliseconds limit)
{
    // A slot with no flag never started a thread, so there is nothing to wait for.
    if (!slot.ended) return true;
    std::unique_lock lock(slot.ended->mutex);
    return slot.ended->changed.wait_for(lock, limit, [&] { return slot.ended->ended; });
}

bool SessionDrive::Stop(Slot& slot, bool unmount)
{
    if (!slot.thread.joinable()) return true;
    // Unmount is requested only while Mount has not returned; the zero wait just checks the flag.
    if (unmount && slot.disk && !WaitEnded(slot, std::chrono::milliseconds(0))) slot.disk->m_pImp->Unmount();
    if (!WaitEnded(slot, kJoinBound)) return false;
    // Mount has returned; the thread only has its end left.
    slot.thread.join();
    slot.ended.reset();
    return true;
}

void SessionDrive::Keep(Slot slot)
{
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, "SessionDrive: a mount thread did not end; its drive is kept",
                  __LINE__);
    kept_.push_back(std::move(slot));
}

void SessionDrive::RetryKept()
{
    for (auto it = kept_.begin(); it != kept_.end();) {
        if (Stop(*it, false))
            it = kept_.erase(it);
        else
            ++it;
    }
}

void SessionDrive::Replace(std::unique_ptr<MappingDisk> next)
{
    // The new manager is installed before the old slot is stopped, so it stays held even if the
    // old thread has to be kept aside.
    Slot previous = std::exchange(current_, Slot{});
    current_.disk = std::move(next);
    if (!Stop(previous, true)) Keep(std::move(previous));
    // The previous manager goes here, after its thread has ended.
    RetryKept();
}

bool SessionDrive::StartMount()
{
    if (!current_.disk) return false;
    if (current_.thread.joinable()) {
        // A finished thread is joined before it is replaced, because assigning to a joinable
        // std::thread terminates the process.
        if (!WaitEnded(current_, std::chrono::milliseconds(0))) return false;
        current_.thread.join();
    }
    auto ended = std::make_shared<Ended>();
    MappingDisk* disk = current_.disk.get();
    current_.ended = ended;
    // The thread captures a raw pointer; the slot keeps the manager alive until that thread has
    // been joined.
    current_.thread = std::thread([disk, ended] {
        disk->Mount();
        {
            std::lock_guard lock(ended->mutex);
            ended->ended = true;
        }
        ended->changed.notify_all();
    });
    return true;
}

bool SessionDrive::MountRunning() const
{
    return current_.thread.joinable() && !WaitEnded(current_, std::chrono::milliseconds(0));
}

bool SessionDrive::WaitMountEnded(std::chrono::milliseconds limit) const
{
    return !current_.thread.joinable() || WaitEnded(current_, limit);
}

bool SessionDrive::Unmount()
{
    if (!current_.disk) return true;
    if (!current_.thread.joinable()) {
        // No mount of this manager runs: nothing to wait for, but its bookmark and folder still go.
        current_.disk->m_pImp->Unmount();
        return true;
    }
    return Stop(current_, true);
}

bool SessionDrive::Release()
{
    bool all = true;
    if (!Stop(current_, true)) {
        Keep(std::exchange(current_, Slot{}));
    }
    current_ = Slot{};
    RetryKept();
    for (Slot& slot : kept_) {
        // The process is ending: the thread is left to it, and its manager is never freed under it.
        all = false;
        WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, "SessionDrive: a mount thread still runs at exit",
                      __LINE__);
        slot.thread.detach();
        (void)slot.disk.release();
    }
    kept_.clear();
    return all;
}
