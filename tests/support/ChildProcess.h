#pragma once
// A program started by a test with its own environment additions, its output captured in a file,
// and a bounded wait for its end. The child is killed and reaped by the destructor at the latest,
// and by the kernel when the test process dies first.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::test {

class ChildProcess {
public:
    // Standard output and error both go to `output`.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    // The exit status when it ended normally within `limit`; -1 for a signal; nullopt when it
    // is still running.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    void Signal(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// argv run in a network namespace of its own (a loopback interface only), so that a program that
// searches the LAN (the agent's enrolment dialog does at once when no account is stored) sends
// nothing on the machine's interfaces: "unshare --net" as root, with "--map-current-user" otherwise.
// Unix sockets by path (the X server's, the service's, D-Bus) work from inside as before.
std::vector<std::string> InPrivateNetwork(std::vector<std::string> argv);

} // namespace tarvel::test
