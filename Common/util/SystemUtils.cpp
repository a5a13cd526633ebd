
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <string>

#include "Common/util/Utils.h"
#include "platform/win/DebugOutput.h"
#include "platform/sys/Process.h"

namespace {

// Seconds between 1601-01-01 and 1970-01-01, in FILETIME units (100 ns).
constexpr LONGLONG kFileTimeUnixEpoch = 116444736000000000LL;

FILETIME SystemTimeAsFileTime()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto ticks = static_cast<ULONGLONG>(static_cast<LONGLONG>(ts.tv_sec) * 10000000LL +
                                              ts.tv_nsec / 100 + kFileTimeUnixEpoch);
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Joining a share of a host needs the signed-in user's session on this platform (a CIFS mount is set
// up under the agent's session, not by a free function), so the process-wide default only reports
// that the operation is not available here; the session installs the real connector.
class UnsupportedShareConnector final : public INetworkShareConnector {
public:
    DWORD Connect(const std::string&, const std::string&, const std::string&) override
    {
        return ERROR_NOT_SUPPORTED;
    }
};

std::mutex connectorMutex;
std::shared_ptr<INetworkShareConnector>& CurrentConnector()
{
    static std::shared_ptr<INetworkShareConnector> connector;
    return connector;
}

std::shared_ptr<INetworkShareConnector> ActiveConnector()
{
    std::lock_guard lock(connectorMutex);
    if (!CurrentConnector()) CurrentConnector() = std::make_shared<UnsupportedShareConnector>();
    return CurrentConnector();
}

constexpr std::size_t kTraceBufferSize = 8192;
constexpr char kTracePrefix[] = "[Tarvel]";

// A message cut at the buffer's end may end inside a UTF-8 sequence; drop the incomplete tail so the
// trace stays valid text.
std::size_t TrimIncompleteUtf8(const char* s, std::size_t len)
{
    std::size_t start = len;
    int back = 0;
    while (start > 0 && back < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80)
        --start, ++back;
    if (start == 0) return len;
    const auto lead = static_cast<unsigned char>(s[start - 1]);
    std::size_t need = 1;
    if ((lead & 0xE0) == 0xC0)
        need = 2;
    else if ((lead & 0xF0) == 0xE0)
        need = 3;
    else if ((lead & 0xF8) == 0xF0)
        need = 4;
    else
        return len;
    return (len - (start - 1) < need) ? start - 1 : len;
}

} // namespace

LONGLONG FileTimeToUnixMs(const FILETIME& fileTime)
{
    const auto ticks = static_cast<LONGLONG>((static_cast<ULONGLONG>(fileTime.dwHighDateTime) << 32) |
                                             fileTime.dwLowDateTime);
    return (ticks - kFileTimeUnixEpoch) / 10000;
}

bool RunAsBackgroundThread()
{
    return tarvel::platform::sys::RunThisThreadAsBatch();
}

LONGLONG GetCurrentTimeMs()
{
    return FileTimeToUnixMs(SystemTimeAsFileTime());
}

void BytesToHexString(const unsigned char* bytes32, std::string& out)
{
    if (!bytes32) return;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (int i = 0; i < 32; ++i) {
        hex.push_back(kDigits[bytes32[i] >> 4]);
        hex.push_back(kDigits[bytes32[i] & 0x0F]);
    }
    out = std::move(hex);
}

bool BuildServerUrl(std::string& out, const char* host)
{
    if (!host || std::strlen(host) < 7) return false;
    out = std::string("https://") + host + ":8443/TarvelServlet/Tarvel";
    return true;
}

std::string PercentEncode(std::string_view text, std::string_view keep)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::shared_ptr<INetworkShareConnector> SetNetworkShareConnector(std::shared_ptr<INetworkShareConnector> c)
{
    std::lock_guard lock(connectorMutex);
    auto previous = std::move(CurrentConnector());
    CurrentConnector() = std::move(c);
    return previous;
}

DWORD ConnectNetworkShare(const char* host, const char* user, const char* password)
{
    if (!host || !user || !password) return ERROR_INVALID_PARAMETER;
    // The connector is held for the whole call, so replacing it meanwhile cannot destroy it mid-call.
    return ActiveConnector()->Connect(host, user, password);
}

DWORD INetworkShareConnector::Cancel(const std::string&, bool) { return ERROR_NOT_SUPPORTED; }

bool INetworkShareConnector::Resolve(const std::string&, std::string&) { return false; }

DWORD CancelNetworkShare(const char* host, bool force)
{
    if (!host) return ERROR_INVALID_PARAMETER;
    return ActiveConnector()->Cancel(host, force);
}

bool ResolveNetworkPath(const char* unc, std::string& folder)
{
    if (!unc) return false;
    std::string out;
    if (!ActiveConnector()->Resolve(unc, out)) return false;
    folder = std::move(out);
    return true;
}

void DebugPrintA(const char* format, ...)
{
    if (!format) return;
    char message[kTraceBufferSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t len = std::strlen(message);
    if (static_cast<std::size_t>(n) >= sizeof(message)) len = TrimIncompleteUtf8(message, len);
    std::string line(kTracePrefix);
    line.append(message, len);
    OutputDebugStringA(line.c_str());
}

void DebugPrintW(const wchar_t* format, ...)
{
    if (!format) return;
    wchar_t message[kTraceBufferSize] = {};
    va_list args;
    va_start(args, format);
    // vswprintf reports a message that does not fit as an error; glibc still leaves the part that
    // fitted, terminated, which is what gets traced. The terminator is forced in any case.
    std::vswprintf(message, kTraceBufferSize, format, args);
    va_end(args);
    message[kTraceBufferSize - 1] = L'\0';
    std::wstring line(L"[Tarvel]");
    line.append(message, std::wcslen(message));
    OutputDebugStringW(line.c_str());
}
