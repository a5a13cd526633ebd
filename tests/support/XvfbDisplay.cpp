#include "tests/support/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::test {

XvfbDisplay::XvfbDisplay(bool authorised)
{
    if (authorised && !WriteCookie()) return;
    // A server in a network namespace of its own does not see the listening sockets of servers
    // elsewhere and may pick a display number another one holds; it then finds the other's lock
    // file and ends at once. The next start picks another number.
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
        if (pid_ > 0) {
            int status = 0;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        Start();
    }
    if (display_.empty()) return;
    displayEnv_.emplace("DISPLAY", display_);
    bridgeEnv_.emplace("NO_AT_BRIDGE", "1");
    if (!authority_.empty()) authorityEnv_.emplace("XAUTHORITY", authority_.string());
}

// One record of the authority file format: family, address, display number, protocol name and
// cookie, each a big-endian length and bytes. The family "wild" with no address and no number
// fits whatever display number the server picks; the server takes the cookie of every record.
bool XvfbDisplay::WriteCookie()
{
    unsigned char cookie[16];
    if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) return false;
    std::vector<unsigned char> record = {0xFF, 0xFF, 0, 0, 0, 0};
    auto field = [&](const unsigned char* bytes, std::size_t n) {
        record.push_back(static_cast<unsigned char>(n >> 8));
        record.push_back(static_cast<unsigned char>(n & 0xFF));
        record.insert(record.end(), bytes, bytes + n);
    };
    const std::string protocol = "MIT-MAGIC-COOKIE-1";
    field(reinterpret_cast<const unsigned char*>(protocol.data()), protocol.size());
    field(cookie, sizeof cookie);
    std::string name = (std::filesystem::temp_directory_path() / "tarvel-xauth.XXXXXX").string();
    const int fd = ::mkstemp(name.data()); // 0600
    if (fd < 0) return false;
    const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    if (!written) {
        ::unlink(name.c_str());
        return false;
    }
    authority_ = name;
    return true;
}

void XvfbDisplay::Start()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // The write end is the only descriptor the server inherits on purpose.
        int displayFd = ::dup(fds[1]);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        const std::string fd = std::to_string(displayFd);
        std::vector<const char*> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                                         "-nolisten", "tcp", "-noreset"};
        if (!authority_.empty()) {
            argv.push_back("-auth");
            argv.push_back(authority_.c_str());
        }
        argv.push_back(nullptr);
        ::execvp("Xvfb", const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    // The server writes its display number once it accepts clients; a loaded machine gets time.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    std::error_code ec;
    if (!authority_.empty()) std::filesystem::remove(authority_, ec);
}

} // namespace tarvel::test
