// The agent as a user meets it, with the real programs only: Kestrand on a temporary socket and
// registry, the fake company server with a CA of the test's, a real smbd for the boxes' share, and
// the Tarvel program under a private X server with a status-icon area of the test's, driven from
// outside by synthetic input (xdotool). Windows are found by their titles. The test process and all
// its children live in a network namespace of their own, so nothing leaves the machine.
//
// Screenshots of what was on the screen at each step are written to the test's output folder when a
// test fails (also when it passes with TARVEL_E2E_KEEP_SHOTS=1). See docs/e2e.md.

#include "agent/RegistrySettings.h"
#include "platform/mounttable/MountTable.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Mounts.h"
#include "tests/support/SambaServer.h"
#include "tests/support/TestCa.h"
#include "tests/support/XDesktop.h"
#include "tests/support/XvfbDisplay.h"

#include <net/if.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace std::chrono_literals;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeScenario;
namespace fs = std::filesystem;
namespace mnt = tarvel::test::mount;

namespace {

constexpr const char* kAccount = "ann";
constexpr const char* kPassword = "Pa55-word";
// The name key as the server sends it (URL-safe Base64).
constexpr const char* kNameKeyText = "xttTfHZ7bQZR2_t1_dF2maH-pLBHNy6ciQwLWePF0d4";

bool g_privateNetwork = false;

// This process and every child it starts from now on get a network namespace with loopback only.
void EnterPrivateNetwork()
{
    if (g_privateNetwork || geteuid() != 0) return;
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        g_privateNetwork = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
}

Bytes DecodeUrlSafeBase64(std::string text)
{
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4) text.push_back('=');
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    out.resize(std::min<std::size_t>(out.size(), 32));
    return out;
}

std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string MountInfo() { return ReadText("/proc/self/mountinfo"); }

// Mount points (as the table shows them) below a folder, deepest first.
std::vector<std::string> MountsUnder(const fs::path& folder)
{
    std::vector<std::string> out;
    std::istringstream lines(MountInfo());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point.rfind(folder.string(), 0) == 0) out.push_back(point);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

std::set<std::string> List(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class AgentEndToEndTest : public AgentServiceTest {
protected:
    static void SetUpTestSuite() { EnterPrivateNetwork(); }

    XvfbDisplay display;
    ScopedEnv data{"TARVEL_DATA_DIR", (dir / "data").string()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    ScopedEnv mountBase{"TARVEL_MOUNT_BASE", (dir / "mnt").string()};
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv driveHelper{"TARVEL_DRIVE_HELPER", TARVEL_DRIVE_HELPER_PATH};
    ScopedEnv trace{"TARVEL_TRACE", "1"};
    // No logind and no session bus: nothing is inhibited, no bus daemon is launched for the agent.
    ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()};
    ScopedEnv sessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string()};
    // The file manager that opens the drive records what it was asked to open.
    ScopedEnv path{"PATH", (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    NoProxyEnv noProxy;
    std::unique_ptr<StatusIconArea> tray;
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<SambaServer> samba;
    std::unique_ptr<ScopedEnv> smbPort;
    std::unique_ptr<FakeCompanyServer> server;
    std::unique_ptr<ChildProcess> agent;
    fs::path program = install / "Tarvel";
    fs::path agentOutput = dir / "tarvel.out";
    fs::path shotsDir = dir / "shots";
    int shotCount = 0;
    Bytes levelKey = boxoracle::Pattern(32, 3);
    Bytes nameKey = DecodeUrlSafeBase64(kNameKeyText);
    int serverIdleLimit = 0; // minutes; the profile's AgentLockTime

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(g_privateNetwork) << "no network namespace of the test's own";
        ASSERT_TRUE(display.ok());
        for (const char* d : {"data", "runtime", "mnt", "home", "config", "bin", "local"}) fs::create_directories(dir / d);
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        {
            std::ofstream opener(dir / "bin" / "xdg-open");
            opener << "#!/bin/sh\necho \"$1\" >> '" << (dir / "opened.txt").string() << "'\n";
        }
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        // The program's own folder holds its share helper, as an installation does.
        fs::copy_file(TARVEL_PATH, program);
        fs::copy_file(fs::path(TARVEL_PATH).parent_path() / "tarvel-netshare", install / "tarvel-netshare");
        tray = std::make_unique<StatusIconArea>(display.display());
        ASSERT_TRUE(tray->ok());
        ca = std::make_unique<TestCa>(dir.path());
    }

    void TearDown() override
    {
        if (IsSkipped()) return;
        if (agent && agent->Running()) Shot("at-the-end");
        agent.reset(); // killed when still running
        // What a killed agent leaves is taken down by its helpers; anything still there is forced.
        if (!WaitFor([&] { return MountsUnder(dir.path()).empty(); }, 60s)) {
            ADD_FAILURE() << "mounts left behind:\n" << MountInfo();
            for (const auto& point : MountsUnder(dir.path())) {
                AbortFuseConnection(point);
                ::umount2(point.c_str(), MNT_DETACH);
            }
        }
        KeepShots();
        server.reset();
        smbPort.reset();
        samba.reset();
        AgentServiceTest::TearDown();
    }

    // The screen now, as a numbered PNG file of the test's.
    void Shot(const std::string& name)
    {
        char number[16];
        std::snprintf(number, sizeof number, "%02d-", ++shotCount);
        WriteScreenshot(shotsDir / (number + name + ".png"), display.display());
    }

    void KeepShots()
    {
        const char* keep = std::getenv("TARVEL_E2E_KEEP_SHOTS");
        if (!HasFailure() && !(keep && std::strcmp(keep, "1") == 0)) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path target = fs::path(TARVEL_E2E_SHOTS_DIR) / info->name();
        std::error_code ec;
        fs::remove_all(target, ec);
        fs::create_directories(target, ec);
        for (const auto& entry : fs::directory_iterator(shotsDir, ec))
            fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(agentOutput, target / "tarvel.out", fs::copy_options::overwrite_existing, ec);
        std::printf("screenshots and the agent's output: %s\n", target.c_str());
    }

    std::string Profile(bool outdoorCopy) const
    {
        std::ostringstream p;
        const std::vector<char> key = boxoracle::Base64Chars(levelKey);
        p << "{\"role_level\": 3, \"role_name\": \"Staff\",";
        p << " \"agentinfo\": [{\"agent_name\": \"PC Agent\", \"agent_offlineflag\": true, \"agent_offlinetime\": 86400}],";
        if (!outdoorCopy) {
            p << " \"safetybox\": [{\"address\": \"127.0.0.1\\\\docs\", \"name\": \"Docs\", \"mount_point_account\": \""
              << samba->user() << "\", \"mount_point_pwd\": \"" << samba->password() << "\"}],";
            p << " \"strongBox\": [";
            p << "{\"level\": 3, \"enc_name_flag\": 1, \"box_status\": 0, \"name\": \"Level\", \"attribute\": \"r|w\", \"access_mode\": 0},";
            p << "{\"level\": 0, \"enc_name_flag\": 0, \"box_status\": 0, \"name\": \"Plain\", \"attribute\": \"r|w\", \"access_mode\": 0}],";
        }
        p << " \"rolekeypairs\": [{\"keyalgo\": \"AES\", \"keylen\": 256, \"key_level\": 3, \"prikey\": \""
          << std::string(key.begin(), key.end()) << "\"},";
        p << " {\"keyalgo\": \"AES\", \"keylen\": 256, \"key_level\": -1, \"prikey\": \"" << kNameKeyText << "\"}],";
        p << " \"sysConfig\": {\"HeartBeatTime\": \"2000\", \"AgentLockTime\": \"" << serverIdleLimit
          << "\", \"ProxyUrl\": \"\"}";
        if (outdoorCopy) p << ", \"protect\": true";
        p << "}";
        return p.str();
    }

    // The share of the boxes, the company server and what enrolment stored for the account.
    void StartServers()
    {
        samba = std::make_unique<SambaServer>(std::vector<std::string>{"docs"});
        smbPort = std::make_unique<ScopedEnv>("TARVEL_SMB_PORT", std::to_string(samba->port()));
        samba->ListSharesWithSmbclient();
        for (const char* box : {"Level", "Plain"}) fs::create_directories(samba->ShareFolder("docs") / box);
        std::ostringstream scenario;
        // A token that lives three minutes and a second is renewed a second after the sign-in; each
        // renewal then brings one of five seconds, renewed after half of it.
        scenario << "{\"certificate\": \"unused\", \"key\": \"unused\", \"token_lifetime\": 181000,"
                 << " \"renew_lifetimes\": [5000],"
                 << " \"accounts\": [{\"user_name\": \"" << kAccount << "\", \"auth_id\": 1,"
                 << " \"secrets\": {\"1\": \"" << kPassword << "\"},"
                 << " \"user_profile\": " << Profile(false) << ", \"offline_user_profile\": " << Profile(true)
                 << "}]}";
        server = FakeCompanyServer::StartOnLoopback(
            FakeScenario::Parse(scenario.str(), dir.path()), [&](const std::string& address, FakeScenario& s) {
                const auto cert = ca->Issue("server", "IP:" + address);
                s.certFile = cert.certFile;
                s.keyFile = cert.keyFile;
            });
        ASSERT_TRUE(SetLastAccount(kAccount));
        ASSERT_TRUE(SetServerUrl(kAccount, server->Address().c_str(), ""));
        ASSERT_TRUE(SetLoginTypes(kAccount, 1));
        ASSERT_TRUE(SetLastLoginType(kAccount, 1));
        const unsigned char personal[32] = {7, 1, 2};
        ASSERT_TRUE(SetUserPersonalKey(kAccount, personal));
        RegPutString(settings::kProductKey, "LocalFolderPath", (dir / "local").string());
        RegPutString(settings::kProductKey, "CAFile", ca->certFile().string());
    }

    void StartAgent()
    {
        std::ofstream(agentOutput, std::ios::app) << "---- start\n";
        agent = std::make_unique<ChildProcess>(std::vector<std::string>{program.string()}, agentOutput);
    }

    std::size_t Count(const std::string& operation) const
    {
        std::size_t n = 0;
        for (const auto& request : server->Requests()) n += request.Field("operation") == operation;
        return n;
    }

    std::size_t Occurrences(const std::string& text) const
    {
        const std::string output = ReadText(agentOutput);
        std::size_t n = 0;
        for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
        return n;
    }

    std::optional<TopLevelWindow> FindWindow(const std::function<bool(const TopLevelWindow&)>& match,
                                             std::chrono::milliseconds limit)
    {
        std::optional<TopLevelWindow> found;
        WaitFor(
            [&] {
                for (const auto& w : VisibleTopLevelWindows(display.display()))
                    if (match(w)) found = w;
                return found.has_value();
            },
            limit);
        return found;
    }

    std::optional<TopLevelWindow> FindTitled(const std::string& title, std::chrono::milliseconds limit = 120s)
    {
        return FindWindow([&](const TopLevelWindow& w) { return w.title == title && !w.overrideRedirect; }, limit);
    }

    bool Xdo(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "xdotool");
        ChildProcess xdo(arguments, dir / "xdotool.out");
        return xdo.Wait(60s) == std::optional<int>(0);
    }

    // Focuses the window and types the text and Enter, as a user at the keyboard.
    bool TypeInto(const TopLevelWindow& window, const std::string& text)
    {
        // What the field holds is selected first, so the text replaces it. "type" takes every
        // argument after it as text: Enter is a command of its own.
        return Xdo({"windowfocus", std::to_string(window.id), "key", "ctrl+a"}) &&
               Xdo({"windowfocus", std::to_string(window.id), "type", "--delay", "60", text}) &&
               Xdo({"windowfocus", std::to_string(window.id), "key", "Return"});
    }

    // The sign-in dialog, once it took the type the probe decided (the online type, or outdoor).
    std::optional<TopLevelWindow> SignInDialogReady(std::size_t readyBefore)
    {
        auto login = FindTitled("Login");
        if (!login) return login;
        if (!WaitFor([&] { return Occurrences("CLoginDlg: sign-in type") > readyBefore; }, 120s)) return std::nullopt;
        Shot("sign-in-dialog");
        return login;
    }

    fs::path Root() const { return dir / "mnt" / "C"; }

    bool WaitForDrive(const std::set<std::string>& boxes)
    {
        return WaitFor([&] { return tarvel::platform::IsMountPoint(Root().string()) && List(Root()) == boxes; }, 120s);
    }

    void SignInOnline()
    {
        const std::size_t before = Occurrences("CLoginDlg: sign-in type");
        auto login = SignInDialogReady(before);
        ASSERT_TRUE(login) << ReadText(agentOutput);
        ASSERT_TRUE(TypeInto(*login, kPassword));
        ASSERT_TRUE(WaitForDrive({"Level", "Plain", "_Personal Safe_"}))
            << List(Root()).size() << " names\n" << ReadText(agentOutput);
        Shot("signed-in");
    }

    std::string Bookmarks() const { return ReadText(dir / "config" / "gtk-3.0" / "bookmarks"); }

    // Opens the tray menu with a click on the icon; the menu's window.
    std::optional<TopLevelWindow> OpenTrayMenu()
    {
        const auto icon = tray->WaitForIcon(60s);
        if (!icon) return std::nullopt;
        const auto before = VisibleTopLevelWindows(display.display());
        auto isNew = [&](const TopLevelWindow& w) {
            return w.overrideRedirect && w.rect.height > 100 &&
                   std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.id == w.id; });
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!Xdo({"mousemove", "--sync", std::to_string(icon->CentreX()), std::to_string(icon->CentreY()), "click", "1"}))
                return std::nullopt;
            if (auto menu = FindWindow(isNew, 20s)) {
                Shot("tray-menu");
                return menu;
            }
        }
        return std::nullopt;
    }

    // Chooses a menu item with the keyboard: `downs` presses of Down from no selection, then Enter.
    // Greyed items and separators are skipped, as for a user.
    bool ChooseMenuItem(int downs)
    {
        std::vector<std::string> keys = {"key", "--delay", "150"};
        for (int i = 0; i < downs; ++i) keys.push_back("Down");
        keys.push_back("Return");
        return Xdo(keys);
    }

    // A wrong password typed into the sign-in dialog: the refusal's message box.
    std::optional<TopLevelWindow> RefusedSignIn(const TopLevelWindow& login)
    {
        const auto before = VisibleTopLevelWindows(display.display());
        if (!TypeInto(login, "wrong-password")) return std::nullopt;
        auto box = FindWindow(
            [&](const TopLevelWindow& w) {
                return !w.overrideRedirect && w.id != login.id &&
                       std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.id == w.id; });
            },
            120s);
        if (box) Shot("refused-message-box");
        return box;
    }

    bool DriveGone()
    {
        return WaitFor([&] { return !tarvel::platform::IsMountPoint(Root().string()); }, 120s);
    }
};

TEST_F(AgentEndToEndTest, SignInWorkOnTheDriveAndUpload)
{
    StartServers();
    StartAgent();
    SignInOnline();
    if (HasFatalFailure()) return;
    EXPECT_NE(Bookmarks().find("file://" + Root().string()), std::string::npos) << Bookmarks();
    EXPECT_TRUE(WaitFor([&] { return ReadText(dir / "opened.txt").find(Root().string()) != std::string::npos; }, 30s));

    // Written with ordinary programs into the level box, read back through the drive.
    const Bytes data = boxoracle::Pattern(70000, 5);
    {
        std::ofstream out(dir / "report.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ChildProcess cp({"/bin/sh", "-c", "cp \"$0\" \"$1\" && echo written > \"$1.txt\"", (dir / "report.bin").string(),
                     (Root() / "Level" / "report.bin").string()},
                    dir / "cp.out");
    ASSERT_EQ(cp.Wait(60s), std::optional<int>(0)) << ReadText(dir / "cp.out");
    EXPECT_EQ(mnt::ReadBytes(Root() / "Level" / "report.bin"), data);
    EXPECT_EQ(ReadText(Root() / "Level" / "report.bin.txt"), "written\n");

    // On the share: the name encrypted under the name key, the content under the level's key.
    const fs::path backing = samba->ShareFolder("docs") / "Level" / mnt::EncryptedComponent("report.bin.QUORV", nameKey);
    ASSERT_TRUE(fs::exists(backing)) << "share holds: " << List(samba->ShareFolder("docs") / "Level").size();
    Bytes plain;
    std::string error;
    EXPECT_TRUE(mnt::DecryptBackingFile(mnt::ReadBytes(backing), levelKey, plain, error)) << error;
    EXPECT_EQ(plain, data);

    // The access records reach the server within the upload period; the heartbeat runs.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& record : server->LogRecords())
                if (record.fileName == "report.bin" && record.userName == kAccount) return true;
            return false;
        },
        120s))
        << server->LogRecords().size() << " records";
    EXPECT_TRUE(WaitFor([&] { return Count("get_status") >= 3; }, 60s)) << Count("get_status");
    EXPECT_TRUE(WaitFor([&] { return Count("renew_quorvtkn") >= 2; }, 60s)) << Count("renew_quorvtkn");
    EXPECT_TRUE(WaitFor([&] { return RegGetDword(settings::kProductKey, "UserState") == 1u; }, 60s));

    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(90s), std::optional<int>(0));
    EXPECT_EQ(Count("logout"), 1u);
    EXPECT_TRUE(WaitFor([&] { return MountsUnder(dir.path()).empty(); }, 30s)) << MountInfo();
}

TEST_F(AgentEndToEndTest, TrayMenuSignOutExitThenOutdoorWithTheServerStopped)
{
    StartServers();
    StartAgent();
    SignInOnline();
    if (HasFatalFailure()) return;

    // Signed in, the menu's enabled items are Open Safe Box, Open Personal Safe, Logout, Settings,
    // About, Help and Exit.
    ASSERT_TRUE(OpenTrayMenu()) << ReadText(agentOutput);
    ASSERT_TRUE(ChooseMenuItem(3));
    EXPECT_TRUE(DriveGone());
    EXPECT_TRUE(WaitFor([&] { return Count("logout") == 1; }, 60s));
    EXPECT_TRUE(WaitFor([&] { return Bookmarks().find("file://" + Root().string()) == std::string::npos; }, 30s))
        << Bookmarks();
    EXPECT_TRUE(WaitFor([&] { return RegGetDword(settings::kProductKey, "UserState") == 0u; }, 30s));

    // Signed out: Login, Settings, About, Help, Exit.
    ASSERT_TRUE(OpenTrayMenu());
    ASSERT_TRUE(ChooseMenuItem(5));
    EXPECT_EQ(agent->Wait(90s), std::optional<int>(0));
    EXPECT_TRUE(WaitFor([&] { return MountsUnder(dir.path()).empty(); }, 30s)) << MountInfo();

    // The server is gone: the outdoor sign-in with the cached profile mounts the personal safe and
    // the cache only.
    server.reset();
    StartAgent();
    const auto login = SignInDialogReady(Occurrences("CLoginDlg: sign-in type"));
    ASSERT_TRUE(login) << ReadText(agentOutput);
    EXPECT_NE(ReadText(agentOutput).find("CLoginDlg: sign-in type 255 ready"), std::string::npos);
    ASSERT_TRUE(TypeInto(*login, kPassword));
    ASSERT_TRUE(WaitForDrive({"Cache", "_Personal Safe_"})) << List(Root()).size() << " names\n" << ReadText(agentOutput);
    Shot("outdoor");
    // Stored once the drive is mounted and opened.
    EXPECT_TRUE(WaitFor([&] { return RegGetDword(settings::kProductKey, "UserState") == 2u; }, 60s));

    // The stop signal ends the agent within the bound, signed out, without a mount.
    const auto stopped = std::chrono::steady_clock::now();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(90s), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 60s);
    EXPECT_TRUE(WaitFor([&] { return MountsUnder(dir.path()).empty(); }, 30s)) << MountInfo();
    EXPECT_EQ(RegGetDword(settings::kProductKey, "UserState"), 0u);
}

TEST_F(AgentEndToEndTest, IdleLimitShowsTheHintAndSignsOut)
{
    serverIdleLimit = 1; // minutes
    StartServers();
    StartAgent();
    SignInOnline();
    if (HasFatalFailure()) return;
    const auto signedIn = VisibleTopLevelWindows(display.display());

    // Nobody touches the keyboard or the mouse: the reminder comes up after more than a minute
    // idle, and signs out when its countdown of a minute has run out.
    const auto hint = FindWindow(
        [&](const TopLevelWindow& w) {
            return !w.overrideRedirect && w.title.empty() && w.rect.width > 100 &&
                   std::none_of(signedIn.begin(), signedIn.end(), [&](const auto& b) { return b.id == w.id; });
        },
        240s);
    ASSERT_TRUE(hint) << ReadText(agentOutput);
    Shot("logout-hint");
    EXPECT_TRUE(tarvel::platform::IsMountPoint(Root().string()));
    EXPECT_TRUE(WaitFor([&] { return Count("logout") == 1; }, 180s));
    EXPECT_TRUE(DriveGone());
    EXPECT_TRUE(agent->Running());

    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(90s), std::optional<int>(0));
}

TEST_F(AgentEndToEndTest, RefusedPasswordThenKilledAgentLeavesNoMount)
{
    StartServers();
    StartAgent();
    const auto login = SignInDialogReady(0);
    ASSERT_TRUE(login) << ReadText(agentOutput);
    const auto box = RefusedSignIn(*login);
    ASSERT_TRUE(box) << ReadText(agentOutput);
    EXPECT_FALSE(tarvel::platform::IsMountPoint(Root().string()));

    // Enter closes the message box.
    ASSERT_TRUE(Xdo({"windowfocus", std::to_string(box->id), "key", "Return"}));
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto now = VisibleTopLevelWindows(display.display());
            return std::none_of(now.begin(), now.end(), [&](const auto& w) { return w.id == box->id; });
        },
        60s));

    // The dialog is still there for a second try.
    const auto again = FindTitled("Login", 30s);
    ASSERT_TRUE(again);
    ASSERT_TRUE(TypeInto(*again, kPassword));
    ASSERT_TRUE(WaitForDrive({"Level", "Plain", "_Personal Safe_"})) << ReadText(agentOutput);

    // Killed outright, the agent can clean up nothing itself: its helpers take the mounts down.
    agent->Signal(SIGKILL);
    EXPECT_EQ(agent->Wait(30s), std::optional<int>(-1));
    EXPECT_TRUE(WaitFor([&] { return MountsUnder(dir.path()).empty(); }, 60s)) << MountInfo();
}

// A stop signal (the desktop session ending) while a message box waits for the user: the agent
// still ends within the bound.
TEST_F(AgentEndToEndTest, StopSignalWhileAMessageBoxIsOpenEndsTheAgent)
{
    StartServers();
    StartAgent();
    const auto login = SignInDialogReady(0);
    ASSERT_TRUE(login) << ReadText(agentOutput);
    ASSERT_TRUE(RefusedSignIn(*login)) << ReadText(agentOutput);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(60s), std::optional<int>(0));
}

} // namespace
