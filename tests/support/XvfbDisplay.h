#pragma once
// A private X server (Xvfb) on a display number the server picks itself (-displayfd), for tests
// of windows. DISPLAY names it and NO_AT_BRIDGE=1 keeps the toolkit from looking for the
// accessibility bus, for the life of the object. The server is ended by the destructor, and by the
// kernel when the test process dies first.
//
// Without authorisation every local user may connect. An authorised server admits only clients
// that show its cookie, as a display manager's does: XAUTHORITY names a file of it (the test's
// user's alone) for the life of the object, and a test hands a copy to a program it runs as
// another user.

#include "tests/support/ScopedEnv.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tarvel::test {

class XvfbDisplay {
public:
    explicit XvfbDisplay(bool authorised = false);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }
    // The cookie's file of an authorised server (any display number, any host), else empty.
    const std::filesystem::path& authorityFile() const { return authority_; }

private:
    bool WriteCookie();
    void Start();

    pid_t pid_ = -1;
    std::string display_;
    std::filesystem::path authority_;
    std::optional<ScopedEnv> displayEnv_, bridgeEnv_, authorityEnv_;
};

} // namespace tarvel::test
