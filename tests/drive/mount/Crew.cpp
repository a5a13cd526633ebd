/*
 * Forks one child per member; each child blocks on a shared gate pipe until the parent has closed
 * both gate ends, runs its job, writes the returned text to its own report pipe and exits. The
 * parent then polls every report pipe, collecting text until each reaches end of file or the
 * deadline passes. It kills members whose pipe is still open, reaps every started child and builds
 * one report per member. CrewFailures joins the messages of failed reports.
 */
#include "tests/drive/mount/Crew.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace tarvel::test::mount {

namespace {

// Retries on EINTR and continues after partial writes; any other error or a zero-byte write stops
// it without notice, so the parent may receive a shortened report.
void WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The parent's record of one child: pid stays -1 when the child was never forked, and open stays
// true until its pipe gives end of file or a read error.
struct Member {
    pid_t pid = -1;
    int out = -1; // read end of the member's report pipe
    std::string text;
    bool open = true;
};

} // namespace

std::vector<CrewReport> RunCrew(int members, const std::function<std::string(int member)>& job,
                                std::chrono::milliseconds limit)
{
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    std::vector<Member> crew(static_cast<std::size_t>(members));
    for (int i = 0; i < members; ++i) {
        int report[2];
        // A failed pipe or fork stops the loop, so this member and all later ones keep pid -1 and
        // are reported as not started.
        if (::pipe2(report, O_CLOEXEC) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(report[0]);
            char byte;
            // The gate opens (end of file) once the parent has forked everybody.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
            std::string result;
            try {
                result = job(i);
            } catch (const std::exception& e) {
                result = std::string("exception: ") + e.what();
            } catch (...) {
                result = "unknown exception";
            }
            WriteAll(report[1], result);
            ::_exit(result.empty() ? 0 : 1);
        }
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            break;
        }
        crew[static_cast<std::size_t>(i)].pid = pid;
        crew[static_cast<std::size_t>(i)].out = report[0];
    }
    ::close(gate[0]);
    ::close(gate[1]);

    // Taken after all forks, so the limit is counted from the moment the gate opens.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Member*> owners;
        for (auto& m : crew) {
            if (m.out >= 0 && m.open) {
                fds.push_back({m.out, POLLIN, 0});
                owners.push_back(&m);
            }
        }
        // Ends the loop once no started member has an open pipe.
        if (fds.empty()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            // A hang-up also sets revents; the read then returns 0 and marks the member closed.
            if (!fds[k].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0)
                owners[k]->text.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                owners[k]->open = false;
        }
    }

    std::vector<CrewReport> reports(static_cast<std::size_t>(members));
    for (std::size_t i = 0; i < crew.size(); ++i) {
        Member& m = crew[i];
        CrewReport& r = reports[i];
        if (m.pid < 0) {
            r.message = "member " + std::to_string(i) + " could not be started";
            continue;
        }
        const bool late = m.open;
        // Killing first keeps the blocking waitpid below from waiting on a child that is still
        // running.
        if (late) ::kill(m.pid, SIGKILL);
        int status = 0;
        while (::waitpid(m.pid, &status, 0) < 0 && errno == EINTR) {}
        ::close(m.out);
        // A job that returned text has exit status 1, but the text alone is already enough to make
        // ok false.
        r.ok = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0 && m.text.empty();
        if (late)
            r.message = "member " + std::to_string(i) + " did not end within the limit" +
                        (m.text.empty() ? "" : " (said: " + m.text + ")");
        else if (!m.text.empty())
            r.message = "member " + std::to_string(i) + ": " + m.text;
        else if (!r.ok)
            r.message = "member " + std::to_string(i) + " ended without a report (wait status " +
                        std::to_string(status) + ")";
    }
    return reports;
}

// Failed reports with an empty message still add an empty line.
std::string CrewFailures(const std::vector<CrewReport>& reports)
{
    std::string out;
    for (const auto& r : reports)
        if (!r.ok) out += r.message + "\n";
    return out;
}

} // namespace tarvel::test::mount
