// Serving a volume's FUSE session: the threads that take requests from the FUSE device, or from
// io_uring where the kernel offers it (FuseRing.h), and hand each to libfuse and so to the
// operations (HostOperations.cpp). Requests that reach names are served alone and requests on one
// open file beside one another, one at a time per file (RequestOrder.h). Each thread waits on the
// device and the volume's wake-up descriptor, so DokanRemoveMountPoint can end them at any time.

#include "platform/dokan/HostVolume.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "platform/fileapi/FileApi.h"
#include "platform/fusering/FuseInit.h"

namespace tarvel::platform::dokanhost {
namespace {

// Opcodes of the FUSE protocol that no callback serves.
constexpr uint32_t kFuseForget = 2;
constexpr uint32_t kFuseInterrupt = 36;
constexpr uint32_t kFuseBatchForget = 42;

// The opcode in a request's header (after its length); 0 for a request too short to hold one.
uint32_t OpcodeOf(const fuse_buf& buf)
{
    uint32_t opcode = 0;
    if (buf.size >= 8) std::memcpy(&opcode, static_cast<const char*>(buf.mem) + 4, sizeof opcode);
    return opcode;
}

// Set while the host serves a request of its own making (the end of a volume releases the folders
// the kernel never released): its reply goes nowhere.
thread_local bool tOwnRequest = false;

// Reads ahead in 1 MiB requests instead of 128 KiB. The mount's device settings are root's to
// change; as another user the default stays.
void SetReadAhead(const std::string& folder)
{
    auto device = MountDevice(folder);
    if (!device) return;
    if (FILE* ra = std::fopen(("/sys/class/bdi/" + *device + "/read_ahead_kb").c_str(), "we")) {
        std::fputs("1024", ra);
        std::fclose(ra);
    }
}

// How long the loop keeps asking for the next request before it sleeps. A program working through
// files sends its next request a few microseconds after our reply reaches it; sleeping in between
// costs a wake-up per request, which on virtual machines takes longer than most requests
// themselves. The window bounds what waiting costs: at most this much processor time after the
// last request of a burst, none while the drive is idle. docs/drive-platform.md has the figures.
constexpr auto kBusyPollWindow = std::chrono::microseconds(60);

// With rings serving, the device carries forgets (and interrupts) alone, and nobody waits for a
// forget's answer. The thread taking them neither watches the device nor sleeps on it while they
// come: it looks every kForgetRound and takes what gathered, which the kernel hands over as one
// batch. A forget then costs the program that sent it (an unlink's caller) no wake-up of another
// processor, and no processor turns in a busy wait for it. Once none came for kForgetSpan, the
// thread sleeps on the device again. An interrupt waits at most one round.
constexpr auto kForgetRound = std::chrono::milliseconds(2);
constexpr auto kForgetSpan = std::chrono::milliseconds(50);

bool IsForget(const fuse_buf& buf)
{
    const uint32_t opcode = OpcodeOf(buf);
    return opcode == kFuseForget || opcode == kFuseBatchForget;
}

// Sleeps for one round of forgets, or until the volume's wake-up: false on the wake-up.
bool SleepForgetRound(int wakeFd)
{
    pollfd wake{wakeFd, POLLIN, 0};
    const timespec round{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kForgetRound).count()};
    return ppoll(&wake, 1, &round, nullptr) <= 0 || !(wake.revents & POLLIN);
}

// With one processor the loop would only take time from the program it waits for.
bool BusyPollPays()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
}

// The kernel asks for an object's attributes, and changes its mode and times, by node alone
// (fstat, fchmod, futimens pass no handle). For an object with no name left the path-based layer
// cannot answer; the request is made to name one of the object's opens as its handle instead, and
// is then served through that open. Any open will do, as on POSIX: a mode or time change is the
// owner's right, not the descriptor's.
void ServeThroughOpen(Instance& v, const fuse_buf& buf, const fuse_in_header& in)
{
    auto it = v.nameless.find(in.nodeid);
    if (it == v.nameless.end()) return;
    const uint64_t fh = reinterpret_cast<uint64_t>(it->second);
    auto* body = static_cast<unsigned char*>(buf.mem) + sizeof in;
    if (in.opcode == FUSE_GETATTR && buf.size >= sizeof in + sizeof(fuse_getattr_in)) {
        fuse_getattr_in arg;
        std::memcpy(&arg, body, sizeof arg);
        if (arg.getattr_flags & FUSE_GETATTR_FH) return;
        arg.getattr_flags |= FUSE_GETATTR_FH;
        arg.fh = fh;
        std::memcpy(body, &arg, sizeof arg);
    } else if (in.opcode == FUSE_SETATTR && buf.size >= sizeof in + sizeof(fuse_setattr_in)) {
        fuse_setattr_in arg;
        std::memcpy(&arg, body, sizeof arg);
        if (arg.valid & FATTR_FH) return;
        arg.valid |= FATTR_FH;
        arg.fh = fh;
        std::memcpy(body, &arg, sizeof arg);
    }
}

// The session's writev: a create's reply names the node of the object it made, and an opendir's
// the handle libfuse made for the folder, which the open keeps, before the reply goes out as
// FuseRing::Writev sends it. The reply to a request of the host's own goes nowhere.
ssize_t HostWritev(int fd, struct iovec* iov, int count, void* userdata)
{
    if (tOwnRequest) {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        return static_cast<ssize_t>(total);
    }
    if ((tRequest.created || tRequest.openedFolder) && count >= 1) {
        unsigned char head[sizeof(fuse_out_header) + std::max(sizeof(fuse_entry_out), sizeof(fuse_open_out))];
        std::size_t have = 0;
        for (int i = 0; i < count && have < sizeof head; ++i) {
            const std::size_t n = std::min(iov[i].iov_len, sizeof head - have);
            std::memcpy(head + have, iov[i].iov_base, n);
            have += n;
        }
        fuse_out_header out{};
        std::memcpy(&out, head, std::min(have, sizeof out));
        const bool answered = have >= sizeof out && out.unique == tRequest.unique && out.error == 0;
        if (Open* o = tRequest.created; o && answered && have >= sizeof out + sizeof(fuse_entry_out)) {
            fuse_entry_out entry;
            std::memcpy(&entry, head + sizeof out, sizeof entry);
            o->node = entry.nodeid;
        }
        if (Open* o = tRequest.openedFolder; o && answered && have >= sizeof out + sizeof(fuse_open_out)) {
            fuse_open_out open;
            std::memcpy(&open, head + sizeof out, sizeof open);
            o->folderHandle = open.fh;
        }
        tRequest.created = nullptr;
        tRequest.openedFolder = nullptr;
    }
    const ssize_t res = FuseRing::Writev(fd, iov, count, userdata);
    if (fuse_bufvec* lent = tLentBody) {
        // The ring's buffer, sent or not, is not the library's to free.
        lent->buf[0].mem = nullptr;
        tLentBody = nullptr;
    }
    return res;
}

// Serves one request read from the device or a ring. Descriptors the request closes (and the
// pages of a file it deleted) are let go after its reply, while its caller wakes up.
void ServeOne(Instance& v, fuse_session* se, const fuse_buf& buf)
{
    DeferredWorkScope closesAfterReply;
    // Forgets and interrupts reach no callback: the library keeps its own tables under its own
    // lock. With rings serving, they come through the device while a ring thread serves.
    const uint32_t opcode = OpcodeOf(buf);
    if (opcode == kFuseForget || opcode == kFuseBatchForget || opcode == kFuseInterrupt) {
        fuse_session_process_buf(se, &buf);
        return;
    }
    fuse_in_header in{};
    const bool whole = buf.size >= sizeof in;
    if (whole) std::memcpy(&in, buf.mem, sizeof in);
    const bool onFile =
        whole && RequestOrder::OnOneFile(in, static_cast<const char*>(buf.mem) + sizeof in, buf.size - sizeof in);
    RequestOrder::Turn turn(v.order, onFile, in.nodeid);
    tRequest = CurrentRequest{};
    if (whole) {
        tRequest.opcode = in.opcode;
        tRequest.unique = in.unique;
        tRequest.node = in.nodeid;
        if (!onFile && !v.nameless.empty()) ServeThroughOpen(v, buf, in);
    }
    fuse_session_process_buf(se, &buf);
    tRequest = CurrentRequest{};
}

} // namespace

// The folders the kernel never released (a program still held them open when the volume ended)
// are released through libfuse as the kernel would have done it, so that libfuse frees the
// handles it made for them; the release ends each open for the callbacks too.
void ReleaseFoldersLeftOpen(Instance& v, fuse_session* se)
{
    std::vector<Open*> folders;
    for (Open* o : v.opens)
        if (o->folderHandle != 0 && !o->closed) folders.push_back(o);
    tOwnRequest = true;
    for (Open* o : folders) {
        struct {
            fuse_in_header in;
            fuse_release_in release;
        } request{};
        request.in.len = sizeof request;
        request.in.opcode = FUSE_RELEASEDIR;
        request.in.unique = 0;
        request.in.nodeid = o->node;
        request.release.fh = o->folderHandle;
        fuse_buf buf{};
        buf.mem = &request;
        buf.size = sizeof request;
        ServeOne(v, se, buf);
    }
    tOwnRequest = false;
}

namespace {

// At the session's INIT: where the kernel offers requests over io_uring, threads with rings are
// made ready, the INIT reply asks for the transport, and the rings take over. Anything that fails
// on the way leaves the device serving everything. Where the kernel can time requests out, the
// reply asks it to, so that a host that hangs or dies frees its callers and its mount by itself.
void ServeInit(Instance& v, fuse_session* se, const fuse_buf& buf, bool customIo)
{
    const auto offer = ReadFuseInit(buf.mem, buf.size);
    if (!customIo || !offer) {
        ServeOne(v, se, buf);
        return;
    }
    if (FuseRing::Offered(*offer)) {
        Instance* vp = &v;
        v.ring = FuseRing::Prepare(
            fuse_session_fd(se),
            [vp, se](const fuse_buf& request) {
                tServingVolume = vp;
                ServeOne(*vp, se, request);
                tServingVolume = nullptr;
            },
            [vp] {
                vp->ringFailed.store(true);
                const uint64_t one = 1;
                std::lock_guard lock(vp->mutex);
                if (vp->wakeFd >= 0 && write(vp->wakeFd, &one, sizeof one) < 0) Trace("waking the volume loop failed");
            });
    }
    FuseInitWish wish;
    wish.ring = v.ring != nullptr;
    wish.requestTimeout = FuseRequestTimeoutSeconds(v.options->Timeout);
    std::optional<FuseInitAnswer> sent;
    {
        FuseInitReply reply(*offer, wish);
        ServeOne(v, se, buf);
        sent = reply.sent();
    }
    if (sent && sent->requestTimeout)
        Trace("the kernel ends requests not answered within " + std::to_string(sent->requestTimeout) + " s");
    if (!v.ring) return;
    if (!v.ring->Begin(sent)) {
        Trace("requests stay on the FUSE device");
        v.ring.reset();
    }
}

// How long the end of a volume goes on serving what was queued before it: the releases a close
// sends in the background reach the device or a ring only after close(2) has returned, and
// libfuse frees its own handle of an open folder only in its release. Programs that keep sending
// requests cannot hold the end longer than this.
constexpr auto kQueuedBound = std::chrono::seconds(2);

// Serves the requests waiting on the device when the volume is asked to end, and those their
// replies let the kernel hand over next (it holds background requests back while many are out),
// until none waits or the bound is reached.
void ServeQueued(Instance& v, fuse_session* se, fuse_buf& buf, Clock::time_point until)
{
    while (!fuse_session_exited(se) && Clock::now() < until) {
        const int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR) continue;
        if (res <= 0) return; // nothing waits (EAGAIN), or the connection is gone
        ServeOne(v, se, buf);
    }
}

// How many threads serve the FUSE device once the session has started: one per processor this
// process may run on, at least two (a callback waiting on a slow backing store must not hold up
// the requests on other files), at most eight (beyond that they only wait for the same locks).
int DeviceThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(processors, 2, 8);
}

// What the threads serving the device share.
//
// A thread that has answered a request keeps asking the device for the next one for a short while
// (the busy wait below). When its wait is over, it sleeps on the device only if no other thread
// watches it (busy-waiting or asleep there); otherwise it sleeps on `needFd` until a thread that
// takes a request calls it. Were every idle thread asleep on the device, each request would wake
// one of them, and on virtual machines that wake-up costs the caller more than most requests take:
// this way a program working through small files alone is served by the thread that just answered
// it, as with a single thread. A sleeping thread is called when a thread takes a file request while
// no other one watches the device and more requests already wait, or once such a request has taken
// longer than 5 ms (an alarm on `alarmFd`, see `watched`): then
// another thread is ready for them while this one serves. The last thread to stop watching always
// sleeps on the device, so a request never waits for nobody but a thread serving another.
struct DeviceServing {
    DeviceServing(Instance& volume, fuse_session* session, int device, Clock::duration busyWait)
        : v(volume), se(session), fd(device), window(busyWait)
    {
    }
    Instance& v;
    fuse_session* se;
    int fd;
    Clock::duration window; // the busy wait after each request
    int needFd = -1;        // an eventfd counting the calls for a sleeping thread
    int alarmFd = -1;       // a timerfd: a call for a sleeping thread, should a request take long
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};

    std::mutex mutex;
    int busyWaiting = 0;     // threads asking the device between two requests
    bool deviceSleeper = false; // a thread sleeps on the device
    int called = 0;          // threads asleep on needFd

    // Tells every thread to leave: they wait on the wake-up descriptor too.
    void End(bool failure)
    {
        if (failure) failed.store(true);
        ended.store(true);
        const uint64_t one = 1;
        std::lock_guard lock(v.mutex);
        if (v.wakeFd >= 0 && write(v.wakeFd, &one, sizeof one) < 0) Trace("waking the serving threads failed");
    }

    // A thread took this request and stops watching the device: calls a sleeping one when more
    // requests wait, or has one called should the request take long.
    void Took(const fuse_buf& buf, int slot)
    {
        bool call;
        {
            std::lock_guard lock(mutex);
            --busyWaiting;
            call = busyWaiting == 0 && !deviceSleeper && called > 0;
        }
        // Only file requests are served beside others: while a request that reaches names is served
        // no other can be, and a thread called for it would only wait.
        if (!call || !OnFile(buf)) return;
        pollfd more{fd, POLLIN, 0};
        if (poll(&more, 1, 0) == 1 && (more.revents & POLLIN)) {
            const uint64_t one = 1;
            if (write(needFd, &one, sizeof one) < 0) Trace("calling a serving thread failed");
            return;
        }
        if (slot < 0 || slot >= static_cast<int>(watched.size())) return;
        std::lock_guard lock(mutex);
        watched[slot] = Clock::now();
        if (!alarmSet) alarmSet = SetAlarm(watched[slot] + kSlowRequest);
    }

    // The alarm went off: true when a request it watches has taken kSlowRequest by now (the thread
    // that woke then watches the device for the others); false when every such request was
    // answered in time. Sets it again for the requests still served.
    bool AlarmFindsSlowRequest()
    {
        std::lock_guard lock(mutex);
        alarmSet = false;
        const auto now = Clock::now();
        // kUnwatched is the latest time there is: the earliest entry is the oldest request.
        const auto oldest = std::min_element(watched.begin(), watched.end());
        if (*oldest == kUnwatched) return false;
        const bool slow = now - *oldest >= kSlowRequest;
        if (slow) *oldest = kUnwatched; // one thread called per slow request
        const auto next = std::min_element(watched.begin(), watched.end());
        if (*next != kUnwatched) alarmSet = SetAlarm(*next + kSlowRequest);
        return slow;
    }

    // The thread answered its request and watches the device again.
    void Answered(int slot)
    {
        std::lock_guard lock(mutex);
        ++busyWaiting;
        if (slot >= 0 && slot < static_cast<int>(watched.size())) watched[slot] = kUnwatched;
    }

    int Slot()
    {
        std::lock_guard lock(mutex);
        return threads++;
    }

    // The thread's busy wait is over: true when it is to sleep on the device, false on needFd.
    bool ToSleep()
    {
        std::lock_guard lock(mutex);
        --busyWaiting;
        if (busyWaiting == 0 && !deviceSleeper) {
            deviceSleeper = true;
            return true;
        }
        ++called;
        return false;
    }

    void Woke(bool onDevice)
    {
        std::lock_guard lock(mutex);
        if (onDevice)
            deviceSleeper = false;
        else
            --called;
        ++busyWaiting;
    }

    static bool OnFile(const fuse_buf& buf)
    {
        fuse_in_header in;
        if (buf.size < sizeof in) return false;
        std::memcpy(&in, buf.mem, sizeof in);
        return RequestOrder::OnOneFile(in, static_cast<const char*>(buf.mem) + sizeof in, buf.size - sizeof in);
    }

    // A request still served after this long may be waiting for its backing store: the others
    // are not to wait for it.
    static constexpr auto kSlowRequest = std::chrono::milliseconds(5);
    static constexpr Clock::time_point kUnwatched = Clock::time_point::max();

    // The alarm is set once for a run of requests, not for each: a request answered in time
    // leaves it as it is, and when it goes off it looks at the requests served then (a wake-up
    // of one sleeping thread every 5 ms while requests come, instead of two system calls each).
    // (mutex) When each thread's request that may call a sleeping one began; kUnwatched for none.
    using Watched = std::array<Clock::time_point, 16>; // more than DeviceThreads() ever makes
    Watched watched = MakeUnwatched();
    bool alarmSet = false; // (mutex)
    int threads = 0;       // (mutex) slots in `watched` handed out

    static Watched MakeUnwatched()
    {
        Watched all;
        all.fill(kUnwatched);
        return all;
    }

    bool SetAlarm(Clock::time_point when)
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        itimerspec alarm{};
        alarm.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        alarm.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        return timerfd_settime(alarmFd, TFD_TIMER_ABSTIME, &alarm, nullptr) == 0;
    }
};

// An epoll set of `fd` and `also` (as exclusive members: one event wakes one of the sets'
// sleepers) and the volume's wake-up descriptor; -1 when it cannot be made.
int WaitSet(int wakeFd, int fd, int also = -1)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return -1;
    epoll_event member{};
    member.events = EPOLLIN | EPOLLEXCLUSIVE;
    member.data.u32 = 0;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = 1;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &member) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd, &wake) != 0 ||
        (also >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, also, &member) != 0)) {
        close(ep);
        return -1;
    }
    return ep;
}

// Sleeps in a wait set: 1 when its member is ready, 0 when the volume's wake-up came, -1 on error.
int SleepIn(int ep)
{
    for (;;) {
        epoll_event events[2];
        const int n = epoll_wait(ep, events, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        for (int i = 0; i < n; ++i)
            if (events[i].data.u32 == 1) return 0;
        return 1;
    }
}

// A serving thread's two wait sets (WaitSet): on the device, and on the calls for a sleeping
// thread (needFd and the alarm).
struct ThreadWaits {
    int wakeFd = -1; // the volume's
    int onDevice = -1;
    int onCall = -1;
};

// False, traced, when the thread's wait sets cannot be made.
bool MakeWaits(DeviceServing& d, ThreadWaits& w)
{
    {
        std::lock_guard lock(d.v.mutex);
        w.wakeFd = d.v.wakeFd;
    }
    w.onDevice = WaitSet(w.wakeFd, d.fd);
    w.onCall = WaitSet(w.wakeFd, d.needFd, d.alarmFd);
    if (w.onDevice >= 0 && w.onCall >= 0) return true;
    Trace(std::string("waiting on the FUSE device failed: ") + std::strerror(errno));
    if (w.onDevice >= 0) close(w.onDevice);
    if (w.onCall >= 0) close(w.onCall);
    return false;
}

// A thread asleep until called woke on needFd or the alarm: takes the call or the alarm, whichever
// woke it (the other may stay for another thread). True when it is to get up.
bool CalledUp(DeviceServing& d)
{
    uint64_t count;
    const bool calledNow = read(d.needFd, &count, sizeof count) == sizeof count;
    if (!calledNow && errno != EAGAIN) Trace(std::string("taking a call failed: ") + std::strerror(errno));
    const bool alarmed = read(d.alarmFd, &count, sizeof count) == sizeof count;
    if (!alarmed && errno != EAGAIN) Trace(std::string("taking an alarm failed: ") + std::strerror(errno));
    // An alarm whose requests were all answered in time calls nobody: sleep on.
    return calledNow || !alarmed || d.AlarmFindsSlowRequest();
}

// The thread's busy wait is over: it sleeps on the device, or until it is called (DeviceServing
// says which). 1 when it woke for requests, 0 on the volume's wake-up, -1 on error.
int SleepUntilNeeded(DeviceServing& d, const ThreadWaits& w, fuse_buf& buf, Clock::time_point& pollUntil)
{
    const bool toDevice = d.ToSleep();
    if (!toDevice) {
        // A request buffer is as large as the largest request (1 MiB): a thread that sleeps
        // until called gives its buffer back and takes a new one with its next request.
        std::free(buf.mem);
        buf.mem = nullptr;
    }
    int slept;
    do slept = SleepIn(toDevice ? w.onDevice : w.onCall);
    while (!toDevice && slept == 1 && !CalledUp(d));
    d.Woke(toDevice);
    // Called for requests that wait: look for them a while before sleeping again.
    if (!toDevice) pollUntil = Clock::now() + d.window;
    return slept;
}

// The device had no request for this thread: it asks again while its busy wait lasts, takes
// rounds of forgets while they come, and sleeps otherwise. False when the thread is to leave.
bool AwaitRequest(DeviceServing& d, const ThreadWaits& w, fuse_buf& buf, Clock::time_point& pollUntil,
                  Clock::time_point forgetsUntil)
{
    if (Clock::now() < pollUntil) return true;
    if (Clock::now() < forgetsUntil) {
        if (SleepForgetRound(w.wakeFd)) return true;
        if (d.v.ringFailed.load()) d.failed.store(true);
        return false;
    }
    const int slept = SleepUntilNeeded(d, w, buf, pollUntil);
    if (slept < 0) {
        Trace(std::string("waiting on the FUSE device failed: ") + std::strerror(errno));
        d.End(true);
        return false;
    }
    if (slept == 0) {
        if (d.v.ringFailed.load()) d.failed.store(true);
        return false;
    }
    return true;
}

// One thread's share of serving the device, until the session ends or the volume is removed.
// `first` serves the session's INIT and starts the helpers.
void ServeDevice(DeviceServing& d, const std::function<void(const fuse_buf&)>& first)
{
    Instance& v = d.v;
    tServingVolume = &v;
    ThreadWaits w;
    if (!MakeWaits(d, w)) {
        tServingVolume = nullptr;
        d.End(true);
        return;
    }
    fuse_buf buf{};
    bool initSeen = !first;
    auto pollUntil = Clock::now();
    auto forgetsUntil = Clock::time_point::min(); // rounds of forgets are taken until then
    const int slot = d.Slot();
    d.Answered(slot);
    while (!d.ended.load(std::memory_order_relaxed) && !fuse_session_exited(d.se) &&
           !v.stopRequested.load(std::memory_order_relaxed)) {
        if (v.ringFailed.load(std::memory_order_relaxed)) {
            d.End(true);
            break;
        }
        const int res = fuse_session_receive_buf(d.se, &buf);
        if (res == -EINTR) continue;
        if (res == -EAGAIN) {
            if (AwaitRequest(d, w, buf, pollUntil, forgetsUntil)) continue;
            break;
        }
        if (res == 0) break; // unmounted from outside, or the connection was aborted
        if (res < 0) {
            Trace(std::string("reading the FUSE device failed: ") + std::strerror(-res));
            d.End(true);
            break;
        }
        d.Took(buf, slot);
        if (!initSeen) {
            // The first request is the session's INIT; its reply caps the read-ahead at 128 KiB.
            initSeen = true;
            first(buf);
        } else {
            ServeOne(v, d.se, buf);
        }
        d.Answered(slot);
        const auto now = Clock::now();
        if (v.ring && IsForget(buf)) {
            forgetsUntil = now + kForgetSpan;
            pollUntil = now;
        } else {
            pollUntil = now + d.window;
        }
    }
    // The thread leaves watching the device (between Answered and the next Took).
    {
        std::lock_guard lock(d.mutex);
        --d.busyWaiting;
    }
    // The others may sleep where the end of the session does not reach them (on needFd).
    d.End(false);
    std::free(buf.mem);
    close(w.onDevice);
    close(w.onCall);
    tServingVolume = nullptr;
}

} // namespace

// Serves the session until it is removed, unmounted from outside, or fails. True when it ended
// without error.
bool ServeLoop(Instance& v, fuse* f)
{
    fuse_session* se = fuse_get_session(f);
    const int fd = fuse_session_fd(se);
    // Non-blocking: the threads ask for requests themselves and sleep in epoll, where the wake-up
    // descriptor can reach them. (A request may also vanish between the wake-up and the read when
    // its caller is interrupted, or another thread took it; a blocking read would then wait for
    // the next one.)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Replies pass through FuseRing::Writev, which routes those of ring requests to their ring
    // (HostWritev notes what a create made first).
    const fuse_custom_io io{HostWritev, FuseRing::Read, nullptr, nullptr};
    const bool customIo = fuse_session_custom_io(se, &io, fd) == 0;
    // The busy wait stays with the rings too: it spares an unlink's caller the wake-up that the
    // forget its unlink sends would otherwise cost it.
    DeviceServing d(v, se, fd, BusyPollPays() ? kBusyPollWindow : Clock::duration::zero());
    d.needFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    d.alarmFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (d.needFd < 0 || d.alarmFd < 0) {
        Trace(std::string("no eventfd or timerfd for the serving threads: ") + std::strerror(errno));
        if (d.needFd >= 0) close(d.needFd);
        if (d.alarmFd >= 0) close(d.alarmFd);
        return false;
    }
    std::vector<std::thread> helpers;
    // The session's INIT decides the transport. Over io_uring the device carries only forgets and
    // interrupts, which this thread serves alone; otherwise helpers join it on the device.
    ServeDevice(d, [&](const fuse_buf& init) {
        ServeInit(v, se, init, customIo);
        SetReadAhead(v.folder);
        if (v.ring) return;
        for (int i = 1; i < DeviceThreads(); ++i) {
            try {
                helpers.emplace_back([&d] { ServeDevice(d, nullptr); });
            } catch (const std::system_error& e) {
                Trace(std::string("a thread serving the device could not start: ") + e.what());
                break;
            }
        }
    });
    // Whatever ended this thread's share ended the helpers' too (ServeDevice's end wakes them).
    for (auto& helper : helpers) helper.join();
    close(d.needFd);
    close(d.alarmFd);
    const bool ok = !d.failed.load() && !v.ringFailed.load();
    // What was queued before a removal is served first, on the device and on the rings.
    if (ok) {
        const auto until = Clock::now() + kQueuedBound;
        fuse_buf buf{};
        ServeQueued(v, se, buf, until);
        std::free(buf.mem);
        if (v.ring) v.ring->Settle(until);
    }
    // No ring thread serves past the loop: the volume's end runs callbacks of its own. They still
    // answer (ENOTCONN) until the unmount is done: the kernel's teardown of the
    // connection, which the unmount may run on this very thread, waits for every request it has
    // put in a ring entry, and such a request reaches its entry only while the ring's thread
    // waits on the ring.
    if (v.ring) v.ring->Refuse();
    return ok;
}

} // namespace tarvel::platform::dokanhost
