#pragma once
// A private X server (Xvfb) on a display number the server picks itself (-displayfd), for tests
// of windows. DISPLAY names it and NO_AT_BRIDGE=1 keeps the toolkit from looking for the
// accessibility bus, for the life of the object. The server is ended by the destructor, and by the
// kernel when the test process dies first.

#include "tests/support/ScopedEnv.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarvel::test {

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }

private:
    void Start();

    pid_t pid_ = -1;
    std::string display_;
    std::optional<ScopedEnv> displayEnv_, bridgeEnv_;
};

} // namespace tarvel::test
