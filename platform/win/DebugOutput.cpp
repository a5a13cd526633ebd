/*
 * Both OutputDebugString entry points funnel into Emit; the wide one first turns its text into
 * UTF-8. Emit holds the one mutex while it calls the installed sink or, with none installed and
 * tracing enabled, writes to standard error. SetTraceSink swaps the sink under that same mutex.
 */
#include "platform/win/DebugOutput.h"

#include "platform/win/Utf8.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

namespace {

std::mutex sinkMutex;
tarvel::platform::TraceSink currentSink;

bool TraceToStderr()
{
    // Read once, at the first trace made with no sink installed; later changes to TARVEL_TRACE
    // have no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("TARVEL_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

void Emit(std::string_view text)
{
    std::lock_guard lock(sinkMutex);
    if (currentSink) {
        currentSink(text);
    } else if (TraceToStderr()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

} // namespace

void OutputDebugStringA(const char* text)
{
    if (text) Emit(text);
}

void OutputDebugStringW(const wchar_t* text)
{
    // A code point that cannot be encoded becomes U+FFFD so a trace never fails or stops early.
    if (text) Emit(tarvel::platform::EncodeUtf8Lenient(text));
}

namespace tarvel::platform {

TraceSink SetTraceSink(TraceSink sink)
{
    std::lock_guard lock(sinkMutex);
    TraceSink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

} // namespace tarvel::platform
