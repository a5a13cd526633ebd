// The standalone fake company server as a newcomer runs it: certificate from the demo script, the
// demo scenario, one command; then the agent's requests sign the demo account in and out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/http/HttpClient.h"
#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

// Declared so that posix_spawn hands the tool this test's own environment, including whatever the
// test has set in it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarvel::fake::FakeScenario;
using tarvel::test::NoProxyEnv;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;
namespace fs = std::filesystem;

// A running tarvel-fake-server with its standard output and error on pipes.
class Tool {
public:
    // Spawns TARVEL_FAKE_SERVER with `args` after the program path. The child's standard output
    // and error go to the write ends of two pipes, and the parent keeps the read ends. If a pipe
    // cannot be made, the object keeps pid_ at -1 and has no descriptors to read.
    explicit Tool(const std::vector<std::string>& args)
    {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The child gets no copy of the read ends, so it holds only the sides it writes to.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<char*> argv;
        // argv points into `program` and `copies`, so both must stay alive until posix_spawn
        // returns.
        std::string program = TARVEL_FAKE_SERVER;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A failed spawn leaves pid_ at -1, so the destructor has no process to kill.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write ends. Otherwise read would never see end-of-file when the
        // tool exits, and Line would wait out its full 10 s.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Kills and reaps a tool that is still running, so a failed assertion never leaves a server
    // holding the address.
    ~Tool()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // The next line of standard output, or nothing when the tool ended or kept quiet for 10 s.
    std::optional<std::string> Line()
    {
        // One deadline covers every read, so output that arrives in pieces without a newline
        // cannot stretch the wait past 10 s.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // A line already buffered by an earlier read is returned without touching the pipe.
            if (auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
                std::string line = outBuffer_.substr(0, nl);
                outBuffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            // The wait ends empty when the deadline has passed, when poll times out, or when poll
            // fails.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[1024];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            // A read of 0 means the tool closed its standard output, which normally means it
            // ended.
            if (n <= 0) return std::nullopt;
            outBuffer_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Waits for the end (after a signal, when given) and returns the exit status; -1 when it did not end in
    // 10 s.
    int Wait(int signal = 0)
    {
        // Checks waitpid every 10 ms, up to 1000 times, which is about 10 s. A death by signal is
        // mapped as a shell maps it: SIGKILL (9) gives 128 + 9 = 137.
        if (signal) kill(pid_, signal);
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped, so the destructor must not signal this pid again.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    // Drains only what standard error already holds: the zero poll timeout stops as soon as the
    // pipe is empty. Call it after Wait, once the tool has ended, so that all of its message is
    // there.
    std::string Errors()
    {
        std::string text;
        char buffer[1024];
        pollfd p{err_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    // -1 marks a missing descriptor; the destructor closes only those that are zero or more.
    int out_ = -1, err_ = -1;
    // Bytes read beyond the last line that Line returned.
    std::string outBuffer_;
};

// Binds a throwaway socket to address:kPort; success means nothing holds that port at this moment.
// SO_REUSEADDR lets a port still in TIME_WAIT from an earlier run count as free. The answer can go
// stale before the tool binds, and the caller's retry loop covers that.
bool PortFree(const std::string& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(tarvel::fake::FakeCompanyServer::kPort);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

TEST(FakeServerToolTest, DemoScenarioSignsTheDemoAccountInAndOut)
{
    // Relative certificate names in a scenario resolve against the scenario's folder, so this copy
    // finds the files the demo script writes into the same folder.
    TempDir dir("fake-tool");
    fs::copy_file(fs::path(TARVEL_FAKE_DEMO_DIR) / "demo-scenario.json", dir / "demo-scenario.json");

    std::optional<Tool> tool;
    std::string address, banner;
    for (unsigned n = static_cast<unsigned>(getpid()) * 13 % 10000; !tool && n < 10000 + 64; ++n) {
        address = "127.1." + std::to_string(n % 10000 / 250) + "." + std::to_string(n % 250 + 2);
        if (!PortFree(address)) continue;
        const std::string script = std::string(TARVEL_FAKE_DEMO_DIR) + "/make-demo-cert.sh";
        // A failing certificate script stops the test at once instead of moving on to the next
        // address.
        ASSERT_EQ(std::system((script + " " + address + " " + dir.str() + " >/dev/null").c_str()), 0);
        tool.emplace(std::vector<std::string>{address, (dir / "demo-scenario.json").string()});
        // The banner is the tool's first line. When none comes, for example because the tool found
        // the address taken after PortFree and exited, reset reaps it and the loop tries the next
        // n.
        const auto line = tool->Line();
        if (line)
            banner = *line;
        else
            tool.reset(); // taken meanwhile: the next address
    }
    ASSERT_TRUE(tool);
    EXPECT_EQ(banner, "listening on https://" + address + ":8443/TarvelServlet/Tarvel");

    NoProxyEnv noProxy;
    // The client trusts the demo CA that the script wrote for this address.
    ScopedEnv caFile("TARVEL_CA_FILE", (dir / "demo-ca.crt").string());
    HttpClient::SetCaFileProvider(nullptr);
    std::string url;
    ASSERT_TRUE(BuildServerUrl(url, address.c_str()));

    std::int32_t errcode = 0, authId = 0;
    std::string msg;
    ASSERT_EQ(RequestEnableUser(url, "demo", authId, errcode, msg), SERVER_OK);
    EXPECT_EQ(authId, 1);
    UserProfile profile;
    ASSERT_EQ(RequestAuthAccount(url, "demo", "demo-password", 1, profile, errcode, msg), SERVER_OK) << msg;
    EXPECT_EQ(profile.role_name, "Demo user");
    // A plain box, a level box with encrypted names and a read-only box, on the demo's share.
    ASSERT_EQ(profile.strongBox.size(), 3u);
    EXPECT_EQ(profile.strongBox[0].name, "Team");
    EXPECT_EQ(profile.strongBox[0].level, 0);
    EXPECT_EQ(profile.strongBox[0].attribute, 3);
    EXPECT_EQ(profile.strongBox[1].name, "Confidential");
    EXPECT_EQ(profile.strongBox[1].level, 1);
    EXPECT_TRUE(profile.strongBox[1].enc_name_flag);
    EXPECT_EQ(profile.strongBox[2].name, "Handbook");
    EXPECT_EQ(profile.strongBox[2].attribute, 1);
    ASSERT_EQ(profile.safetybox.size(), 1u);
    EXPECT_EQ(profile.safetybox[0].address, "127.0.0.1\\demo");
    ASSERT_EQ(profile.rolekeypairs.size(), 1u);
    EXPECT_NE(profile.nameKey, (std::array<unsigned char, 32>{}));
    EXPECT_TRUE(profile.agent_offlineflag);
    EXPECT_EQ(profile.HeartBeatTime, 120000);
    EXPECT_EQ(profile.AgentLockTime, 30);
    // The outdoor profile comes protected, as a real server sends it: never plain JSON.
    ASSERT_FALSE(profile.offline_user_profile.empty());
    EXPECT_EQ(profile.offline_user_profile.find('{'), std::string::npos) << profile.offline_user_profile;
    ASSERT_EQ(RequestLogout(url, "demo", profile.token, errcode, msg), SERVER_OK);

    // The observer prints one line per request under a mutex. The three calls ran one after
    // another, so their lines come in this order.
    EXPECT_EQ(tool->Line(), "POST /TarvelServlet/Tarvel operation=enable user=demo");
    EXPECT_EQ(tool->Line(), "POST /TarvelServlet/Tarvel operation=auth_account user=demo");
    EXPECT_EQ(tool->Line(), "POST /TarvelServlet/Tarvel operation=logout user=demo");
    // SIGTERM is blocked in the tool and taken by its sigwait, so the tool leaves normally with 0
    // instead of being killed, which would read as 143.
    EXPECT_EQ(tool->Wait(SIGTERM), 0);
}

TEST(FakeServerToolTest, BadCommandsAndScenariosEndWithAClearMessage)
{
    TempDir dir("fake-tool");
    {
        Tool tool({});
        // No arguments: the tool prints its usage line and exits with 2.
        EXPECT_EQ(tool.Wait(), 2);
        EXPECT_NE(tool.Errors().find("usage:"), std::string::npos);
    }
    std::ofstream(dir / "s.json") << R"({"certificate":"missing.crt","key":"missing.key"})";
    {
        Tool tool({"127.0.0.1", (dir / "s.json").string()});
        // The tool reports the missing certificate by its path joined to the scenario's folder,
        // and exits with 1.
        EXPECT_EQ(tool.Wait(), 1);
        EXPECT_NE(tool.Errors().find("cannot load the certificate " + (dir / "missing.crt").string()),
                  std::string::npos);
    }

    struct Case {
        const char* json;
        const char* message;
    };
    // Each case pairs a bad scenario with a piece of the message that Parse must throw. Parse
    // opens no files, so names such as "c" and "k" need not exist.
    const Case cases[] = {
        {"{", "scenario is not JSON"},
        {R"({"key":"k"})", "\"certificate\" and \"key\" are required"},
        {R"({"certificate":"c","key":"k","accounts":{}})", "\"accounts\" must be a list"},
        {R"({"certificate":"c","key":"k","accounts":[{}]})", "an account needs a \"user_name\""},
        {R"({"certificate":"c","key":"k","accounts":[{"user_name":"a","secrets":{"pw":"x"}}]})",
         "must be a sign-in type number"},
        {R"({"certificate":"c","key":"k","replies":{"enable":{"framing":"odd"}}})", "framing must be"},
        {R"({"certificate":"c","key":"k","delays":[]})", "\"delays\" must be an object"},
        {R"({"certificate":"c","key":"k","delays":{"write_log":-5}})", "a delay must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            FakeScenario::Parse(c.json, dir.path());
            // Reaching this line means Parse returned normally.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A relative certificate name is joined to the folder given, while an absolute key path is
    // kept as it is.
    const FakeScenario s = FakeScenario::Parse(R"({"certificate":"c.crt","key":"/abs/k.key"})", dir.path());
    EXPECT_EQ(s.certFile, dir / "c.crt");
    EXPECT_EQ(s.keyFile, fs::path("/abs/k.key"));

    const FakeScenario timed = FakeScenario::Parse(
        R"({"certificate":"c","key":"k","delays":{"write_log":250},
            "accounts":[{"user_name":"a","errors":{"write_log":{"errcode":40,"msg":"busy","first":2},
                                                   "logout":{"errcode":41}}}]})",
        dir.path());
    EXPECT_EQ((std::map<std::string, int>{{"write_log", 250}}), timed.delaysMs);
    ASSERT_EQ(1u, timed.accounts.size());
    const auto& errors = timed.accounts[0].errors;
    EXPECT_EQ(40, errors.at("write_log").errcode);
    EXPECT_EQ("busy", errors.at("write_log").msg);
    EXPECT_EQ(2, errors.at("write_log").first);
    // An error entry without "first" gets -1.
    EXPECT_EQ(-1, errors.at("logout").first);
}

} // namespace
