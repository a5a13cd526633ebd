#pragma once
// FUSE requests over io_uring. A kernel that offers it (the fuse module's enable_uring) hands each
// request to a queue of the processor its caller runs on; a thread kept on that processor serves
// the queue and commits the reply and fetches the next request in one step. Caller and server
// then meet on one processor: no wake-up has to cross to another one, which on a virtual machine
// costs more than most requests take. Large reads (read-ahead, mostly) go to a partner thread on
// another processor, so that they run while their caller goes on. The device stays open beside the
// rings: INIT, forgets, interrupts and notifications still pass through it.
// docs/drive-platform.md has the design.

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fusering/FuseInit.h"

struct fuse_buf;

namespace tarvel::platform {

class FuseRing {
public:
    // Runs one request from a ring; its reply comes back through Writev on the same thread.
    using Serve = std::function<void(const fuse_buf&)>;
    // Called once when a queue can no longer serve while the connection stands: the session must
    // end, or the callers on that processor would wait for ever.
    using Failed = std::function<void()>;

    // Whether the INIT request offers requests over io_uring, and the environment does not turn
    // it down (TARVEL_FUSE_URING=0).
    static bool Offered(const FuseInitOffer& offer);

    // For each possible processor a thread kept there and its partner kept on another one, each
    // with its own ring, ready before the INIT reply asks for ring transport; nullptr (and nothing
    // left running) when a ring cannot be made here.
    static std::unique_ptr<FuseRing> Prepare(int fuseFd, Serve serve, Failed failed);
    ~FuseRing(); // stops the threads; frees the buffers the kernel may still name, so it must
                 // come after the session's device is closed and the volume unmounted

    // The session's writev (libfuse custom I/O): a reply to the ring request this thread serves
    // is committed to its ring entry; the INIT reply a FuseInitReply on this thread waits for is
    // amended as it wishes; everything else goes to the device.
    static ssize_t Writev(int fd, struct iovec* iov, int count, void* userdata);
    static ssize_t Read(int fd, void* buf, std::size_t size, void* userdata);

    // Where this thread may put the body of its reply directly: the payload buffer of the ring
    // entry it serves, when `size` bytes fit and no reply has been written yet; nullptr otherwise
    // (a request from the device, or too large). A reply whose body lies there goes out without
    // being copied. The buffer belongs to the ring: it must never be freed.
    static void* ReplyBody(std::size_t size);

    // The name the payload buffers carry in /proc/PID/smaps ("[anon:NAME]"), where the kernel
    // names anonymous memory.
    static constexpr const char* kPayloadName = "fuse-ring-payload";

    // After the INIT reply (`sent`: what it asked for, as it reached the kernel): registers every
    // queue's entries. True when the reply asked for the rings and each queue took its entries,
    // so every request but forgets and interrupts now comes through the rings; false otherwise
    // (the threads are then stopped and the device serves everything, as before).
    bool Begin(const std::optional<FuseInitAnswer>& sent);

    // Before Refuse: serves, as before, every request the rings already hold or the kernel has
    // queued for them, until every thread has looked at its ring once without finding one (or
    // `until`). Requests queued before the volume ends, the releases a close sends in the
    // background among them, so still reach their callbacks.
    void Settle(std::chrono::steady_clock::time_point until);

    // From now on every request a ring brings is answered with ENOTCONN and reaches no callback;
    // returns once no ring thread serves one any more. The threads go on answering until Stop:
    // the kernel's teardown of the connection waits for every entry it gave out, and a request it
    // has put in an entry reaches the entry only while its ring's thread waits on that ring.
    void Refuse();

    // Stops and joins the threads. After Refuse each thread first answers what its ring still
    // brings, until the kernel has given back every entry on it or nothing has come for a short
    // while (the connection still stands: closing the rings gives those entries back); without
    // Refuse they stop at once (the rings were never used).
    void Stop();

    struct Entry;
    struct Worker;
    struct Queue;

private:
    FuseRing() = default;
    void Report(bool ok);
    void Fail(const std::string& why);

    bool WaitReports(std::size_t count);

    int fd_ = -1;
    Serve serve_;
    Failed failed_;
    std::vector<std::unique_ptr<Queue>> queues_;
    std::size_t workers_ = 0;
    int stopFd_ = -1;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t reports_ = 0;
    bool allOk_ = true;
    enum class Phase { Preparing, Go, Quit } phase_ = Phase::Preparing;

    std::size_t payloadSize_ = 0; // what each entry's payload buffer must hold
    std::atomic<bool> failedOnce_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<int> serving_{0}; // ring threads between taking a request and committing it
    std::atomic<std::uint64_t> taken_{0};     // requests the threads have taken, ever
    // When each queue (by number, folded onto 64 slots) last took a request, in steady-clock
    // nanoseconds: how many programs are working on the volume right now (Spare).
    struct alignas(64) TakenAt { // a cache line each: every request of its queue writes it
        std::atomic<std::int64_t> ns{0};
    };
    std::array<TakenAt, 64> lastTaken_{};
    bool Spare(std::int64_t now);
    // Whether more tasks are runnable than there are processors, as /proc/loadavg said at most
    // kLoadLook ago (looked at again, by whichever thread asks first, once that is past).
    bool MachineBusy(std::int64_t now);
    std::atomic<std::int64_t> loadLookedAt_{0};
    std::atomic<bool> machineBusy_{false};
    int processors_ = 1;
    std::atomic<std::uint64_t> sweepRound_{0}; // Settle's rounds: each thread looks at its ring
    std::size_t swept_ = 0;                    // threads done with the current round (mutex_)

    friend struct Worker;
};

} // namespace tarvel::platform
