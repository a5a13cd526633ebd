// tarvel-demo-setup as scripts/run.sh runs it: against the real Kestrand on a temporary socket and
// registry and the fake company server with the demo scenario on loopback, trusted through a CA
// the test makes.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/RegistrySettings.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/KestrandProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvel::test;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeScenario;

constexpr const char* kMachineProduct = "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";

struct ToolRun {
    std::optional<int> status;
    std::string output;
};

class DemoSetupToolTest : public ::testing::Test {
protected:
    TempDir dir{"demo-setup"};
    int runs = 0;

    ToolRun Tool(std::vector<std::string> args)
    {
        const fs::path log = dir / ("tool-" + std::to_string(++runs) + ".log");
        args.insert(args.begin(), TARVEL_DEMO_SETUP);
        ChildProcess child(args, log);
        ToolRun run{child.Wait(60s), {}};
        run.output = ReadFileBytes(log);
        return run;
    }
};

TEST_F(DemoSetupToolTest, EnrolsTheDemoHandsOverToACompanyServerAndClearsTheCaFile)
{
    fs::create_directories(dir / "service");
    KestrandProcess service(KESTRAND_PATH, dir / "service");
    ASSERT_TRUE(service.Start()) << ReadFileBytes(service.TraceFile());
    TestCa ca(dir.path());
    std::unique_ptr<FakeCompanyServer> server = FakeCompanyServer::StartOnLoopback(
        FakeScenario::Load(fs::path(TARVEL_FAKE_DEMO_DIR) / "demo-scenario.json"),
        [&](const std::string& address, FakeScenario& s) {
            const auto cert = ca.Issue("server", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });

    // Nothing configured yet: run.sh reads this as "bring up the demo".
    ToolRun status = Tool({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.output, "account=\nserver=\nlocal=\n");

    {
        ScopedEnv trust("TARVEL_CA_FILE", ca.certFile().string());
        const ToolRun unknown = Tool({"enrol", server->Address(), "nobody-here"});
        EXPECT_EQ(unknown.status, 1);
        EXPECT_NE(unknown.output.find("enrolment failed"), std::string::npos) << unknown.output;
        const ToolRun enrolled = Tool({"enrol", server->Address(), "demo"});
        ASSERT_EQ(enrolled.status, 0) << enrolled.output << ReadFileBytes(service.TraceFile());
    }
    status = Tool({"status"});
    EXPECT_EQ(status.output, "account=demo\nserver=" + server->Address() + "\nlocal=\n");
    unsigned char key[settings::kPersonalKeyBytes] = {};
    EXPECT_EQ(ReadUserPersonalKey("demo", key), PersonalKeyRead::Read);
    const auto requests = server->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Field("operation"), "enable");

    // A company server an administrator configured: the hand-over from the demo makes its account
    // the last one. An account without a server is no place to hand over to.
    tarvel::platform::WinRegistryKey(std::string(kMachineProduct) + "\\corp", false).setString("Server1", "10.0.0.7");
    EXPECT_EQ(Tool({"last-account", "nobody-here"}).status, 1);
    EXPECT_EQ(Tool({"last-account", "corp"}).status, 0);
    EXPECT_EQ(Tool({"status"}).output, "account=corp\nserver=10.0.0.7\nlocal=\n");

    // CAFile as the administrator set it, and taken away (a demo CA an earlier run left there).
    EXPECT_EQ(Tool({"ca-file"}).output, "");
    tarvel::platform::WinRegistryKey(kMachineProduct, false).setString("CAFile", "/etc/tarvel/company-ca.pem");
    EXPECT_EQ(Tool({"ca-file"}).output, "/etc/tarvel/company-ca.pem\n");
    EXPECT_EQ(Tool({"ca-file", "clear"}).status, 0);
    EXPECT_EQ(Tool({"ca-file"}).output, "");

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{}, {"enrol", "127.0.0.1"}, {"ca-file", "set", "/x.pem"}, {"last-account"}})
        EXPECT_EQ(Tool(bad).status, 2);
    EXPECT_EQ(service.Stop(), 0);
}

} // namespace
