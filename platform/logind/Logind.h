#pragma once
// The machine's shutdown and sleep, from logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS names
// another bus). At start a delay inhibitor is taken, so that a shutdown waits until the program
// has closed its session and released it; then logind's PrepareForShutdown and PrepareForSleep
// signals are handed to the callbacks, on a thread of the watcher's own. Without a system bus or
// logind nothing is watched and nothing is held.

#include <functional>
#include <memory>
#include <string>

namespace platform::logind {

struct PowerEvents {
    std::function<void(bool starting)> prepareForShutdown;
    std::function<void(bool starting)> prepareForSleep;
};

struct InhibitRequest {
    std::string what = "shutdown";
    std::string who;
    std::string why;
    std::string mode = "delay";
};

class LogindWatcher {
public:
    LogindWatcher(const InhibitRequest& inhibit, PowerEvents events);
    // Stops the thread and releases the inhibitor.
    ~LogindWatcher();
    LogindWatcher(const LogindWatcher&) = delete;
    LogindWatcher& operator=(const LogindWatcher&) = delete;

    // True when the bus was reached and the signals are watched.
    bool Watching() const;
    bool HoldsInhibitor() const;
    // Lets a delayed shutdown go on. Any thread.
    void ReleaseInhibitor();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::logind
