/*
 * Starts the client tool as a child running under a given uid and gid, with its standard input and
 * output on pipes. A test can then read the output line by line or whole, close the input, and
 * reap the child. Line and Output share buffered_, so text read beyond one line waits for the next
 * call. Reap closes the pipes and waits for the child, killing it first when asked, and the
 * destructor kills whatever is still running.
 */
#include "tests/service/ClientProcess.h"

#include "tests/support/AnyUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvel::test {

using Clock = std::chrono::steady_clock;

ClientProcess::ClientProcess(uid_t uid, const std::vector<std::string>& args)
{
    std::vector<std::string> all{ProgramForAnyUser(KESTRAND_CLIENT_PATH)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // With O_CLOEXEC the pipe ends close in the child at execv, leaving only the copies that dup2
    // puts on 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Groups come before gid, and gid before uid, because once the uid is no longer root the
        // other two can't be changed. Exit codes 126 and 127 are non-zero, so Output then gives
        // nullopt.
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

ClientProcess::~ClientProcess()
{
    Reap(true);
}

void ClientProcess::Reap(bool kill)
{
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
        if (kill) ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
}

std::string ClientProcess::Line(std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (buffered_.find('\n') == std::string::npos && out_ >= 0 && Clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = read(out_, buffer, sizeof buffer);
        // n <= 0 is end of file or an error, and the loop stops without a line.
        if (n <= 0) break;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
    auto end = buffered_.find('\n');
    if (end == std::string::npos) return {};
    std::string line = buffered_.substr(0, end);
    // For example, buffered "ab\ncd" gives "ab" and keeps "cd" for the next call.
    buffered_.erase(0, end + 1);
    return line;
}

std::optional<std::string> ClientProcess::Output(std::chrono::seconds limit)
{
    if (pid_ <= 0) return std::nullopt;
    // Closing its input first lets a tool that waits on that input end.
    close(in_);
    in_ = -1;
    const auto deadline = Clock::now() + limit;
    bool ended = false;
    while (Clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // The deadline passed without end of file, so the child is killed and reaped and nothing is
    // given.
    if (!ended) {
        Reap(true);
        return std::nullopt;
    }
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A non-zero exit or a signal gives nullopt.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::string all = buffered_;
    if (!all.empty() && all.back() == '\n') all.pop_back();
    return all;
}

void ClientProcess::Finish()
{
    if (in_ >= 0) close(in_);
    in_ = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && Clock::now() < deadline) {
        // WNOHANG checks every 10 ms for up to 30 s. Once the child has ended, pid_ becomes -1, so
        // the Reap below only closes the output pipe.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        usleep(10000);
    }
    Reap(true);
}

std::optional<std::string> RunClientAs(uid_t uid, const std::vector<std::string>& args)
{
    ClientProcess client(uid, args);
    return client.Output();
}

} // namespace tarvel::test
