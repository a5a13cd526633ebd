#pragma once
// The real Kestrand program as a child process, with its socket and registry folder inside a folder
// of the test's. TARVEL_PIPE_PATH and TARVEL_REGISTRY_DIR are set in the test process too (and put
// back by the destructor), so the test's pipe client and registry readers reach the same places.
// The child is killed and reaped by the destructor at the latest, also when the test fails.

#include "tests/support/ScopedEnv.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvel::test {

class KestrandProcess {
public:
    // `program` is the Kestrand executable; `folder` exists and outlives this object.
    KestrandProcess(std::string program, const std::filesystem::path& folder);
    ~KestrandProcess();
    KestrandProcess(const KestrandProcess&) = delete;
    KestrandProcess& operator=(const KestrandProcess&) = delete;

    // Starts the service and waits until it reports that it is ready (10 s at most). False when it
    // did not come up; it is then killed.
    bool Start();
    // The stop control (SIGTERM), then waits up to `limit`: the exit status, or -1 (then it is
    // killed). `took`, when given, gets how long the exit took.
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds* took = nullptr);
    bool Running() const { return pid_ > 0; }

    // The notifications (systemd's NOTIFY_SOCKET datagrams) the last Start heard up to "READY=1".
    const std::string& StartNotifications() const { return started_; }
    // The notifications that come next, until one holds `until` (10 s at most).
    std::string Notifications(const std::string& until);

    const std::filesystem::path& SocketPath() const { return socket_; }
    const std::filesystem::path& RegistryDir() const { return registry_; }
    // The service's traces (its standard error).
    const std::filesystem::path& TraceFile() const { return trace_; }

private:
    void Kill();
    // Collects notifications until one holds `until` or 10 s have passed; stops early when the
    // child has ended and `watchChild` is set.
    std::string Listen(const std::string& until, bool watchChild);

    std::string program_;
    std::filesystem::path socket_, registry_, trace_, notify_;
    std::string started_;
    ScopedEnv pipeEnv_, registryEnv_;
    int notifyFd_ = -1;
    pid_t pid_ = -1;
};

} // namespace tarvel::test
