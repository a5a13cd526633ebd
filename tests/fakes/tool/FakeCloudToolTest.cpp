// The fake cloud server as its own program, driven by a scenario file, answering the Dropbox client.

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/DropboxApi.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"

using namespace tarvel::test;
using namespace std::chrono_literals;

TEST(FakeCloudTool, ServesTheScenarioUntilStopped)
{
    TempDir dir("fake-cloud");
    TestCa ca(dir.path());
    ca.Issue("demo-server");
    std::filesystem::copy_file(TARVEL_FAKE_DEMO_DIR "/cloud-scenario.json", dir / "cloud-scenario.json");
    ChildProcess tool({TARVEL_FAKE_CLOUD, "127.0.0.1", (dir / "cloud-scenario.json").string()}, dir / "out.txt");

    // The first two lines name the two listeners.
    std::string api, content;
    // The output file is read again every 50 ms for up to 30 s until both URLs appear; a tool that
    // exits first fails the test at once, with its output.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        std::istringstream out(ReadFileBytes(dir / "out.txt"));
        std::string role, url;
        while (out >> role >> url) {
            if (role == "dropbox-api") api = url;
            if (role == "dropbox-content") content = url;
        }
        if (!api.empty() && !content.empty()) break;
        ASSERT_TRUE(tool.Running()) << ReadFileBytes(dir / "out.txt");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(api.empty());
    ASSERT_FALSE(content.empty());

    // Set before the client is made, so that it sends to the two printed URLs and trusts the
    // certificate the test CA issued.
    NoProxyEnv noProxy;
    ScopedEnv caFile("TARVEL_CA_FILE", ca.certFile().string());
    ScopedEnv registry("TARVEL_REGISTRY_DIR", (dir / "registry").string());
    ScopedEnv apiUrl("TARVEL_DROPBOX_API_URL", api);
    ScopedEnv contentUrl("TARVEL_DROPBOX_CONTENT_URL", content);
    CDropboxApi client;
    client.SetAccessToken(L"demo-token");
    std::list<CloudItem> items;
    ASSERT_EQ(client.ListFolder(L"/box", items), 0) << client.errorText;
    EXPECT_EQ(items.size(), 2u);
    std::int64_t size = 0;
    BYTE* bytes = nullptr;
    ASSERT_EQ(client.Download(L"/Box/readme.txt", size, bytes), 0) << client.errorText;
    // The test owns the downloaded buffer from here; unique_ptr<BYTE[]> releases it at scope end.
    std::unique_ptr<BYTE[]> owned(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(size)), "Hello from the fake cloud.\n");

    // SIGTERM reaches the tool's sigwait, so it destroys its server and exits 0; by then the
    // list_folder request line must be in its output.
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(30s), 0);
    EXPECT_NE(ReadFileBytes(dir / "out.txt").find("dropbox-api POST /2/files/list_folder -> 200"), std::string::npos);
}
