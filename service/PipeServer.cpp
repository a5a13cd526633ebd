#include "service/PipeServer.h"

#include "Common/pipeclient/PipeMessage.h"
#include "platform/win/Win32Error.h"
#include "service/ServiceTrace.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvel::service {

namespace {

using Clock = std::chrono::steady_clock;

// Connections of unknown peers are counted together, as one user.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

struct Job {
    platform::PipeConnection connection;
    Peer peer;
    pipe::PipeMessage request;
};

// The requests waiting for a worker, and the connection counts. Shared by the waiting thread and
// the workers.
class Dispatch {
public:
    explicit Dispatch(const PipeServerOptions& options) : options_(options) {}

    // Counts a new connection; false when its user, or everyone together, has too many open.
    bool Admit(uid_t user)
    {
        std::lock_guard lock(mutex_);
        int& open = open_[user];
        if (open >= options_.connectionsPerUser || total_ >= options_.connectionsInAll) {
            if (open == 0) open_.erase(user);
            return false;
        }
        ++open;
        ++total_;
        return true;
    }

    void Release(uid_t user)
    {
        std::lock_guard lock(mutex_);
        Forget(user);
    }

    void Queue(uid_t user, Job job)
    {
        std::lock_guard lock(mutex_);
        auto& queue = queues_[user];
        queue.push_back(std::move(job));
        // A user in service comes back into turn when its worker is done.
        if (queue.size() == 1 && !busy_.count(user)) turn_.push_back(user);
        wake_.notify_one();
    }

    // The next request, the users taking turns; false once stopping.
    bool Take(uid_t& user, Job& job)
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !turn_.empty(); });
        if (stopping_) return false;
        user = turn_.front();
        turn_.pop_front();
        auto& queue = queues_[user];
        job = std::move(queue.front());
        queue.pop_front();
        busy_[user] = true;
        return true;
    }

    void Done(uid_t user)
    {
        std::lock_guard lock(mutex_);
        busy_.erase(user);
        auto it = queues_.find(user);
        if (it != queues_.end() && !it->second.empty()) {
            turn_.push_back(user);
            wake_.notify_one();
        } else if (it != queues_.end()) {
            queues_.erase(it);
        }
        Forget(user);
    }

    void Stop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }

private:
    void Forget(uid_t user)
    {
        auto it = open_.find(user);
        if (it != open_.end() && --it->second <= 0) open_.erase(it);
        --total_;
    }

    const PipeServerOptions& options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uid_t, int> open_;
    int total_ = 0;
    std::map<uid_t, std::deque<Job>> queues_;
    std::map<uid_t, bool> busy_;
    std::deque<uid_t> turn_;
    bool stopping_ = false;
};

// A connection whose request has not arrived yet.
struct Waiting {
    platform::PipeConnection connection;
    Peer peer;
    uid_t user;
    Clock::time_point deadline;
};

void Serve(int worker, Dispatch& dispatch, RequestHandlers& handlers, const PipeServerOptions& options,
           const platform::CancelEvent& stop)
{
    uid_t user = 0;
    Job job;
    pipe::PipeMessage reply;
    while (dispatch.Take(user, job)) {
        reply.Clear();
        reply.SetFunction(job.request.Function());
        ServiceClientTrace(user, "[%d]In bound message: function = %d", worker, static_cast<int>(job.request.Function()));
        reply.SetResult(handlers.Handle(job.request, job.peer));
        job.connection.Send(reply.bytes, sizeof reply.bytes, options.ioTimeoutMs, &stop);
        job.connection.Close();
        dispatch.Done(user);
    }
}

} // namespace

std::unique_ptr<platform::PipeListener> CreatePipe(const PipeServerOptions& options)
{
    auto listener = platform::PipeListener::Create(options.path, options.access);
    if (!listener)
        ServiceDebugPrint("Kestrand: Create the message pipe failed. (%d)", static_cast<int>(GetLastError()));
    return listener;
}

namespace {

// The waiting thread's side: the listening socket and the connections whose request has not
// arrived yet.
class Reception {
public:
    Reception(platform::PipeListener& listener, Dispatch& dispatch, const PipeServerOptions& options,
              const platform::CancelEvent& stop)
        : listener_(listener), dispatch_(dispatch), options_(options), stop_(stop)
    {
    }

    // Waits for the socket, a request or the next silent connection's limit; false once stopped.
    bool WaitAndServe()
    {
        fds_.assign(1, listener_.Fd());
        for (const auto& w : waiting_) fds_.push_back(w.connection.Fd());
        const auto result = platform::WaitForInput(fds_, ready_, NextDeadlineMs(), &stop_);
        if (result == platform::WaitResult::Cancelled) return false;
        if (result == platform::WaitResult::Failed) {
            ServiceDebugPrint("Kestrand: Wait message failed. (%d)", static_cast<int>(GetLastError()));
            stop_.WaitFor(100);
            return true;
        }
        const bool ready = result == platform::WaitResult::Ready;
        TakeRequests(ready);
        if (ready && ready_[0]) AcceptAll();
        return true;
    }

    // Connections still waiting at the stop.
    void ReleaseAll()
    {
        for (auto& w : waiting_) dispatch_.Release(w.user);
        waiting_.clear();
    }

private:
    // Milliseconds until the first silent connection's limit; -1 when none waits.
    int NextDeadlineMs() const
    {
        int timeout = -1;
        const auto now = Clock::now();
        for (const auto& w : waiting_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count();
            const int ms = left > 0 ? static_cast<int>(left) + 1 : 0;
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        return timeout;
    }

    // Requests that arrived go to the workers; connections that ended or stayed silent too long go.
    void TakeRequests(bool ready)
    {
        std::vector<Waiting> still;
        still.reserve(waiting_.size());
        const auto checked = Clock::now();
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            Waiting& w = waiting_[i];
            if (ready && ready_[i + 1] && !Receive(w)) continue;
            if (checked >= w.deadline) {
                ServiceClientTrace(w.user, "Kestrand: Read message failed. (%d)", static_cast<int>(ERROR_TIMEOUT));
                dispatch_.Release(w.user);
                continue;
            }
            still.push_back(std::move(w));
        }
        waiting_ = std::move(still);
    }

    // Reads the request of a connection the wait found ready: queued for a worker, or the
    // connection dropped (both false), or still waiting (woken without a message after all).
    bool Receive(Waiting& w)
    {
        Job job{std::move(w.connection), w.peer, {}};
        job.request.Clear();
        const long n = job.connection.Receive(job.request.bytes, sizeof job.request.bytes, 0);
        if (n > 0) {
            dispatch_.Queue(w.user, std::move(job));
            return false;
        }
        if (n < 0 && GetLastError() == ERROR_TIMEOUT) {
            w.connection = std::move(job.connection);
            return true;
        }
        ServiceClientTrace(w.user, "Kestrand: Read message failed. (%d)", static_cast<int>(GetLastError()));
        dispatch_.Release(w.user);
        return false;
    }

    // Every client that is waiting to be accepted, now.
    void AcceptAll()
    {
        for (;;) {
            platform::PipeConnection connection = listener_.Accept(0);
            if (!connection.Valid()) {
                if (GetLastError() != ERROR_TIMEOUT) {
                    // Out of descriptors, most likely: a lasting failure must not spin.
                    ServiceDebugPrint("Kestrand: Wait message failed. (%d)", static_cast<int>(GetLastError()));
                    stop_.WaitFor(100);
                }
                return;
            }
            Peer peer = connection.Peer();
            const uid_t user = peer ? peer->uid : kUnknownUser;
            if (!dispatch_.Admit(user)) {
                ServiceClientTrace(user, "Kestrand: Too many connections: uid = %u", static_cast<unsigned>(user));
                continue;
            }
            waiting_.push_back(
                Waiting{std::move(connection), peer, user, Clock::now() + std::chrono::milliseconds(options_.ioTimeoutMs)});
        }
    }

    platform::PipeListener& listener_;
    Dispatch& dispatch_;
    const PipeServerOptions& options_;
    const platform::CancelEvent& stop_;
    std::vector<Waiting> waiting_;
    std::vector<int> fds_;
    std::vector<bool> ready_;
};

} // namespace

void RunPipeServer(const PipeServerOptions& options, std::unique_ptr<platform::PipeListener> listener,
                   RequestHandlers& handlers, const platform::CancelEvent& stop)
{
    while (!listener && !stop.IsSet()) {
        if (stop.WaitFor(1000)) break;
        listener = CreatePipe(options);
    }
    if (!listener) return;

    Dispatch dispatch(options);
    std::vector<std::thread> workers;
    for (int i = 0; i < options.workers; ++i)
        workers.emplace_back([&, i] { Serve(i + 1, dispatch, handlers, options, stop); });

    Reception reception(*listener, dispatch, options, stop);
    while (!stop.IsSet() && reception.WaitAndServe()) {
    }

    dispatch.Stop();
    for (auto& t : workers) t.join();
    reception.ReleaseAll();
    FlushClientTraces(true);
}

} // namespace tarvel::service
