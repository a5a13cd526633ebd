// The logout hint's decisions without a display, against the real Kestrand: texts by form, the
// slider from the server's and the stored limit, the countdown to the sign-out, what Continue
// stores (read back from the registry) and sends to the main window.

#include "agent/dialoglogic/LogoutHintForm.h"

#include "Common/pipeclient/PipeMessage.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/session/ConsoleLogic.h"
#include "tests/agent/AgentServiceFixture.h"

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;

namespace {

// The registry key under the product key that holds alice's settings, read and written directly by
// the tests.
const std::string kAlice = std::string(settings::kProductKey) + "\\alice";

// Records what the form asks of its dialog.
class RecordingView : public forms::ILogoutHintView {
public:
    // The title starts non-empty, so a test can see the form overwrite it with an empty one.
    std::wstring title = L"old title", message, confirm, cancel, value;
    forms::SliderRange slider;
    // A timer id never started reads false, because indexing the map adds it as false.
    std::map<int, bool> running;
    bool visible = false, centred = false;
    int fronts = 0;
    std::vector<std::pair<unsigned, std::uintptr_t>> sent;

    void SetTitle(const std::wstring& t) override { title = t; }
    void SetMessage(const std::wstring& t) override { message = t; }
    void SetButtonTexts(const std::wstring& a, const std::wstring& b) override
    {
        confirm = a;
        cancel = b;
    }
    void SetCancelText(const std::wstring& b) override { cancel = b; }
    void SetSlider(const forms::SliderRange& s) override { slider = s; }
    // Returns the stored position, so MoveSlider's change is exactly what the form reads back.
    int SliderPosition() const override { return slider.pos; }
    void SetValueText(const std::wstring& t) override { value = t; }
    void SetTimer(int id, int) override { running[id] = true; }
    void KillTimer(int id) override { running[id] = false; }
    void Centre() override { centred = true; }
    void Show() override { visible = true; }
    void Hide() override { visible = false; }
    bool IsVisible() const override { return visible; }
    void BringToFront() override { ++fronts; }
    void SendToMain(unsigned message, std::uintptr_t wParam) override { sent.emplace_back(message, wParam); }
};

class LogoutHintFormTest : public AgentServiceTest {
protected:
    RecordingView view;
    // The form asks the lambda for the session each time, so a server limit changed before Open
    // takes effect.
    forms::HintSession session{"alice", 0};
    forms::LogoutHintForm form{view, [this] { return session; }};

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        // The texts the tests expect are those shown with language 0.
        AppData().language = 0;
    }

    // The slider moved by the user.
    void MoveSlider(int position)
    {
        // The form reads the new position only through OnHScroll, as after a drag in the real
        // dialog.
        view.slider.pos = position;
        form.OnHScroll();
    }

    // Ticks of timer 101 until the form signs out (or `limit` ticks); the number taken.
    int TickUntilSignOut(int limit = 200)
    {
        // Counts from 1 and relies on no message having been sent before the first tick; -1 means
        // none within the limit.
        for (int i = 1; i <= limit; ++i) {
            form.OnTimer(forms::kHintTimerCountdown);
            if (!view.sent.empty()) return i;
        }
        return -1;
    }
};

// A server limit above 0 bounds the slider to 1..limit and uses the stored value only when it lies
// inside, as with 12 of 30; otherwise, as with 0, -1 or no limit, the range is 0..1440, the stored
// value is clamped into it, so 5000 gives 1440 and -3 gives 0, and 0 reads as Never.
TEST_F(LogoutHintFormTest, RefreshSetsTheSliderFromTheServerAndTheStoredLimit)
{
    const struct {
        int serverLimit;
        const char* stored; // nullptr: no value stored
        forms::SliderRange slider;
        const wchar_t* value;
    } cases[] = {
        {30, "0", {1, 30, 30}, L"30 minutes"},   {0, "0", {0, 1440, 0}, L"Never"},
        {30, "45", {1, 30, 30}, L"30 minutes"},  {30, "12", {1, 30, 12}, L"12 minutes"},
        {0, "10", {0, 1440, 10}, L"10 minutes"}, {-1, "5", {0, 1440, 5}, L"5 minutes"},
        {0, nullptr, {0, 1440, 0}, L"Never"},    {0, "5000", {0, 1440, 1440}, L"1440 minutes"},
        {0, "-3", {0, 1440, 0}, L"Never"},       {30, "-3", {1, 30, 30}, L"30 minutes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.serverLimit) + " / " + (c.stored ? c.stored : "none"));
        // Removes every stored value, so each case sees only its own.
        std::filesystem::remove_all(service.RegistryDir() / "HKEY_LOCAL_MACHINE" / "Software" / "Holmvard");
        if (c.stored) RegPutString(kAlice, "LockNotifyTimeout", c.stored);
        session.serverLimit = c.serverLimit;
        form.Open(1);
        EXPECT_EQ(view.slider, c.slider);
        EXPECT_EQ(view.value, c.value);
        EXPECT_EQ(view.title, L"");
        EXPECT_EQ(view.message, L"Tarvel will remind user to log out at regular time after logging in.");
        EXPECT_EQ(view.confirm, L"Confirm");
        EXPECT_EQ(view.cancel, L"Cancel");
        EXPECT_FALSE(view.running[forms::kHintTimerCountdown]) << "the settings form does not count down";
        EXPECT_TRUE(view.running[forms::kHintTimerFront]);
        EXPECT_TRUE(view.visible);
        // Closes the settings form, which sends nothing, as checked after the loop.
        form.OnLogoutNow();
    }
    EXPECT_TRUE(view.sent.empty());
}

// The reminder starts at 59 and shows it in the Logout button; 59 ticks count down to 0 and the
// 60th sends the sign-out, hides the dialog and stops the timer.
TEST_F(LogoutHintFormTest, TheReminderLeftAloneSignsOutOneTickAfterZero)
{
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "hidden by Escape" : "left shown");
        view.sent.clear();
        form.Open(0);
        EXPECT_TRUE(view.centred);
        EXPECT_TRUE(view.visible);
        EXPECT_GE(view.fronts, 1);
        EXPECT_EQ(form.countdown, 59);
        EXPECT_FALSE(form.settingsMode);
        EXPECT_EQ(view.message, L"You have used Tarvel for a while. If you would like to continue using Tarvel, please "
                                L"press [Continue]. Otherwise please press [Logout now].");
        EXPECT_EQ(view.confirm, L"Continue");
        EXPECT_EQ(view.cancel, L"Logout now(59)");
        EXPECT_TRUE(view.running[forms::kHintTimerFront]);
        EXPECT_TRUE(view.running[forms::kHintTimerCountdown]);

        // Timer 100 fires once and brings the dialog in front.
        const int fronts = view.fronts;
        form.OnTimer(forms::kHintTimerFront);
        EXPECT_FALSE(view.running[forms::kHintTimerFront]);
        EXPECT_EQ(view.fronts, fronts + 1);

        if (escape) {
            // Escape only hides; the countdown keeps running and still ends in the sign-out.
            form.OnEscape();
            EXPECT_FALSE(view.visible);
            EXPECT_TRUE(view.running[forms::kHintTimerCountdown]) << "Escape leaves the countdown running";
        }
        for (int left = 58; left >= 0; --left) {
            form.OnTimer(forms::kHintTimerCountdown);
            ASSERT_EQ(view.cancel, L"Logout now(" + std::to_wstring(left) + L")");
            ASSERT_TRUE(view.sent.empty());
        }
        form.OnTimer(forms::kHintTimerCountdown);
        ASSERT_EQ(view.sent.size(), 1u);
        EXPECT_EQ(view.sent[0].first, console::kMsgUserLogout);
        EXPECT_FALSE(view.running[forms::kHintTimerCountdown]);
        EXPECT_FALSE(view.visible);
        EXPECT_FALSE(form.CountingDown());
    }
}

TEST_F(LogoutHintFormTest, ContinueStoresTheLimitAndSendsIt)
{
    form.Open(0);
    MoveSlider(15);
    EXPECT_EQ(view.value, L"15 minutes");
    // Cleared so the single request below is Continue's.
    wire->Clear();
    form.OnContinue();
    EXPECT_EQ(RegGetString(kAlice, "LockNotifyTimeout"), "15");
    int stored = 0;
    EXPECT_TRUE(GetLockNotifyTime("alice", stored));
    EXPECT_EQ(stored, 15);
    EXPECT_EQ(form.minutes, 15);
    ASSERT_EQ(view.sent.size(), 1u);
    EXPECT_EQ(view.sent[0], std::make_pair(console::kMsgSetIdleTimeout, std::uintptr_t{15}));
    EXPECT_FALSE(view.running[forms::kHintTimerCountdown]);
    EXPECT_FALSE(view.visible);
    const auto requests = wire->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request names the key, the value name and the new value, and the stored text is "15".
    EXPECT_EQ(RegText(requests[0]), kAlice + "|LockNotifyTimeout|0|15");

    // The settings form at "Never": 0 stored and sent, which stops the idle check.
    view.sent.clear();
    // The server limit is 0, so the settings form's slider covers 0..1440 and starts at the stored
    // 15.
    form.Open(1);
    EXPECT_EQ(view.slider.pos, 15) << "the stored limit";
    MoveSlider(0);
    EXPECT_EQ(view.value, L"Never");
    form.OnContinue();
    EXPECT_EQ(RegGetString(kAlice, "LockNotifyTimeout"), "0");
    ASSERT_EQ(view.sent.size(), 1u);
    EXPECT_EQ(view.sent[0], std::make_pair(console::kMsgSetIdleTimeout, std::uintptr_t{0}));
}

TEST_F(LogoutHintFormTest, CancelInTheSettingsFormChangesNothing)
{
    RegPutString(kAlice, "LockNotifyTimeout", "20");
    form.Open(1);
    wire->Clear();
    MoveSlider(3);
    // In the settings form this button cancels: the moved slider is neither stored nor sent.
    form.OnLogoutNow();
    EXPECT_FALSE(view.visible);
    EXPECT_TRUE(view.sent.empty());
    EXPECT_TRUE(wire->Requests().empty());
    EXPECT_EQ(RegGetString(kAlice, "LockNotifyTimeout"), "20");
}

// A store that fails is logged; the main window still gets the slider's value.
TEST_F(LogoutHintFormTest, AFailedStoreStillSetsTheIdleCheck)
{
    // The service refuses the write (a damaged key file): the failure is in its error log.
    const auto keyFolder = service.RegistryDir() / "HKEY_LOCAL_MACHINE" / "Software" / "Holmvard" / "Tarvel" / "alice";
    // A damaged values file makes the service refuse the write.
    std::filesystem::create_directories(keyFolder);
    std::ofstream(keyFolder / ".values") << "damaged\n";
    form.Open(0);
    MoveSlider(25);
    form.OnContinue();
    ASSERT_EQ(view.sent.size(), 1u);
    EXPECT_EQ(view.sent[0], std::make_pair(console::kMsgSetIdleTimeout, std::uintptr_t{25}));
    bool logged = false;
    for (const auto& line : AllLogLines()) logged |= line.find(u"SetLockNotifyTime(") != std::u16string::npos;
    EXPECT_TRUE(logged);
    // The damaged file is removed so the key is usable again.
    std::filesystem::remove(keyFolder / ".values");

    // The service down: the write is tried and the error log asked for, then the value is sent.
    view.sent.clear();
    // With the service stopped, the write and the error-log folder request are still sent but
    // fail, and Continue still sends 7.
    ASSERT_EQ(service.Stop(), 0);
    form.Open(0);
    MoveSlider(7);
    wire->Clear();
    form.OnContinue();
    ASSERT_EQ(view.sent.size(), 1u);
    EXPECT_EQ(view.sent[0], std::make_pair(console::kMsgSetIdleTimeout, std::uintptr_t{7}));
    const auto requests = wire->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(RegText(requests[0]), kAlice + "|LockNotifyTimeout|0|7");
    EXPECT_EQ(requests.back().Function(), tarvel::pipe::PipeFunctionCreateFolder) << "the error log's try";
}

// A settings-form request during a countdown must not end it: the reminder stays and signs out.
TEST_F(LogoutHintFormTest, ASettingsRequestDoesNotStopTheReminder)
{
    // Ten ticks leave 49; a settings request then keeps the reminder mode and its count, and after
    // Escape the sign-out comes on the 50th tick, once 49 has counted down to 0.
    for (bool hiddenFirst : {false, true}) {
        SCOPED_TRACE(hiddenFirst ? "reminder hidden by Escape first" : "reminder shown");
        view.sent.clear();
        form.Open(0);
        for (int i = 0; i < 10; ++i) form.OnTimer(forms::kHintTimerCountdown);
        if (hiddenFirst) form.OnEscape();
        const int fronts = view.fronts;

        form.Open(1);
        EXPECT_FALSE(form.settingsMode);
        EXPECT_TRUE(view.visible);
        EXPECT_EQ(form.countdown, 49) << "the countdown goes on";
        EXPECT_EQ(view.cancel, L"Logout now(49)");
        EXPECT_TRUE(view.running[forms::kHintTimerCountdown]);
        form.OnTimer(forms::kHintTimerFront);
        EXPECT_GT(view.fronts, fronts) << "the reminder comes to the front";

        // Dismissed (Escape, the dialog's cancel), it still ends in the sign-out.
        form.OnEscape();
        EXPECT_EQ(TickUntilSignOut(), 50);
        ASSERT_EQ(view.sent.size(), 1u);
        EXPECT_EQ(view.sent[0].first, console::kMsgUserLogout);
    }
    // Once the reminder is over, the settings form opens again.
    form.Open(1);
    // With the countdown over, Open(1) gives the settings form and its Confirm button.
    EXPECT_TRUE(form.settingsMode);
    EXPECT_EQ(view.confirm, L"Confirm");
}

TEST_F(LogoutHintFormTest, TheSignOutStopsTheCountdownAndHides)
{
    form.Open(0);
    // Dismiss stops the countdown and hides the dialog without sending a sign-out.
    form.Dismiss();
    EXPECT_FALSE(view.visible);
    EXPECT_FALSE(view.running[forms::kHintTimerCountdown]);
    EXPECT_FALSE(form.CountingDown());
    EXPECT_TRUE(view.sent.empty());
}

} // namespace
