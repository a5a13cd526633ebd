/*
 * Watches logind over the system bus. It subscribes to the PrepareForShutdown and PrepareForSleep
 * signals, takes one inhibitor lock, and starts a thread that dispatches bus messages and calls
 * the PowerEvents callbacks from that thread. The thread polls the bus descriptor together with an
 * eventfd. The destructor writes the eventfd to end the loop and joins the thread, then drops the
 * match slots and the bus, and releases the inhibitor last. Any setup failure leaves no thread
 * running.
 */
#include "platform/logind/Logind.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform::logind {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

} // namespace

struct LogindWatcher::Impl {
    PowerEvents events;
    sd_bus* bus = nullptr;
    sd_bus_slot* shutdownSlot = nullptr;
    sd_bus_slot* sleepSlot = nullptr;
    int wakeFd = -1;
    std::mutex inhibitorMutex;
    int inhibitorFd = -1;
    std::thread thread;

    // The signal's boolean is true before the shutdown starts. A message whose argument cannot be
    // read is ignored. Returning 0 leaves the message to any other handlers.
    static int OnShutdown(sd_bus_message* message, void* data, sd_bus_error*)
    {
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) >= 0) {
            auto* self = static_cast<Impl*>(data);
            if (self->events.prepareForShutdown) self->events.prepareForShutdown(starting != 0);
        }
        return 0;
    }
    // Called with true before the system sleeps and with false after it wakes.
    static int OnSleep(sd_bus_message* message, void* data, sd_bus_error*)
    {
        int starting = 0;
        if (sd_bus_message_read(message, "b", &starting) >= 0) {
            auto* self = static_cast<Impl*>(data);
            if (self->events.prepareForSleep) self->events.prepareForSleep(starting != 0);
        }
        return 0;
    }

    // This is a blocking call made from the constructor before the thread starts. On any failure
    // inhibitorFd stays -1, so HoldsInhibitor reports false and the watcher runs without a lock.
    void Inhibit(const InhibitRequest& request)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss",
                               request.what.c_str(), request.who.c_str(), request.why.c_str(),
                               request.mode.c_str()) >= 0) {
            int fd = -1;
            // The reply owns its descriptor: keep a copy of our own.
            if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitorFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }

    // Drains every pending message, then sleeps until the bus or the wake eventfd has something.
    // It returns when processing fails, when poll fails with anything but EINTR, or when the
    // eventfd is signalled.
    void Run()
    {
        for (;;) {
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) return; // the bus went away
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                             {wakeFd, POLLIN, 0}};
            // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, or UINT64_MAX for
            // none (then -1: wait without limit). It is turned into a relative poll timeout
            // rounded up so poll does not wake early. For example, 2,500 µs ahead gives
            // (2500+999)/1000 = 3 ms, and a past deadline gives 0.
            std::uint64_t timeoutUs = UINT64_MAX;
            sd_bus_get_timeout(bus, &timeoutUs);
            int timeoutMs = -1;
            if (timeoutUs != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUs =
                    static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                timeoutMs = timeoutUs > nowUs ? static_cast<int>((timeoutUs - nowUs + 999) / 1000) : 0;
            }
            if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
        }
    }
};

LogindWatcher::LogindWatcher(const InhibitRequest& inhibit, PowerEvents events) : impl_(std::make_unique<Impl>())
{
    impl_->events = std::move(events);
    if (sd_bus_open_system(&impl_->bus) < 0) {
        impl_->bus = nullptr;
        return;
    }
    if (sd_bus_match_signal(impl_->bus, &impl_->shutdownSlot, kService, kPath, kManager, "PrepareForShutdown",
                            &Impl::OnShutdown, impl_.get()) < 0 ||
        sd_bus_match_signal(impl_->bus, &impl_->sleepSlot, kService, kPath, kManager, "PrepareForSleep",
                            &Impl::OnSleep, impl_.get()) < 0) {
        sd_bus_flush_close_unref(impl_->bus);
        impl_->bus = nullptr;
        return;
    }
    impl_->Inhibit(inhibit);
    impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wakeFd < 0) {
        sd_bus_slot_unref(impl_->shutdownSlot);
        sd_bus_slot_unref(impl_->sleepSlot);
        sd_bus_flush_close_unref(impl_->bus);
        impl_->bus = nullptr;
        return;
    }
    // The thread holds a raw Impl pointer; this is valid because the destructor joins it before
    // impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

LogindWatcher::~LogindWatcher()
{
    if (impl_->thread.joinable()) {
        const std::uint64_t one = 1;
        // Makes the eventfd readable, which Run treats as the signal to return.
        [[maybe_unused]] ssize_t written = write(impl_->wakeFd, &one, sizeof one);
        impl_->thread.join();
    }
    if (impl_->wakeFd >= 0) close(impl_->wakeFd);
    // bus is non-null only when every setup step succeeded; slots are dropped before the bus they
    // belong to.
    if (impl_->bus) {
        sd_bus_slot_unref(impl_->shutdownSlot);
        sd_bus_slot_unref(impl_->sleepSlot);
        sd_bus_flush_close_unref(impl_->bus);
    }
    // Closing the duplicated descriptor ends the inhibitor lock, letting logind carry on with
    // whatever it was holding.
    ReleaseInhibitor();
}

bool LogindWatcher::Watching() const { return impl_->thread.joinable(); }

bool LogindWatcher::HoldsInhibitor() const
{
    std::lock_guard lock(impl_->inhibitorMutex);
    return impl_->inhibitorFd >= 0;
}

void LogindWatcher::ReleaseInhibitor()
{
    std::lock_guard lock(impl_->inhibitorMutex);
    if (impl_->inhibitorFd >= 0) close(impl_->inhibitorFd);
    impl_->inhibitorFd = -1;
}

} // namespace platform::logind
