#pragma once
// The order the drive's callbacks rely on. Callbacks that reach names (creates and opens, cleanup
// and close, deletes, renames, listings, attribute and volume calls) run one at a time across the
// volume: the per-thread caches of recent mappings and misses (PathMapping.h) are kept correct by
// counters that only such callbacks move, and a remembered miss is trusted only because no other
// name can be made while it is used. Callbacks on the content of one open file (read, write,
// flush, file information) may run beside each other on different files, never beside a callback
// that reaches names, and never two at once on the same open. The host keeps that order
// (RequestOrder in platform/dokan). Builds with callback checks (TARVEL_CALLBACK_CHECKS: Debug and
// sanitizer builds) open every callback with one of these guards, which aborts with a clear
// message the moment the order is broken. A callback that calls another on its own thread is fine.

#include "platform/dokan/Dokan.h"

namespace tarvel::drive {

#if TARVEL_CALLBACK_CHECKS
// A callback that reaches names: it runs alone.
class OneCallbackAtATime {
public:
    explicit OneCallbackAtATime(const char* callback);
    ~OneCallbackAtATime();
    OneCallbackAtATime(const OneCallbackAtATime&) = delete;
    OneCallbackAtATime& operator=(const OneCallbackAtATime&) = delete;

private:
    bool checked_ = false;
};

// A callback on the content of one open file: beside others on other files only.
class OneCallbackPerFile {
public:
    OneCallbackPerFile(const char* callback, const DOKAN_FILE_INFO* info);
    ~OneCallbackPerFile();
    OneCallbackPerFile(const OneCallbackPerFile&) = delete;
    OneCallbackPerFile& operator=(const OneCallbackPerFile&) = delete;

private:
    const void* file_ = nullptr;
    bool checked_ = false;
};
#else
class OneCallbackAtATime {
public:
    explicit constexpr OneCallbackAtATime(const char*) {}
};
class OneCallbackPerFile {
public:
    constexpr OneCallbackPerFile(const char*, const DOKAN_FILE_INFO*) {}
};
#endif

// Whether this build checks (the guards above are empty otherwise).
constexpr bool kCallbackChecks = TARVEL_CALLBACK_CHECKS != 0;

// For tests that call the callbacks from several threads on purpose, beyond what the host ever
// does: from now on the guards let them.
void AllowConcurrentCallbacks();

} // namespace tarvel::drive
