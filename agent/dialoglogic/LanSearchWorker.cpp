/*
 * Runs each LAN search on one worker thread held by a process-wide slot, and keeps the last
 * non-empty result in a mutex-guarded string. The ticket's mutex orders the worker's report
 * against the dialog's Abandon. The slot's own mutex only guards the thread handle, and joins
 * happen outside it.
 */
#include "agent/dialoglogic/LanSearchWorker.h"

#include "Common/server/LanSearch.h"

#include <cstdlib>
#include <thread>

namespace {

std::mutex resultMutex;
std::string LanSearchResultText; // guarded by resultMutex

// The last worker; only the UI thread starts and joins workers.
class WorkerSlot {
public:
    ~WorkerSlot() { Join(); }
    void Start(std::shared_ptr<LanSearchTicket> ticket, LanSearchFunction search)
    {
        // The previous worker is joined before the lock is taken, so Join never runs while this
        // thread holds mutex_.
        Join();
        const std::lock_guard<std::mutex> lock(mutex_);
        thread_ = std::thread(SearchServerThread, std::move(ticket), std::move(search));
    }
    void Join()
    {
        std::thread done;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The handle is taken out under the lock and joined outside it, so a second Join finds
            // nothing joinable.
            done = std::move(thread_);
        }
        if (done.joinable()) {
            // A running search is asked to stop, so the join does not wait for the whole
            // broadcast.
            CancelLanSearch();
            done.join();
        }
    }

private:
    std::mutex mutex_;
    std::thread thread_;
};

std::mutex defaultMutex;
LanSearchFunction defaultSearch; // guarded by defaultMutex; empty: SearchLanServers

WorkerSlot& Worker()
{
    static WorkerSlot slot;
    return slot;
}

} // namespace

void LanSearchTicket::Abandon()
{
    // The notice is moved into a local declared before the lock. It is destroyed after the lock is
    // released, so its destructor never runs under the ticket's mutex.
    std::function<void()> dropped;
    const std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    dropped.swap(notice_);
}

bool LanSearchTicket::Abandoned() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

void SearchServerThread(std::shared_ptr<LanSearchTicket> ticket, LanSearchFunction search)
{
    // This early check skips the search when the dialog gave up before the thread started; the
    // check under the lock below still decides.
    if (ticket->Abandoned()) return;
    char* found = nullptr;
    if (search) search(&found);
    // The search's text was allocated with malloc and is freed on every return.
    const std::unique_ptr<char, decltype(&std::free)> owned(found, &std::free);
    const std::lock_guard<std::mutex> lock(ticket->mutex_);
    if (ticket->abandoned_) return;
    // A search that found nothing keeps the servers of the last one that did.
    if (found && *found) {
        const std::lock_guard<std::mutex> resultLock(resultMutex);
        LanSearchResultText = found;
    }
    if (ticket->notice_) ticket->notice_();
}

void StartSearchServerThread(std::shared_ptr<LanSearchTicket> ticket, LanSearchFunction search)
{
    if (!search) {
        const std::lock_guard<std::mutex> lock(defaultMutex);
        search = defaultSearch;
    }
    // The search used is the one given, else the default set by SetDefaultLanSearch, else
    // SearchLanServers.
    if (!search) search = [](char** out) { return SearchLanServers(out); };
    Worker().Start(std::move(ticket), std::move(search));
}

void SetDefaultLanSearch(LanSearchFunction search)
{
    const std::lock_guard<std::mutex> lock(defaultMutex);
    defaultSearch = std::move(search);
}

void CancelSearchServerThread(const std::shared_ptr<LanSearchTicket>& ticket)
{
    if (ticket) ticket->Abandon();
    CancelLanSearch();
}

void JoinLanSearchThread()
{
    Worker().Join();
}

std::string GetLanSearchResult()
{
    const std::lock_guard<std::mutex> lock(resultMutex);
    return LanSearchResultText;
}

void ResetLanSearchResult()
{
    const std::lock_guard<std::mutex> lock(resultMutex);
    LanSearchResultText.clear();
}
