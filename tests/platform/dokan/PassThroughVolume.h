#pragma once
// A small Dokan volume for testing the FUSE host: every callback passes through to a backing
// folder over the platform's Win32 file layer and records what it was asked, so a test can check
// which callback sequence a POSIX call became. VolumeThread runs DokanMain for it on a thread and
// always unmounts. Tests never serve a volume in their own process: tarvel-passthrough-host does,
// and TestMount (PassThroughHost.h) starts it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <set>
#include <vector>

#include "platform/dokan/Dokan.h"

namespace tarvel::test {

struct RecordedCall {
    std::string op; // "Create", "Read", "Write", "Flush", "Info", "Find", "SetAttributes",
                    // "SetTime", "DeleteFile", "DeleteDirectory", "Move", "SetEnd", "Cleanup",
                    // "Close", "DiskFree", "Volume", "Mounted", "Unmounted"
    std::wstring path;
    int openId = -1; // which open the call belongs to (assigned by Create), -1 for none
    ULONG processId = 0;
    ULONG disposition = 0;
    ACCESS_MASK access = 0;
    ULONG options = 0;
    bool hostSaidDirectory = false; // IsDirectory as the host set it before Create
    bool deleteOnClose = false;
    bool writeToEnd = false;
    LONGLONG offset = 0;
    DWORD length = 0;
    std::wstring newPath;
    BOOL replace = FALSE;
    NTSTATUS status = 0;
};

class PassThroughVolume {
public:
    explicit PassThroughVolume(std::string backingFolder);

    DOKAN_OPERATIONS& operations() { return operations_; }
    const std::string& backing() const { return backing_; }

    std::vector<RecordedCall> calls() const;
    void clearCalls();
    // Makes the named callback ("Create", "Move", …) give this status for the path, without doing
    // anything.
    void inject(const std::string& op, const std::wstring& path, NTSTATUS status);
    // Makes the create callback for the path wait until releaseStalls (or, at most, `limit`).
    void stall(const std::wstring& path, std::chrono::milliseconds limit);
    void releaseStalls();
    bool stalls(const std::wstring& path);
    // Makes the create callback throw for the path.
    void injectThrow(const std::wstring& path);
    bool throwsFor(const std::wstring& path) const;

    // Waits until `pred(calls())` holds or the time is up; returns whether it held.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred(calls())) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The most callbacks that ever ran at once; holdCallbacks makes each take a little longer.
    int mostAtOnce() const;
    void holdCallbacks(bool on) { holdCallbacks_ = on; }
    // How often a callback started beside one it must never run beside: any callback beside one
    // that reaches names, or two on the content of one file.
    int outOfOrder() const;
    // Makes the next read of `waiting` wait, inside its callback, until a read of `forPath` starts
    // (or, at most, `limit`); met() counts the reads that met theirs.
    void meet(const std::wstring& waiting, const std::wstring& forPath, std::chrono::milliseconds limit);
    int met() const;

    // Called by the callbacks; `file` is the path of a callback on a file's content, null for one
    // that reaches names.
    void enterCallback(const std::wstring* file);
    void leaveCallback(const std::wstring* file);
    void arriveToRead(const std::wstring& path);
    void record(RecordedCall call);
    bool injected(const std::string& op, const std::wstring& path, NTSTATUS* status) const;
    int nextOpenId() { return nextOpenId_++; }
    std::wstring backingPath(LPCWSTR path) const;

private:
    std::string backing_;
    std::wstring backingWide_;
    DOKAN_OPERATIONS operations_{};
    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
    std::map<std::pair<std::string, std::wstring>, NTSTATUS> injected_;
    std::vector<std::wstring> throwing_;
    std::map<std::wstring, std::chrono::milliseconds> stalled_;
    std::condition_variable released_;
    int nextOpenId_ = 1;
    mutable std::mutex orderMutex_;
    int inside_ = 0;
    int mostInside_ = 0;
    int alone_ = 0;
    std::map<std::wstring, int> files_;
    int outOfOrder_ = 0;
    std::atomic<bool> holdCallbacks_{false};
    struct Meeting {
        std::wstring waiting, forPath;
        std::chrono::milliseconds limit;
    };
    mutable std::mutex meetMutex_;
    std::condition_variable arrivals_;
    std::optional<Meeting> meeting_;
    std::set<std::wstring> arrived_;
    int met_ = 0;
};

// One open's calls as short texts, e.g. {"Create(OPEN)", "Read", "Cleanup", "Close"}, in order.
// "Info" calls (which the kernel's attribute cache makes come or not) are left out unless asked for.
std::vector<std::vector<std::string>> OpenSequences(const std::vector<RecordedCall>& calls,
                                                    const std::wstring& path, bool withInfo = false);

// Runs DokanMain for a volume on a thread of its own. The destructor removes the mount point,
// waits for DokanMain to return and, should anything be left, detaches the mount by force.
class VolumeThread {
public:
    // timeoutMs: DOKAN_OPTIONS::Timeout.
    VolumeThread(PassThroughVolume& volume, std::wstring mountPoint, std::string folder, ULONG options = 0,
                 ULONG timeoutMs = 0);
    ~VolumeThread();
    VolumeThread(const VolumeThread&) = delete;
    VolumeThread& operator=(const VolumeThread&) = delete;

    // Waits until the volume is mounted (Mounted was called) or DokanMain returned.
    bool waitMounted(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    // Waits for DokanMain to return; true when it did within the time.
    bool waitEnded(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
    int result() const;
    const std::string& folder() const { return folder_; }
    std::string operator/(const std::string& name) const { return folder_ + "/" + name; }

    PassThroughVolume& volume() { return volume_; }
    // For the Mounted callback.
    void signalMounted();

private:
    PassThroughVolume& volume_;
    std::wstring mountPoint_;
    std::string folder_;
    DOKAN_OPTIONS options_{};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool mounted_ = false;
    bool ended_ = false;
    int result_ = 1;
    std::thread thread_;
};

// Detaches whatever is mounted on the folder (umount2 with MNT_DETACH, then fusermount3 -u -z).
void ForceUnmount(const std::string& folder);

} // namespace tarvel::test
