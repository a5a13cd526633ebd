// The product as `cmake --install` leaves it: a real install of this build into a temporary prefix
// reached through a link, the installed Kestrand on a temporary socket, an error line logged by a
// program in the installed folder running as nobody, and the uninstaller. Also a staged install
// and the registry tool on its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "agent/core/AppVersion.h"
#include "install/InstallRecord.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/support/Files.h"
#include "tests/support/KestrandProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvel::platform::WinRegistryKey;
using tarvel::test::KestrandProcess;
using tarvel::test::ReadFileBytes;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;

struct Outcome {
    std::optional<int> status; // nullopt: did not end in time (it was killed)
    std::string output;        // standard output and error
};

// Runs a program with the test's environment plus `extraEnv`, its output into a file of `dir`.
Outcome RunCommand(const std::vector<std::string>& argv, const fs::path& dir,
                   const std::vector<std::string>& extraEnv = {}, std::chrono::seconds limit = 60s)
{
    static int runs = 0;
    const fs::path log = dir / ("run-" + std::to_string(++runs) + ".log");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome out;
    if (rc != 0) {
        out.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            out.output = ReadFileBytes(log) + "\n(killed after " + std::to_string(limit.count()) + " s)";
            return out;
        }
        std::this_thread::sleep_for(20ms);
    }
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.output = ReadFileBytes(log);
    return out;
}

// Every path below `root`, relative, folders with a trailing "/".
std::set<std::string> Tree(const fs::path& root)
{
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
}

std::optional<std::string> RegistryValue(const fs::path& store, const std::string& name)
{
    try {
        WinRegistryKey key("HKEY_LOCAL_MACHINE\\" + std::string(tarvel::install::kUninstallKey), true, 0,
                           store);
        if (!key.exists() || !key.exists(name)) return std::nullopt;
        return key.getString(name);
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

// UTF-16LE bytes as narrow text (the test's lines are ASCII).
std::string Narrow(const std::string& utf16)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) out.push_back(utf16[i + 1] == 0 ? utf16[i] : '?');
    return out;
}

class InstallTest : public ::testing::Test {
protected:
    TempDir dir{"install"};

    void SetUp() override
    {
        // The installed programs run as nobody, who must reach them.
        fs::permissions(dir.path(), fs::perms(0755));
    }

    Outcome Install(const fs::path& prefix, const std::vector<std::string>& extraArgs = {},
                    const std::vector<std::string>& extraEnv = {})
    {
        std::vector<std::string> argv = {CMAKE_COMMAND_PATH, "--install", BUILD_FOLDER, "--prefix",
                                         prefix.string()};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        return RunCommand(argv, dir.path(), extraEnv, 120s);
    }
};

TEST_F(InstallTest, RealInstallRecordsItselfAndTheInstalledAgentsErrorLineLands)
{
    // The prefix is reached through a link, as the agent's folder may be; the agent sees its folder
    // with links resolved (/proc/self/exe), and the record must name the same folder.
    const fs::path real = dir / "real", prefixReal = real / "tarvel";
    const fs::path prefix = dir / "opt" / "tarvel";
    fs::create_directories(prefixReal / "sbin"); // there before, empty: it stays
    fs::create_symlink(real, dir / "opt");
    std::ofstream(prefixReal / "notes.txt") << "not the install's";
    fs::create_directories(dir / "service");
    KestrandProcess service((prefix / "sbin" / "Kestrand").string(), dir / "service");
    const fs::path store = service.RegistryDir();

    // The unit goes where systemd reads (the staged test checks it), not into this machine's.
    const Outcome installed = Install(prefix, {"--component", "tarvel"});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(RegistryValue(store, "UninstallString"), "\"" + (prefixReal / "uninstall").string() + "\"");
    const std::set<std::string> afterInstall = Tree(prefixReal);
    // The agent lies in the prefix itself, the folder whose errLogs/ the service accepts (below).
    for (const char* file : {"sbin/Kestrand", "libexec/tarvel/tarvel-install-registry", "uninstall", "Tarvel",
                             "libexec/tarvel/tarvel-drive"})
        EXPECT_TRUE(afterInstall.count(file)) << file << " in " << ::testing::PrintToString(afterInstall);

    // The installed service, and a program of the installed folder logging as an unprivileged user.
    ASSERT_TRUE(service.Start()) << ReadFileBytes(service.TraceFile());
    fs::copy_file(ERRLOG_PROBE, prefixReal / "errlog-probe");
    fs::permissions(prefixReal / "errlog-probe", fs::perms(0755));
    const Outcome logged = RunCommand(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", (prefix / "errlog-probe").string()},
        dir.path());
    ASSERT_EQ(logged.status, 0) << logged.output;
    ASSERT_TRUE(fs::is_directory(prefixReal / "errLogs")) << ReadFileBytes(service.TraceFile());
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(prefixReal / "errLogs")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].filename().string().rfind("errLog_", 0), 0u) << logs[0];
    const std::string line = Narrow(ReadFileBytes(logs[0]));
    EXPECT_NE(line.find("[ERROR] " + std::string(kProgramVersion) + ", main(12), code=4242"),
              std::string::npos)
        << line;
    EXPECT_EQ(service.Stop(), 0);

    // The agent keeps its language beside the record; the uninstaller leaves it, as it leaves the
    // error logs, the file and the folder that were there before.
    {
        WinRegistryKey key("HKEY_LOCAL_MACHINE\\" + std::string(tarvel::install::kUninstallKey), false, 0,
                           store);
        key.setString("NSIS:Language", "1033");
    }
    const Outcome removed = RunCommand({(prefix / "uninstall").string()}, dir.path());
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(RegistryValue(store, "UninstallString"), std::nullopt);
    EXPECT_EQ(RegistryValue(store, "NSIS:Language"), "1033");
    EXPECT_EQ(Tree(prefixReal), (std::set<std::string>{"sbin/", "notes.txt", "errlog-probe", "errLogs/",
                                                       "errLogs/" + logs[0].filename().string()}));
}

TEST_F(InstallTest, StagedInstallRecordsNothingAndPutsTheUnitWhereSystemdReads)
{
    const fs::path stage = dir / "stage", store = dir / "registry";
    const Outcome installed =
        Install("/opt/tarvel", {}, {"DESTDIR=" + stage.string(), "TARVEL_REGISTRY_DIR=" + store.string()});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_FALSE(fs::exists(store)) << "a staged install records nothing";
    EXPECT_TRUE(fs::exists(stage / "opt/tarvel/sbin/Kestrand"));
    EXPECT_TRUE(fs::exists(stage / "opt/tarvel/libexec/tarvel/tarvel-install-registry"));

    // The uninstaller names the installed paths, never the stage.
    const std::string uninstaller = ReadFileBytes(stage / "opt/tarvel/uninstall");
    EXPECT_NE(uninstaller.find("\n# installed: /opt/tarvel/sbin/Kestrand\n"), std::string::npos)
        << uninstaller;
    EXPECT_EQ(uninstaller.find(stage.string()), std::string::npos) << uninstaller;

    // Exactly one unit, in a folder systemd reads units from, naming the installed program and the
    // agent's folder as the one it may write.
    std::vector<fs::path> units;
    for (const auto& e : fs::recursive_directory_iterator(stage))
        if (e.path().filename() == "kestrand.service") units.push_back(e.path());
    ASSERT_EQ(units.size(), 1u);
    const std::string unitFolder = "/" + fs::relative(units[0].parent_path(), stage).string();
    const std::set<std::string> systemdFolders = {"/etc/systemd/system", "/run/systemd/system",
                                                  "/usr/local/lib/systemd/system", "/lib/systemd/system",
                                                  "/usr/lib/systemd/system"};
    EXPECT_TRUE(systemdFolders.count(unitFolder)) << unitFolder;
    const std::string unit = ReadFileBytes(units[0]);
    EXPECT_NE(unit.find("\nExecStart=/opt/tarvel/sbin/Kestrand\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nReadWritePaths=-/opt/tarvel\n"), std::string::npos) << unit;
}

// The registry tool on its own: what it refuses, and that taking a record back touches nothing
// that is not that record.
TEST_F(InstallTest, RegistryToolWritesAndTakesBackOnlyItsOwnRecord)
{
    const fs::path store = dir / "registry";
    ScopedEnv registry("TARVEL_REGISTRY_DIR", store.string());
    const fs::path mine = dir / "mine" / "uninstall", other = dir / "other" / "uninstall";
    for (const auto& p : {mine, other}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    }
    const fs::path notUtf8 = dir / std::string("caf\xe9");
    fs::create_directories(notUtf8);
    std::ofstream(notUtf8 / "uninstall") << "#!/bin/sh\n";
    auto tool = [&](const std::string& command, const fs::path& path) {
        return RunCommand({REGISTRY_TOOL, command, path.string()}, dir.path());
    };

    struct Refused {
        fs::path path;
        const char* why;
    };
    for (const Refused& r :
         {Refused{dir / "missing" / "uninstall", "cannot resolve"}, Refused{dir / "mine", "not a file"},
          Refused{notUtf8 / "uninstall", "not UTF-8"}}) {
        const Outcome out = tool("register", r.path);
        EXPECT_EQ(out.status, 1) << r.path << out.output;
        EXPECT_NE(out.output.find(r.why), std::string::npos) << out.output;
    }
    EXPECT_FALSE(fs::exists(store)) << "nothing written for a refused path";
    EXPECT_EQ(tool("record", mine).status, 2);

    // Another installation's record stays; then ours goes, and the key once nothing is left in it.
    ASSERT_EQ(tool("register", other).status, 0);
    EXPECT_EQ(tool("unregister", mine).status, 0);
    EXPECT_EQ(RegistryValue(store, "UninstallString"), "\"" + other.string() + "\"");
    ASSERT_EQ(tool("register", mine).status, 0);
    EXPECT_EQ(RegistryValue(store, "UninstallString"), "\"" + mine.string() + "\"");
    const Outcome out = tool("unregister", mine);
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(RegistryValue(store, "UninstallString"), std::nullopt);
    WinRegistryKey key("HKEY_LOCAL_MACHINE\\" + std::string(tarvel::install::kUninstallKey), true, 0, store);
    EXPECT_FALSE(key.exists());
    EXPECT_EQ(tool("unregister", mine).status, 0) << "nothing recorded is not an error";
}

} // namespace
