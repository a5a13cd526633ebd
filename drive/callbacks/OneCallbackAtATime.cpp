#include "drive/callbacks/OneCallbackAtATime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tarvel::drive {
namespace {

std::atomic<bool> gAllowed{false};

#if TARVEL_CALLBACK_CHECKS
// What runs now. Only checking builds keep it, so a plain mutex is cheap enough.
struct Running {
    std::mutex mutex;
    std::thread::id alone{};         // the thread in a callback that reaches names
    const char* aloneName = nullptr; // that callback
    int onFiles = 0;                 // callbacks on open files, on any thread
    const char* onFileName = nullptr; // the latest of them
    std::unordered_map<const void*, const char*> files; // the open each runs on
};
Running& State()
{
    static Running* running = new Running; // outlives callbacks run from exit handlers
    return *running;
}
thread_local int tDepth = 0;

[[noreturn]] void Broken(const char* callback, const char* running)
{
    std::fprintf(stderr,
                 "Tarvel: drive callback %s started while %s runs on another thread; callbacks that "
                 "reach names must run alone, and two on one open never at once\n",
                 callback, running ? running : "another callback");
    std::fflush(stderr);
    std::abort();
}

// The open a file callback works on: its context, or the file information itself before the
// create gave it one.
const void* FileOf(const DOKAN_FILE_INFO* info)
{
    if (!info) return nullptr;
    if (info->Context) return reinterpret_cast<const void*>(static_cast<uintptr_t>(info->Context));
    return info;
}
#endif

} // namespace

#if TARVEL_CALLBACK_CHECKS
OneCallbackAtATime::OneCallbackAtATime(const char* callback)
{
    if (gAllowed.load(std::memory_order_relaxed)) return;
    checked_ = true;
    if (tDepth++ > 0) return;
    Running& r = State();
    std::lock_guard lock(r.mutex);
    if (r.alone != std::thread::id{}) Broken(callback, r.aloneName);
    if (r.onFiles > 0) Broken(callback, r.onFileName);
    r.alone = std::this_thread::get_id();
    r.aloneName = callback;
}

OneCallbackAtATime::~OneCallbackAtATime()
{
    if (!checked_ || --tDepth > 0) return;
    Running& r = State();
    std::lock_guard lock(r.mutex);
    r.alone = std::thread::id{};
    r.aloneName = nullptr;
}

OneCallbackPerFile::OneCallbackPerFile(const char* callback, const DOKAN_FILE_INFO* info)
{
    if (gAllowed.load(std::memory_order_relaxed)) return;
    checked_ = true;
    if (tDepth++ > 0) return;
    file_ = FileOf(info);
    Running& r = State();
    std::lock_guard lock(r.mutex);
    if (r.alone != std::thread::id{}) Broken(callback, r.aloneName);
    if (auto it = r.files.find(file_); it != r.files.end()) Broken(callback, it->second);
    r.files.emplace(file_, callback);
    ++r.onFiles;
    r.onFileName = callback;
}

OneCallbackPerFile::~OneCallbackPerFile()
{
    if (!checked_ || --tDepth > 0) return;
    Running& r = State();
    std::lock_guard lock(r.mutex);
    r.files.erase(file_);
    --r.onFiles;
}
#endif

void AllowConcurrentCallbacks()
{
    gAllowed.store(true);
}

} // namespace tarvel::drive
