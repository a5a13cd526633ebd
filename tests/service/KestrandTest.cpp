// The real Kestrand program on a temporary socket and registry folder, driven by the real client.

#include "Common/config/ZQ_Config.h"
#include "Common/pipeclient/ServiceLib.h"
#include "platform/pipe/PipeSocket.h"
#include "service/KestrandService.h"
#include "service/RequestPolicy.h"
#include "service/ServiceRequests.h"
#include "tests/support/AnyUser.h"
#include "tests/support/Bytes.h"
#include "tests/support/Files.h"
#include "tests/support/KestrandProcess.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::pipe;
using tarvel::test::KestrandProcess;
using tarvel::test::ReadFileBytes;
using tarvel::test::TempDir;
using tarvel::test::Utf16Le;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The service as a child process, with its own socket, registry, systemd notification socket and
// trace file, all inside one temporary folder.
class KestrandFixture : public ::testing::Test {
protected:
    // dir is declared first, so it is built before service, which takes its path, and is removed
    // only after service is destroyed.
    TempDir dir{"kestrand"};
    KestrandProcess service{KESTRAND_PATH, dir.path()};
    // These references point into service and stay valid only while it lives.
    const fs::path& socketPath = service.SocketPath();
    const fs::path& traceFile = service.TraceFile();
    fs::path local = dir / "home" / "Tarvel";
    fs::path install = dir / "opt" / "tarvel";
    fs::path errLogs = install / "errLogs";

    void SetUp() override
    {
        // Every test of the fixture is skipped unless it runs as root.
        if (geteuid() != 0) GTEST_SKIP() << "the service runs only as root";
        fs::create_directories(local);
        fs::create_directories(install);
        using tarvel::service::RegWriteString;
        // Both values are written straight into the registry folder, not through the service,
        // before it starts.
        ASSERT_TRUE(RegWriteString(tarvel::service::kUninstallKey, "UninstallString",
                                   (install / "uninstall").string()));
        ASSERT_TRUE(RegWriteString(tarvel::service::kProductKey, "LocalFolderPath", local.string()));
        ASSERT_TRUE(service.Start());
        // The exact sequence on the notification socket shows that the service reported itself
        // ready.
        ASSERT_EQ(service.StartNotifications(), "STATUS=Starting\nREADY=1\nSTATUS=Running\n");
    }
};

} // namespace

TEST(KestrandSettings, SocketGroupAndModeAreParsedOrRejected)
{
    tarvel::service::PipeSettings s;
    // The result is true when a setting is rejected; with neither given, the mode is 0666 and no
    // group is set.
    EXPECT_FALSE(tarvel::service::ParsePipeSettings(nullptr, nullptr, s));
    EXPECT_EQ(s.mode, 0666u);
    EXPECT_FALSE(s.group);
    EXPECT_FALSE(tarvel::service::ParsePipeSettings("0", "0660", s));
    EXPECT_EQ(s.mode, 0660u);
    EXPECT_EQ(s.group, 0u);
    // A group named by name resolves to gid 0 here, and an empty mode is not an error.
    EXPECT_FALSE(tarvel::service::ParsePipeSettings("root", "", s));
    EXPECT_EQ(s.group, 0u);
    // "0668" has a digit that is not octal and "10000" is beyond 07777, so both are rejected, as
    // is a group that does not exist.
    EXPECT_TRUE(tarvel::service::ParsePipeSettings(nullptr, "0668", s));
    EXPECT_TRUE(tarvel::service::ParsePipeSettings(nullptr, "10000", s));
    EXPECT_TRUE(tarvel::service::ParsePipeSettings("no-such-group-here", nullptr, s));
}

// The unit as it is installed, with the program it starts at the built one's path: systemd takes
// every line of it (an unknown or misspelt setting would be ignored in silence at start).
TEST(KestrandUnit, SystemdAcceptsTheUnitFile)
{
    const char* analyze = "/usr/bin/systemd-analyze";
    if (access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir("kestrand-unit");
    std::string unit = ReadFileBytes(KESTRAND_UNIT_PATH);
    ASSERT_NE(unit.find("\nExecStart="), std::string::npos);
    const auto start = unit.find("\nExecStart=") + 1;
    // The +1 skips the newline, so the whole ExecStart line is replaced by one naming the built
    // program, which verify then finds on disk.
    unit.replace(start, unit.find('\n', start) - start, std::string("ExecStart=") + KESTRAND_PATH);
    const fs::path copy = dir / "kestrand.service";
    std::ofstream(copy.string()) << unit;

    // Standard error is joined to standard output, so every warning lands in said.
    const std::string command = std::string(analyze) + " verify '" + copy.string() + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, out)) said.append(buffer, n);
    const int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    // Any output fails the test, since an ignored setting shows only as a message, not as an exit
    // status.
    EXPECT_EQ(said, "");
}

TEST_F(KestrandFixture, ServesEveryRequestEndToEnd)
{
    struct stat st;
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "every local account may connect by default";

    const std::string product = tarvel::service::kProductKey;
    EXPECT_EQ(KRD_RegWriteStringA(product.c_str(), "LastAccount", "alice"), 0);
    // The -1 is stored as a DWORD and reads back as 0xFFFFFFFF.
    EXPECT_EQ(KRD_RegWriteValueA((product + "\\alice").c_str(), "LoginTypes", -1), 0);
    EXPECT_EQ(KRD_RegWriteStringA(tarvel::service::kRunKey, "Tarvel", "\"/opt/tarvel/Tarvel\" -PowerOn"), 0);
    // A second name under the Run key is refused with 1 and is not stored, as the read below
    // shows.
    EXPECT_EQ(KRD_RegWriteStringA(tarvel::service::kRunKey, "Other", "x"), 1);
    std::string text;
    EXPECT_TRUE(RegReadString(product, "LastAccount", text));
    EXPECT_EQ(text, "alice");
    DWORD number = 0;
    EXPECT_TRUE(RegReadDword(product + "\\alice", "LoginTypes", number));
    EXPECT_EQ(number, 0xFFFFFFFFu);
    EXPECT_FALSE(RegReadString(tarvel::service::kRunKey, "Other", text));

    const unsigned char ini[] = "[.ShellClassInfo]\r\n";
    // sizeof ini - 1 leaves out the string's closing zero.
    EXPECT_EQ(KRD_FileWriteData((local / "desktop.ini").wstring().c_str(), ini, sizeof ini - 1), 0);
    EXPECT_EQ(ReadFileBytes(local / "desktop.ini"), "[.ShellClassInfo]\r\n");
    // A path outside the local folder is refused.
    EXPECT_EQ(KRD_FileWriteData((dir / "elsewhere.ini").wstring().c_str(), ini, 3), 1);

    // This append returns 5 while errLogs does not exist yet.
    EXPECT_EQ(KRD_FileAppendStringW((errLogs / "errLog_20260102.log").wstring().c_str(), L"line"), 5);
    EXPECT_EQ(KRD_CreateFolder(errLogs.wstring().c_str()), 0);
    // A second create of an existing folder still succeeds.
    EXPECT_EQ(KRD_CreateFolder(errLogs.wstring().c_str()), 0);
    EXPECT_EQ(KRD_FileAppendStringW((errLogs / "errLog_20260102.log").wstring().c_str(), L"line"), 0);
    const std::string log = ReadFileBytes(errLogs / "errLog_20260102.log");
    ASSERT_GE(log.size(), 2u);
    // The log starts with the UTF-16LE byte-order mark, and its last 16 bytes are the eight
    // characters ":\tline\r\n" in UTF-16LE.
    EXPECT_EQ(log.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(log.substr(log.size() - 16), Utf16Le(":\tline\r\n"));

    const fs::path old = errLogs / "errLog_20200101.log";
    {
        std::ofstream(old.string()) << "old";
    }
    // Thirty-one days is beyond the thirty-day limit of the cleaner.
    timespec times[2] = {{time(nullptr) - 31 * 24 * 3600, 0}, {time(nullptr) - 31 * 24 * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    // The call returns before the cleaning finishes, so the loop polls for up to 5 s.
    EXPECT_EQ(KRD_CleanErrorLog(), 0);
    for (int i = 0; i < 500 && fs::exists(old); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(errLogs / "errLog_20260102.log"));

    // A request of a few bytes is read as if the rest were zero: function 5 with nothing after it.
    auto c = tarvel::platform::PipeConnect(socketPath.string());
    ASSERT_TRUE(c.Valid());
    // One byte: the rest of the request is read as zero.
    const unsigned char shortRequest[1] = {PipeFunction::CleanErrorLog};
    ASSERT_TRUE(c.Send(shortRequest, 1, 1000));
    PipeMessage reply;
    reply.Clear();
    // The reply is always a full 1032-byte message.
    EXPECT_EQ(c.Receive(reply.bytes, sizeof reply.bytes, 5000), 1032);
    EXPECT_EQ(reply.Function(), PipeFunction::CleanErrorLog);
    EXPECT_EQ(reply.Result(), 0);

    EXPECT_EQ(service.Stop(std::chrono::seconds(5)), 0);
    const std::string trace = ReadFileBytes(traceFile);
    // The trace records the refused write to the Run key with the client's uid and pid, which this
    // process shows.
    EXPECT_NE(trace.find("In bound message: function = 1\n"), std::string::npos);
    EXPECT_NE(
        trace.find("Kestrand: Refused request: function = 1, uid = 0, pid = " + std::to_string(getpid())),
        std::string::npos);
}

TEST_F(KestrandFixture, SilentAndStalledClientsDoNotHoldTheService)
{
    // One connects and sends nothing; one sends a request and never reads the reply.
    auto silent = tarvel::platform::PipeConnect(socketPath.string());
    ASSERT_TRUE(silent.Valid());
    auto stalled = tarvel::platform::PipeConnect(socketPath.string());
    ASSERT_TRUE(stalled.Valid());
    PipeMessage request;
    request.Clear();
    request.SetFunction(PipeFunction::CleanErrorLog);
    // This client sends a whole request and then never reads the reply.
    ASSERT_TRUE(stalled.Send(request.bytes, sizeof request.bytes, 1000));

    auto start = Clock::now();
    // The write is served within 6 s although both other connections stay open.
    EXPECT_EQ(KRD_RegWriteValueA(tarvel::service::kProductKey, "UserState", 1), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
    // The silent one is dropped once its read limit has passed.
    for (int i = 0; i < 3000 && ReadFileBytes(traceFile).find("Kestrand: Read message failed. (1460)\n") ==
                                    std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service.Stop(std::chrono::seconds(5)), 0);
    EXPECT_NE(ReadFileBytes(traceFile).find("Kestrand: Read message failed. (1460)\n"), std::string::npos);
}

TEST_F(KestrandFixture, TwoClientsAtOnceAreBothServed)
{
    int results[2] = {-1, -1};
    // Both threads connect at once; each must get 0, and the later value must be readable.
    std::thread a([&] { results[0] = KRD_RegWriteValueA(tarvel::service::kProductKey, "A", 1); });
    std::thread b([&] { results[1] = KRD_RegWriteValueA(tarvel::service::kProductKey, "B", 2); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    DWORD v = 0;
    EXPECT_TRUE(RegReadDword(tarvel::service::kProductKey, "B", v));
    EXPECT_EQ(v, 2u);
}

TEST_F(KestrandFixture, SigtermStopsCleanlyEvenWithAClientConnected)
{
    auto silent = tarvel::platform::PipeConnect(socketPath.string());
    ASSERT_TRUE(silent.Valid());
    // The pause gives the service time to start its read on the silent connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the service is now reading from it

    std::chrono::milliseconds took{};
    EXPECT_EQ(service.Stop(std::chrono::seconds(5), &took), 0);
    EXPECT_LT(took.count(), 1500) << "the stop does not wait for the client's read time-out";
    // The service reports stopping and then stopped.
    EXPECT_EQ(service.Notifications("STATUS=Stopped"), "STOPPING=1\nSTATUS=Stopping\nSTATUS=Stopped\n");
    // The socket is removed at exit.
    EXPECT_FALSE(fs::exists(socketPath));

    const std::string expected[] = {
        "Kestrand: Service is Starting...\n",
        "Kestrand: Service main entry.\n",
        "Kestrand: Performing Service Start Operations...\n",
        "Kestrand: Waiting for Worker Thread to complete...\n",
        "Kestrand: Worker Thread Stop Event signaled.\n",
        "Kestrand: Performing Cleanup Operations...\n",
        "Kestrand: Exit.\n",
        "Kestrand: Service Stopped!\n",
    };
    const std::string trace = ReadFileBytes(traceFile);
    std::size_t at = 0;
    // Each line is searched from the end of the previous match, so the lines must appear in this
    // order.
    for (const auto& line : expected) {
        auto found = trace.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << trace;
        at = found + line.size();
    }
    // The worker's entry line is only checked for presence, since its place among the others can
    // vary.
    EXPECT_NE(trace.find("Kestrand: ServiceWorkerThread entry.\n"), std::string::npos);
}

TEST_F(KestrandFixture, RefusesToRunAsAnotherUser)
{
    // The fixture's service is stopped and its socket removed, so the check at the end shows that
    // this run made none.
    EXPECT_EQ(service.Stop(std::chrono::seconds(5)), 0);
    fs::remove(socketPath);

    int out[2];
    // Both ends close on exec; dup2 gives the child a standard error without that flag, so only
    // the copy survives, and the read below ends when the child exits.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string pipeEnv = "TARVEL_PIPE_PATH=" + socketPath.string();
    char* envp[] = {pipeEnv.data(), nullptr};
    std::string program = tarvel::test::ProgramForAnyUser(KESTRAND_PATH);
    char* argv[] = {program.data(), nullptr};
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 2);
        // Groups and gid are dropped before the uid, since after setuid to 65534 the other calls
        // would fail; 126 and 127 tell a failed drop from a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    // The parent's own write end must be closed, or the read loop would never see end of file.
    close(out[1]);
    std::string message;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The refusal still exits with status 0, with only the message on standard error.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(message, "Error: You don't have permission to run this program.\n");
    EXPECT_FALSE(fs::exists(socketPath));
}
