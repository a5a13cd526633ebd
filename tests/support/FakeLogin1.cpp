/*
 * Runs a private dbus-daemon and serves a login1 Manager object on it through sd-bus, on a thread
 * of its own. The constructor writes the daemon's config, starts the daemon, connects, and
 * registers the vtable with a Sink that points at this object's fields; only then does it start
 * Run. OnInhibit is called from inside Run; it records each call and hands back a pipe's write
 * end. The test thread reads the calls and the pipe ends and queues signals, all under mutex_. Run
 * sends the queued signals between rounds of bus processing.
 */
#include "tests/support/FakeLogin1.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace tarvel::test {

namespace {

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

} // namespace

struct FakeLogin1::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    ~Bus()
    {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

namespace {

int OnInhibit(sd_bus_message* message, void* data, sd_bus_error*);

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

} // namespace

// What the method handler fills, handed to it as the object's userdata.
struct FakeLogin1::Sink {
    std::mutex* mutex;
    std::vector<std::vector<std::string>>* calls;
    std::vector<int>* readEnds;
};

namespace {

int OnInhibit(sd_bus_message* message, void* data, sd_bus_error*)
{
    auto* sink = static_cast<FakeLogin1::Sink*>(data);
    // These point into the message; push_back below copies them into strings.
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    // The fake keeps the read end, which reports a hang-up once every copy of the write end is
    // closed; WaitForInhibitorsClosed polls for that.
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
        std::lock_guard lock(*sink->mutex);
        sink->calls->push_back({what, who, why, mode});
        sink->readEnds->push_back(ends[0]);
    }
    r = sd_bus_reply_method_return(message, "h", ends[1]);
    close(ends[1]); // the reply carries its own copy
    return r;
}

} // namespace

FakeLogin1::FakeLogin1(const std::filesystem::path& folder) : socket_(folder / "system_bus_socket")
{
    const auto config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
                          << socket_.string()
                          << "</listen>\n  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                 "--nosyslog"},
        folder / "dbus-daemon.out");
    // The socket appears when the daemon listens.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop stops early when the daemon has exited, since the socket would then never appear.
    while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < end && daemon_->Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Each early return leaves ready_ false, so ok() tells the test the fake cannot be used.
    if (!std::filesystem::exists(socket_)) return;

    bus_ = std::make_unique<Bus>();
    if (sd_bus_new(&bus_->bus) < 0) return;
    // Bus-client mode makes sd_bus_start send Hello to the daemon, which must happen before a name
    // can be requested.
    if (sd_bus_set_address(bus_->bus, Address().c_str()) < 0 || sd_bus_set_bus_client(bus_->bus, 1) < 0 ||
        sd_bus_start(bus_->bus) < 0)
        return;
    sink_ = std::make_unique<Sink>(Sink{&mutex_, &calls_, &readEnds_});
    if (sd_bus_add_object_vtable(bus_->bus, &bus_->slot, kPath, kManager, kVtable, sink_.get()) < 0) return;
    if (sd_bus_request_name(bus_->bus, "org.freedesktop.login1", 0) < 0) return;
    ready_ = true;
    // The thread starts last, so it never sees a half-built bus.
    thread_ = std::thread([this] { Run(); });
}

FakeLogin1::~FakeLogin1()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Run notices stopping_ within one 20 ms wait. The bus is reset only after the join, so the
    // thread never uses a freed connection.
    if (thread_.joinable()) thread_.join();
    bus_.reset();
    for (int fd : readEnds_) close(fd);
    if (daemon_) {
        // SIGTERM comes first; if the daemon outlives the ten seconds, the ChildProcess destructor
        // kills it.
        daemon_->Signal(SIGTERM);
        daemon_->Wait(std::chrono::seconds(10));
    }
}

std::string FakeLogin1::Address() const { return "unix:path=" + socket_.string(); }

void FakeLogin1::Run()
{
    for (;;) {
        std::vector<std::pair<std::string, bool>> signals;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // OnInhibit locks mutex_ from inside sd_bus_process, so this lock must be released
            // before processing starts or Run would deadlock.
            signals.swap(pendingSignals_);
        }
        for (const auto& [name, value] : signals)
            sd_bus_emit_signal(bus_->bus, kPath, kManager, name.c_str(), "b", static_cast<int>(value));
        while (sd_bus_process(bus_->bus, nullptr) > 0) {
        }
        sd_bus_wait(bus_->bus, 20000); // microseconds: short, so that signals and the stop go out soon
    }
}

std::vector<std::vector<std::string>> FakeLogin1::InhibitCalls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeLogin1::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a zero limit still checks once.
    return done();
}

bool FakeLogin1::WaitForInhibit(std::chrono::milliseconds limit) const
{
    return WaitFor([this] { return !InhibitCalls().empty(); }, limit);
}

bool FakeLogin1::WaitForInhibitorsClosed(std::chrono::milliseconds limit) const
{
    return WaitFor(
        [this] {
            std::lock_guard lock(mutex_);
            for (int fd : readEnds_) {
                pollfd p{fd, POLLIN, 0};
                // A zero timeout makes poll only look; no event means the holder still keeps its
                // write end open.
                if (poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLIN))) return false;
            }
            // With no inhibitor handed out yet, the answer is false, so the wait cannot pass
            // before any Inhibit call.
            return !readEnds_.empty();
        },
        limit);
}

void FakeLogin1::EmitPrepareForShutdown(bool starting)
{
    std::lock_guard lock(mutex_);
    // The signal is only queued here; Run sends it within about one 20 ms round.
    pendingSignals_.emplace_back("PrepareForShutdown", starting);
}

void FakeLogin1::EmitPrepareForSleep(bool starting)
{
    std::lock_guard lock(mutex_);
    pendingSignals_.emplace_back("PrepareForSleep", starting);
}

} // namespace tarvel::test
