#pragma once
// The agent's error log: one daily UTF-16 text file "errLog_YYYYMMDD.log" (local date) in the folder
// "errLogs" beside the program. The agent may not write there, so each call formats one line and
// asks the service to create the folder and append the line, which the service stamps with its own
// local date and time.
//
// Callers fill the formats in this order: the program's version text (kProgramVersion), the name of
// the reporting function, the source line, then their own values:
//   "[ERROR] %s, %s(%d)"                     a failure without a code
//   "[ERROR] %s, %s(%d), code=%d"            a failure with a numeric code
//   "[ERROR] %s, %s(%d), msg=[%d]%s"         a failed server request: its code and message
//   "[ERROR] %s, %s(%d) [%d]"                a failure with the system's last-error value
//   "[INFOR] %s, %s(%d)"                     a notable condition that is not an error
//   "[MSG] %s, %s(%d), shutting down(0x%08X)."
//   "[MSG] %s, %s(%d), resumed windows."
//   L" - code=%d, message=%ls"               (wide) continuation of the error line before it
//
// A line holds at most 499 characters, and is shortened further when the file's path and the line
// together would not fit one service request; shortening never splits a character. Logging never
// fails and never throws; without the service nothing is written. Any thread may log; each call
// talks to the service on the calling thread (a missing service costs the client's retries).

#include "agent/core/AppVersion.h"

#include <ctime>
#include <functional>
#include <string>

void WriteErrorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteErrorLogW(const wchar_t* format, ...);

// Where the lines go and which clock dates the file. An empty folder means "errLogs/" in the
// program's folder; an empty clock means the local time. Tests point both elsewhere.
struct ErrorLogTarget {
    std::wstring folder; // the errLogs folder itself, with or without a trailing "/"
    std::function<std::tm()> clock;
};
// Replaces the process-wide target and returns the previous one.
ErrorLogTarget SetErrorLogTarget(ErrorLogTarget target);

// The pieces of one line's request, exposed for tests and for the two functions above.
namespace errorlog {

// The most characters a formatted line keeps before it is fitted to the request.
constexpr std::size_t kMaxLineCharacters = 499;

// "errLog_%04d%02d%02d.log" of the date in `local`.
std::wstring FileName(const std::tm& local);

// Cuts `text` to at most `maxUnits` UTF-16 units without splitting a character.
std::wstring FitUtf16Units(std::wstring text, std::size_t maxUnits);

// Creates the folder and appends `text` (already cut to kMaxLineCharacters) to the day's file,
// shortening it to what one request can carry next to the path.
void AppendLine(std::wstring text);

} // namespace errorlog
