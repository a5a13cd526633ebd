// The enrolment dialog's server list, the servers an entry yields and the typed address's check,
// without a display; and the LAN search worker with an injected search (never a broadcast).

#include "agent/dialoglogic/LanSearchWorker.h"
#include "agent/dialoglogic/ServerList.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

using namespace forms;
using namespace std::chrono_literals;

namespace {

// Collects each entry's display text in list order, so a whole list is compared with one
// EXPECT_EQ.
std::vector<std::wstring> Texts(const ServerListModel& model)
{
    std::vector<std::wstring> texts;
    for (const auto& e : model.entries) texts.push_back(e.text);
    return texts;
}

TEST(ServerListTest, EntriesAndSelectionOfASearchResult)
{
    // none means no saved servers. savedB equals the name and address of the second server in most
    // results below.
    const std::optional<SavedServers> none;
    const std::optional<SavedServers> savedB = SavedServers{L"B", L"10.0.0.6"};
    struct Case {
        const char* result;
        std::optional<SavedServers> saved;
        std::vector<std::wstring> texts;
        int selected;
    } cases[] = {
        {"A#10.0.0.5|B#10.0.0.6|", none, {L"Customize", L"A (10.0.0.5)", L"B (10.0.0.6)"}, 1},
        {"A#10.0.0.5|B#10.0.0.6|", savedB, {L"Customize", L"A (10.0.0.5)", L"B (10.0.0.6)"}, 2},
        // Exact comparison: another letter case or a missing second server selects nothing saved.
        {"A#10.0.0.5|b#10.0.0.6|", savedB, {L"Customize", L"A (10.0.0.5)", L"b (10.0.0.6)"}, 1},
        {"A#10.0.0.5|B#10.0.0.6|", SavedServers{L"B", L""}, {L"Customize", L"A (10.0.0.5)", L"B (10.0.0.6)"}, 1},
        // The last match wins; empty tokens are skipped.
        {"||B#10.0.0.6||A#1.2.3.4|B#10.0.0.6|", savedB,
         {L"Customize", L"B (10.0.0.6)", L"A (1.2.3.4)", L"B (10.0.0.6)"}, 3},
        {"#10.0.0.7|", none, {L"Customize", L"10.0.0.7"}, 1},
        // Split at the first "#" only.
        {"N#a#b|", none, {L"Customize", L"N (a#b)"}, 1},
        {"", savedB, {L"Customize"}, 0},
    };
    // The check that entry 0 has no data runs for every case, including the empty result.
    for (const auto& c : cases) {
        const ServerListModel model = BuildServerList(c.result, c.saved, L"Customize");
        EXPECT_EQ(Texts(model), c.texts) << c.result;
        EXPECT_EQ(model.selected, c.selected) << c.result;
        EXPECT_FALSE(model.entries[0].data) << "Customize carries no data";
    }
    // A server entry's data is its whole token, "#" part and empty name included, so
    // SplitServerData can take it apart again.
    const ServerListModel model = BuildServerList("A#10.0.0.5|#10.0.0.7|", none, L"Customize");
    EXPECT_EQ(model.entries[1].data, std::optional<std::string>("A#10.0.0.5"));
    EXPECT_EQ(model.entries[2].data, std::optional<std::string>("#10.0.0.7"));
}

// Text before the first "#" goes to first and the rest to second. Without a "#", the whole text
// goes to first and second is emptied. A non-ASCII name is converted to the wide string too.
TEST(ServerListTest, ServersAnEntryYields)
{
    struct Case {
        std::string data;
        std::wstring first, second;
    } cases[] = {
        {"A#10.0.0.5", L"A", L"10.0.0.5"},
        {"#10.0.0.7", L"", L"10.0.0.7"},
        {"10.1.1.1", L"10.1.1.1", L""},
        {"N#a#b", L"N", L"a#b"},
        {"\xe4\xbc\xba#10.0.0.8", L"\u4f3a", L"10.0.0.8"},
    };
    for (const auto& c : cases) {
        // Both outputs start as "old", so each case proves that both are overwritten, with an
        // empty string as well.
        std::wstring first = L"old", second = L"old";
        SplitServerData(c.data, first, second);
        EXPECT_EQ(first, c.first) << c.data;
        EXPECT_EQ(second, c.second) << c.data;
    }
    // A typed address becomes an entry whose text and data are both that address.
    const ServerEntry typed = TypedServerEntry(L"10.1.1.1");
    EXPECT_EQ(typed.text, L"10.1.1.1");
    EXPECT_EQ(typed.data, std::optional<std::string>("10.1.1.1"));
}

// Returns 0 and writes the trimmed address on success. Empty or blank input gives
// kTextInputServer. Any other rejected input gives kTextBadServer.
TEST(ServerListTest, TypedAddressIsTrimmedAndChecked)
{
    // address is reused across calls and is compared only after a success.
    std::wstring address;
    EXPECT_EQ(CheckServerAddress(L"", address), kTextInputServer);
    EXPECT_EQ(CheckServerAddress(L" \t ", address), kTextInputServer);

    struct Good {
        const wchar_t* typed;
        const wchar_t* address;
    } good[] = {
        {L" 10.1.1.1 ", L"10.1.1.1"}, {L"[fd00::5]", L"[fd00::5]"}, {L"server.example.", L"server.example."},
        {L"srv-01.corp", L"srv-01.corp"}, {L"\t[::1]\n", L"[::1]"}, {L"[1:2:3:4:5:6:7:8]", L"[1:2:3:4:5:6:7:8]"},
        {L"[::ffff:10.0.0.1]", L"[::ffff:10.0.0.1]"},
    };
    for (const auto& g : good) {
        EXPECT_EQ(CheckServerAddress(g.typed, address), 0) << g.typed;
        EXPECT_EQ(address, g.address) << g.typed;
    }
    // The rejected inputs cover: the "#" and "|" that separate search results, URL characters,
    // inner or control whitespace, ports, unbracketed or malformed IPv6, a hyphen at a label edge,
    // an empty label, non-ASCII text and an octet over 255.
    const wchar_t* bad[] = {
        L"A#10.0.0.5", L"10.0.0.5|x", L"host/path", L"user@host", L"host?x", L"two words", L"tab\there",
        L"ctl\x01", L"host:8443", L"fd00::5", L"[fd00::5", L"[fd00:::5]", L"[1:2:3:4:5:6:7:8:9]", L"[g::1]",
        L"[]", L"-host", L"host-", L"a..b", L".", L"\u4f3a\u670d", L"[::1]:8443",
        L"[::ffff:10.0.0.256]",
    };
    for (const wchar_t* b : bad) EXPECT_EQ(CheckServerAddress(b, address), kTextBadServer) << b;
}

// ---------------------------------------------------------------------------------------------
// The worker

// A search the test holds until it releases it, then answers the given text (malloc'd as the real
// search does).
class HeldSearch {
public:
    explicit HeldSearch(std::string answer) : answer_(std::move(answer)) {}
    LanSearchFunction Function()
    {
        // Sets started_ and notifies before blocking, so WaitStarted returns while the worker is
        // still inside the search. An empty answer leaves *out unset, which is a search that found
        // nothing.
        return [this](char** out) {
            std::unique_lock<std::mutex> lock(mutex_);
            started_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            if (!answer_.empty()) *out = strdup(answer_.c_str());
            return 0;
        };
    }
    // Waits at most 20 s. A false result fails the ASSERT instead of hanging the test.
    bool WaitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return started_; });
    }
    // The flag is set under the mutex, so the waiting search cannot miss it between its check and
    // its wait.
    void Release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::string answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both flags are guarded by mutex_ and share one condition variable for both directions.
    bool started_ = false, released_ = false;
};

// Counts the worker's notices.
struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // Each notice increments count under the lock and wakes WaitFor.
    std::function<void()> Notice()
    {
        return [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    // True once at least n notices have arrived. False after 20 s.
    bool WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return count >= n; });
    }
};

// Answers at once. A nullptr leaves *out unset, which is an empty search. The text must outlive
// the function; string literals do.
LanSearchFunction Answer(const char* text)
{
    return [text](char** out) {
        if (text) *out = strdup(text);
        return 0;
    };
}

TEST(LanSearchWorkerTest, ASearchThatFindsNothingKeepsTheLastServers)
{
    // The search result is shared state read by GetLanSearchResult, so it is reset before each
    // worker test.
    ResetLanSearchResult();
    Notices notices;
    StartSearchServerThread(std::make_shared<LanSearchTicket>(notices.Notice()), Answer("A#10.0.0.5|B#10.0.0.6|"));
    ASSERT_TRUE(notices.WaitFor(1));
    EXPECT_EQ(GetLanSearchResult(), "A#10.0.0.5|B#10.0.0.6|");
    // This search answers nothing. It must still send its notice, and it must leave the stored
    // result as it was.
    StartSearchServerThread(std::make_shared<LanSearchTicket>(notices.Notice()), Answer(nullptr));
    ASSERT_TRUE(notices.WaitFor(2)) << "a search that finds nothing still ends";
    EXPECT_EQ(GetLanSearchResult(), "A#10.0.0.5|B#10.0.0.6|");
    // The worker thread is joined before the test ends, so it cannot write into the next test's
    // result.
    JoinLanSearchThread();
}

TEST(LanSearchWorkerTest, AnAbandonedSearchWritesNothingAndTellsNobody)
{
    ResetLanSearchResult();
    Notices notices;
    StartSearchServerThread(std::make_shared<LanSearchTicket>(notices.Notice()), Answer("A#10.0.0.5|"));
    ASSERT_TRUE(notices.WaitFor(1));

    HeldSearch held("LATE#10.9.9.9|");
    auto ticket = std::make_shared<LanSearchTicket>(notices.Notice());
    StartSearchServerThread(ticket, held.Function());
    ASSERT_TRUE(held.WaitStarted());
    // Cancelling while the held search is blocked marks the ticket abandoned before any answer
    // exists.
    CancelSearchServerThread(ticket);
    EXPECT_TRUE(ticket->Abandoned());
    ticket.reset(); // the dialog is gone: only the worker keeps the state
    held.Release();
    JoinLanSearchThread();
    EXPECT_EQ(GetLanSearchResult(), "A#10.0.0.5|");
    EXPECT_EQ(notices.count, 1);

    // The next search runs as usual.
    StartSearchServerThread(std::make_shared<LanSearchTicket>(notices.Notice()), Answer("C#10.0.0.9|"));
    ASSERT_TRUE(notices.WaitFor(2));
    EXPECT_EQ(GetLanSearchResult(), "C#10.0.0.9|");
    JoinLanSearchThread();
}

// The next search joins a previous one that was abandoned but is still running.
TEST(LanSearchWorkerTest, TheNextSearchWaitsForTheAbandonedOne)
{
    // Here the ticket is abandoned directly, and its notice is null.
    ResetLanSearchResult();
    HeldSearch held("LATE#10.9.9.9|");
    auto ticket = std::make_shared<LanSearchTicket>(nullptr);
    StartSearchServerThread(ticket, held.Function());
    ASSERT_TRUE(held.WaitStarted());
    ticket->Abandon();
    // The releaser frees the held search after the second start has begun waiting for the
    // abandoned worker. Without it, that start would wait until the WaitFor timeout expired.
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms); // not synchronisation: only lets the start below block first
        held.Release();
    });
    Notices notices;
    StartSearchServerThread(std::make_shared<LanSearchTicket>(notices.Notice()), Answer("D#10.0.0.10|"));
    ASSERT_TRUE(notices.WaitFor(1));
    // The result must be the new search's answer, written after the abandoned one ended without
    // writing.
    releaser.join();
    EXPECT_EQ(GetLanSearchResult(), "D#10.0.0.10|");
    JoinLanSearchThread();
}

} // namespace
