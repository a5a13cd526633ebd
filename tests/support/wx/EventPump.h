#pragma once
// Letting the toolkit work from a window test on its own thread: its pending events handled, or its
// loop run, until a condition holds or a time-out passes. Conditions are polled, never slept on.

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <thread>

namespace tarvel::test {

// Handles pending events until pred holds; false when limit passed first.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Handles pending events for the given time.
inline void Pump(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline void Pump(int ms) { Pump(std::chrono::milliseconds(ms)); }

// Runs a loop of the toolkit's own (so that modal runs and timers behave as in the program) until
// done() or the limit; false on the limit. A modal run started meanwhile is a loop inside this one:
// this one ends only once it is the running loop again, as the toolkit asks.
inline bool RunLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    if (done()) return true;
    wxGUIEventLoop loop;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool reached = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (done()) reached = true;
        if ((reached || std::chrono::steady_clock::now() >= end) && loop.IsRunning()) loop.Exit();
    });
    poll.Start(10);
    loop.Run();
    poll.Stop();
    return reached;
}

// Keeps the toolkit's asserts while it lives instead of showing them: an assert window in a test
// waits for a user and hangs the test.
class RecordedAsserts {
public:
    RecordedAsserts()
    {
        List().clear();
        previous_ = wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond,
                                          const wxString& msg) {
            List().push_back((file + ":" + std::to_string(line) + " " + cond + " " + msg).ToStdString());
        });
    }
    ~RecordedAsserts() { wxSetAssertHandler(previous_); }
    RecordedAsserts(const RecordedAsserts&) = delete;
    RecordedAsserts& operator=(const RecordedAsserts&) = delete;

    const std::vector<std::string>& seen() const { return List(); }
    std::string first() const { return List().empty() ? std::string() : List().front(); }

private:
    static std::vector<std::string>& List()
    {
        static std::vector<std::string> list;  // the handler is a plain function
        return list;
    }
    wxAssertHandler_t previous_;
};

}  // namespace tarvel::test
