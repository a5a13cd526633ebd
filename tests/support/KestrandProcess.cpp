/*
 * Runs the Kestrand service as a forked child with a fixed environment, its standard error going
 * to a trace file and NOTIFY_SOCKET pointing at a datagram socket the test owns. Start binds that
 * socket once, forks and execs, then Listen collects notifications until READY=1. Stop sends
 * SIGTERM and polls for the exit. Kill is the fallback used by the failing paths and the
 * destructor.
 */
#include "tests/support/KestrandProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tarvel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

KestrandProcess::KestrandProcess(std::string program, const fs::path& folder)
    : program_(std::move(program)), socket_(folder / "run" / "KestrandPipe"), registry_(folder / "registry"),
      trace_(folder / "kestrand-trace.log"), notify_(folder / "notify"),
      pipeEnv_("TARVEL_PIPE_PATH", socket_.string()), registryEnv_("TARVEL_REGISTRY_DIR", registry_.string())
{
}

KestrandProcess::~KestrandProcess()
{
    Kill();
    if (notifyFd_ >= 0) close(notifyFd_);
}

void KestrandProcess::Kill()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Marks the child as gone, so a second Kill, such as the one in the destructor, does
        // nothing.
        pid_ = -1;
    }
}

bool KestrandProcess::Start()
{
    if (pid_ > 0) return true;
    // The socket is made once and kept across restarts, so later notifications reach the same
    // descriptor.
    if (notifyFd_ < 0) {
        // The service reports "READY=1" the systemd way once its socket is listening.
        notifyFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path also needs room for the closing NUL.
        if (notifyFd_ < 0 || notify_.native().size() >= sizeof addr.sun_path) return false;
        std::strcpy(addr.sun_path, notify_.c_str());
        // A socket file left over from an earlier run would make bind fail.
        unlink(notify_.c_str());
        if (bind(notifyFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    }
    // execve gets only this list, so the child inherits nothing else from the test's environment.
    std::vector<std::string> env = {"TARVEL_PIPE_PATH=" + socket_.string(),
                                    "TARVEL_REGISTRY_DIR=" + registry_.string(),
                                    "NOTIFY_SOCKET=" + notify_.string(), "TARVEL_TRACE=1"};
    // The service stamps log lines with its local time; it must agree with the test's.
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char> program(program_.begin(), program_.end());
    program.push_back('\0');
    char* argv[] = {program.data(), nullptr};

    // O_CLOEXEC keeps this descriptor out of the program, while the dup2 below gives the child a
    // copy on fd 2 that lacks the flag.
    const int traceFd = open(trace_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (traceFd < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(traceFd, 2);
        execve(program.data(), argv, envp.data());
        _exit(127);
    }
    close(traceFd);
    if (pid_ < 0) return false;

    // When the child dies first, Listen clears pid_, so the Kill below has nothing to do.
    started_ = Listen("READY=1", true);
    if (started_.find("READY=1") != std::string::npos) return true;
    Kill();
    return false;
}

std::string KestrandProcess::Notifications(const std::string& until)
{
    return notifyFd_ < 0 ? std::string() : Listen(until, false);
}

std::string KestrandProcess::Listen(const std::string& until, bool watchChild)
{
    std::string said;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && said.find(until) == std::string::npos) {
        pollfd p{notifyFd_, POLLIN, 0};
        // Each idle 100 ms gives a chance to notice that the child has exited.
        if (poll(&p, 1, 100) <= 0) {
            if (watchChild && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            continue;
        }
        char buffer[512];
        const ssize_t n = recv(notifyFd_, buffer, sizeof buffer, 0);
        // Datagrams are appended without separators, and `until` is searched for in all the text
        // gathered so far.
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

int KestrandProcess::Stop(std::chrono::milliseconds limit, std::chrono::milliseconds* took)
{
    if (pid_ <= 0) return -1;
    const auto start = Clock::now();
    kill(pid_, SIGTERM);
    while (Clock::now() - start < limit) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            // A death by signal maps to 128 plus the signal number, as a shell reports it: SIGTERM
            // (15) gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return -1;
}

} // namespace tarvel::test
