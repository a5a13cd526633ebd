// The kernel's request time-out, on a real mount: a callback that never returns in time does not
// hold its caller (another process) for ever, and the volume then ends without leaving its mount.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "tests/platform/dokan/PassThroughVolume.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tarvel::platform::IsMountPoint;
using tarvel::test::PassThroughVolume;
using tarvel::test::TempDir;
using tarvel::test::VolumeThread;

// Whether this kernel can time requests out: the settings for it came with the INIT flag.
bool KernelOffersRequestTimeout()
{
    return access("/proc/sys/fs/fuse/max_request_timeout", F_OK) == 0;
}

// Opens the file in a child process; the errno it got (0 for none), or -1 when it had no answer
// within the limit (the child is then killed: a wait on a FUSE request ends with SIGKILL).
int OpenInChild(const std::string& path, std::chrono::seconds limit)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -2;
    const pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        close(fds[0]);
        const int fd = open(path.c_str(), O_RDONLY);
        const int error = fd < 0 ? errno : 0;
        _exit(write(fds[1], &error, sizeof error) == sizeof error ? 0 : 1);
    }
    close(fds[1]);
    int error = -1;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0 ||
        read(fds[0], &error, sizeof error) != sizeof error) {
        error = -1;
        kill(pid, SIGKILL);
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return error;
}

TEST(DokanHostRequestTimeout, AStalledCallbackIsEndedByTheKernelAndTheVolumeGoes)
{
    if (!KernelOffersRequestTimeout()) GTEST_SKIP() << "this kernel cannot time FUSE requests out";
    TempDir backing("timeout-backing");
    TempDir mountDir("timeout-mount");
    const std::string folder = (mountDir / "vol").string();
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    PassThroughVolume volume(backing.str());
    // Far longer than the time-out; released at once when the test is done with it.
    volume.stall(L"\\stalled", 200s);
    {
        VolumeThread mount(volume, std::wstring(folder.begin(), folder.end()), folder, 0, 1000);
        struct Release {
            PassThroughVolume& v;
            ~Release() { v.releaseStalls(); }
        } release{volume};
        ASSERT_TRUE(mount.waitMounted()) << "DokanMain gave " << mount.result();

        // The kernel checks its requests' age every few seconds at most; the limit is generous.
        EXPECT_EQ(ECONNABORTED, OpenInChild(folder + "/stalled", 150s));
        volume.releaseStalls();
        EXPECT_TRUE(mount.waitEnded(30s)) << "the volume did not end after its connection was aborted";
        EXPECT_FALSE(IsMountPoint(folder)) << "the aborted volume left its mount";
    }
    EXPECT_FALSE(IsMountPoint(folder));
}

} // namespace
