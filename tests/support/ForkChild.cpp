/*
 * Forks, lets the child compute bytes and write them down a pipe, and has the parent collect them
 * and check the child's exit status. TextFromChildAs wraps this with a drop from root to another
 * user.
 */
#include "tests/support/ForkChild.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvel::test {

std::optional<std::vector<unsigned char>> BytesFromChild(
    const std::function<std::optional<std::vector<unsigned char>>()>& child)
{
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const auto bytes = child();
        bool ok = bytes.has_value();
        // The loop is needed because write may take fewer bytes than asked. A failed write makes
        // the child exit with 1.
        for (size_t done = 0; ok && done < bytes->size();) {
            const ssize_t n = ::write(fds[1], bytes->data() + done, bytes->size() - done);
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<unsigned char> bytes;
    unsigned char buffer[256];
    // The parent reads to end of file before waitpid, so a child with more than the pipe holds
    // does not block on a full pipe.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return bytes;
}

bool BecomeUser(uid_t uid)
{
    // Groups are changed before the user id, because once setresuid leaves root the process may no
    // longer change them.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

std::optional<std::string> TextFromChildAs(uid_t uid, const std::function<std::string()>& child)
{
    const auto bytes = BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
        if (!BecomeUser(uid)) return std::nullopt;
        const std::string text = child();
        return std::vector<unsigned char>(text.begin(), text.end());
    });
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace tarvel::test
