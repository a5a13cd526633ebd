#pragma once
// The service's request handlers, one per pipe function (Common/pipeclient/PipeMessage.h). Each
// takes the 1024-byte payload, never reads beyond it, and returns the PipeResult of the request.
// Requests outside the allow-list (service/RequestPolicy.h) are refused with PipeResultFailed and
// traced with the peer's user and process. Handlers run one at a time on the pipe server's thread.

#include "Common/pipeclient/PipeMessage.h"
#include "platform/pipe/PipeSocket.h"
#include "service/RequestPolicy.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace tarvel::service {

// Writes below HKEY_LOCAL_MACHINE through the settings store; true when the value was written.
// Key and name are narrow texts in the ANSI code page.
bool RegWriteString(const std::string& key, const std::string& valueName, const std::string& text);
bool RegWriteDword(const std::string& key, const std::string& valueName, std::uint32_t value);

// The local time for the time stamp of appended lines.
using LocalClock = std::function<std::tm()>;
std::tm CurrentLocalTime();

// The registry writes of function 1; tests put a recorder in their place.
struct RegistryWriter {
    std::function<bool(const std::string&, const std::string&, const std::string&)> writeString;
    std::function<bool(const std::string&, const std::string&, std::uint32_t)> writeDword;
};
RegistryWriter SettingsStoreWriter(); // RegWriteString and RegWriteDword

class RequestHandlers {
public:
    // `startCleaner` starts or re-arms the error-log cleaner (function 5).
    RequestHandlers(ServiceLocations& locations, std::function<void()> startCleaner,
                    LocalClock clock = CurrentLocalTime, RegistryWriter registry = SettingsStoreWriter());

    // Runs the handler of the request's function and returns its result (3 for an unknown code).
    int Handle(const pipe::PipeMessage& request, const std::optional<platform::PeerCredentials>& peer);

    int HandlePipeRegWrite(const unsigned char* payload);
    int HandlePipeFileWriteData(const unsigned char* payload);
    int HandlePipeFileAppendString(const unsigned char* payload);
    int HandlePipeCreateFolder(const unsigned char* payload);
    int HandlePipeCleanErrorLog();

private:
    void TraceRefusal(const char* what, const std::string& target);
    // A payload whose lengths point beyond it, or a registry text without its end.
    int Malformed();

    ServiceLocations& locations_;
    std::function<void()> startCleaner_;
    LocalClock clock_;
    RegistryWriter registry_;
    std::optional<platform::PeerCredentials> peer_;
    int function_ = 0;
};

// The number the registry text's data field names: optional spaces and sign, then the leading
// decimal digits (none: 0), taken modulo 2^32 as atoi would give it on a 32-bit int.
std::uint32_t ParseDwordData(std::string_view data);

} // namespace tarvel::service
