// The agent as a user meets it, with the real programs only: Kestrand on a temporary socket and
// registry, the fake company server with a CA of the test's, a real smbd for the boxes' share, and
// the Tarvel program under a private X server with a status-icon area of the test's, driven from
// outside by synthetic input (xdotool). Windows are found by their titles. The test process and all
// its children live in a network namespace of their own, so nothing leaves the machine, and in a
// mount namespace of their own. One case runs the agent as two unprivileged desktop users instead.
//
// Screenshots of what was on the screen at each step are written to the test's output folder when a
// test fails (also when it passes with TARVEL_E2E_KEEP_SHOTS=1). See docs/e2e.md.

#include "agent/core/RegistrySettings.h"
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
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// The desktop users of the two-user case: nobody, and a second one (named by the test where the
// machine has no name for it).
constexpr uid_t kFirstUser = 65534;
constexpr uid_t kSecondUser = 65533;

// A box of a profile; a level above 0 encrypts the names too.
struct BoxSpec {
    std::string name;
    int level = 0;
};

bool g_privateNetwork = false;
bool g_privateMounts = false;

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

// This process and its children from now on get a mount namespace whose mounts reach no other
// process. There the second desktop user gets a line of /etc/passwd when the machine has none, as a
// local user has one: fusermount3 unmounts only for a user it can name.
void EnterPrivateMounts()
{
    if (g_privateMounts || geteuid() != 0) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    g_privateMounts = true;
    if (::getpwuid(kSecondUser)) return;
    std::string text = ReadText("/etc/passwd");
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "tarvel-second:x:" + std::to_string(kSecondUser) + ":" + std::to_string(kSecondUser) +
            ":Tarvel second desktop user:/nonexistent:/usr/sbin/nologin\n";
    char name[] = "/tmp/tarvel-e2e-passwd.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0644) == 0;
    ::close(fd);
    // The mount keeps the file; its name can go at once.
    if (written) ::mount(name, "/etc/passwd", nullptr, MS_BIND, nullptr);
    ::unlink(name);
}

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
    static void SetUpTestSuite()
    {
        // Before any thread starts: a process with threads cannot have a mount namespace of its own.
        EnterPrivateNetwork();
        EnterPrivateMounts();
    }

    // Authorised: no other user of the machine types into these windows, and each desktop user's
    // agent gets the cookie as a display manager gives it.
    XvfbDisplay display{true};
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
    std::vector<fs::path> moreOutputs; // kept with the screenshots too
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
        ASSERT_TRUE(g_privateMounts) << "no mount namespace of the test's own";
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
        for (const auto& output : moreOutputs)
            fs::copy_file(output, target / output.filename(), fs::copy_options::overwrite_existing, ec);
        std::printf("screenshots and the agent's output: %s\n", target.c_str());
    }

    std::string Profile(bool outdoorCopy, const std::string& share = "docs",
                        const std::vector<BoxSpec>& boxes = {{"Level", 3}, {"Plain", 0}}) const
    {
        std::ostringstream p;
        const std::vector<char> key = boxoracle::Base64Chars(levelKey);
        p << "{\"role_level\": 3, \"role_name\": \"Staff\",";
        p << " \"agentinfo\": [{\"agent_name\": \"PC Agent\", \"agent_offlineflag\": true, \"agent_offlinetime\": 86400}],";
        if (!outdoorCopy) {
            p << " \"safetybox\": [{\"address\": \"127.0.0.1\\\\" << share << "\", \"name\": \"Docs\", \"mount_point_account\": \""
              << samba->user() << "\", \"mount_point_pwd\": \"" << samba->password() << "\"}],";
            p << " \"strongBox\": [";
            for (std::size_t i = 0; i < boxes.size(); ++i)
                p << (i ? ", " : "") << "{\"level\": " << boxes[i].level << ", \"enc_name_flag\": " << (boxes[i].level > 0)
                  << ", \"box_status\": 0, \"name\": \"" << boxes[i].name << "\", \"attribute\": \"r|w\", \"access_mode\": 0}";
            p << "],";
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
        server = StartCompanyServer(kAccount, kPassword, Profile(false), Profile(true));
        ASSERT_TRUE(SetLastAccount(kAccount));
        ASSERT_TRUE(SetServerUrl(kAccount, server->Address().c_str(), ""));
        ASSERT_TRUE(SetLoginTypes(kAccount, 1));
        ASSERT_TRUE(SetLastLoginType(kAccount, 1));
        const unsigned char personal[32] = {7, 1, 2};
        ASSERT_TRUE(SetUserPersonalKey(kAccount, personal));
        RegPutString(settings::kProductKey, "LocalFolderPath", (dir / "local").string());
        RegPutString(settings::kProductKey, "CAFile", ca->certFile().string());
    }

    // A company server on a loopback address of its own with one account.
    std::unique_ptr<FakeCompanyServer> StartCompanyServer(const std::string& account, const std::string& password,
                                                          const std::string& profile, const std::string& outdoorProfile)
    {
        std::ostringstream scenario;
        // A token that lives three minutes and a second is renewed a second after the sign-in; each
        // renewal then brings one of five seconds, renewed after half of it.
        scenario << "{\"certificate\": \"unused\", \"key\": \"unused\", \"token_lifetime\": 181000,"
                 << " \"renew_lifetimes\": [5000],"
                 << " \"accounts\": [{\"user_name\": \"" << account << "\", \"auth_id\": 1,"
                 << " \"secrets\": {\"1\": \"" << password << "\"},"
                 << " \"user_profile\": " << profile << ", \"offline_user_profile\": " << outdoorProfile << "}]}";
        return FakeCompanyServer::StartOnLoopback(
            FakeScenario::Parse(scenario.str(), dir.path()), [&](const std::string& address, FakeScenario& s) {
                const auto cert = ca->Issue("server-" + account, "IP:" + address);
                s.certFile = cert.certFile;
                s.keyFile = cert.keyFile;
            });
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

    std::size_t Occurrences(const std::string& text) const { return Occurrences(text, agentOutput); }

    std::size_t Occurrences(const std::string& text, const fs::path& file) const
    {
        const std::string output = ReadText(file);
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
    std::optional<TopLevelWindow> SignInDialogReady(std::size_t readyBefore) { return SignInDialogReady(readyBefore, agentOutput); }

    std::optional<TopLevelWindow> SignInDialogReady(std::size_t readyBefore, const fs::path& output)
    {
        auto login = FindTitled("Login");
        if (!login) return login;
        if (!WaitFor([&] { return Occurrences("CLoginDlg: sign-in type", output) > readyBefore; }, 120s))
            return std::nullopt;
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


// A local user of the machine other than root at a desktop of their own: a home and a runtime folder
// that are theirs, the X server's cookie in the home, and an account on a company server of their own.
struct DesktopUser {
    DesktopUser(uid_t id, std::string userName, std::string accountName, std::string secret, std::string shareName,
                std::vector<BoxSpec> profileBoxes)
        : uid(id), name(std::move(userName)), account(std::move(accountName)), password(std::move(secret)),
          share(std::move(shareName)), boxes(std::move(profileBoxes))
    {
    }

    uid_t uid = 0;
    std::string name; // as /etc/passwd has it
    std::string account, password, share;
    std::vector<BoxSpec> boxes;
    fs::path folder; // the test's folder for this user (root's): the home and the runtime folder
    fs::path output; // what their agent prints
    std::unique_ptr<FakeCompanyServer> server;
    std::unique_ptr<ChildProcess> agent;
    std::set<unsigned long> windowsBefore; // on the screen when their agent started

    fs::path Home() const { return folder / "home"; }
    fs::path Runtime() const { return folder / "runtime"; }
    // Where the agent puts things when nothing but the session's variables tells it.
    fs::path Drive() const { return Runtime() / "tarvel" / "C"; }
    fs::path Local() const { return Home() / "Tarvel"; }
    fs::path PersonalSafe() const { return Local() / "MySafebox" / account; }
    fs::path OutdoorProfile() const { return Home() / ".local" / "share" / "Tarvel" / account / "_OfflineProfile.dat"; }
    std::set<std::string> DriveNames() const
    {
        std::set<std::string> names = {"_Personal Safe_"};
        for (const auto& box : boxes) names.insert(box.name);
        return names;
    }
};

// The values of one key in a store (the machine's, or a user's users/<uid>), by name; empty when the
// key has no values file.
std::map<std::string, std::string> StoredValues(const fs::path& store, const std::string& key)
{
    fs::path file = store / "HKEY_LOCAL_MACHINE";
    std::istringstream parts(key);
    for (std::string part; std::getline(parts, part, '\\');) file /= part;
    std::map<std::string, std::string> values;
    std::istringstream lines(ReadText(file / ".values"));
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        const auto second = tab == std::string::npos ? std::string::npos : line.find('\t', tab + 1);
        if (second != std::string::npos) values[line.substr(tab + 1, second - tab - 1)] = line.substr(second + 1);
    }
    return values;
}

std::size_t RequestsOf(const FakeCompanyServer& server, const std::string& account, bool ofThatAccount)
{
    std::size_t n = 0;
    for (const auto& request : server.Requests()) n += (request.Field("user_name") == account) == ofThatAccount;
    return n;
}

// Two desktop users of one machine, each running the installed agent with their own rights, under
// one X server, against the one service, each enrolling an account of their own on a company server
// of their own. Nothing tells the agents where to keep things: they take the users' own defaults.
class TwoDesktopUsersTest : public AgentEndToEndTest {
protected:
    DesktopUser ann{kFirstUser, "nobody", "ann", "Ann-pa55", "docs", {{"Level", 3}, {"Plain", 0}}};
    DesktopUser bob{kSecondUser, "tarvel-second", "bob", "Bob-pa55", "plans", {{"Plans", 3}}};
    fs::path userBin = dir / "user-bin";
    fs::path caCopy = install / "company-ca.crt";
    int runs = 0;

    void SetUp() override
    {
        AgentEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NE(::getpwuid(kSecondUser), nullptr);
        if (::access("/dev/fuse", F_OK) != 0 || ::access("/usr/bin/fusermount3", X_OK) != 0)
            GTEST_SKIP() << "no FUSE for users here";
        // The mode Debian's udev rules give the device, where a container left it to root (as
        // tests/support/as-desktop-user.sh does; it stays so).
        struct stat device{};
        ASSERT_EQ(::stat("/dev/fuse", &device), 0);
        if ((device.st_mode & 0666) != 0666) {
            ASSERT_EQ(::chmod("/dev/fuse", 0666), 0);
        }

        // The users pass through the test's folder, never list it, to the service's socket and store,
        // the installation and their own folders.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::copy_file(TARVEL_DRIVE_HELPER_PATH, install / "tarvel-drive");
        // The administrator's trust: a root-owned copy of the CA, named machine-wide.
        fs::copy_file(ca->certFile(), caCopy);
        fs::permissions(caCopy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        RegPutString(settings::kProductKey, "CAFile", caCopy.string());
        fs::create_directories(userBin);
        {
            std::ofstream opener(userBin / "xdg-open");
            opener << "#!/bin/sh\necho \"$1\" >> \"$XDG_RUNTIME_DIR/opened.txt\"\n";
        }
        fs::permissions(userBin / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);

        samba = std::make_unique<SambaServer>(std::vector<std::string>{"docs", "plans"});
        samba->ListSharesWithSmbclient();
        for (DesktopUser* u : {&ann, &bob}) {
            u->folder = dir / "users" / std::to_string(u->uid);
            u->output = dir / ("tarvel-" + u->account + ".out");
            moreOutputs.push_back(u->output);
            fs::create_directories(u->folder);
            fs::permissions(u->folder.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                         fs::perms::others_read | fs::perms::others_exec);
            // A home others may look into, as many systems make them: what keeps them out of the
            // agent's folders is the modes the agent gives those. The runtime folder is logind's 0700.
            for (const auto& [folder, mode] : {std::pair{u->Home(), 0755}, std::pair{u->Runtime(), 0700}}) {
                fs::create_directory(folder);
                ASSERT_EQ(::chown(folder.c_str(), u->uid, u->uid), 0);
                ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
            }
            const fs::path cookie = u->Home() / ".Xauthority";
            fs::copy_file(display.authorityFile(), cookie);
            ASSERT_EQ(::chown(cookie.c_str(), u->uid, u->uid), 0);
            ASSERT_EQ(::chmod(cookie.c_str(), 0600), 0);
            for (const auto& box : u->boxes) fs::create_directories(samba->ShareFolder(u->share) / box.name);
            u->server = StartCompanyServer(u->account, u->password, Profile(false, u->share, u->boxes),
                                           Profile(true, u->share, u->boxes));
        }
        ASSERT_EQ(RunAs(bob, "test -r /dev/fuse && test -w /dev/fuse && echo yes"), "yes\n");
    }

    void TearDown() override
    {
        if (IsSkipped()) return;
        for (DesktopUser* u : {&ann, &bob}) {
            if (u->agent && u->agent->Running()) Shot("at-the-end-" + u->account);
            u->agent.reset(); // killed when still running; its helpers take its mounts down
        }
        AgentEndToEndTest::TearDown();
        for (DesktopUser* u : {&ann, &bob}) u->server.reset();
    }

    // argv run as the user: their uid and gid, no other groups, no capabilities, and only the
    // environment given (a session's, and the user's own names).
    std::vector<std::string> AsUser(const DesktopUser& u, const std::vector<std::string>& argv) const
    {
        std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(u.uid), "--regid=" + std::to_string(u.uid),
                                        "--clear-groups", "--inh-caps=-all", "--pdeathsig=KILL", "env", "-i",
                                        "HOME=" + u.Home().string(), "USER=" + u.name, "LOGNAME=" + u.name};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // A shell script run as the user with the arguments as $1...: what it printed, or nullopt when
    // it failed.
    std::optional<std::string> RunAs(const DesktopUser& u, const std::string& script,
                                     const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> argv = AsUser(u, {"PATH=/usr/bin:/bin", "/bin/sh", "-c", script, "sh"});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const fs::path out = dir / ("as-user-" + std::to_string(++runs) + ".out");
        ChildProcess shell(argv, out);
        const auto status = shell.Wait(60s);
        std::string text = ReadText(out);
        fs::remove(out);
        if (status != std::optional<int>(0)) return std::nullopt;
        return text;
    }

    // The names in a folder as the user sees them (only they may enter their drive).
    std::set<std::string> ListAs(const DesktopUser& u, const fs::path& folder)
    {
        std::set<std::string> names;
        std::istringstream lines(RunAs(u, "ls -A1 \"$1\"", {folder.string()}).value_or(""));
        for (std::string line; std::getline(lines, line);) names.insert(line);
        return names;
    }

    void StartAgentAs(DesktopUser& u)
    {
        u.windowsBefore.clear();
        for (const auto& w : VisibleTopLevelWindows(display.display())) u.windowsBefore.insert(w.id);
        std::ofstream(u.output, std::ios::app) << "---- start\n";
        u.agent = std::make_unique<ChildProcess>(
            AsUser(u, {"DISPLAY=" + display.display(), "XAUTHORITY=" + (u.Home() / ".Xauthority").string(),
                       "XDG_RUNTIME_DIR=" + u.Runtime().string(), "NO_AT_BRIDGE=1",
                       "PATH=" + userBin.string() + ":/usr/bin:/bin",
                       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-system-bus").string(),
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-session-bus").string(),
                       // The service itself, not the relay: it must see the user's own uid.
                       "TARVEL_PIPE_PATH=" + service.SocketPath().string(),
                       "TARVEL_REGISTRY_DIR=" + service.RegistryDir().string(),
                       "TARVEL_SMB_PORT=" + std::to_string(samba->port()), "TARVEL_TRACE=1", program.string()}),
            u.output);
    }

    // A window of the title that came up after the user's agent started.
    std::optional<TopLevelWindow> FindTitledOf(const DesktopUser& u, const std::string& title)
    {
        return FindWindow(
            [&](const TopLevelWindow& w) { return w.title == title && !w.overrideRedirect && !u.windowsBefore.count(w.id); },
            120s);
    }

    bool WindowGone(unsigned long id)
    {
        return WaitFor(
            [&] {
                const auto now = VisibleTopLevelWindows(display.display());
                return std::none_of(now.begin(), now.end(), [&](const auto& w) { return w.id == id; });
            },
            60s);
    }

    bool WaitForDriveOf(const DesktopUser& u)
    {
        return WaitFor([&] { return tarvel::platform::IsMountPoint(u.Drive().string()); }, 120s) &&
               WaitFor([&] { return ListAs(u, u.Drive()) == u.DriveNames(); }, 60s);
    }

    // The sign-in dialog of the user's agent, once it asked the server; the password signs in.
    void SignInAs(DesktopUser& u, std::size_t readyBefore)
    {
        const auto login = FindTitledOf(u, "Login");
        ASSERT_TRUE(login) << ReadText(u.output);
        ASSERT_TRUE(WaitFor([&] { return Occurrences("CLoginDlg: sign-in type", u.output) > readyBefore; }, 120s))
            << ReadText(u.output);
        Shot("sign-in-" + u.account);
        ASSERT_TRUE(TypeInto(*login, u.password));
        ASSERT_TRUE(WaitForDriveOf(u)) << ListAs(u, u.Drive()).size() << " names\n" << ReadText(u.output);
        Shot("signed-in-" + u.account);
    }

    // No account yet: the search finds no server in the test's network, the custom server dialog
    // takes the user's server, the enrolment dialog the account, and the sign-in follows.
    void EnrolAndSignIn(DesktopUser& u)
    {
        const auto custom = FindTitledOf(u, "Customize server address");
        ASSERT_TRUE(custom) << ReadText(u.output);
        Shot("custom-server-" + u.account);
        ASSERT_TRUE(TypeInto(*custom, u.server->Address()));
        ASSERT_TRUE(WindowGone(custom->id)) << ReadText(u.output);
        const auto enrolment = FindTitledOf(u, "Enable user");
        ASSERT_TRUE(enrolment) << ReadText(u.output);
        const std::size_t ready = Occurrences("CLoginDlg: sign-in type", u.output);
        ASSERT_TRUE(TypeInto(*enrolment, u.account));
        ASSERT_TRUE(WaitFor([&] { return RequestsOf(*u.server, u.account, true) > 0; }, 60s));
        SignInAs(u, ready);
    }

    void StopAgentOf(DesktopUser& u)
    {
        u.agent->Signal(SIGTERM);
        EXPECT_EQ(u.agent->Wait(90s), std::optional<int>(0)) << ReadText(u.output);
        EXPECT_TRUE(WaitFor([&] { return MountsUnder(u.folder).empty(); }, 60s)) << MountInfo();
    }

    // Owner and permission bits of a path; a failed stat gives uid -1.
    std::pair<uid_t, unsigned> OwnerAndMode(const fs::path& path)
    {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
        return {st.st_uid, st.st_mode & 07777};
    }
};

TEST_F(TwoDesktopUsersTest, EachEnrolsTheirOwnAccountAndServerAndKeepsTheirOwnFolders)
{
    // The first user enrols and signs in; the second does the same while the first one's agent runs on.
    for (DesktopUser* u : {&ann, &bob}) {
        StartAgentAs(*u);
        EnrolAndSignIn(*u);
        if (HasFatalFailure()) return;
    }

    // Each writes a note into their personal safe through their drive: it lands, encrypted, in their
    // own local folder's safe.
    for (DesktopUser* u : {&ann, &bob}) {
        SCOPED_TRACE(u->account);
        const std::string note = "note of " + u->account;
        EXPECT_EQ(RunAs(*u, "printf %s \"$2\" > \"$1/_Personal Safe_/note.txt\" && cat \"$1/_Personal Safe_/note.txt\"",
                        {u->Drive().string(), note}),
                  note);
        const auto backing = List(u->PersonalSafe());
        ASSERT_EQ(backing.size(), 1u);
        const fs::path file = u->PersonalSafe() / *backing.begin();
        EXPECT_EQ(file.filename().string().find("note"), std::string::npos);
        EXPECT_EQ(ReadText(file).find(note), std::string::npos);
        EXPECT_EQ(OwnerAndMode(file).first, u->uid);

        // The local folder is the user's own ~/Tarvel, written by them alone; what is secret in it
        // and the outdoor profile are theirs alone.
        const auto local = OwnerAndMode(u->Local());
        EXPECT_EQ(local.first, u->uid);
        EXPECT_EQ(local.second & 0022, 0u) << std::oct << local.second;
        for (const fs::path& folder : {u->Local() / "MySafebox", u->PersonalSafe(), u->OutdoorProfile().parent_path()})
            EXPECT_EQ(OwnerAndMode(folder), std::make_pair(u->uid, 0700u)) << folder;
        EXPECT_TRUE(fs::is_regular_file(u->OutdoorProfile()));
        EXPECT_TRUE(WaitFor([&] { return ReadText(u->Runtime() / "opened.txt").find(u->Drive().string()) != std::string::npos; }, 30s));
    }

    // Neither reaches the other's drive, personal safe or outdoor profile; the owner does.
    for (auto [u, other] : {std::pair{&ann, &bob}, std::pair{&bob, &ann}}) {
        SCOPED_TRACE(other->account + " looks at " + u->account + "'s");
        const fs::path safeFile = u->PersonalSafe() / *List(u->PersonalSafe()).begin();
        const std::pair<const char*, fs::path> attempts[] = {
            {"ls", u->Drive()}, {"ls", u->PersonalSafe()}, {"cat", safeFile}, {"cat", u->OutdoorProfile()}};
        for (const auto& [command, target] : attempts) {
            const std::string script = std::string(command) + " \"$1\" >/dev/null 2>&1 || echo refused";
            EXPECT_EQ(RunAs(*u, script, {target.string()}), "") << command << " " << target;
            EXPECT_EQ(RunAs(*other, script, {target.string()}), "refused\n") << command << " " << target;
        }
    }

    // Their settings are in their own stores; the machine's holds none of them.
    const fs::path machine = service.RegistryDir();
    const std::string product = settings::kProductKey;
    for (const auto& [name, value] : StoredValues(machine, product))
        EXPECT_EQ(name, "CAFile") << "machine-wide: " << name << " = " << value;
    for (DesktopUser* u : {&ann, &bob}) {
        SCOPED_TRACE(u->account);
        EXPECT_FALSE(fs::exists(machine / "HKEY_LOCAL_MACHINE" / "Software" / "Holmvard" / "Tarvel" / u->account));
        const fs::path store = machine / "users" / std::to_string(u->uid);
        EXPECT_EQ(OwnerAndMode(store), std::make_pair(u->uid, 0700u));
        auto values = StoredValues(store, product);
        EXPECT_EQ(values["LastAccount"], u->account);
        EXPECT_EQ(values["LocalFolderPath"], u->Local().string());
        EXPECT_EQ(values.count("CAFile"), 0u);
        EXPECT_NE(StoredValues(store, product + "\\" + u->account)["Server1"].find(u->server->Address()), std::string::npos);
    }

    for (DesktopUser* u : {&ann, &bob}) StopAgentOf(*u);

    // The next start of each offers the sign-in of their own account at their own server, not the
    // enrolment, and their drive comes back with the note in their personal safe.
    for (DesktopUser* u : {&ann, &bob}) {
        SCOPED_TRACE(u->account);
        const std::size_t asked = RequestsOf(*u->server, u->account, true);
        const std::size_t ready = Occurrences("CLoginDlg: sign-in type", u->output);
        StartAgentAs(*u);
        SignInAs(*u, ready);
        if (HasFatalFailure()) return;
        EXPECT_GT(RequestsOf(*u->server, u->account, true), asked);
        for (const auto& w : VisibleTopLevelWindows(display.display())) EXPECT_NE(w.title, "Enable user");
        EXPECT_EQ(RunAs(*u, "cat \"$1/_Personal Safe_/note.txt\"", {u->Drive().string()}), "note of " + u->account);
    }
    for (DesktopUser* u : {&ann, &bob}) {
        EXPECT_EQ(RequestsOf(*u->server, u->account, false), 0u) << u->server->Address() << " heard of another account";
        StopAgentOf(*u);
    }
}

} // namespace
