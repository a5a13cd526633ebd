// The Debian package as `cpack -G DEB` makes it from this build: what it holds and where, what the
// files it installs name, its maintainer scripts' duties, and lintian's verdict. dpkg-deb and
// lintian read the package, never the code that made it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvel::test::ChildProcess;
using tarvel::test::ReadFileBytes;
using tarvel::test::TempDir;

struct ToolRun {
    std::optional<int> status;
    std::string output;
};

ToolRun RunTool(const std::vector<std::string>& argv, const fs::path& log, std::chrono::seconds limit)
{
    fs::remove(log);
    ChildProcess child(argv, log);
    ToolRun run;
    run.status = child.Wait(limit);
    run.output = fs::exists(log) ? ReadFileBytes(log) : std::string();
    return run;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One entry of `dpkg-deb --contents`: "drwxr-xr-x root/root 0 2026-01-01 00:00 ./opt/tarvel/".
struct Entry {
    std::string mode, owner, target;
};

std::map<std::string, Entry> Contents(const std::string& listing)
{
    std::map<std::string, Entry> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Entry e;
        std::string size, date, time, path, arrow;
        if (!(fields >> e.mode >> e.owner >> size >> date >> time >> path)) continue;
        fields >> arrow >> e.target; // a link: "-> target"
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        out[path.substr(path.rfind("./", 0) == 0 ? 1 : 0)] = e;
    }
    return out;
}

TEST(Package, DebianPackage)
{
    TempDir dir{"package"};
    const fs::path out = dir / "out";
    const ToolRun packed = RunTool({CPACK_COMMAND, "-G", "DEB", "--config", std::string(BUILD_FOLDER) + "/CPackConfig.cmake",
                                "-B", out.string()},
                               dir / "cpack.log", 600s);
    ASSERT_EQ(packed.status, 0) << packed.output;
    fs::path deb;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << packed.output;

    const ToolRun listed = RunTool({"dpkg-deb", "--contents", deb.string()}, dir / "contents.log", 60s);
    ASSERT_EQ(listed.status, 0) << listed.output;
    const auto contents = Contents(listed.output);

    // The agent and its helpers in their own program folder, the service with the system's.
    struct Expected {
        const char* path;
        char type; // '-' file, 'l' link
        bool executable;
    };
    for (const Expected& want : {Expected{"/opt/tarvel/Tarvel", '-', true},
                                 Expected{"/opt/tarvel/tarvel-netshare", '-', true},
                                 Expected{"/opt/tarvel/libexec/tarvel/tarvel-drive", '-', true},
                                 Expected{"/opt/tarvel/libexec/tarvel/tarvel-install-registry", '-', true},
                                 Expected{"/opt/tarvel/uninstall", '-', true},
                                 Expected{"/usr/sbin/Kestrand", '-', true},
                                 Expected{"/usr/bin/tarvel", 'l', false},
                                 Expected{"/lib/systemd/system/kestrand.service", '-', false},
                                 Expected{"/etc/xdg/autostart/tarvel.desktop", '-', false},
                                 Expected{"/usr/share/applications/tarvel.desktop", '-', false},
                                 Expected{"/usr/share/icons/hicolor/64x64/apps/tarvel.png", '-', false},
                                 Expected{"/usr/share/doc/tarvel/copyright", '-', false},
                                 Expected{"/usr/share/doc/tarvel/changelog.gz", '-', false}}) {
        SCOPED_TRACE(want.path);
        const auto found = contents.find(want.path);
        ASSERT_NE(found, contents.end()) << listed.output;
        EXPECT_EQ(found->second.mode[0], want.type);
        if (want.type == '-') {
            EXPECT_EQ(found->second.mode[3] == 'x', want.executable) << found->second.mode;
        }
    }
    EXPECT_EQ(contents.at("/usr/bin/tarvel").target, "/opt/tarvel/Tarvel");
    for (const auto& [path, entry] : contents) EXPECT_EQ(entry.owner, "root/root") << path;
    // errLogs/ is the service's to make, beside the agent; nothing installs the agent in a bin/.
    for (const char* absent : {"/opt/tarvel/bin", "/opt/tarvel/sbin", "/opt/tarvel/errLogs"})
        EXPECT_EQ(contents.count(absent), 0u) << absent;

    // What the installed files name.
    const fs::path root = dir / "root";
    const ToolRun extracted = RunTool({"dpkg-deb", "--extract", deb.string(), root.string()}, dir / "x.log", 60s);
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    const std::string unit = ReadFileBytes(root / "lib/systemd/system/kestrand.service");
    EXPECT_TRUE(Has(unit, "\nExecStart=/usr/sbin/Kestrand\n")) << unit;
    EXPECT_TRUE(Has(unit, "\nReadWritePaths=-/opt/tarvel\n")) << unit;
    EXPECT_TRUE(Has(ReadFileBytes(root / "etc/xdg/autostart/tarvel.desktop"), "\nExec=\"/opt/tarvel/Tarvel\" -PowerOn\n"));
    // The entry is a conffile and stays after a removal: the desktop then skips it.
    EXPECT_TRUE(Has(ReadFileBytes(root / "etc/xdg/autostart/tarvel.desktop"), "\nTryExec=/opt/tarvel/Tarvel\n"));
    const std::string menu = ReadFileBytes(root / "usr/share/applications/tarvel.desktop");
    EXPECT_TRUE(Has(menu, "\nExec=/opt/tarvel/Tarvel\n")) << menu;
    EXPECT_TRUE(Has(menu, "\nIcon=tarvel\n")) << menu;
    EXPECT_TRUE(Has(ReadFileBytes(root / "opt/tarvel/uninstall"), "dpkg --remove tarvel"));

    // The maintainer scripts: the record the service's errLogs rule needs, the service's life, and
    // a purge that removes the machine-wide state.
    const fs::path control = dir / "control";
    const ToolRun ctl = RunTool({"dpkg-deb", "--control", deb.string(), control.string()}, dir / "c.log", 60s);
    ASSERT_EQ(ctl.status, 0) << ctl.output;
    const std::string postinst = ReadFileBytes(control / "postinst");
    EXPECT_TRUE(Has(postinst, "/opt/tarvel/libexec/tarvel/tarvel-install-registry register /opt/tarvel/uninstall"))
        << postinst;
    EXPECT_TRUE(Has(postinst, "deb-systemd-helper enable kestrand.service")) << postinst;
    EXPECT_TRUE(Has(postinst, "restart kestrand.service")) << postinst;
    const std::string prerm = ReadFileBytes(control / "prerm");
    EXPECT_TRUE(Has(prerm, "stop kestrand.service")) << prerm;
    EXPECT_TRUE(Has(prerm, "tarvel-install-registry unregister /opt/tarvel/uninstall")) << prerm;
    const std::string postrm = ReadFileBytes(control / "postrm");
    EXPECT_TRUE(Has(postrm, "rm -rf /var/lib/tarvel /opt/tarvel/errLogs")) << postrm;
    EXPECT_EQ(ReadFileBytes(control / "conffiles"), "/etc/xdg/autostart/tarvel.desktop\n");
    const std::string fields = ReadFileBytes(control / "control");
    EXPECT_TRUE(Has(fields, "\nDepends: ")) << fields;
    EXPECT_TRUE(Has(fields, "fuse3")) << fields;
    EXPECT_TRUE(Has(fields, "wx3.2-i18n")) << fields; // the toolkit's own buttons in Chinese
    EXPECT_TRUE(Has(fields, "libc6")) << fields;

    // lintian (apt-get install lintian) is the judge of the package's form: no error.
    const ToolRun linted = RunTool({"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb.string()},
                               dir / "lintian.log", 600s);
    ASSERT_TRUE(linted.status.has_value()) << "lintian did not end";
    EXPECT_EQ(*linted.status, 0) << (*linted.status == 127 ? "lintian is not installed (apt-get install lintian)\n" : "")
                                 << linted.output;
    EXPECT_FALSE(Has("\n" + linted.output, "\nE: ")) << linted.output;
}

} // namespace
