#pragma once
// The service's diagnostics: printf-style lines to the debugger output (standard error with
// TARVEL_TRACE=1, which the unit sets, so they reach the journal).

#include "platform/sys/Process.h"

#include <chrono>
#include <cstddef>
#include <string>

void ServiceDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace tarvel::service {

// Lines a client's requests cause: any local user can cause as many as they like, so each user
// gets at most kTraceLinesPerUser of them in each kTraceInterval. Past that the user's lines are
// only counted, and the count is traced as one line once the interval is over, so one user can
// neither fill the journal nor push other services' lines out of it.
constexpr std::size_t kTraceLinesPerUser = 50;
constexpr std::chrono::seconds kTraceInterval{60};

void ServiceClientTrace(uid_t user, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Traces the counts of every interval that is over (the service calls it at its stop, with
// `all`, for the intervals still running).
void FlushClientTraces(bool all = false);

// Text a client sent, for a trace: control characters replaced (a line feed must not forge a trace
// line of its own) and cut to kTracedClientText characters, marked "...".
constexpr std::size_t kTracedClientText = 120;
std::string ClientTextForTrace(const std::string& text);

// The clock the limiter reads; tests move it.
using TraceClock = std::chrono::steady_clock::time_point (*)();
void SetTraceClock(TraceClock clock);

} // namespace tarvel::service
