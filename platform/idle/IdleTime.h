#pragma once
// The desktop user's idle time: milliseconds since the last keyboard or pointer input on the X
// display, as the X server's screen-saver extension counts it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::idle {

class IdleClock {
public:
    // Connects to the display named (empty: $DISPLAY) when first asked; a display that cannot be
    // reached or has no screen-saver extension gives no answer, and is asked again next time.
    explicit IdleClock(std::string display = {});
    ~IdleClock();
    IdleClock(const IdleClock&) = delete;
    IdleClock& operator=(const IdleClock&) = delete;

    std::optional<std::int64_t> IdleMilliseconds();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::idle
