#pragma once
// The drive's callbacks rely on running one at a time: the per-thread caches and the short window
// in which a remembered miss is trusted (PathMapping.h) would give wrong answers if another thread
// created names meanwhile. The host serves one request at a time; builds with callback checks
// (TARVEL_CALLBACK_CHECKS: Debug and sanitizer builds) open every callback with this guard, which
// aborts with a clear message the moment a second callback starts while one runs on another thread.
// A callback that calls another on its own thread is fine.

namespace tarvel::drive {

#if TARVEL_CALLBACK_CHECKS
class OneCallbackAtATime {
public:
    explicit OneCallbackAtATime(const char* callback);
    ~OneCallbackAtATime();
    OneCallbackAtATime(const OneCallbackAtATime&) = delete;
    OneCallbackAtATime& operator=(const OneCallbackAtATime&) = delete;

private:
    bool checked_ = false;
};
#else
class OneCallbackAtATime {
public:
    explicit constexpr OneCallbackAtATime(const char*) {}
};
#endif

// Whether this build checks (the guard above is empty otherwise).
constexpr bool kCallbackChecks = TARVEL_CALLBACK_CHECKS != 0;

// For tests that call the callbacks from several threads on purpose, beyond what the host ever
// does: from now on the guard lets them.
void AllowConcurrentCallbacks();

} // namespace tarvel::drive
