#pragma once
// The debugger output of the platform: a trace sink. By default trace text goes to standard error
// when the environment says TARVEL_TRACE=1 and nowhere otherwise; tests install a sink to capture it.

#include <functional>
#include <string_view>

void OutputDebugStringA(const char* text);
void OutputDebugStringW(const wchar_t* text);

namespace tarvel::platform {

using TraceSink = std::function<void(std::string_view utf8)>;

// Replaces the sink; an empty function restores the default. Returns the previous sink.
// The sink is called with one message at a time (serialised), from whichever thread traces.
TraceSink SetTraceSink(TraceSink sink);

// Installs a sink for the life of the object and restores the previous one after it.
class ScopedTraceSink {
public:
    explicit ScopedTraceSink(TraceSink sink) : previous_(SetTraceSink(std::move(sink))) {}
    ~ScopedTraceSink() { SetTraceSink(std::move(previous_)); }
    ScopedTraceSink(const ScopedTraceSink&) = delete;
    ScopedTraceSink& operator=(const ScopedTraceSink&) = delete;

private:
    TraceSink previous_;
};

} // namespace tarvel::platform
