#pragma once
// The memory of a long-running serving process: how the C library's allocator hands out memory to
// its threads, and free pages given back once the process has gone quiet after work.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarvel::platform {

struct AllocatorSetup {
    int arenas = 1;              // heaps the threads share (glibc makes one per thread up to a limit)
    std::size_t ownMappingFrom = 0; // blocks from this size on get a mapping of their own
    std::size_t keptTop = 0;     // free memory kept at the top of a heap rather than given back
};

// Must run before the process makes a second thread: arenas made before it stay.
void SetUpAllocator(const AllocatorSetup& setup);

// A thread ("idle-trim") that gives the allocator's free pages back to the system, also those
// between blocks in use, which no threshold reaches, once the process has gone quiet after work:
// it used less than `quiet` of processor time over the last `tick`, and at least `work` since the
// last trim (so an idle process is not trimmed again and again). A trim takes each heap's lock in
// turn, so it is kept out of busy spells. The destructor stops the thread.
class IdleTrim {
public:
    struct Timing {
        std::chrono::milliseconds tick{250};
        std::chrono::milliseconds quiet{5};
        std::chrono::milliseconds work{50};
    };
    explicit IdleTrim(Timing timing);
    ~IdleTrim();
    IdleTrim(const IdleTrim&) = delete;
    IdleTrim& operator=(const IdleTrim&) = delete;

private:
    void Run();

    const Timing timing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_; // last: starts once the rest is made
};

} // namespace tarvel::platform
