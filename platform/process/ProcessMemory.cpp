/*
 * Tunes glibc's malloc for a long-running process and gives free memory back during quiet spells.
 * SetUpAllocator applies the arenas and thresholds once; IdleTrim's thread wakes each tick and
 * compares process processor time with the last tick and the last trim.
 */
#include "platform/process/ProcessMemory.h"

#include <malloc.h>
#include <pthread.h>
#include <time.h>

namespace tarvel::platform {
namespace {

std::chrono::nanoseconds ProcessorTime()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

void SetUpAllocator(const AllocatorSetup& setup)
{
    mallopt(M_ARENA_MAX, setup.arenas);
    // Setting either threshold also stops glibc from raising them by itself.
    if (setup.ownMappingFrom > 0) mallopt(M_MMAP_THRESHOLD, static_cast<int>(setup.ownMappingFrom));
    if (setup.keptTop > 0) mallopt(M_TRIM_THRESHOLD, static_cast<int>(setup.keptTop));
}

IdleTrim::IdleTrim(Timing timing) : timing_(timing), thread_([this] { Run(); }) {}

IdleTrim::~IdleTrim()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void IdleTrim::Run()
{
    pthread_setname_np(pthread_self(), "idle-trim");
    std::unique_lock lock(mutex_);
    auto last = ProcessorTime();
    auto trimmed = last;
    while (!changed_.wait_for(lock, timing_.tick, [&] { return stop_; })) {
        auto now = ProcessorTime();
        // With the default timing, a tick that used 3 ms after 60 ms of work since the last trim
        // calls malloc_trim. The trim's own time goes into trimmed, so the next trim needs another
        // 50 ms of work.
        if (now - last < timing_.quiet && now - trimmed >= timing_.work) {
            malloc_trim(0);
            now = trimmed = ProcessorTime();
        }
        last = now;
    }
}

} // namespace tarvel::platform
