#include "service/ServiceRequests.h"
#include "service/ServiceTrace.h"

#include "Common/config/ZQ_Config.h"
#include "platform/win/DebugOutput.h"
#include "tests/support/Bytes.h"
#include "tests/support/Calendar.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::pipe;
using namespace tarvel::service;
using tarvel::test::Bytes;
using tarvel::test::ReadFileBytes;
using tarvel::test::TempDir;
using tarvel::test::Utf16Le;
namespace fs = std::filesystem;

namespace {

// A payload of exactly 1024 bytes on the heap, so that a read past it is caught by AddressSanitizer.
struct Payload {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kPipePayloadSize]()};
    std::size_t used = 0;

    Payload& U16(std::uint16_t v)
    {
        PutU16(bytes.get() + used, v);
        used += 2;
        return *this;
    }
    Payload& Raw(const std::string& s)
    {
        std::memcpy(bytes.get() + used, s.data(), s.size());
        used += s.size();
        return *this;
    }
    // u16 length and the UTF-16LE bytes of an ASCII path.
    Payload& Path(const std::string& ascii)
    {
        return U16(static_cast<std::uint16_t>(ascii.size() * 2)).Raw(Utf16Le(ascii));
    }
    const unsigned char* get() const { return bytes.get(); }
};

struct RegWrite {
    std::string key, name, type, text;
    std::uint32_t number = 0;
};

class ServiceRequestsTest : public ::testing::Test {
protected:
    TempDir dir{"svcreq"};
    fs::path local = dir / "local";
    fs::path install = dir / "opt";
    fs::path errLogs = install / "errLogs";
    FixedLocations locations{local.string() + "/", install.string()};
    std::vector<RegWrite> writes;
    bool writerResult = true;
    int cleanerStarts = 0;
    RequestHandlers handlers{
        locations, [this] { ++cleanerStarts; },
        [] { return tarvel::test::CalendarTime(2026, 1, 2, 3, 4, 5); },
        RegistryWriter{[this](const std::string& k, const std::string& n, const std::string& v, const fs::path&) {
                           writes.push_back({k, n, "0", v});
                           return writerResult;
                       },
                       [this](const std::string& k, const std::string& n, std::uint32_t v, const fs::path&) {
                           writes.push_back({k, n, "1", "", v});
                           return writerResult;
                       },
                       nullptr}};

    void SetUp() override
    {
        fs::create_directories(local);
        fs::create_directories(install);
        AsPeer(0);
    }

    // Unless a test says otherwise, the client is root.
    Peer peer;
    void AsPeer(uid_t uid) { peer = tarvel::platform::PeerCredentials{4321, uid, uid}; }

    int Reg(const std::string& text)
    {
        Payload p;
        p.Raw(text);
        return handlers.HandlePipeRegWrite(p.get(), peer);
    }
    int WriteFile(const std::string& path, const std::string& data)
    {
        Payload p;
        p.Path(path).U16(static_cast<std::uint16_t>(data.size())).Raw(data);
        return handlers.HandlePipeFileWriteData(p.get(), peer);
    }
    int Append(const std::string& path, const std::string& text)
    {
        Payload p;
        p.Path(path).U16(static_cast<std::uint16_t>(text.size() * 2)).Raw(Utf16Le(text));
        return handlers.HandlePipeFileAppendString(p.get(), peer);
    }
    int MakeFolder(const std::string& path)
    {
        Payload p;
        p.Path(path);
        return handlers.HandlePipeCreateFolder(p.get(), peer);
    }
};

const std::string kProduct = "Software\\Holmvard\\Tarvel";

} // namespace

TEST_F(ServiceRequestsTest, RegistryTextsAreSplitAndTyped)
{
    struct Case {
        std::string text;
        int result;
        std::string type; // empty: nothing written
        std::string value;
        std::uint32_t number;
    } cases[] = {
        {kProduct + "|LastAccount|0|bob", 0, "0", "bob", 0},
        {kProduct + "|LastAccount|0|", 0, "0", "", 0},
        {kProduct + "|UserState|1|12ab", 0, "1", "", 12},
        {kProduct + "|UserState|1|", 0, "1", "", 0},
        {kProduct + "|UserState|1|0", 0, "1", "", 0},
        {kProduct + "|UserState|1|-1", 0, "1", "", 0xFFFFFFFFu},
        {kProduct + "|UserState|1| +7", 0, "1", "", 7},
        {kProduct + "|UserState|2|5", 3, "", "", 0},
        {kProduct + "|UserState|01|5", 3, "", "", 0},
        {kProduct + "|UserState", 3, "", "", 0},
        // Data runs to the end of the text, further "|" included.
        {kProduct + "|ProxyURL|0|a|b|c", 0, "0", "a|b|c", 0},
        {"Software\\Other|X|0|v", 1, "", "", 0},
    };
    for (const auto& c : cases) {
        writes.clear();
        EXPECT_EQ(Reg(c.text), c.result) << c.text;
        if (c.type.empty()) {
            EXPECT_TRUE(writes.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(writes.size(), 1u) << c.text;
        EXPECT_EQ(writes[0].type, c.type) << c.text;
        EXPECT_EQ(writes[0].key, kProduct);
        EXPECT_EQ(writes[0].text, c.value) << c.text;
        EXPECT_EQ(writes[0].number, c.number) << c.text;
    }
    writerResult = false;
    EXPECT_EQ(Reg(kProduct + "|LastAccount|0|bob"), 1);
}

TEST_F(ServiceRequestsTest, FunctionCodesOutsideOneToFiveAreBadRequests)
{
    PipeMessage m;
    m.Clear();
    for (int code : {0, 6, 255}) {
        m.SetFunction(static_cast<std::uint8_t>(code));
        EXPECT_EQ(handlers.Handle(m, std::nullopt), PipeResultBadRequest) << code;
    }
    m.SetFunction(PipeFunction::CleanErrorLog);
    EXPECT_EQ(handlers.Handle(m, std::nullopt), PipeResultDone);
    EXPECT_EQ(handlers.Handle(m, std::nullopt), PipeResultDone);
    EXPECT_EQ(cleanerStarts, 2);
}

TEST_F(ServiceRequestsTest, LengthsBeyondThePayloadAreRefusedWithoutReadingPastIt)
{
    Payload noEnd;
    std::memset(noEnd.bytes.get(), 'A', kPipePayloadSize); // a registry text without its zero
    EXPECT_EQ(handlers.HandlePipeRegWrite(noEnd.get(), peer), 1);

    const std::string ini = (local / "desktop.ini").string();
    Payload pathTooLong;
    pathTooLong.U16(1023);
    EXPECT_EQ(handlers.HandlePipeFileWriteData(pathTooLong.get(), peer), 1);
    EXPECT_EQ(handlers.HandlePipeFileAppendString(pathTooLong.get(), peer), 1);
    EXPECT_EQ(handlers.HandlePipeCreateFolder(pathTooLong.get(), peer), 1);

    Payload dataTooLong;
    dataTooLong.Path(ini).U16(static_cast<std::uint16_t>(1024 - dataTooLong.used - 1));
    EXPECT_EQ(handlers.HandlePipeFileWriteData(dataTooLong.get(), peer), 1);
    EXPECT_EQ(handlers.HandlePipeFileAppendString(dataTooLong.get(), peer), 1);

    // The whole payload used, to the last byte.
    Payload full;
    full.Path(ini);
    std::string data(1024 - full.used - 2, 'z');
    full.U16(static_cast<std::uint16_t>(data.size())).Raw(data);
    EXPECT_EQ(handlers.HandlePipeFileWriteData(full.get(), peer), 0);
    EXPECT_EQ(ReadFileBytes(ini), data);

    Payload noLengthRoom; // the path fills the payload: no room for the data length
    std::string longPath(1022, 'p');
    noLengthRoom.U16(1022).Raw(longPath);
    EXPECT_EQ(handlers.HandlePipeFileWriteData(noLengthRoom.get(), peer), 1);
    EXPECT_FALSE(fs::exists(local / "nothing"));
}

TEST_F(ServiceRequestsTest, DesktopIniIsReplacedWhole)
{
    const fs::path ini = local / "desktop.ini";
    EXPECT_EQ(WriteFile(ini.string(), "[.ShellClassInfo]\r\n"), 0);
    EXPECT_EQ(ReadFileBytes(ini), "[.ShellClassInfo]\r\n");
    struct stat st;
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A read-only file is replaced, keeping its mode; no temporary file stays behind.
    chmod(ini.c_str(), 0444);
    EXPECT_EQ(WriteFile(ini.string(), "new"), 0);
    EXPECT_EQ(ReadFileBytes(ini), "new");
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1);

    EXPECT_EQ(WriteFile(ini.string(), ""), 0);
    EXPECT_EQ(ReadFileBytes(ini), "");

    // Never set-user-id, set-group-id, sticky or execute bits, whatever the old file had.
    chmod(ini.c_str(), 07777);
    EXPECT_EQ(WriteFile(ini.string(), "x"), 0);
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    // A file of more than one name is left alone: its other name may be anywhere.
    const fs::path other = dir / "other-name";
    ASSERT_EQ(link(ini.c_str(), other.c_str()), 0);
    EXPECT_EQ(WriteFile(ini.string(), "through the link"), 1);
    EXPECT_EQ(ReadFileBytes(other), "x");
    fs::remove(other);

    // A write that cannot be made is a failure, never a success.
    fs::remove(ini);
    fs::create_directory(ini);
    EXPECT_EQ(WriteFile(ini.string(), "x"), 1);
    EXPECT_TRUE(fs::is_directory(ini));
}

// Any client can point the local folder anywhere; root writes desktop.ini only into a folder that
// belongs to the client's user.
TEST_F(ServiceRequestsTest, DesktopIniOnlyInAFolderTheClientOwns)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    std::string trace;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view t) { trace += t; });
    const fs::path ini = local / "desktop.ini";
    struct Case {
        uid_t folderOwner;
        uid_t client;
        int result;
    } cases[] = {
        {0, 1000, 1},    // a folder of root's, asked by a user
        {1000, 1000, 0}, // the user's own folder
        {1000, 2000, 1}, // another user's folder
        {1000, 0, 0},    // root may write anywhere it could write itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.folderOwner) + " asked by " + std::to_string(c.client));
        fs::remove(ini);
        ASSERT_EQ(chown(local.c_str(), c.folderOwner, c.folderOwner), 0);
        AsPeer(c.client);
        EXPECT_EQ(WriteFile(ini.string(), "x"), c.result);
        EXPECT_EQ(fs::exists(ini), c.result == 0);
    }
    EXPECT_NE(trace.find("Kestrand: Refused request: function = 2, uid = 1000, pid = 4321, file in a folder "
                         "the client does not own \"" +
                         ini.string() + "\"\n"),
              std::string::npos)
        << trace;
}

TEST_F(ServiceRequestsTest, AppendWritesTimeStampedUtf16Lines)
{
    fs::create_directories(errLogs);
    const fs::path log = errLogs / "errLog_20260102.log";
    EXPECT_EQ(Append(log.string(), "[ERROR] a"), 0);
    EXPECT_EQ(Append(log.string(), "x\ny"), 0);
    const std::string expected = "\xFF\xFE" + Utf16Le("[2026/01/02, 03:04:05]:\t[ERROR] a\r\n") +
                                 Utf16Le("[2026/01/02, 03:04:05]:\tx\r\ny\r\n");
    EXPECT_EQ(tarvel::test::ToHex(tarvel::test::FromString(ReadFileBytes(log))),
              tarvel::test::ToHex(tarvel::test::FromString(expected)));

    // An empty file gets its byte-order mark like a new one.
    const fs::path empty = errLogs / "empty.log";
    {
        std::ofstream(empty.string());
    }
    EXPECT_EQ(Append(empty.string(), ""), 0);
    EXPECT_EQ(ReadFileBytes(empty), "\xFF\xFE" + Utf16Le("[2026/01/02, 03:04:05]:\t\r\n"));

    fs::remove_all(errLogs);
    EXPECT_EQ(Append(log.string(), "lost"), 5); // the folder is missing
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(ServiceRequestsTest, CreateFolderOnlyUnderAnExistingParent)
{
    EXPECT_EQ(MakeFolder(errLogs.string()), 0);
    EXPECT_TRUE(fs::is_directory(errLogs));
    EXPECT_EQ(MakeFolder(errLogs.string() + "/"), 0); // already there

    fs::remove_all(install);
    EXPECT_EQ(MakeFolder(errLogs.string()), 1); // the parent is missing
    EXPECT_FALSE(fs::exists(install));
}

TEST_F(ServiceRequestsTest, OnlyTheAgentsPlacesAreWritable)
{
    struct KeyCase {
        std::string key, name;
        bool allowed;
    } keys[] = {
        {kProduct, "LastAccount", true},
        {"SOFTWARE\\holmvard\\TARVEL", "DriveLetter", true},
        {kProduct + "\\alice", "Server1", true},
        {kProduct + "\\alice\\deeper", "x", false},
        {kProduct, "CAFile", false},
        {kProduct, "cafile", false},
        {kProduct + "\\alice", "CAFile", false},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tarvel", true},
        {"software\\microsoft\\windows\\currentversion\\run", "tarvel", true},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvel", "NSIS:Language", true},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Other", false},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvel", "UninstallString", false},
        {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other", "NSIS:Language", false},
        {"Software\\Holmvard\\TarvelX", "a", false},
        {"Software\\Holmvard", "a", false},
        {kProduct + "\\..\\..\\Other", "a", false},
        {kProduct + "\\.", "a", false},
        {kProduct + "\\", "a", false},
        {kProduct + "\\\\x", "a", false},
        {"\\" + kProduct, "a", false},
        {kProduct + "\\a/b", "a", false},
        {"System\\CurrentControlSet\\Services", "ImagePath", false},
        {"", "a", false},
    };
    for (const auto& c : keys) {
        EXPECT_EQ(IsRegistryWriteAllowed(c.key, c.name), c.allowed) << c.key << " " << c.name;
        writes.clear();
        EXPECT_EQ(Reg(c.key + "|" + c.name + "|0|v"), c.allowed ? 0 : 1) << c.key;
        EXPECT_EQ(writes.size(), c.allowed ? 1u : 0u);
    }

    const std::string l = local.string(), e = errLogs.string();
    struct PathCase {
        PathUse use;
        std::string path;
        bool allowed;
    } paths[] = {
        {PathUse::DesktopIni, l + "/desktop.ini", true},
        {PathUse::DesktopIni, l + "//./desktop.ini", true},
        {PathUse::DesktopIni, l + "/Desktop.ini", false},
        {PathUse::DesktopIni, l + "/sub/desktop.ini", false},
        {PathUse::DesktopIni, l + "/other.ini", false},
        {PathUse::DesktopIni, l + "/../local/desktop.ini", false},
        {PathUse::DesktopIni, "/etc/desktop.ini", false},
        {PathUse::DesktopIni, "desktop.ini", false},
        {PathUse::ErrorLogFile, e + "/errLog_20260102.log", true},
        {PathUse::ErrorLogFile, e + "/x.log", true},
        {PathUse::ErrorLogFile, e + "/.log", false},
        {PathUse::ErrorLogFile, e + "/x.txt", false},
        {PathUse::ErrorLogFile, e + "/sub/x.log", false},
        {PathUse::ErrorLogFile, install.string() + "/x.log", false},
        {PathUse::ErrorLogFile, e + "/../errLogs/x.log", false},
        {PathUse::ErrorLogFolder, e, true},
        {PathUse::ErrorLogFolder, e + "/", true},
        {PathUse::ErrorLogFolder, e + "/sub", false},
        {PathUse::ErrorLogFolder, install.string(), false},
        {PathUse::ErrorLogFolder, l, false},
    };
    for (const auto& c : paths) {
        auto normal = NormalisePath(c.path);
        EXPECT_EQ(normal && IsPathAllowed(c.use, *normal, locations), c.allowed) << c.path;
    }
    // Refused requests are answered 1 and change nothing.
    EXPECT_EQ(WriteFile("/etc/desktop.ini", "x"), 1);
    EXPECT_EQ(WriteFile(l + "/other.ini", "x"), 1);
    EXPECT_EQ(MakeFolder(l + "/made"), 1);
    EXPECT_EQ(Append(l + "/x.log", "x"), 1);
    EXPECT_TRUE(fs::is_empty(local));

    // Without the settings there is nothing to write to.
    FixedLocations none{std::nullopt, std::nullopt};
    EXPECT_FALSE(IsPathAllowed(PathUse::DesktopIni, l + "/desktop.ini", none));
    EXPECT_FALSE(IsPathAllowed(PathUse::ErrorLogFolder, e, none));
}

TEST_F(ServiceRequestsTest, LinksAreNeverFollowed)
{
    const fs::path outside = dir / "outside";
    {
        std::ofstream(outside.string()) << "precious";
    }
    fs::create_directories(errLogs);

    fs::create_symlink(outside, local / "desktop.ini");
    EXPECT_EQ(WriteFile((local / "desktop.ini").string(), "evil"), 1);
    fs::create_symlink(outside, errLogs / "x.log");
    EXPECT_EQ(Append((errLogs / "x.log").string(), "evil"), 5);
    EXPECT_EQ(ReadFileBytes(outside), "precious");
    EXPECT_TRUE(fs::is_symlink(local / "desktop.ini"));

    // A link in place of a folder on the way.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(local);
    fs::create_directory_symlink(elsewhere, local);
    EXPECT_EQ(WriteFile((local / "desktop.ini").string(), "evil"), 1);
    fs::remove_all(errLogs);
    fs::create_directory_symlink(elsewhere, errLogs);
    EXPECT_EQ(MakeFolder(errLogs.string()), 1);
    EXPECT_EQ(Append((errLogs / "y.log").string(), "evil"), 5);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ServiceRequestsTest, RefusalsNameThePeer)
{
    std::string trace;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view t) { trace += t; });
    PipeMessage m;
    m.Clear();
    m.SetFunction(PipeFunction::RegWrite);
    const std::string text = "System\\Setup\nKestrand: forged|CmdLine|0|sh";
    std::memcpy(m.Payload(), text.data(), text.size());
    EXPECT_EQ(handlers.Handle(m, tarvel::platform::PeerCredentials{4321, 1000, 1000}), 1);
    EXPECT_EQ(trace, "Kestrand: Refused request: function = 1, uid = 1000, pid = 4321, registry value "
                     "\"System\\Setup?Kestrand: forged|CmdLine\"\n");
}

// The writers reach the registry through the settings store, where the agent's reader finds them.
TEST(ServiceRegistryWriters, WriteThroughTheSettingsStore)
{
    TempDir dir("svcreg");
    setenv("TARVEL_REGISTRY_DIR", dir.str().c_str(), 1);
    EXPECT_TRUE(RegWriteString(kProduct, "LocalFolderPath", "/home/b\xC3\xA9/Tarvel"));
    EXPECT_TRUE(RegWriteDword(kProduct + "\\b\xC3\xA9", "LoginTypes", 0xFFFFFFFFu));
    std::string text;
    EXPECT_TRUE(RegReadString(kProduct, "LocalFolderPath", text));
    EXPECT_EQ(text, "/home/b\xC3\xA9/Tarvel");
    DWORD number = 0;
    EXPECT_TRUE(RegReadDword(kProduct + "\\b\xC3\xA9", "LoginTypes", number));
    EXPECT_EQ(number, 0xFFFFFFFFu);
    EXPECT_FALSE(RegWriteString(kProduct, "Bad", "\xFF\xFE")); // not text in the ANSI code page

    EXPECT_TRUE(RegWriteString(kUninstallKey, "UninstallString", "\"/opt/tarvel/uninstall\""));
    EXPECT_TRUE(RegWriteString(kProduct, "LocalFolderPath", "/home/b/Tarvel/"));
    auto locations = MakeRegistryLocations();
    EXPECT_EQ(locations->InstallFolder(), "/opt/tarvel");
    EXPECT_EQ(locations->LocalFolder(0, 0), "/home/b/Tarvel/");
    unsetenv("TARVEL_REGISTRY_DIR");
}

namespace {

std::chrono::steady_clock::time_point traceNow{};
std::chrono::steady_clock::time_point TestTraceClock()
{
    return traceNow;
}

} // namespace

// Any local user can make the service refuse as often as they like: each user gets a bounded
// share of the trace in each interval, the rest is summed up in one line, and the text a client
// sent is cut short.
TEST_F(ServiceRequestsTest, AUsersTracesAreBoundedAndSummed)
{
    using namespace tarvel::service;
    std::string trace;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view t) { trace += t; });
    SetTraceClock(TestTraceClock);
    auto lines = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = trace.find(needle); at != std::string::npos; at = trace.find(needle, at + 1)) ++n;
        return n;
    };

    AsPeer(1000);
    const std::string longName(1000, 'n');
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(Reg("System\\Setup|" + longName + "|0|x"), 1);
    EXPECT_EQ(lines("uid = 1000,"), kTraceLinesPerUser);
    EXPECT_EQ(trace.find(longName), std::string::npos);
    EXPECT_NE(trace.find("\"System\\Setup|" + std::string(kTracedClientText - 13, 'n') + "...\""), std::string::npos)
        << trace.substr(0, 400);

    // Another user is traced as before, while the first is still over their share.
    AsPeer(1001);
    EXPECT_EQ(Reg("System\\Setup|CmdLine|0|sh"), 1);
    EXPECT_EQ(lines("uid = 1001,"), 1u);

    // Once the interval is over, one line sums up what was withheld.
    traceNow += kTraceInterval;
    AsPeer(1000);
    EXPECT_EQ(Reg("System\\Setup|CmdLine|0|sh"), 1);
    EXPECT_NE(trace.find("Kestrand: uid = 1000: " + std::to_string(1000 - kTraceLinesPerUser) + " more lines withheld in 60 s"),
              std::string::npos);
    EXPECT_EQ(lines("uid = 1000,"), kTraceLinesPerUser + 1);
    FlushClientTraces(true);
    SetTraceClock(nullptr);
}
