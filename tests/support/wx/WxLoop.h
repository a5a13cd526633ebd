#pragma once
// Runs the toolkit's loop in a window test until a condition holds.

#include <wx/evtloop.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>

namespace tarvel::test {

// Runs a loop of its own until done() or the limit; false on the limit. The loop is ended only while
// it is the running one: a modal window the code under test opens runs a loop above it, and ending
// ours from inside that one is a toolkit error (and an assert window that hangs the test).
inline bool RunLoopUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    if (done()) return true;
    wxGUIEventLoop loop;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool reached = false;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!reached && done()) reached = true;
        if ((reached || std::chrono::steady_clock::now() >= end) && loop.IsRunning()) loop.Exit();
    });
    poll.Start(10);
    loop.Run();
    poll.Stop();
    return reached;
}

}  // namespace tarvel::test
