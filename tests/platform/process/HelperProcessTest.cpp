// Programs started and waited for: their wait statuses, what they inherit, and the bound on a wait.
// The helpers started with a socket are tested with the drive's helper (tests/drive/host).

#include "platform/process/HelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace proc = tarvel::platform;
using namespace std::chrono_literals;

namespace {

TEST(HelperProcessTest, WaitStatusesAndSignalsAreNamed)
{
    EXPECT_EQ(proc::SignalName(SIGKILL), "SIGKILL");
    EXPECT_EQ(proc::SignalName(SIGTERM), "SIGTERM");
    EXPECT_EQ(proc::DescribeWaitStatus(9), "killed by signal 9 (SIGKILL)");
    EXPECT_EQ(proc::DescribeWaitStatus(3 << 8), "exited with status 3");
}

TEST(HelperProcessTest, RunProgramGivesTheExitAndPassesNothingButTheStandardDescriptors)
{
    // A descriptor without close-on-exec, as a library might leave one: the program must not get it.
    const int leaked = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 50);
    ASSERT_GE(leaked, 50);
    const std::string fd = "/proc/self/fd/" + std::to_string(leaked);
    const struct {
        std::vector<std::string> args;
        std::optional<int> exitCode; // nullopt: no status at all
    } cases[] = {
        {{"true"}, 0}, // found on PATH
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "[ ! -e " + fd + " ]"}, 0},
        {{"sh", "-c", "[ -e /proc/self/fd/2 ]"}, 0},
        {{"/nonexistent/program"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no program" : c.args.back());
        const auto status = proc::RunProgram(c.args, 10s);
        if (!c.exitCode) {
            EXPECT_FALSE(status.has_value());
            continue;
        }
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(proc::ExitCodeOf(*status), c.exitCode) << proc::DescribeWaitStatus(*status);
    }
    ::close(leaked);
}

TEST(HelperProcessTest, RunProgramKillsAProgramThatRunsPastItsLimit)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(proc::RunProgram({"sleep", "30"}, 200ms).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Killed and reaped: no child of this process is left.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
