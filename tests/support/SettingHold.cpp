#include "tests/support/SettingHold.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvel::test {
namespace {

// Holders take "holders" shared for their life. A change of the setting, a holder's arrival, and the
// restorer's last look are made under "change" alone. The restorer holds "restorer" for its life.
constexpr const char* kChange = "change.lock";
constexpr const char* kHolders = "holders.lock";
constexpr const char* kRestorer = "restorer.lock";

int OpenLock(const std::string& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

bool Lock(int fd, int how)
{
    while (::flock(fd, how) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Only async-signal-safe calls: the restorer uses these after fork.
ssize_t ReadSmall(const char* path, char* buf, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, buf, size);
    ::close(fd);
    return n;
}

bool WriteSmall(const char* path, const char* text, std::size_t size, bool create)
{
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

std::string ReadValue(const std::string& path)
{
    char buf[256];
    const ssize_t n = ReadSmall(path.c_str(), buf, sizeof buf);
    if (n <= 0) return {};
    std::string text(buf, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

struct RestorerPaths {
    std::string setting, change, holders, saved, pid;
};

[[noreturn]] void RunRestorer(const RestorerPaths& p)
{
    // Nothing of the test's: no descriptor (a test's output pipe or a FUSE device kept open would
    // hold up whoever waits for them), no signal a terminal or a test runner sends to a group.
    ::setsid();
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
    }
    // Descriptor 3 is the restorer lock, handed over locked.
    ::close_range(4, ~0U, 0);
    if (::chdir("/") != 0) {}
    char pid[32];
    int len = 0;
    for (long v = ::getpid(); v > 0; v /= 10) pid[len++] = static_cast<char>('0' + v % 10);
    for (int i = 0; i < len / 2; ++i) {
        const char c = pid[i];
        pid[i] = pid[len - 1 - i];
        pid[len - 1 - i] = c;
    }
    WriteSmall(p.pid.c_str(), pid, static_cast<std::size_t>(len), true);
    const int holders = ::open(p.holders.c_str(), O_RDWR | O_CLOEXEC);
    if (holders < 0) ::_exit(1);
    for (;;) {
        // Until no one holds the setting; then, under the change lock (no one can start holding
        // meanwhile), a last look.
        if (!Lock(holders, LOCK_EX)) ::_exit(1);
        ::flock(holders, LOCK_UN);
        const int change = ::open(p.change.c_str(), O_RDWR | O_CLOEXEC);
        if (change < 0 || !Lock(change, LOCK_EX)) ::_exit(1);
        if (::flock(holders, LOCK_EX | LOCK_NB) == 0) {
            char saved[256];
            const ssize_t n = ReadSmall(p.saved.c_str(), saved, sizeof saved);
            if (n > 0) WriteSmall(p.setting.c_str(), saved, static_cast<std::size_t>(n), false);
            ::unlink(p.saved.c_str());
            ::unlink(p.pid.c_str());
            ::_exit(0);
        }
        ::close(change);
    }
}

// Starts the restorer, detached (a grandchild, so no test process ever waits for it), with the
// locked restorer lock as its descriptor 3.
bool StartRestorer(int restorerLock, const RestorerPaths& paths)
{
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::fork() != 0) ::_exit(0);
        if (restorerLock != 3 && ::dup2(restorerLock, 3) != 3) ::_exit(1);
        RunRestorer(paths);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

SettingHold::SettingHold(std::string setting, std::string value, std::string stateFolder)
{
    ::mkdir(stateFolder.c_str(), 0700);
    const std::string dir = stateFolder + "/";
    const RestorerPaths paths{setting, dir + kChange, dir + kHolders, dir + kSaved, dir + kRestorerPid};
    const int change = OpenLock(paths.change);
    if (change < 0) return;
    if (!Lock(change, LOCK_EX)) {
        ::close(change);
        return;
    }
    const int holders = OpenLock(paths.holders);
    const int restorer = OpenLock(dir + kRestorer);
    bool ok = holders >= 0 && restorer >= 0;
    // A free restorer lock means no restorer runs: the setting is as its owner left it, or as the
    // saved value says when a restorer was itself killed before it could write it back.
    if (ok && ::flock(restorer, LOCK_EX | LOCK_NB) == 0) {
        if (::access(paths.saved.c_str(), F_OK) != 0) {
            const std::string found = ReadValue(setting);
            ok = !found.empty() && WriteSmall(paths.saved.c_str(), found.data(), found.size(), true);
        }
        ok = ok && StartRestorer(restorer, paths);
    }
    if (ok && ReadValue(setting) != value) ok = WriteSmall(setting.c_str(), value.data(), value.size(), false);
    ok = ok && ReadValue(setting) == value && Lock(holders, LOCK_SH);
    if (restorer >= 0) ::close(restorer);
    if (ok) {
        fd_ = holders;
    } else if (holders >= 0) {
        ::close(holders);
    }
    ::close(change);
}

SettingHold::~SettingHold()
{
    if (fd_ >= 0) ::close(fd_);
}

} // namespace tarvel::test
