#include "service/ServiceTrace.h"

#include "platform/win/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

void PrintLine(const char* format, va_list args)
{
    // The message is cut to the buffer, never overrun; one trace is one line of the stream.
    char buffer[2048];
    int n = std::vsnprintf(buffer, sizeof buffer - 1, format, args);
    if (n < 0) return;
    std::size_t len = std::strlen(buffer);
    if (len == 0 || buffer[len - 1] != '\n') {
        buffer[len] = '\n';
        buffer[len + 1] = '\0';
    }
    OutputDebugStringA(buffer);
}

std::chrono::steady_clock::time_point SteadyNow()
{
    return std::chrono::steady_clock::now();
}

// One user's share of the current interval.
struct UserLines {
    std::chrono::steady_clock::time_point start;
    std::size_t traced = 0;
    std::size_t withheld = 0;
};

struct Limiter {
    std::mutex mutex;
    std::map<uid_t, UserLines> users;
    tarvel::service::TraceClock clock = SteadyNow;
};

Limiter& TheLimiter()
{
    static Limiter limiter;
    return limiter;
}

// Under the limiter's mutex: traces the withheld count of every interval that is over (or of all)
// and forgets the users whose interval is over.
void FlushLocked(Limiter& limiter, std::chrono::steady_clock::time_point now, bool all)
{
    using tarvel::service::kTraceInterval;
    for (auto it = limiter.users.begin(); it != limiter.users.end();) {
        if (!all && now - it->second.start < kTraceInterval) {
            ++it;
            continue;
        }
        if (it->second.withheld > 0)
            ServiceDebugPrint("Kestrand: uid = %u: %zu more lines withheld in %lld s", static_cast<unsigned>(it->first),
                              it->second.withheld, static_cast<long long>(kTraceInterval.count()));
        it = limiter.users.erase(it);
    }
}

} // namespace

void ServiceDebugPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PrintLine(format, args);
    va_end(args);
}

namespace tarvel::service {

void ServiceClientTrace(uid_t user, const char* format, ...)
{
    Limiter& limiter = TheLimiter();
    std::lock_guard lock(limiter.mutex);
    const auto now = limiter.clock();
    FlushLocked(limiter, now, false);
    auto [it, fresh] = limiter.users.try_emplace(user);
    if (fresh) it->second.start = now;
    if (it->second.traced >= kTraceLinesPerUser) {
        ++it->second.withheld;
        return;
    }
    ++it->second.traced;
    va_list args;
    va_start(args, format);
    PrintLine(format, args);
    va_end(args);
}

void FlushClientTraces(bool all)
{
    Limiter& limiter = TheLimiter();
    std::lock_guard lock(limiter.mutex);
    FlushLocked(limiter, limiter.clock(), all);
}

std::string ClientTextForTrace(const std::string& text)
{
    std::string out = text.substr(0, kTracedClientText);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    // A character cut in the middle of its UTF-8 bytes is dropped whole.
    if (text.size() > kTracedClientText) {
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
        if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
        out += "...";
    }
    return out;
}

void SetTraceClock(TraceClock clock)
{
    Limiter& limiter = TheLimiter();
    std::lock_guard lock(limiter.mutex);
    limiter.clock = clock ? clock : SteadyNow;
}

} // namespace tarvel::service
