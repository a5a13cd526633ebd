#include "agent/core/ErrorLog.h"

#include "Common/pipeclient/ServiceLib.h"
#include "Common/util/Utils.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>

using namespace tarvel::pipe;

namespace {

std::mutex targetMutex;
ErrorLogTarget& CurrentTarget()
{
    static ErrorLogTarget target;
    return target;
}

ErrorLogTarget SnapshotTarget()
{
    std::lock_guard lock(targetMutex);
    return CurrentTarget();
}

std::tm LocalNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::wstring ErrorLogFolder(const ErrorLogTarget& target)
{
    std::wstring folder = target.folder;
    if (folder.empty()) {
        if (!GetModuleDirectory(folder)) return {};
        folder += L"errLogs/";
    } else if (folder.back() != L'/') {
        folder += L'/';
    }
    return folder;
}

// Room for 499 characters of up to four UTF-8 bytes each, so that cutting the formatted bytes here
// never takes a character the line would keep.
constexpr std::size_t kNarrowFormatBuffer = 4 * errorlog::kMaxLineCharacters + 4;

} // namespace

ErrorLogTarget SetErrorLogTarget(ErrorLogTarget target)
{
    std::lock_guard lock(targetMutex);
    ErrorLogTarget previous = std::move(CurrentTarget());
    CurrentTarget() = std::move(target);
    return previous;
}

namespace errorlog {

std::wstring FileName(const std::tm& local)
{
    wchar_t name[32];
    std::swprintf(name, std::size(name), L"errLog_%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return name;
}

std::wstring FitUtf16Units(std::wstring text, std::size_t maxUnits)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t width = static_cast<std::uint32_t>(text[i]) > 0xFFFF ? 2 : 1;
        if (units + width > maxUnits) {
            text.resize(i);
            break;
        }
        units += width;
    }
    return text;
}

void AppendLine(std::wstring text)
{
    const ErrorLogTarget target = SnapshotTarget();
    const std::wstring folder = ErrorLogFolder(target);
    if (folder.empty()) return;
    const std::wstring path = folder + FileName(target.clock ? target.clock() : LocalNow());

    // An existing folder is the normal case. When the service could not be reached at all, the
    // append would only spend the same retries again on the caller's thread.
    if (KRD_CreateFolder(folder.c_str()) == PipeResultUnreachable) return;

    // Path and text share one request's payload; the text gives way, the path cannot.
    const std::size_t pathBytes = 2 * Utf16Length(path);
    if (pathBytes >= kPathAndDataMax) return;
    text = FitUtf16Units(std::move(text), (kPathAndDataMax - pathBytes) / 2);
    KRD_FileAppendStringW(path.c_str(), text.c_str());
}

} // namespace errorlog

void WriteErrorLog(const char* format, ...)
{
    if (!format) return;
    try {
        char buffer[kNarrowFormatBuffer];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        if (n < 0) return;
        std::wstring text;
        // A message in another encoding (a server's text, say) still gets logged, with its
        // undecodable bytes replaced, rather than lost.
        if (MultiByteToWide(CP_ACP, buffer, text) == 0) text = Utf8ToWide(buffer);
        if (text.size() > errorlog::kMaxLineCharacters) text.resize(errorlog::kMaxLineCharacters);
        errorlog::AppendLine(std::move(text));
    } catch (...) {
        // Logging must never take its caller down; a line that cannot be built is dropped.
    }
}

void WriteErrorLogW(const wchar_t* format, ...)
{
    if (!format) return;
    try {
        wchar_t buffer[errorlog::kMaxLineCharacters + 1] = {};
        va_list args;
        va_start(args, format);
        // On overflow the C library writes what fits and reports -1 without a terminator.
        std::vswprintf(buffer, std::size(buffer), format, args);
        va_end(args);
        buffer[errorlog::kMaxLineCharacters] = L'\0';
        errorlog::AppendLine(buffer);
    } catch (...) {
    }
}
