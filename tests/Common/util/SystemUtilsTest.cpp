/*
 * Tests small system helpers: FILETIME to Unix milliseconds, the current time, hex formatting, the
 * server URL, percent-encoding, the replaceable network-share connector and the tagged debug
 * output. RecordingConnector stands in for the share connector and records each call, and the test
 * puts the previous connector back when done. TraceCapture routes debug output into a vector for
 * its lifetime. This lets the DebugPrint tests compare exact lines, including the prefix and the
 * length cut.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "platform/win/DebugOutput.h"
#include "tests/support/Bytes.h"

namespace {

using tarvel::platform::ScopedTraceSink;

TEST(Time, FileTimeArithmetic)
{
    // 1970-01-01 00:00:01 UTC as a FILETIME is 116444736000000000 + 10^7.
    const ULONGLONG oneSecond = 116444736000000000ULL + 10000000ULL;
    // FILETIME splits a 64-bit count of 100-nanosecond ticks into low and high 32-bit halves; 10^7
    // ticks past the epoch is one second, or 1000 ms.
    const FILETIME ft{static_cast<DWORD>(oneSecond & 0xFFFFFFFF), static_cast<DWORD>(oneSecond >> 32)};
    EXPECT_EQ(FileTimeToUnixMs(ft), 1000);
    const ULONGLONG epoch = 116444736000000000ULL;
    EXPECT_EQ(
        FileTimeToUnixMs(FILETIME{static_cast<DWORD>(epoch & 0xFFFFFFFF), static_cast<DWORD>(epoch >> 32)}),
        0);
}

TEST(Time, CurrentTimeFollowsTheSystemClock)
{
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const LONGLONG now = GetCurrentTimeMs();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The call is bracketed by two clock reads, with one millisecond of slack on each side for
    // rounding to milliseconds.
    EXPECT_GE(now, before - 1);
    EXPECT_LE(now, after + 1);
}

TEST(HexString, ThirtyTwoBytesLowerCase)
{
    const auto bytes = tarvel::test::FromHex("00 01 0a 0f 10 7f 80 ab cd ef ff 5a a5 c3 3c 99"
                                             "de ad be ef 01 23 45 67 89 ab cd ef fe dc ba 98");
    std::string out;
    // No length is passed: the helper reads a fixed 32 bytes, so the input holds exactly that
    // many.
    BytesToHexString(bytes.data(), out);
    EXPECT_EQ(out, "00010a0f107f80abcdefff5aa5c33c99deadbeef0123456789abcdeffedcba98");
    std::string untouched = "keep";
    // A null input leaves the output string as it was.
    BytesToHexString(nullptr, untouched);
    EXPECT_EQ(untouched, "keep");
}

TEST(ServerUrl, HostMustHaveSevenCharacters)
{
    std::string out = "keep";
    EXPECT_FALSE(BuildServerUrl(out, nullptr));
    EXPECT_FALSE(BuildServerUrl(out, ""));
    // Hosts under seven characters are refused without touching out.
    EXPECT_FALSE(BuildServerUrl(out, "1.2.3.")); // 6 characters
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(BuildServerUrl(out, "1.2.3.4")); // 7 characters
    EXPECT_EQ(out, "https://1.2.3.4:8443/TarvelServlet/Tarvel");
    EXPECT_TRUE(BuildServerUrl(out, "server.example.test"));
    EXPECT_EQ(out, "https://server.example.test:8443/TarvelServlet/Tarvel");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes)
{
    // Letters, digits and "-._~" pass through, as do characters listed in keep, such as '/' in the
    // last row; every other byte becomes %XX in upper-case hex, NUL included, because the full
    // std::string length is used.
    const struct {
        std::string in, keep, out;
    } cases[] = {
        {"aZ09-._~", "", "aZ09-._~"},
        {"&=+%/ ?#", "", "%26%3D%2B%25%2F%20%3F%23"},
        {"\xc3\xa9\n", "", "%C3%A9%0A"},
        {std::string("a\0b", 3), "", "a%00b"},
        {"", "", ""},
        {"/a b/c%", "/", "/a%20b/c%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.out) << "input \"" << c.in << "\"";
}

class RecordingConnector : public INetworkShareConnector {
public:
    // Stores each call as "host|user|password" and answers with whatever result is currently set.
    DWORD Connect(const std::string& host, const std::string& user, const std::string& password) override
    {
        calls.push_back(host + "|" + user + "|" + password);
        return result;
    }
    std::vector<std::string> calls;
    DWORD result = ERROR_SUCCESS;
};

TEST(NetworkShare, GoesThroughTheInstalledConnector)
{
    auto fake = std::make_shared<RecordingConnector>();
    // The old connector is kept and put back at the end so other tests find it unchanged.
    auto previous = SetNetworkShareConnector(fake);
    EXPECT_EQ(ConnectNetworkShare("nas01", "alice", "s3cret"), ERROR_SUCCESS);
    fake->result = ERROR_BAD_NETPATH;
    EXPECT_EQ(ConnectNetworkShare("nas02", "bob", ""), ERROR_BAD_NETPATH);
    // A null host is rejected before reaching the connector, so only two calls are recorded.
    EXPECT_EQ(ConnectNetworkShare(nullptr, "bob", ""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"nas01|alice|s3cret", "nas02|bob|"}));

    // Clearing the connector restores the platform default, which cannot join shares by itself.
    SetNetworkShareConnector(nullptr);
    EXPECT_EQ(ConnectNetworkShare("nas01", "alice", "s3cret"), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CancelNetworkShare("nas01", true), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(CancelNetworkShare(nullptr, true), ERROR_INVALID_PARAMETER);
    std::string folder = "untouched";
    // The default cannot resolve the path, so the call fails and folder keeps its value.
    EXPECT_FALSE(ResolveNetworkPath("\\\\nas01\\share", folder));
    EXPECT_FALSE(ResolveNetworkPath(nullptr, folder));
    EXPECT_EQ(folder, "untouched");
    SetNetworkShareConnector(previous);
}

class TraceCapture {
public:
    TraceCapture() : sink_([this](std::string_view s) { lines.emplace_back(s); }) {}
    // lines is declared before sink_, so it exists before the sink that writes into it is
    // installed and is destroyed only after the sink is gone.
    std::vector<std::string> lines;

private:
    ScopedTraceSink sink_;
};

TEST(DebugPrint, PrefixWithoutSeparator)
{
    TraceCapture trace;
    DebugPrintA("mount %s: %d\n", "X", 42);
    DebugPrintW(L"user %ls, code %d\n", L"\u738b\U0001F600", 7);
    ASSERT_EQ(trace.lines.size(), 2u);
    // The prefix is joined to the message with no space, and wide text arrives as UTF-8.
    EXPECT_EQ(trace.lines[0], "[Tarvel]mount X: 42\n");
    EXPECT_EQ(trace.lines[1], "[Tarvel]user \xe7\x8e\x8b\xf0\x9f\x98\x80, code 7\n");
}

TEST(DebugPrint, LongMessagesAreCutAt8191)
{
    TraceCapture trace;
    const std::string longA(10000, 'a');
    DebugPrintA("%s", longA.c_str());
    const std::wstring longW(10000, L'w');
    DebugPrintW(L"%ls!", longW.c_str());
    ASSERT_EQ(trace.lines.size(), 2u);
    // The cut applies to the formatted message, and the prefix comes on top; in the wide case the
    // trailing '!' lies past 8191 and is lost.
    EXPECT_EQ(trace.lines[0], "[Tarvel]" + std::string(8191, 'a'));
    EXPECT_EQ(trace.lines[1], "[Tarvel]" + std::string(8191, 'w'));
}

TEST(DebugPrint, CutNeverSplitsAUtf8Character)
{
    TraceCapture trace;
    // 8190 bytes then a two-byte character: only its first byte would fit.
    const std::string text = std::string(8190, 'a') + "\xc3\xa9";
    DebugPrintA("%s", text.c_str());
    ASSERT_EQ(trace.lines.size(), 1u);
    // The line is one byte short of the limit because the cut moves back to the start of the
    // character rather than keeping half of it.
    EXPECT_EQ(trace.lines[0], "[Tarvel]" + std::string(8190, 'a'));
}

} // namespace
