// The about dialog's pages from snapshots of the session: the "Authorization" lines, the end of the
// outdoor period in local time (hand-computed), times no calendar holds, the "Information" text;
// and the snapshot of the program's state against the real Kestrand.

#include "agent/dialoglogic/AboutPage.h"

#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/support/ScopedEnv.h"

#include <array>
#include <climits>
#include <optional>
#include <ctime>

#include <gtest/gtest.h>

using namespace tarvel::test;

namespace {

// The process's local time zone for the life of the object.
class TimeZone {
public:
    // Setting TZ alone does not change localtime; tzset makes the C library read the new zone.
    explicit TimeZone(const char* zone) : env_(std::in_place, "TZ", std::string(zone)) { tzset(); }
    ~TimeZone()
    {
        // The optional lets the variable be restored inside the destructor body, before tzset runs
        // again. A plain member would be destroyed only after the body, so tzset would still see
        // the test zone.
        env_.reset();
        tzset();
    }

private:
    std::optional<ScopedEnv> env_;
};

// A signed-in snapshot with every field except the outdoor ones filled in. The outdoor fields keep
// their defaults until a case sets them.
forms::AboutSnapshot SignedIn()
{
    forms::AboutSnapshot s;
    s.userState = 1;
    s.account = "alice";
    s.roleName = "Manager";
    s.roleLevel = 3;
    s.server1 = "https://one.example";
    s.server2 = "https://two.example";
    return s;
}

// The fixed English lines that come before and after the outdoor lines; each line ends with a
// blank line.
const std::wstring kLinesBefore = L"Account：alice\n\nRole：Manager\n\nAuth level：3\n\n";
const std::wstring kServers = L"Auth server 1：https://one.example\n\nAuth server 2：https://two.example\n\n";

class AboutPageTest : public ::testing::Test {
protected:
    // The expected texts are English, and the language is shared state that other tests change.
    void SetUp() override { AppData().language = 0; }
};

TEST_F(AboutPageTest, SignedOutTheAuthorizationPageIsEmpty)
{
    forms::AboutSnapshot s = SignedIn();
    // User state 0 gives an empty page, while state 2 (outdoor) still counts as signed in.
    s.userState = 0;
    EXPECT_EQ(forms::AuthorizationPageText(s), L"");
    s.userState = 2;
    EXPECT_NE(forms::AuthorizationPageText(s), L"") << "outdoor is signed in";
}

TEST_F(AboutPageTest, AuthorizationLines)
{
    // A fixed UTC+8 zone makes the local expiry time the same on every machine.
    TimeZone taipei("Asia/Taipei");
    const struct {
        const char* what;
        bool allowed;
        std::optional<std::int64_t> start;
        std::int64_t period;
        std::wstring outdoor; // the lines between the level and the servers
    } cases[] = {
        {"no outdoor use", false, settings::kOfflineNotAllowed, 86400, L"Outdoor mode：No\n\n"},
        {"nothing stored", true, std::nullopt, 86400, L"Outdoor mode：Yes\n\n"},
        // 1 700 000 000 s is 2023-11-14 22:13:20 UTC; a day later, at UTC+8: 2023-11-16 06:13:20.
        {"a day from the stored start", true, 1700000000000LL, 86400,
         L"Outdoor mode：Yes\n\nOutdoor expire time：2023/11/16 06:13:20\n\n"},
        // Milliseconds are cut, not rounded.
        {"milliseconds cut", true, 1700000000999LL, 0, L"Outdoor mode：Yes\n\nOutdoor expire time：2023/11/15 06:13:20\n\n"},
        {"a period past 64 bits", true, 1700000000000LL, INT64_MAX, L"Outdoor mode：Yes\n\n"},
        {"a sum no calendar holds", true, 1700000000000LL, INT64_MAX - 2000000000LL, L"Outdoor mode：Yes\n\n"},
    };
    // The start is in milliseconds and the period in seconds. For example, 1700000000000 ms
    // becomes 1700000000 s, and adding 86400 gives 1700086400 s, printed in UTC+8. A period of
    // INT64_MAX makes the sum overflow. INT64_MAX - 2000000000 fits in 64 bits, but the result is
    // beyond any calendar. Both cases drop the expiry line and keep "Yes".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forms::AboutSnapshot s = SignedIn();
        s.outdoorAllowed = c.allowed;
        s.outdoorStart = c.start;
        s.outdoorPeriod = c.period;
        EXPECT_EQ(forms::AuthorizationPageText(s), kLinesBefore + c.outdoor + kServers);
    }
}

TEST_F(AboutPageTest, ExpiryIsCheckedBeforeItIsPrinted)
{
    TimeZone utc("UTC");
    // The not-allowed marker as a start never yields an expiry.
    EXPECT_FALSE(forms::OutdoorExpiry(settings::kOfflineNotAllowed, 0));
    // The second count plus INT64_MAX overflows, so no time is returned.
    EXPECT_FALSE(forms::OutdoorExpiry(INT64_MAX - 1, INT64_MAX));
    // The sum 0 + INT64_MAX - 5 fits but cannot be turned into a calendar time.
    EXPECT_FALSE(forms::OutdoorExpiry(0, INT64_MAX - 5));
    // A start of 1000 ms is 1 s, and adding 59 s gives 60 s. In UTC that is minute 1, second 0,
    // and tm_year 70 (counted from 1900) is the epoch year.
    const auto end = forms::OutdoorExpiry(1000, 59);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->tm_year, 70);
    EXPECT_EQ(end->tm_min, 1);
    EXPECT_EQ(end->tm_sec, 0);
}

TEST_F(AboutPageTest, TheTextsOfTheThreeLanguages)
{
    // In English the whole page is compared, including the two leading newlines.
    EXPECT_EQ(forms::InformationPageText(), L"\n\nVersion :1.4.17.706\n\nCopyright \u00A9 Holmvard. All rights reserved.");
    for (int language : {1, 2}) {
        AppData().language = language;
        const std::wstring info = forms::InformationPageText();
        EXPECT_NE(info.find(L"1.4.17.706\n\nCopyright \u00A9 Holmvard. All rights reserved."), std::wstring::npos);
        forms::AboutSnapshot s = SignedIn();
        s.outdoorAllowed = true;
        const std::wstring page = forms::AuthorizationPageText(s);
        // The Yes/No answer stays in English in every language, but the "Account" label must be
        // translated.
        EXPECT_NE(page.find(L"：Yes\n\n"), std::wstring::npos) << "Yes and No in every language";
        EXPECT_EQ(page.find(L"Account"), std::wstring::npos);
    }
    // The language is shared state, so it is reset to English for the tests that follow.
    AppData().language = 0;
}

TEST(AboutPageLook, EachPageHasItsSkinAndLook)
{
    const forms::PageLook first = forms::AboutPageLook(1), second = forms::AboutPageLook(2);
    EXPECT_EQ(first.skin, 303);
    EXPECT_FALSE(first.bold);
    EXPECT_EQ(first.points, 10);
    // The colour components are compared as an array, so a failure shows all three at once.
    EXPECT_EQ((std::array<int, 3>{first.red, first.green, first.blue}), (std::array<int, 3>{40, 186, 238}));
    EXPECT_EQ(second.skin, 304);
    EXPECT_TRUE(second.bold);
    EXPECT_EQ(second.points, 12);
    EXPECT_EQ((std::array<int, 3>{second.red, second.green, second.blue}), (std::array<int, 3>{253, 201, 55}));
}

// The snapshot of a signed-in state reads the account's stored outdoor start.
class AboutSnapshotTest : public AgentServiceTest {};

TEST_F(AboutSnapshotTest, TakesTheSessionAndTheStoredStart)
{
    // Each account's values live under a subkey named product key, backslash, account name.
    const std::string alice = std::string(settings::kProductKey) + "\\alice";
    RegPutString(settings::kProductKey, "LastAccount", "alice");
    RegPutString(alice, "Server1", "https://one.example");
    RegPutString(alice, "Server2", "https://two.example");
    ASSERT_TRUE(SetLoginTypes("alice", 1));
    ASSERT_TRUE(SetOfflineTime("alice", 1700000000000LL));

    ConsoleAppData data;
    // LoadLoginInfo reads the last account and its two servers from the stored values written
    // above.
    ASSERT_TRUE(data.LoadLoginInfo());
    UserProfile profile;
    profile.role_level = 3;
    profile.role_name = "Manager";
    profile.agent_offlineflag = true;
    profile.agent_offlinetime = 86400;
    // The profile supplies the role and the outdoor permission and period; only the outdoor start
    // comes from the stored values.
    ASSERT_TRUE(data.SetUserProfile(&profile, true));

    // The user state starts at 0, so the snapshot is signed out, and the stored start is not read.
    EXPECT_EQ(forms::TakeAboutSnapshot(data).userState, 0);
    EXPECT_FALSE(forms::TakeAboutSnapshot(data).outdoorStart) << "signed out, nothing is read";

    // State 2 (outdoor) counts as signed in, so the snapshot is filled from the session, the
    // profile and the stored start.
    data.SetUserState(2);
    const forms::AboutSnapshot s = forms::TakeAboutSnapshot(data);
    EXPECT_EQ(s.account, "alice");
    EXPECT_EQ(s.server1, "https://one.example");
    EXPECT_EQ(s.server2, "https://two.example");
    EXPECT_EQ(s.roleLevel, 3);
    EXPECT_EQ(s.roleName, "Manager");
    EXPECT_TRUE(s.outdoorAllowed);
    EXPECT_EQ(s.outdoorPeriod, 86400);
    EXPECT_EQ(s.outdoorStart, 1700000000000LL);
}

} // namespace
