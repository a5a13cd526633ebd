// The error log against the real Kestrand: the two requests of each line, the daily file named
// by the agent's clock, lines shortened to fit one request, and the bytes the service writes.

#include "agent/core/ErrorLog.h"

#include "Common/pipeclient/PipeMessage.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/support/Calendar.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace tarvel::pipe;
namespace fs = std::filesystem;

namespace {

// Widens each byte into one UTF-16 unit, which gives the right text only for ASCII, as in the
// stamps and digits it is used for.
std::u16string U16(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

// "[YYYY/MM/DD, hh:mm:ss]:\t" of one second of local time.
std::string Stamp(std::time_t when)
{
    // Local time, as the service uses for the stamps it writes before each line.
    std::tm t{};
    localtime_r(&when, &t);
    char text[64];
    std::snprintf(text, sizeof text, "[%04d/%02d/%02d, %02d:%02d:%02d]:\t", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// A high surrogate (D800 to DBFF) must be followed by a low one (DC00 to DFFF), and a low one may
// not stand alone: D834 DD1E passes, D834 at the end fails.
bool ValidUtf16(const std::u16string& s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
            if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

class ErrorLogTest : public AgentServiceTest {
protected:
    // The log target is the errLogs folder and a clock returning the fixed time; only the file
    // name comes from this clock.
    void UseClock(std::tm when)
    {
        SetErrorLogTarget({errLogs.wstring(), [when] { return when; }});
    }
};

} // namespace

// The file name takes only the date of the clock, so 23:59:59 on the last day of a year still
// names that day.
TEST(ErrorLogPieces, FileNameAndFittingToUtf16Units)
{
    EXPECT_EQ(errorlog::FileName(CalendarTime(2026, 1, 2, 0, 0, 0)), L"errLog_20260102.log");
    EXPECT_EQ(errorlog::FileName(CalendarTime(2027, 12, 31, 23, 59, 59)), L"errLog_20271231.log");

    const std::wstring clef = L"\U0001D11E"; // two UTF-16 units
    const struct {
        std::wstring text;
        std::size_t units;
        std::wstring fitted;
    } cases[] = {
        {L"abc", 3, L"abc"},
        {L"abc", 2, L"ab"},
        {L"abc", 0, L""},
        {L"a" + clef, 3, L"a" + clef},
        {L"a" + clef, 2, L"a"},
        {clef + clef, 3, clef},
        {L"\u00e9\u4e2d", 1, L"\u00e9"},
    };
    // FitUtf16Units cuts to at most the given number of units and never inside a surrogate pair:
    // "a" plus the clef needs 3 units, so a limit of 2 keeps only "a"; two clefs with 3 keep one
    // clef; é and 中 are one unit each, so 1 keeps é.
    for (const auto& c : cases) EXPECT_EQ(errorlog::FitUtf16Units(c.text, c.units), c.fitted) << c.units;
}

TEST_F(ErrorLogTest, EachLineIsAFolderRequestThenAnAppendAndTheServiceWritesItsBytes)
{
    // The agent's clock stands one second before the new year; the service's own time stamps the
    // lines.
    UseClock(CalendarTime(2026, 12, 31, 23, 59, 59));
    // before and after bracket the real time, since the stamps come from the service and not from
    // the agent's clock.
    const std::time_t before = std::time(nullptr);
    WriteErrorLog("[ERROR] %s, %s(%d), code=%d", kProgramVersion, "SetOfflineTime", 42, 5);
    WriteErrorLogW(L" - code=%d, message=%ls", 409, L"conflit d\u00e9tect\u00e9 \U0001D11E");
    const std::time_t after = std::time(nullptr);

    // Each line makes two requests, a folder creation and then an append, so two lines make four.
    const auto requests = wire->Requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string file = (errLogs / "errLog_20261231.log").string();
    for (int line : {0, 1}) {
        const auto& folder = requests[2 * line];
        const auto& append = requests[2 * line + 1];
        EXPECT_EQ(folder.Function(), PipeFunctionCreateFolder);
        // The folder request carries the log folder with a trailing slash.
        EXPECT_EQ(PayloadPath(folder), errLogs.string() + "/");
        EXPECT_EQ(append.Function(), PipeFunctionFileAppendString);
        EXPECT_EQ(PayloadPath(append), file);
    }
    const std::u16string first = u"[ERROR] 1.4.17.706, SetOfflineTime(42), code=5";
    const std::u16string second = u" - code=409, message=conflit d\u00e9tect\u00e9 \U0001D11E";
    EXPECT_EQ(PayloadText(requests[1]), first);
    EXPECT_EQ(PayloadText(requests[3]), second);

    // One byte-order mark, then each line with the service's time stamp and CR LF, in UTF-16LE.
    const std::string bytes = ReadFileBytes(file);
    bool matched = false;
    // Each line can be stamped in any second from before to after, the second no earlier than the
    // first, so every such pair is tried until one matches the file.
    for (std::time_t s1 = before; s1 <= after && !matched; ++s1) {
        for (std::time_t s2 = s1; s2 <= after && !matched; ++s2) {
            // The byte-order mark appears once, before the first line only.
            const std::string expected = "\xFF\xFE" + Utf16Le(U16(Stamp(s1)) + first + u"\r\n") +
                                         Utf16Le(U16(Stamp(s2)) + second + u"\r\n");
            matched = bytes == expected;
        }
    }
    EXPECT_TRUE(matched) << "file of " << bytes.size() << " bytes";
}

// The first read of the clock gives the last second of the year and every later read the first
// second of the next, so the two lines go to two daily files.
TEST_F(ErrorLogTest, TheFileFollowsTheClockAcrossMidnight)
{
    std::atomic<int> calls{0};
    // Atomic, since the clock may be called from whichever thread logs.
    SetErrorLogTarget({errLogs.wstring(), [&calls] {
                           return calls++ == 0 ? CalendarTime(2026, 12, 31, 23, 59, 59)
                                               : CalendarTime(2027, 1, 1, 0, 0, 0);
                       }});
    // 0x%08X of 0x80000000u prints as 0x80000000.
    WriteErrorLog("[MSG] %s, %s(%d), shutting down(0x%08X).", kProgramVersion,
                  "CConsoleDlg::OnQueryEndSession", 7, 0x80000000u);
    WriteErrorLog("[MSG] %s, %s(%d), resumed windows.", kProgramVersion, "CConsoleDlg::OnPowerBroadcast", 9);

    EXPECT_EQ(LogLines("errLog_20261231.log"),
              std::vector<std::u16string>{
                  u"[MSG] 1.4.17.706, CConsoleDlg::OnQueryEndSession(7), shutting down(0x80000000)."});
    EXPECT_EQ(
        LogLines("errLog_20270101.log"),
        std::vector<std::u16string>{u"[MSG] 1.4.17.706, CConsoleDlg::OnPowerBroadcast(9), resumed windows."});
}

// The request carries path and text in 1020 bytes; a line that would not fit beside the path is
// shortened to fit instead of being refused, and never in the middle of a character.
TEST_F(ErrorLogTest, LongLinesAreShortenedToFitTheRequest)
{
    UseClock(CalendarTime(2026, 6, 1, 12, 0, 0));
    const std::string path = (errLogs / "errLog_20260601.log").string();
    // The path's bytes are counted twice, as UTF-16 units of an ASCII path, and what remains of
    // 1020 is halved into units: a path of 100 characters leaves (1020 − 200) / 2 = 410 units.
    const std::size_t room = (1020 - 2 * path.size()) / 2; // UTF-16 units left for the text
    ASSERT_LT(room, 499u) << "the temporary folder is long enough for the path to matter";

    const std::string message(600, 'm');
    WriteErrorLog("[ERROR] %s, %s(%d), msg=[%d]%s", kProgramVersion, "RequestAuthAccount", 3, 31301,
                  message.c_str());
    std::string clefs;
    // 300 clefs make 600 units, more than the room.
    for (int i = 0; i < 300; ++i) clefs += "\xF0\x9D\x84\x9E"; // U+1D11E, two UTF-16 units each
    WriteErrorLog("a%s", clefs.c_str());
    WriteErrorLog("ab%s", clefs.c_str());
    WriteErrorLogW(L" - code=%d, message=%ls", 1, std::wstring(700, L'w').c_str());

    const auto lines = LogLines("errLog_20260601.log");
    ASSERT_EQ(lines.size(), 4u) << "no line was dropped";
    // This text has no surrogate pairs, so it is cut exactly at the room.
    EXPECT_EQ(lines[3], (u" - code=1, message=" + std::u16string(700, u'w')).substr(0, room));
    const std::u16string full = u"[ERROR] 1.4.17.706, RequestAuthAccount(3), msg=[31301]" + U16(message);
    EXPECT_EQ(lines[0], full.substr(0, room));
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ValidUtf16(lines[i])) << "a character outside the BMP is kept whole or not at all";
        EXPECT_LE(lines[i].size(), room);
        // At most one unit is given up, the one that would split a pair.
        EXPECT_GE(lines[i].size(), room - 1);
    }
    for (const auto& request : wire->Requests()) {
        if (request.Function() == PipeFunctionFileAppendString) {
            // For every append, the payload's leading 16-bit value plus the text's bytes stays
            // within 1020.
            EXPECT_LE(GetU16(request.Payload()) + 2 * PayloadText(request).size(), 1020u);
        }
    }
}

TEST_F(ErrorLogTest, TextThatIsNotUtf8IsStillLogged)
{
    UseClock(CalendarTime(2026, 6, 1, 12, 0, 0));
    // 0xE9 alone is no valid UTF-8; it becomes U+FFFD and the text around it is kept.
    WriteErrorLog("[ERROR] %s, %s(%d), msg=[%d]%s", kProgramVersion, "RequestLogin", 1, 7, "caf\xE9!");
    EXPECT_EQ(LogLines("errLog_20260601.log"),
              std::vector<std::u16string>{u"[ERROR] 1.4.17.706, RequestLogin(1), msg=[7]caf\uFFFD!"});
}

// Four threads write five lines each; the sorted file must hold exactly those 20 lines, each whole
// and each once, in whatever order the threads ran.
TEST_F(ErrorLogTest, ConcurrentCallersKeepTheirLinesWhole)
{
    UseClock(CalendarTime(2026, 6, 1, 12, 0, 0));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i)
                WriteErrorLog("[INFOR] %s, %s(%d) thread %d line %d", kProgramVersion, "Worker", 1, t, i);
        });
    }
    for (auto& thread : threads) thread.join();
    auto lines = LogLines("errLog_20260601.log");
    std::sort(lines.begin(), lines.end());
    std::vector<std::u16string> expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 5; ++i)
            expected.push_back(U16("[INFOR] 1.4.17.706, Worker(1) thread " + std::to_string(t) + " line " +
                                   std::to_string(i)));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

TEST_F(ErrorLogTest, WithoutTheServiceNothingIsWrittenAndTheAppendIsNotTried)
{
    // With the service stopped, no request is answered.
    ASSERT_EQ(service.Stop(), 0);
    UseClock(CalendarTime(2026, 6, 1, 12, 0, 0));
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, "Anything", 1);
    const auto requests = wire->Requests();
    // The folder request is sent three times and fails, so the append is never sent.
    ASSERT_EQ(requests.size(), 3u) << "the client's three tries of the folder request";
    for (const auto& request : requests) EXPECT_EQ(request.Function(), PipeFunctionCreateFolder);
    // The log folder was never made.
    EXPECT_FALSE(fs::exists(errLogs));
}
