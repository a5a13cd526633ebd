// Holding a machine-wide setting (as the ring tests hold the fuse module's enable_uring) on a
// setting file of the test's own: the setting comes back as it was found once every holder is
// gone, also when holders are killed, and also when the restorer itself was killed.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/SettingHold.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tarvel::test::SettingHold;
using tarvel::test::TempDir;

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A holder in a process of its own, killed with SIGKILL when the object goes (or by kill()).
class HolderProcess {
public:
    HolderProcess(const std::string& setting, const std::string& state)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            SettingHold hold(setting, "Y", state);
            const char held = hold.held() ? '1' : '0';
            if (write(fds[1], &held, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(fds[1]);
        char held = 0;
        held_ = pid_ > 0 && read(fds[0], &held, 1) == 1 && held == '1';
        close(fds[0]);
    }
    ~HolderProcess() { kill(); }
    bool held() const { return held_; }
    void kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class SettingHoldTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(setting_) << "N"; }
    void TearDown() override
    {
        // No restorer outlives the test.
        EXPECT_TRUE(WaitFor([&] { return access((state_ + "/" + SettingHold::kRestorerPid).c_str(), F_OK) != 0; }));
    }
    bool Restored()
    {
        return WaitFor([&] {
            return Read(setting_) == "N" && access((state_ + "/" + SettingHold::kSaved).c_str(), F_OK) != 0;
        });
    }

    TempDir dir_{"setting-hold"};
    std::string setting_ = (dir_ / "enable").string();
    std::string state_ = (dir_ / "state").string();
};

TEST_F(SettingHoldTest, TheLastHolderGoneKilledOrNotTheSettingComesBack)
{
    {
        HolderProcess first(setting_, state_);
        ASSERT_TRUE(first.held());
        HolderProcess second(setting_, state_);
        ASSERT_TRUE(second.held());
        EXPECT_EQ("Y", Read(setting_));
        first.kill();
        // The restorer waits for every holder.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ("Y", Read(setting_)) << "put back while a holder still held it";
        second.kill();
        EXPECT_TRUE(Restored()) << "now holds " << Read(setting_);
    }
    {
        SettingHold inProcess(setting_, "Y", state_);
        ASSERT_TRUE(inProcess.held());
        EXPECT_EQ("Y", Read(setting_));
    }
    EXPECT_TRUE(Restored()) << "now holds " << Read(setting_);
}

TEST_F(SettingHoldTest, ARestorerKilledIsFollowedByOneThatPutsBackTheFirstValue)
{
    HolderProcess holder(setting_, state_);
    ASSERT_TRUE(holder.held());
    const std::string pidFile = state_ + "/" + SettingHold::kRestorerPid;
    ASSERT_TRUE(WaitFor([&] { return !Read(pidFile).empty(); }));
    const pid_t restorer = static_cast<pid_t>(std::stol(Read(pidFile)));
    ASSERT_EQ(0, kill(restorer, SIGKILL));
    std::remove(pidFile.c_str());
    holder.kill();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ("Y", Read(setting_)) << "no restorer, nothing put back";
    {
        // A new holder finds the setting on but keeps the value saved before it.
        SettingHold next(setting_, "Y", state_);
        ASSERT_TRUE(next.held());
    }
    EXPECT_TRUE(Restored()) << "now holds " << Read(setting_);
}

} // namespace
