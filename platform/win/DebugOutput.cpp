#include "platform/win/DebugOutput.h"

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

// Wide trace text becomes UTF-8; a code point that cannot be encoded becomes U+FFFD so a trace never
// fails or stops early.
std::string WideToUtf8Lenient(const wchar_t* text)
{
    std::string out;
    for (; *text; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

void OutputDebugStringA(const char* text)
{
    if (text) Emit(text);
}

void OutputDebugStringW(const wchar_t* text)
{
    if (text) Emit(WideToUtf8Lenient(text));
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
