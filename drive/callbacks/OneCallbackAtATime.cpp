#include "drive/callbacks/OneCallbackAtATime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvel::drive {
namespace {

std::atomic<bool> gAllowed{false};

#if TARVEL_CALLBACK_CHECKS
std::atomic<std::thread::id> gOwner{};
std::atomic<const char*> gRunning{nullptr};
thread_local int tDepth = 0;
#endif

} // namespace

#if TARVEL_CALLBACK_CHECKS
OneCallbackAtATime::OneCallbackAtATime(const char* callback)
{
    if (gAllowed.load(std::memory_order_relaxed)) return;
    checked_ = true;
    if (tDepth++ > 0) return;
    std::thread::id none{};
    if (!gOwner.compare_exchange_strong(none, std::this_thread::get_id())) {
        const char* running = gRunning.load();
        std::fprintf(stderr,
                     "Tarvel: drive callback %s started while %s runs on another thread; the drive's "
                     "callbacks must never run concurrently\n",
                     callback, running ? running : "another callback");
        std::fflush(stderr);
        std::abort();
    }
    gRunning.store(callback);
}

OneCallbackAtATime::~OneCallbackAtATime()
{
    if (!checked_ || --tDepth > 0) return;
    gRunning.store(nullptr);
    gOwner.store(std::thread::id{});
}
#endif

void AllowConcurrentCallbacks()
{
    gAllowed.store(true);
}

} // namespace tarvel::drive
