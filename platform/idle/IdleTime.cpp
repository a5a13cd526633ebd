/*
 * Reads the X display's idle time through the screen-saver extension, opening the display on the
 * first query and keeping it open after that; a failed connection leaves nothing open, so the next
 * query tries again.
 */
#include "platform/idle/IdleTime.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform::idle {

struct IdleClock::Impl {
    std::string name;
    Display* display = nullptr;
    XScreenSaverInfo* info = nullptr;

    ~Impl()
    {
        if (info) XFree(info);
        if (display) XCloseDisplay(display);
    }

    bool Connect()
    {
        if (display) return true;
        display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        if (!display) return false;
        int event = 0, error = 0;
        // A display without the extension, or a failed info allocation, is closed and cleared
        // here, so Connect reports failure now and tries afresh next time.
        if (!XScreenSaverQueryExtension(display, &event, &error) || !(info = XScreenSaverAllocInfo())) {
            XCloseDisplay(display);
            display = nullptr;
            return false;
        }
        return true;
    }
};

IdleClock::IdleClock(std::string display) : impl_(std::make_unique<Impl>())
{
    impl_->name = std::move(display);
}

IdleClock::~IdleClock() = default;

std::optional<std::int64_t> IdleClock::IdleMilliseconds()
{
    // The same info block is filled on every call; idle is the server's count of milliseconds
    // since the last input.
    if (!impl_->Connect()) return std::nullopt;
    if (!XScreenSaverQueryInfo(impl_->display, DefaultRootWindow(impl_->display), impl_->info))
        return std::nullopt;
    return static_cast<std::int64_t>(impl_->info->idle);
}

} // namespace platform::idle
