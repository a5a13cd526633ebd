#pragma once
// A private D-Bus daemon in the test's folder with a stand-in for logind on it: the name
// org.freedesktop.login1 with the Manager's Inhibit method, whose answer is the write end of a
// pipe (the fake sees it close when the client lets go), and the signals PrepareForShutdown and
// PrepareForSleep sent when the test asks. Address() goes into DBUS_SYSTEM_BUS_ADDRESS. The
// daemon and the fake's thread end with the object.

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::test {

class FakeLogin1 {
public:
    explicit FakeLogin1(const std::filesystem::path& folder);
    ~FakeLogin1();
    FakeLogin1(const FakeLogin1&) = delete;
    FakeLogin1& operator=(const FakeLogin1&) = delete;

    bool ok() const { return ready_; }
    std::string Address() const;

    // The arguments of every Inhibit call so far, each as {what, who, why, mode}.
    std::vector<std::vector<std::string>> InhibitCalls() const;
    // Waits until an Inhibit call came; false after the limit.
    bool WaitForInhibit(std::chrono::milliseconds limit) const;
    // Waits until every inhibitor handed out was closed by its holder; false after the limit.
    bool WaitForInhibitorsClosed(std::chrono::milliseconds limit) const;

    void EmitPrepareForShutdown(bool starting);
    void EmitPrepareForSleep(bool starting);

    struct Sink;

private:
    struct Bus;
    void Run();
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

    std::filesystem::path socket_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<Bus> bus_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    std::vector<int> readEnds_;
    std::vector<std::pair<std::string, bool>> pendingSignals_;
    bool stopping_ = false;
    bool ready_ = false;
    std::thread thread_;
};

} // namespace tarvel::test
