#pragma once
// The test client tool (KestrandClientTool.cpp) run as another local user: uid and gid as given, no
// supplementary groups. The process is killed and reaped by the destructor at the latest, also
// when the test fails.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::test {

class ClientProcess {
public:
    ClientProcess(uid_t uid, const std::vector<std::string>& args);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // The first line it prints (without the line feed); empty when none came within `limit`.
    std::string Line(std::chrono::seconds limit = std::chrono::seconds(60));
    // Everything it prints until it ends (within `limit`, else it is killed and nothing is given),
    // without the last line feed.
    std::optional<std::string> Output(std::chrono::seconds limit = std::chrono::seconds(120));
    // Closes its standard input (the tool's "hold" ends then) and waits for it to end.
    void Finish();

private:
    void Reap(bool kill);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

// Runs the tool as `uid` and gives what it printed; empty when it did not end well.
std::optional<std::string> RunClientAs(uid_t uid, const std::vector<std::string>& args);

} // namespace tarvel::test
