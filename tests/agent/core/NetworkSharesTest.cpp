// The agent's share connector, installed as the process-wide one, against a real smbd on loopback:
// the free functions reach the share mount under the mount base, and removing it ends the mount.

#include "agent/core/NetworkShares.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "tests/support/SambaServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvel::test;

TEST(AgentShares, TheInstalledConnectorServesSharesUnderTheMountBase)
{
    SambaServer server{{"docs"}};
    ScopedEnv port{"TARVEL_SMB_PORT", std::to_string(server.port())};
    TempDir dir{"agentshares"};
    ScopedEnv base{"TARVEL_MOUNT_BASE", (dir / "mnt").string()};
    const fs::path net = dir / "mnt" / "net";
    // Only the program's folder counts: the helper is looked for beside it.
    const std::string exePath = (fs::path(TARVEL_NETSHARE_HELPER).parent_path() / "Tarvel").string();
    ASSERT_TRUE(InstallShareConnector(exePath));

    EXPECT_EQ(ConnectNetworkShare("\\\\127.0.0.1\\docs", server.user().c_str(), "wrong"), 1326u);
    EXPECT_FALSE(tarvel::platform::IsMountPoint(net.string()));
    ASSERT_EQ(ConnectNetworkShare("\\\\127.0.0.1\\docs", server.user().c_str(), server.password().c_str()), 0u)
        << server.Log();
    std::string folder;
    ASSERT_TRUE(ResolveNetworkPath("\\\\127.0.0.1\\docs\\box/a\\", folder));
    EXPECT_EQ(folder, (net / "127.0.0.1" / "docs" / "box" / "a").string() + "/");
    fs::create_directories(folder);
    std::ofstream(fs::path(folder) / "f.txt") << "through the agent";
    std::ifstream in(server.ShareFolder("docs") / "box" / "a" / "f.txt");
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "through the agent");
    EXPECT_FALSE(ResolveNetworkPath("\\\\127.0.0.1\\..\\x", folder));

    // At exit the connector goes, and the helper and its mount with it.
    RemoveShareConnector();
    EXPECT_FALSE(tarvel::platform::IsMountPoint(net.string()));
    EXPECT_EQ(CancelNetworkShare("127.0.0.1", true), 50u); // the default connector again
}

} // namespace
