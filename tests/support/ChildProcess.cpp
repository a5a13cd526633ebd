/*
 * Starts a program with fork and execvp and sends its output to a file. Wait reaps the child once
 * and caches its status, and Running, Signal and the destructor check that cache, so a reaped pid
 * is never signalled again.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tarvel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& output)
{
    std::vector<char*> args;
    // These pointers stay valid in the child, because until exec the child is a copy of this
    // process.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would ever
        // come.
        if (::getppid() != parent) ::_exit(127);
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (fd > 2) ::close(fd);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit)
{
    // A reaped child cannot be waited for twice, so every later call gets the cached status.
    if (status_ || pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        // This check comes after one waitpid, so a zero limit still polls once.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::Signal(int signal)
{
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::vector<std::string> InPrivateNetwork(std::vector<std::string> argv)
{
    std::vector<std::string> command = {"unshare"};
    // Without root, unshare can make a network namespace only inside a user namespace, and this
    // flag asks for one with the caller mapped to itself.
    if (geteuid() != 0) command.push_back("--map-current-user");
    command.push_back("--net");
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

} // namespace tarvel::test
