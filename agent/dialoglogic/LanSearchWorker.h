#pragma once
// The LAN search as the search dialog runs it: one worker thread per search, the process-wide text
// of the last search that found a server, and the small shared state through which the worker
// reports its end. The worker never sees the dialog: it calls the state's notice (which queues an
// event to the dialog) only while the state is not abandoned, and a cancelled dialog abandons it
// first, so a late end neither touches a window nor writes a result.
//
// The worker thread is owned here: the next search joins the previous one before it starts, and
// JoinLanSearchThread (also called at exit) joins the last one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// One search: 0 or an error code; *out is a malloc'd "name#address|..." text, or stays null when no
// server answered. SearchLanServers by default.
using LanSearchFunction = std::function<int(char** out)>;

// What a worker and its dialog share.
class LanSearchTicket {
public:
    explicit LanSearchTicket(std::function<void()> notice) : notice_(std::move(notice)) {}
    // The dialog is gone or no longer waits: the worker's end does nothing after this returns.
    void Abandon();
    bool Abandoned() const;

private:
    friend void SearchServerThread(std::shared_ptr<LanSearchTicket> ticket, LanSearchFunction search);
    mutable std::mutex mutex_;
    bool abandoned_ = false;
    std::function<void()> notice_;
};

// The worker: runs the search; unless the ticket was abandoned meanwhile, stores a found result as
// LanSearchResultText and calls the ticket's notice, both under the ticket's lock so that an Abandon
// either comes before (nothing happens) or waits until the notice was given.
void SearchServerThread(std::shared_ptr<LanSearchTicket> ticket, LanSearchFunction search);

// The search a dialog runs when it is given none: SearchLanServers, unless a test that shows the
// agent's windows in its own process puts one that never broadcasts.
void SetDefaultLanSearch(LanSearchFunction search);

// Joins the previous worker, then starts SearchServerThread for the ticket on a thread of its own
// (search, or the default search when it is empty).
void StartSearchServerThread(std::shared_ptr<LanSearchTicket> ticket, LanSearchFunction search);

// Abandons the ticket and asks the running search to end (CancelLanSearch); does not wait.
void CancelSearchServerThread(const std::shared_ptr<LanSearchTicket>& ticket);

// Waits for the last worker, if any. A search that still runs is asked to end first.
void JoinLanSearchThread();

// A copy of LanSearchResultText: the result of the last search that found at least one server.
std::string GetLanSearchResult();

// Empties LanSearchResultText, as at program start (tests).
void ResetLanSearchResult();
