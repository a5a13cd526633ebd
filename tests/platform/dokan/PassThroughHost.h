#pragma once
// A test's volume, served by tarvel-passthrough-host in a child process: a test never makes
// requests to a volume its own process serves. RemoteVolume asks the host for what its callbacks
// recorded and tells it what to inject; TestMount starts the host, and always ends it and leaves
// no mount behind. A host that ends otherwise than cleanly (a crash, a sanitizer report, a volume
// that had to be detached by force) fails the test that started it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "tests/platform/dokan/PassThroughVolume.h"

namespace tarvel::test {

class TestMount;

class RemoteVolume {
public:
    explicit RemoteVolume(std::string backingFolder) : backing_(std::move(backingFolder)) {}
    const std::string& backing() const { return backing_; }

    std::vector<RecordedCall> calls() const;
    void clearCalls();
    void inject(const std::string& op, const std::wstring& path, NTSTATUS status);
    void injectThrow(const std::wstring& path);
    // What the volume saw of its callbacks' order (PassThroughVolume): -1 when it cannot tell.
    struct Overlap {
        int most = -1;
        int outOfOrder = -1;
        int met = -1;
    };
    Overlap overlap() const;
    void holdCallbacks(bool on);
    void meet(const std::wstring& waiting, const std::wstring& forPath, std::chrono::milliseconds limit);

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

private:
    friend class TestMount;
    std::string backing_;
    TestMount* mount_ = nullptr; // the mount now serving it
};

class TestMount {
public:
    TestMount(RemoteVolume& volume, std::wstring mountPoint, std::string folder, ULONG options = 0);
    ~TestMount();
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    bool waitMounted(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    bool waitEnded(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    int result();
    const std::string& folder() const { return folder_; }
    std::string operator/(const std::string& name) const { return folder_ + "/" + name; }
    RemoteVolume& volume() { return volume_; }

    // DokanRemoveMountPoint, called by the host for its own volume.
    bool remove(const std::wstring& mountPoint);

    // The host process, for a test that looks at it or kills it.
    pid_t pid() const { return pid_; }
    // Its exit status (128 + signal when killed), waiting at most `limit`; -1 when it has not
    // ended. The test that asks takes over judging how it ended.
    int waitExit(std::chrono::milliseconds limit);

    // One request and its reply; nullopt (and a test failure) when the host is gone.
    std::optional<std::vector<unsigned char>> request(const std::vector<unsigned char>& message);

private:
    // Reads what the host says until a reply comes, or the time is up; false when it is gone.
    bool pump(std::chrono::steady_clock::time_point until, std::vector<unsigned char>* reply);

    RemoteVolume& volume_;
    std::string folder_;
    pid_t pid_ = -1;
    int socket_ = -1;
    bool mounted_ = false;
    bool ended_ = false;
    bool gone_ = false;
    int result_ = 1;
    std::optional<int> exit_; // once reaped
    std::recursive_mutex mutex_;
};

} // namespace tarvel::test
