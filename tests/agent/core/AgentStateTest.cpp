// The agent's state against the real Kestrand: the last account's sign-in data, installing a
// profile and renewing its token, and the snapshots other threads read.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "tests/agent/AgentServiceFixture.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace fs = std::filesystem;

namespace {

// Fixture whose state reads its time from the field now, so a stored outdoor time can be compared
// exactly with now, and whose data folder lies under the test's own folder.
class AgentStateTest : public AgentServiceTest {
protected:
    ConsoleAppData app;
    // The value the state's clock returns; tests add to it to see a later call store the new
    // value.
    std::int64_t now = 1'700'000'000'123;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        // The base setup may skip the test or fail fatally, and gtest then runs no body, so
        // nothing more is set up.
        if (IsSkipped() || HasFatalFailure()) return;
        app.dataFolder = (dir / "data").string() + "/";
        // The lambda reads now at each call, so later changes to now reach the state without a new
        // clock.
        app.SetClock([this] { return now; });
        // The functions behind GetOfflineTime and the outdoor file read the shared AppData(), not
        // app, so both must name the same folder for OutdoorFile() to be where SetUserProfile
        // writes.
        AppData().dataFolder = app.dataFolder; // where the outdoor copy is stored
    }

    fs::path OutdoorFile() const { return dir / "data" / "alice" / "_OfflineProfile.dat"; }

    // nullopt when no time is stored, so an absent time is told apart from a stored 0.
    std::optional<std::int64_t> StoredOfflineTime()
    {
        std::int64_t time = 0;
        if (!GetOfflineTime("alice", time)) return std::nullopt;
        return time;
    }

    // A fatal assertion here only leaves this helper; the calling test goes on, so a failed
    // sign-in shows up as later failures too.
    void SignInAlice()
    {
        ASSERT_TRUE(SetLastAccount("alice"));
        ASSERT_TRUE(SetServerUrl("alice", "one.example", "two.example"));
        ASSERT_TRUE(SetLoginTypes("alice", 1));
        ASSERT_TRUE(app.LoadLoginInfo());
    }
};

// Builds a profile with a token of lifetime 600000; the strongBox entry and nameKey[0] let tests
// check that fields beyond the token are carried into the installed profile.
UserProfile Profile(bool outdoorAllowed, const std::string& outdoorText, const std::string& token)
{
    UserProfile p;
    p.role_level = 3;
    p.role_name = "staff";
    p.offline_user_profile = outdoorText;
    p.agent_offlineflag = outdoorAllowed;
    p.agent_offlinetime = 3600;
    p.strongBox.push_back(StrongBoxEntry{});
    p.strongBox.back().name = "Projects";
    p.nameKey[0] = 0x5A;
    p.token = SessionToken{600000, token};
    return p;
}

} // namespace

TEST_F(AgentStateTest, LoadLoginInfoReadsTheLastAccount)
{
    // account and servers say whether those values are written; an empty loginTypes or
    // lastLoginType is not written at all; loads and expectedLastType are the results
    // LoadLoginInfo must give.
    struct Case {
        const char* what;
        bool account, servers;
        std::optional<int> loginTypes, lastLoginType;
        bool loads;
        int expectedLastType;
    } cases[] = {
        {"types 6, no last type: the lowest bit", true, true, 6, std::nullopt, true, 2},
        {"types 0, no last type", true, true, 0, std::nullopt, true, 0},
        {"types 12, no last type", true, true, 12, std::nullopt, true, 4},
        {"last type stored", true, true, 6, 4, true, 4},
        {"no account", false, true, 1, 1, false, 0},
        {"no servers", true, false, 1, 1, false, 0},
        {"no login types", true, true, std::nullopt, 1, false, 0},
    };
    // Each case gets its own account name, user0, user1 and so on, so values written for one case
    // never exist for the next.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh account per case, so that nothing of the case before is read.
        const std::string account = "user" + std::to_string(index++);
        // The no-account case writes an empty LastAccount rather than leaving the name stored by
        // the case before.
        RegPutString("Software\\Holmvard\\Tarvel", "LastAccount", c.account ? account : "");
        if (c.servers) {
            ASSERT_TRUE(SetServerUrl(account, "s1.example", "s2.example"));
        }
        if (c.loginTypes) {
            ASSERT_TRUE(SetLoginTypes(account, *c.loginTypes));
        }
        if (c.lastLoginType) {
            ASSERT_TRUE(SetLastLoginType(account, *c.lastLoginType));
        }

        // A new state per case, so login info loaded by an earlier case cannot remain.
        ConsoleAppData state;
        EXPECT_EQ(state.LoadLoginInfo(), c.loads);
        if (!c.loads) {
            // A failed load publishes nothing: loginInfo() stays null.
            EXPECT_EQ(state.loginInfo(), nullptr);
            continue;
        }
        ASSERT_NE(state.loginInfo(), nullptr);
        EXPECT_EQ(state.loginInfo()->account, account);
        EXPECT_EQ(state.loginInfo()->Server1, "s1.example");
        EXPECT_EQ(state.loginInfo()->Server2, "s2.example");
        // Every case that loads also stores login types, so *c.loginTypes is always set here. With
        // no last type stored, the lowest set bit is taken: 6 is binary 110, giving 2; 12 is
        // binary 1100, giving 4; 0 has no bit and stays 0.
        EXPECT_EQ(state.loginInfo()->LoginTypes, *c.loginTypes);
        EXPECT_EQ(state.loginInfo()->LastLoginType, c.expectedLastType);
        // The snapshot holds the same object loginInfo() returns, not a copy made after it.
        EXPECT_EQ(state.Snapshot()->loginInfo, state.loginInfo()) << "the new data is published";
    }
}

// With the second argument true, the profile is installed as an outdoor sign-in and the account's
// stored copy and time are left as they are.
TEST_F(AgentStateTest, OutdoorSignInLeavesTheStoredCopyAndTimeAlone)
{
    SignInAlice();
    ASSERT_TRUE(SetOfflineUserProfile("alice", "stored-copy"));
    ASSERT_TRUE(SetOfflineTime("alice", 42));

    // Outdoor use is off and the text is empty, which on an online sign-in would destroy the copy;
    // here it must stay.
    UserProfile profile = Profile(false, "", "outdoor-token");
    ASSERT_TRUE(app.SetUserProfile(&profile, true));
    EXPECT_EQ(ReadFileBytes(OutdoorFile()), "stored-copy");
    EXPECT_EQ(StoredOfflineTime(), 42);
    ASSERT_NE(app.userProfile(), nullptr);
    // The profile was built with a token of lifetime 600000; both the text and the lifetime are
    // cleared on installation.
    EXPECT_TRUE(app.userProfile()->token.token.empty()) << "an outdoor profile has no token";
    EXPECT_EQ(app.userProfile()->token.lifetime, 0);
    // Fields other than the token are carried over.
    EXPECT_EQ(app.userProfile()->strongBox.at(0).name, "Projects");
    EXPECT_EQ(app.userProfile()->nameKey[0], 0x5A);
}

// With outdoor use off, an online sign-in deletes the copy and stores INT64_MAX as the time; with
// outdoor use on, it stores the server's text and the current clock value.
TEST_F(AgentStateTest, OnlineSignInStoresOrDestroysTheOutdoorCopy)
{
    SignInAlice();
    ASSERT_TRUE(SetOfflineUserProfile("alice", "old-copy"));

    // Outdoor use not allowed: the copy goes and the time marks the account as without outdoor use.
    UserProfile closed = Profile(false, "ignored", "token-1");
    ASSERT_TRUE(app.SetUserProfile(&closed, false));
    EXPECT_FALSE(fs::exists(OutdoorFile()));
    // INT64_MAX marks an account that has no outdoor use; the text "ignored" is not written.
    EXPECT_EQ(StoredOfflineTime(), INT64_MAX);
    EXPECT_EQ(app.userProfile()->token.token, "token-1") << "online, the token is taken";
    EXPECT_EQ(app.userProfile()->token.lifetime, 600000);

    // Allowed: the server's text is stored and the period starts now.
    UserProfile open = Profile(true, "protected-text", "token-2");
    ASSERT_TRUE(app.SetUserProfile(&open, false));
    EXPECT_EQ(ReadFileBytes(OutdoorFile()), "protected-text");
    // The stored time is the clock value at installation, the fixture's now.
    EXPECT_EQ(StoredOfflineTime(), now);
    EXPECT_EQ(app.userProfile()->token.token, "token-2");

    // A null profile returns false and keeps the profile installed before it.
    EXPECT_FALSE(app.SetUserProfile(nullptr, false));
    EXPECT_EQ(app.userProfile()->token.token, "token-2") << "a null profile changes nothing";
}

// A renewal replaces the token, stores the clock value as the outdoor time, and leaves snapshots
// taken earlier unchanged.
TEST_F(AgentStateTest, TokenRenewalMakesANewCopyAndRestartsThePeriod)
{
    SignInAlice();

    // Nothing installed: nothing changes.
    SessionToken lone{1000, "lone"};
    ASSERT_TRUE(SetOfflineTime("alice", 7));
    // With no profile installed, the renewal fails, installs nothing and leaves the stored time 7.
    EXPECT_FALSE(app.UpdateSessionToken(&lone));
    EXPECT_EQ(app.userProfile(), nullptr);
    EXPECT_EQ(StoredOfflineTime(), 7);

    UserProfile profile = Profile(true, "text", "first");
    ASSERT_TRUE(app.SetUserProfile(&profile, false));
    app.SetUserState(1);
    // before holds the published state from this point on.
    const auto before = app.Snapshot();
    ASSERT_EQ(before->userState, 1);
    ASSERT_EQ(before->userProfile->token.token, "first");

    // Moving the clock ahead makes the renewal's stored time differ from the one stored at
    // installation: if installation stored T, the renewal stores T + 60000.
    now += 60000;
    SessionToken renewed{300000, "second"};
    EXPECT_TRUE(app.UpdateSessionToken(&renewed));
    EXPECT_EQ(app.userProfile()->token.token, "second");
    EXPECT_EQ(app.userProfile()->token.lifetime, 300000);
    EXPECT_EQ(StoredOfflineTime(), now);
    // The old snapshot still shows "first", so renewal publishes a new profile object instead of
    // changing the held one in place.
    EXPECT_EQ(before->userProfile->token.token, "first") << "a snapshot keeps what it held";
    EXPECT_EQ(app.Snapshot()->userProfile->token.token, "second");

    now += 60000;
    // A null token returns false, yet the stored time moves again, here to T + 120000.
    EXPECT_FALSE(app.UpdateSessionToken(nullptr)) << "no token: false, but the period restarts";
    EXPECT_EQ(app.userProfile()->token.token, "second");
    EXPECT_EQ(StoredOfflineTime(), now);

    // Sign-out: state 0 first, then the data goes; the old snapshot still holds its objects.
    app.SetUserState(0);
    // After state 0 the profile is still published; only ClearUserInfo removes it.
    EXPECT_EQ(app.Snapshot()->userState, 0);
    EXPECT_NE(app.Snapshot()->userProfile, nullptr);
    // Clearing removes both the profile and the login info from later snapshots.
    app.ClearUserInfo();
    EXPECT_EQ(app.Snapshot()->userProfile, nullptr);
    EXPECT_EQ(app.Snapshot()->loginInfo, nullptr);
    // The snapshot taken before sign-out keeps its login info alive and readable.
    EXPECT_EQ(before->loginInfo->account, "alice");
}

// Readers on other threads hold snapshots while the UI thread installs and clears profiles: every
// snapshot is whole, and what a reader holds stays valid (the thread sanitizer watches the rest).
TEST(SessionSnapshots, ReadersSeeWholeSnapshotsWhileTheStateChanges)
{
    // A plain state without the service fixture; profiles are installed as outdoor sign-ins, which
    // the test above shows leave the stored copy and time untouched.
    ConsoleAppData app;
    // done stops the readers; seen counts snapshots read by all readers together.
    std::atomic<bool> done{false};
    std::atomic<long> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // A failing ASSERT returns from this lambda and ends that reader, while the writer loop
        // below still runs to its end.
        readers.emplace_back([&] {
            while (!done) {
                const auto snapshot = app.Snapshot();
                ASSERT_NE(snapshot, nullptr);
                // The role name, the box count and the box name must agree, so a snapshot that
                // mixed two rounds' profiles, or a profile half written, would fail.
                if (snapshot->userProfile) {
                    const std::string name = snapshot->userProfile->role_name;
                    ASSERT_EQ(name.substr(0, 5), "role-");
                    ASSERT_EQ(snapshot->userProfile->strongBox.size(), 1u);
                    ASSERT_EQ(snapshot->userProfile->strongBox[0].name, "box " + name);
                }
                // The writer raises the state only after installing and lowers it before clearing,
                // so any snapshot with a nonzero state must hold a profile.
                if (snapshot->userState != 0) {
                    ASSERT_NE(snapshot->userProfile, nullptr);
                }
                ++seen;
            }
        });
    }
    // The readers are running before the state starts to change, however loaded the machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen < 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    // The wait above ends once three snapshots have been read in total (not one per reader) or
    // after 30 s. Each round then installs, raises and lowers the state, and clears, in the order
    // the readers' checks assume; the local profile ends with the round while readers may still
    // hold the published one.
    for (int i = 0; i < 2000; ++i) {
        UserProfile profile;
        profile.role_name = "role-" + std::to_string(i);
        profile.strongBox.push_back(StrongBoxEntry{});
        profile.strongBox[0].name = "box " + profile.role_name;
        ASSERT_TRUE(app.SetUserProfile(&profile, true));
        app.SetUserState(2);
        app.SetUserState(0);
        app.ClearUserInfo();
    }
    done = true;
    for (auto& t : readers) t.join();
    // At least the three reads waited for before the writing started.
    EXPECT_GE(seen.load(), 3);
}
