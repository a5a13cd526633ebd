#include "platform/fusering/FuseRing.h"

#define FUSE_USE_VERSION 35

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <liburing.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/fusering/FuseInit.h"
#include "platform/fusering/FuseProtocol.h"
#include "platform/win/DebugOutput.h"

namespace tarvel::platform {
namespace {

using namespace fuseproto;

// Entries per queue: one being served, the other takes what the kernel queues meanwhile (the
// releases a close sends in the background, another thread's request on the same processor).
constexpr int kEntriesPerQueue = 2;
// Reads at least this large go to the queue's bulk worker (see Worker::Dispatch).
constexpr std::uint32_t kBulkRead = 128 * 1024;
// Room in front of each payload buffer, where a request is put back together as the device would
// have delivered it: header, the request's own header, then the payload.
constexpr std::size_t kFront = 4096;
constexpr std::uint64_t kStopData = ~0ULL;  // completion of the stop watch
constexpr std::uint64_t kInboxData = ~1ULL; // completion of the inbox watch
// How long a stopping thread goes on waiting on its ring while nothing comes. A request the kernel
// puts in an entry reaches it on the thread's next wait, and an entry given back comes at once;
// entries still out after a quiet spell wait for requests that will not come (the connection still
// stands because a program holds a file open), and closing the ring gives those back.
constexpr std::chrono::milliseconds kDrainQuiet{200};
// Payload memory: every entry's buffer is as large as the largest request, but most requests are
// small. Pages past the first kKeptPayload bytes that a large transfer touched go back to the
// system once the entry has carried nothing large for kIdleTrim, so a burst of large reads or
// writes does not leave its memory with the process.
constexpr std::size_t kKeptPayload = 64 * 1024;
constexpr std::chrono::milliseconds kIdleTrim{250};
// How long a bulk worker that served a small request keeps asking its ring for the next one before
// it sleeps: a program working through files sends it a few microseconds after the reply, and a
// sleeping worker would have to be woken on another processor for it.
constexpr std::chrono::microseconds kAwakeAfterSmall{60};

std::int64_t NowNs(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

void Trace(const std::string& text)
{
    OutputDebugStringA(("[Tarvel] dokan: " + text + "\n").c_str());
}

// How many processors the kernel may ever run on: it makes one queue for each, and a ring is used
// only once every one of them has an entry.
std::size_t PossibleProcessors()
{
    std::ifstream in("/sys/devices/system/cpu/possible");
    std::string text;
    if (!std::getline(in, text)) return 0;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find(',', pos), text.size());
        const std::string part = text.substr(pos, end - pos);
        const std::size_t dash = part.find('-');
        try {
            if (dash == std::string::npos) {
                std::stoul(part);
                ++count;
            } else {
                const unsigned long first = std::stoul(part.substr(0, dash));
                const unsigned long last = std::stoul(part.substr(dash + 1));
                if (last < first) return 0;
                count += last - first + 1;
            }
        } catch (...) {
            return 0;
        }
        pos = end + 1;
    }
    return count;
}

void PrepareCommand(io_uring_sqe* sqe, int fd, std::uint32_t op, std::uint16_t qid, std::uint64_t commitId,
                    const iovec* iov, std::uint64_t userData)
{
    std::memset(sqe, 0, 2 * sizeof(io_uring_sqe)); // the 128-byte form
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = fd;
    sqe->cmd_op = op;
    if (iov) {
        sqe->addr = reinterpret_cast<std::uint64_t>(iov);
        sqe->len = 2;
    }
    auto* cmd = reinterpret_cast<RingCommand*>(sqe->cmd);
    cmd->qid = qid;
    cmd->commitId = commitId;
    sqe->user_data = userData;
}

bool ConnectionGone(int res)
{
    return res == -ENOTCONN || res == -ECONNABORTED || res == -ECANCELED || res == -ENODEV;
}

} // namespace

struct FuseRing::Entry {
    Queue* queue = nullptr;
    RingHeaders* headers = nullptr;
    unsigned char* block = nullptr; // kFront bytes, then the payload
    unsigned char* payload = nullptr;
    std::size_t payloadSize = 0;
    iovec iov[2]{};
    std::size_t blockSize = 0;
    std::uint64_t commitId = 0;
    bool replied = false;
    bool registering = false; // the last command for it was a register
    // A request or reply used the payload past kKeptPayload since the last trim; touchedAt is the
    // last time. Both belong to the thread that serves the entry, and then to the one whose ring
    // holds its command (the same thread: the one that serves an entry commits it).
    bool touched = false;
    std::chrono::steady_clock::time_point touchedAt;

    // Puts a reply's header in place; its body of `body` bytes is in the payload buffer already.
    void SetReply(fuse_out_header out, std::size_t body)
    {
        out.len = static_cast<std::uint32_t>(sizeof out + body);
        std::memcpy(headers->inOut, &out, sizeof out);
        headers->entry.payloadSize = static_cast<std::uint32_t>(body);
        replied = true;
        if (body > kKeptPayload) touched = true;
    }

    // Its own mapping, so that its pages can be given back, named for anyone who looks at the
    // process's memory (kernels without anonymous names leave it unnamed).
    bool Allocate(std::size_t payloadBytes)
    {
        blockSize = (kFront + payloadBytes + 4095) / 4096 * 4096;
        void* at = mmap(nullptr, blockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return false;
        block = static_cast<unsigned char*>(at);
        prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, block, blockSize, FuseRing::kPayloadName);
        payload = block + kFront;
        payloadSize = payloadBytes;
        return true;
    }

    // Gives back the payload's pages past the kept part. Only while the kernel cannot copy into
    // the entry: it does so on the thread of the ring that holds the entry's command, inside that
    // thread's wait, and this runs on that thread between its waits.
    void Trim()
    {
        touched = false;
        unsigned char* from = payload + kKeptPayload;
        unsigned char* end = block + blockSize;
        if (from < end) madvise(from, static_cast<std::size_t>(end - from), MADV_DONTNEED);
    }

    ~Entry()
    {
        std::free(headers);
        if (block) munmap(block, blockSize);
    }
};

// One thread with one io_uring. An entry's command lives on the ring that submitted it last, so
// the worker that commits a reply gets the entry's next request.
struct FuseRing::Worker {
    FuseRing* owner = nullptr;
    Queue* queue = nullptr;
    bool bulk = false;
    int cpu = -1; // the processor it is kept on; -1 for none
    // (bulk) When it last served a small request: it then asks its ring for the next one a short
    // while before it sleeps.
    std::chrono::steady_clock::time_point lastSmall{};
    io_uring ring{};
    bool ringMade = false;
    std::thread thread;
    // Entries another worker of the queue hands over; inboxFd says there are some.
    int inboxFd = -1;
    std::mutex inboxMutex;
    std::vector<Entry*> inbox;
    std::vector<std::pair<std::uint64_t, int>> early; // completions seen while arming
    // Commands on this ring whose completion has not come yet: the kernel still holds their
    // entries. Touched by this thread only.
    std::size_t pending = 0;
    bool stopping = false;
    std::chrono::steady_clock::time_point drainDeadline;
    std::uint64_t sweptRound = 0; // the last of Settle's rounds this thread has done
    bool sweepWanted = false;
    // Entries with touched payload whose command this ring holds, waiting for their trim.
    std::vector<Entry*> toTrim;

    ~Worker()
    {
        if (ringMade) io_uring_queue_exit(&ring);
        if (inboxFd >= 0) close(inboxFd);
    }

    std::string Name() const { return (bulk ? "bulk worker " : "worker ") + std::to_string(cpu); }
    void Run();
    bool MakeRing();
    bool Watch(int fd, std::uint64_t data);
    bool Arm();
    bool Handle(std::uint64_t data, int res); // false: the thread ends
    bool Done();
    bool Sweep();
    void Take(Entry& e, bool handed);
    void Dispatch(Entry& e);
    void HandOver(Entry& e);
    void Serve(Entry& e, bool refuse);
    bool Commit(Entry& e);
    void Held(Entry& e);
    void Released(Entry& e);
    void TrimIdle(std::chrono::steady_clock::time_point now);
    io_uring_sqe* Sqe();
};

// One of the kernel's queues: its entries, the worker kept on its processor and, where there is
// another processor, a bulk worker kept on a partner processor. Small requests are served where
// their caller runs, without a wake-up crossing processors. A large read is most often read-ahead,
// which its caller does not wait for yet: served on the caller's processor it would wait for the
// caller to let go of it, and the caller then waits for it in turn; on the partner processor it
// runs while the caller copies what it already has.
struct FuseRing::Queue {
    std::uint16_t qid = 0;
    std::vector<std::unique_ptr<Entry>> entries;
    std::atomic<std::size_t> live{0}; // entries the kernel holds or a worker serves
    Worker fast;
    std::unique_ptr<Worker> bulk;
};

namespace {
thread_local FuseRing::Entry* tServing = nullptr;  // the ring request this thread is serving
thread_local FuseRing::Worker* tWorker = nullptr;  // the worker this thread runs
} // namespace

bool FuseRing::Offered(const FuseInitOffer& offer)
{
    if (const char* env = std::getenv("TARVEL_FUSE_URING"); env && std::strcmp(env, "0") == 0) return false;
    return offer.offersRing();
}

std::unique_ptr<FuseRing> FuseRing::Prepare(int fuseFd, Serve serve, Failed failed)
{
    const std::size_t count = PossibleProcessors();
    if (count == 0 || count > 4096) return nullptr;
    std::unique_ptr<FuseRing> r(new FuseRing());
    // Its own number for the device: libfuse closes its one during the unmount, while the threads
    // still answer what the rings bring, and a number closed there could name another file.
    r->fd_ = fcntl(fuseFd, F_DUPFD_CLOEXEC, 0);
    if (r->fd_ < 0) return nullptr;
    r->serve_ = std::move(serve);
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        r->processors_ = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
    }
    r->failed_ = std::move(failed);
    r->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->stopFd_ < 0) return nullptr;
    std::size_t started = 0;
    auto quit = [&] {
        {
            std::lock_guard lock(r->mutex_);
            r->phase_ = Phase::Quit;
        }
        r->changed_.notify_all();
        r->Stop();
        return nullptr;
    };
    for (std::size_t q = 0; q < count; ++q) {
        auto queue = std::make_unique<Queue>();
        queue->qid = static_cast<std::uint16_t>(q);
        queue->fast.owner = r.get();
        queue->fast.queue = queue.get();
        queue->fast.cpu = static_cast<int>(q);
        if (count > 1) {
            queue->bulk = std::make_unique<Worker>();
            queue->bulk->owner = r.get();
            queue->bulk->queue = queue.get();
            queue->bulk->bulk = true;
            queue->bulk->cpu = static_cast<int>((q + count / 2) % count);
        }
        Queue* qp = queue.get();
        r->queues_.push_back(std::move(queue));
        try {
            qp->fast.thread = std::thread([qp] { qp->fast.Run(); });
            ++started;
            if (qp->bulk) {
                qp->bulk->thread = std::thread([qp] { qp->bulk->Run(); });
                ++started;
            }
        } catch (const std::exception&) {
            return quit();
        }
    }
    r->workers_ = started;
    if (!r->WaitReports(started)) return quit();
    return r;
}

FuseRing::~FuseRing()
{
    Stop();
    queues_.clear();
    if (stopFd_ >= 0) close(stopFd_);
    if (fd_ >= 0) close(fd_);
}

void FuseRing::Report(bool ok)
{
    {
        std::lock_guard lock(mutex_);
        ++reports_;
        if (!ok) allOk_ = false;
    }
    changed_.notify_all();
}

bool FuseRing::WaitReports(std::size_t count)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reports_ >= count; });
    const bool ok = allOk_;
    reports_ = 0;
    allOk_ = true;
    return ok;
}

bool FuseRing::Begin(const std::optional<FuseInitAnswer>& sent)
{
    const bool go = sent && sent->ring;
    {
        std::lock_guard lock(mutex_);
        if (go) {
            const std::size_t pages = sent->maxPages ? sent->maxPages : 32;
            payloadSize_ = std::max<std::size_t>({8192, sent->maxWrite, pages * 4096});
        }
        phase_ = go ? Phase::Go : Phase::Quit;
    }
    changed_.notify_all();
    if (!go) {
        Stop();
        return false;
    }
    if (WaitReports(workers_)) {
        Trace("requests come over io_uring (" + std::to_string(queues_.size()) + " queues)");
        return true;
    }
    Stop();
    return false;
}

void FuseRing::Settle(std::chrono::steady_clock::time_point until)
{
    while (!failedOnce_.load() && std::chrono::steady_clock::now() < until) {
        const std::uint64_t before = taken_.load();
        {
            std::lock_guard lock(mutex_);
            swept_ = 0;
            sweepRound_.fetch_add(1);
        }
        // The inbox wakes a thread wherever it waits; it looks at its ring once it has answered
        // what it serves.
        const std::uint64_t one = 1;
        for (auto& q : queues_) {
            if (write(q->fast.inboxFd, &one, sizeof one) < 0) return;
            if (q->bulk && write(q->bulk->inboxFd, &one, sizeof one) < 0) return;
        }
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, until, [&] { return swept_ >= workers_ || failedOnce_.load(); })) return;
        // A round in which no thread took anything: nothing was left queued when it began. (A
        // request taken in the round may have let the kernel hand over the next one.)
        if (taken_.load() == before) return;
    }
}

void FuseRing::Refuse()
{
    refusing_.store(true);
    for (int n = serving_.load(); n != 0; n = serving_.load()) serving_.wait(n);
}

void FuseRing::Stop()
{
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) < 0) Trace("waking the ring threads failed");
    }
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Preparing) phase_ = Phase::Quit;
    }
    changed_.notify_all();
    for (auto& q : queues_) {
        if (q->fast.thread.joinable()) q->fast.thread.join();
        if (q->bulk && q->bulk->thread.joinable()) q->bulk->thread.join();
    }
}

void FuseRing::Fail(const std::string& why)
{
    Trace("io_uring: " + why);
    if (!failedOnce_.exchange(true) && failed_) failed_();
}

ssize_t FuseRing::Read(int fd, void* buf, std::size_t size, void*)
{
    return read(fd, buf, size);
}

void* FuseRing::ReplyBody(std::size_t size)
{
    Entry* e = tServing;
    if (!e || e->replied || size > e->payloadSize) return nullptr;
    return e->payload;
}

ssize_t FuseRing::Writev(int fd, struct iovec* iov, int count, void*)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    if (count < 1 || iov[0].iov_len < sizeof(fuse_out_header)) return writev(fd, iov, count);
    fuse_out_header out;
    std::memcpy(&out, iov[0].iov_base, sizeof out);

    if (Entry* e = tServing; e && !e->replied && out.unique == e->commitId) {
        // The reply's body goes to the payload buffer, the header to the entry's header area.
        std::size_t body = total - sizeof out;
        if (body > e->payloadSize) {
            out.error = -EIO;
            body = 0;
        } else {
            unsigned char* to = e->payload;
            std::size_t skip = sizeof out;
            for (int i = 0; i < count; ++i) {
                const auto* from = static_cast<const unsigned char*>(iov[i].iov_base);
                std::size_t len = iov[i].iov_len;
                if (skip >= len) {
                    skip -= len;
                    continue;
                }
                from += skip;
                len -= skip;
                skip = 0;
                // A body written in place (ReplyBody) is where it has to be already.
                if (from != to) std::memmove(to, from, len);
                to += len;
            }
        }
        e->SetReply(out, body);
        if (!tWorker || !tWorker->Commit(*e)) {
            if (tWorker) tWorker->owner->Fail("a reply could not be committed on " + tWorker->Name());
            errno = EIO;
            return -1;
        }
        return static_cast<ssize_t>(total);
    }

    if (FuseInitReply* init = FuseInitReply::Pending(); init && out.unique == init->offer().unique) {
        // The INIT reply: amended in one piece, and what it asked for noted once the kernel has it.
        std::vector<unsigned char> whole(total);
        std::size_t at = 0;
        for (int i = 0; i < count; ++i) {
            std::memcpy(whole.data() + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        const auto answer = AmendFuseInitReply(whole.data(), whole.size(), init->offer(), init->wish());
        iovec one{whole.data(), whole.size()};
        const ssize_t res = writev(fd, &one, 1);
        if (answer && res == static_cast<ssize_t>(total)) init->Sent(*answer);
        return res;
    }
    return writev(fd, iov, count);
}

// ---------------------------------------------------------------------------------------------

bool FuseRing::Worker::MakeRing()
{
    io_uring_params params{};
    // The 128-byte submissions carry the FUSE command. Only this thread submits, and the kernel's
    // work for the ring (copying a request in) runs when this thread asks for completions, which
    // it does when idle. Kernels that offer FUSE over io_uring all have these.
    params.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    // Every entry of the queue may come to rest on this ring, besides the two watches.
    const unsigned depth = 2 * kEntriesPerQueue + 4;
    const int res = io_uring_queue_init_params(depth, &ring, &params);
    if (res < 0) {
        Trace("io_uring for " + Name() + " not available: " + std::strerror(-res));
        return false;
    }
    ringMade = true;
    inboxFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return inboxFd >= 0;
}

io_uring_sqe* FuseRing::Worker::Sqe()
{
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (!sqe) {
        io_uring_submit(&ring);
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

bool FuseRing::Worker::Watch(int fd, std::uint64_t data)
{
    io_uring_sqe* sqe = Sqe();
    if (!sqe) return false;
    io_uring_prep_poll_add(sqe, fd, POLLIN);
    sqe->user_data = data;
    return true;
}

// Watches the stop and inbox descriptors and, for the queue's own worker, hands every entry to the
// kernel. False when the kernel refused (it then serves everything through the device again).
bool FuseRing::Worker::Arm()
{
    if (!Watch(owner->stopFd_, kStopData) || !Watch(inboxFd, kInboxData)) return false;
    if (bulk) return io_uring_submit(&ring) >= 0;
    const std::size_t payload = owner->payloadSize_;
    for (int i = 0; i < kEntriesPerQueue; ++i) {
        auto e = std::make_unique<Entry>();
        e->queue = queue;
        e->headers = static_cast<RingHeaders*>(std::aligned_alloc(64, (sizeof(RingHeaders) + 63) / 64 * 64));
        if (!e->headers || !e->Allocate(payload)) break;
        std::memset(e->headers, 0, sizeof(RingHeaders));
        e->iov[0] = {e->headers, sizeof(RingHeaders)};
        e->iov[1] = {e->payload, payload};
        queue->entries.push_back(std::move(e));
    }
    if (queue->entries.size() < static_cast<std::size_t>(kEntriesPerQueue)) {
        // Out of memory: a queue number the kernel refuses makes it go back to the device, instead
        // of waiting for this queue for ever.
        static iovec none[2]{};
        if (io_uring_sqe* sqe = Sqe()) PrepareCommand(sqe, owner->fd_, kCmdRegister, 0xffff, 0, none, 0);
        io_uring_submit(&ring);
        return false;
    }
    for (auto& e : queue->entries) {
        io_uring_sqe* sqe = Sqe();
        if (!sqe) return false;
        PrepareCommand(sqe, owner->fd_, kCmdRegister, queue->qid, 0, e->iov, reinterpret_cast<std::uint64_t>(e.get()));
        e->registering = true;
    }
    const int res = io_uring_submit(&ring);
    if (res < 0) {
        Trace("registering queue " + std::to_string(queue->qid) + " failed: " + std::strerror(-res));
        return false;
    }
    queue->live = queue->entries.size();
    pending = queue->entries.size();
    // A register the kernel refuses completes at once; one it takes completes with a request,
    // which is kept for the serving loop.
    bool declined = false;
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe) {
        if (cqe->res < 0 && cqe->user_data != kStopData && cqe->user_data != kInboxData) {
            --pending;
            if (!declined)
                Trace("the kernel declined io_uring queue " + std::to_string(queue->qid) + ": " +
                      std::strerror(-cqe->res));
            declined = true;
        } else {
            early.emplace_back(cqe->user_data, cqe->res);
        }
        io_uring_cqe_seen(&ring, cqe);
        cqe = nullptr;
    }
    return !declined;
}

bool FuseRing::Worker::Commit(Entry& e)
{
    io_uring_sqe* sqe = Sqe();
    if (!sqe) return false;
    PrepareCommand(sqe, owner->fd_, kCmdCommitAndFetch, queue->qid, e.commitId, nullptr,
                   reinterpret_cast<std::uint64_t>(&e));
    if (io_uring_submit(&ring) < 0) return false;
    ++pending;
    Held(e);
    return true;
}

// The entry's command is on this ring now: its touched pages wait here for their trim.
void FuseRing::Worker::Held(Entry& e)
{
    if (!e.touched) return;
    e.touchedAt = std::chrono::steady_clock::now();
    if (std::find(toTrim.begin(), toTrim.end(), &e) == toTrim.end()) toTrim.push_back(&e);
}

// The kernel gave the entry back (with a request, or failed): whichever thread serves it now
// commits it, and trims it if it is still touched then.
void FuseRing::Worker::Released(Entry& e)
{
    toTrim.erase(std::remove(toTrim.begin(), toTrim.end(), &e), toTrim.end());
}

// Called between waits with every completion handled: the entries of this list are then with the
// kernel, which copies into them only inside this thread's next wait.
void FuseRing::Worker::TrimIdle(std::chrono::steady_clock::time_point now)
{
    for (auto it = toTrim.begin(); it != toTrim.end();) {
        if (now - (*it)->touchedAt >= kIdleTrim) {
            (*it)->Trim();
            it = toTrim.erase(it);
        } else {
            ++it;
        }
    }
}

// Serves a request the kernel or the other worker handed this thread, or refuses it once the
// volume is ending. Refuse() waits while any thread is in here, so that no callback runs after it.
void FuseRing::Worker::Take(Entry& e, bool handed)
{
    owner->serving_.fetch_add(1);
    owner->taken_.fetch_add(1);
    owner->lastTaken_[queue->qid % owner->lastTaken_.size()].ns.store(NowNs(), std::memory_order_relaxed);
    if (owner->refusing_.load()) Serve(e, true);
    else if (handed) Serve(e, false);
    else Dispatch(e);
    if (owner->serving_.fetch_sub(1) == 1) owner->serving_.notify_all();
}

// One of Settle's rounds: takes, and serves, whatever the ring holds now, with the work the kernel
// deferred to this thread (a request put in an entry of this ring reaches it only when the thread
// asks for completions), until the ring brings nothing more; then tells Settle.
bool FuseRing::Worker::Sweep()
{
    sweepWanted = false;
    const std::uint64_t round = owner->sweepRound_.load();
    for (bool any = true; any;) {
        any = false;
        if (const int res = io_uring_submit_and_get_events(&ring); res < 0 && res != -EINTR) {
            owner->Fail(Name() + ": asking for completions failed: " + std::strerror(-res));
            return false;
        }
        io_uring_cqe* cqe = nullptr;
        while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe) {
            any = true;
            const std::uint64_t data = cqe->user_data;
            const int res = cqe->res;
            io_uring_cqe_seen(&ring, cqe);
            if (!Handle(data, res)) return false;
            cqe = nullptr;
        }
    }
    sweptRound = round;
    {
        std::lock_guard lock(owner->mutex_);
        if (owner->sweepRound_.load() == round) ++owner->swept_;
    }
    owner->changed_.notify_all();
    return true;
}

// A stopping thread ends when its ring holds no entry of the kernel's and nothing waits in its
// inbox; before Refuse (the rings never served) at once.
bool FuseRing::Worker::Done()
{
    if (!stopping) return false;
    if (!owner->refusing_.load()) return true;
    if (pending != 0) return false;
    std::lock_guard lock(inboxMutex);
    return inbox.empty();
}

// A request the other worker of the queue should serve: it commits the reply on its own ring and
// so keeps the entry.
void FuseRing::Worker::HandOver(Entry& e)
{
    Worker& to = bulk ? queue->fast : *queue->bulk;
    {
        std::lock_guard lock(to.inboxMutex);
        to.inbox.push_back(&e);
    }
    const std::uint64_t one = 1;
    if (write(to.inboxFd, &one, sizeof one) < 0) owner->Fail("handing a request over failed");
}

void FuseRing::Worker::Dispatch(Entry& e)
{
    fuse_in_header in;
    std::memcpy(&in, e.headers->inOut, sizeof in);
    fuse_read_in read{};
    const bool bigRead = in.opcode == FUSE_READ && [&] {
        std::memcpy(&read, e.headers->opIn, sizeof read);
        return read.size >= kBulkRead;
    }();
    if (!queue->bulk) {
        Serve(e, false);
        return;
    }
    if (bigRead) {
        if (bulk) Serve(e, false);
        else HandOver(e);
        return;
    }
    // A small request. While no more than two programs work on the volume, the partner serves it
    // and then waits for the next one a short while without sleeping (Run): the caller's
    // processor stays free, so the caller wakes up where it was, and its next request finds the
    // partner awake. Served on the caller's processor instead, the reply finds that processor busy
    // with this thread, and the scheduler moves the caller to an idle one at every reply, which on
    // a virtual machine costs more than the request. With more programs at work every processor
    // is busy anyway, and each queue's own worker serves its small requests where they come.
    const auto now = std::chrono::steady_clock::now();
    const bool spare = owner->Spare(NowNs(now));
    if (bulk == spare) {
        if (bulk) lastSmall = now;
        Serve(e, false);
    } else {
        HandOver(e);
    }
}

bool FuseRing::MachineBusy(std::int64_t now)
{
    constexpr std::int64_t kLoadLook = 50000000; // 50 ms
    std::int64_t at = loadLookedAt_.load(std::memory_order_relaxed);
    if (now - at < kLoadLook || !loadLookedAt_.compare_exchange_strong(at, now)) return machineBusy_.load();
    // "1.00 0.50 0.25 RUNNABLE/TOTAL LASTPID": the tasks runnable at this moment, this one among them.
    char text[128] = {};
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return machineBusy_.load();
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return machineBusy_.load();
    const char* field = text;
    for (int spaces = 0; spaces < 3 && field; ++spaces) {
        field = std::strchr(field, ' ');
        if (field) ++field;
    }
    if (!field) return machineBusy_.load();
    const long runnable = std::strtol(field, nullptr, 10);
    const bool busy = runnable > processors_;
    machineBusy_.store(busy);
    return busy;
}

bool FuseRing::Spare(std::int64_t now)
{
    if (MachineBusy(now)) return false;
    constexpr std::int64_t kRecent = 1000000; // 1 ms
    int active = 0;
    for (const TakenAt& at : lastTaken_)
        if (now - at.ns.load(std::memory_order_relaxed) < kRecent && ++active > 2) return false;
    return true;
}

void FuseRing::Worker::Serve(Entry& e, bool refuse)
{
    fuse_in_header in;
    std::memcpy(&in, e.headers->inOut, sizeof in);
    const std::uint32_t payloadLen = e.headers->entry.payloadSize;
    e.commitId = e.headers->entry.commitId;
    e.replied = false;
    if (payloadLen > kKeptPayload) e.touched = true;
    // Put the request together as the device delivers it: header, own header, payload.
    const bool sane = in.unique == e.commitId && in.len >= sizeof in + payloadLen &&
                      in.len - sizeof in - payloadLen <= kOpArea && payloadLen <= e.payloadSize;
    if (sane && !refuse) {
        const std::size_t opSize = in.len - sizeof in - payloadLen;
        unsigned char* start = e.payload - opSize - sizeof in;
        std::memcpy(start, &in, sizeof in);
        std::memcpy(start + sizeof in, e.headers->opIn, opSize);
        fuse_buf buf{};
        buf.mem = start;
        buf.size = in.len;
        tServing = &e;
        owner->serve_(buf);
        tServing = nullptr;
    }
    if (!e.replied) {
        // Every request must be answered, or its entry never comes back.
        fuse_out_header out{};
        out.error = refuse ? -ENOTCONN : -EIO;
        out.unique = e.commitId;
        e.SetReply(out, 0);
        if (!Commit(e)) owner->Fail("a reply could not be committed on " + Name());
    }
}

void FuseRing::Worker::Run()
{
    tWorker = this;
    pthread_setname_np(pthread_self(), ((bulk ? "fuse-bulk-" : "fuse-ring-") + std::to_string(cpu)).substr(0, 15).c_str());
    // Kept on its processor, so that the caller's request and its reply never wake another one.
    // Where the host may not run there, the thread goes where the scheduler puts it.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);

    owner->Report(MakeRing());
    {
        std::unique_lock lock(owner->mutex_);
        owner->changed_.wait(lock, [&] { return owner->phase_ != Phase::Preparing; });
        if (owner->phase_ == Phase::Quit) return;
    }
    const bool armed = Arm();
    owner->Report(armed);
    if (!armed) return;

    for (auto [data, res] : early)
        if (!Handle(data, res)) return;
    early.clear();
    for (;;) {
        if (Done()) return;
        // Submits what is pending (a watch armed again) and sleeps until there is work. The
        // kernel copies a request into an entry of this ring only while this thread waits here.
        int res = 0;
        if (stopping) {
            const auto left = drainDeadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            __kernel_timespec ts{ns / 1000000000, ns % 1000000000};
            io_uring_cqe* first = nullptr;
            res = io_uring_submit_and_wait_timeout(&ring, &first, 1, &ts, nullptr);
            if (res == -ETIME) continue;
        } else if (!toTrim.empty()) {
            // Wakes up when the first touched entry has been idle long enough to be trimmed.
            const auto now = std::chrono::steady_clock::now();
            TrimIdle(now);
            auto due = std::chrono::steady_clock::duration::max();
            for (Entry* e : toTrim) due = std::min(due, e->touchedAt + kIdleTrim - now);
            if (due == std::chrono::steady_clock::duration::max()) continue;
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(due).count() + 1000000);
            __kernel_timespec ts{ns / 1000000000, ns % 1000000000};
            io_uring_cqe* first = nullptr;
            res = io_uring_submit_and_wait_timeout(&ring, &first, 1, &ts, nullptr);
            if (res == -ETIME) res = 0; // the trim comes once what did arrive is handled
        } else {
            bool got = false;
            if (bulk) {
                const auto until = lastSmall + kAwakeAfterSmall;
                while (std::chrono::steady_clock::now() < until) {
                    if (const int r = io_uring_submit_and_get_events(&ring); r < 0 && r != -EINTR) break;
                    if (io_uring_cq_ready(&ring)) {
                        got = true;
                        break;
                    }
                }
            }
            res = got ? 0 : io_uring_submit_and_wait(&ring, 1);
        }
        if (res < 0 && res != -EINTR) {
            owner->Fail(Name() + ": waiting failed: " + std::strerror(-res));
            return;
        }
        io_uring_cqe* cqe = nullptr;
        while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe) {
            const std::uint64_t data = cqe->user_data;
            const int cres = cqe->res;
            io_uring_cqe_seen(&ring, cqe);
            if (!Handle(data, cres)) return;
            cqe = nullptr;
        }
        // (A round that begins during a sweep asks for another one.)
        while (sweepWanted)
            if (!Sweep()) return;
    }
}

bool FuseRing::Worker::Handle(std::uint64_t data, int res)
{
    if (data == kStopData) {
        stopping = true;
        drainDeadline = std::chrono::steady_clock::now() + kDrainQuiet;
        return true;
    }
    if (data == kInboxData) {
        std::uint64_t count = 0;
        if (read(inboxFd, &count, sizeof count) < 0 && errno != EAGAIN) Trace(Name() + ": reading its inbox failed");
        std::vector<Entry*> handed;
        {
            std::lock_guard lock(inboxMutex);
            handed.swap(inbox);
        }
        for (Entry* e : handed) Take(*e, true);
        if (!Watch(inboxFd, kInboxData)) {
            owner->Fail(Name() + ": its inbox cannot be watched");
            return false;
        }
        if (owner->sweepRound_.load() != sweptRound) sweepWanted = true;
        return true;
    }
    auto* e = reinterpret_cast<Entry*>(data);
    Released(*e);
    if (pending > 0) --pending;
    if (stopping) drainDeadline = std::chrono::steady_clock::now() + kDrainQuiet;
    if (res >= 0) {
        e->registering = false;
        Take(*e, false);
        return true;
    }
    // Unmounted, or the device was closed: the kernel let go of the entry. The thread stays until
    // Stop, since its ring may still hold other entries.
    if (ConnectionGone(res)) return true;
    Trace(Name() + ": an entry failed: " + std::strerror(-res));
    if (!e->registering) {
        // The kernel let go of the entry after a commit; hand it over once more.
        if (io_uring_sqe* sqe = Sqe()) {
            PrepareCommand(sqe, owner->fd_, kCmdRegister, queue->qid, 0, e->iov, data);
            e->registering = true;
            if (io_uring_submit(&ring) >= 0) {
                ++pending;
                Held(*e);
                return true;
            }
        }
    }
    if (--queue->live == 0) {
        owner->Fail("queue " + std::to_string(queue->qid) + " has no entry left");
        return false;
    }
    return true;
}

} // namespace tarvel::platform
