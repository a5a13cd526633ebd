#pragma once
// The service's request handlers, one per pipe function (Common/pipeclient/PipeMessage.h). Each
// takes the 1024-byte payload, never reads beyond it, and returns the PipeResult of the request.
// Requests outside the allow-list (service/RequestPolicy.h) or beyond the limits there are refused
// with PipeResultFailed and traced with the peer's user and process. Handlers keep no state of a
// request in the object: several pipe workers call them at the same time.

#include "Common/pipeclient/PipeMessage.h"
#include "platform/pipe/PipeSocket.h"
#include "service/RequestPolicy.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarvel::service {

using Peer = std::optional<platform::PeerCredentials>;

// Writes below HKEY_LOCAL_MACHINE through the settings store, in the store at `store` (empty: the
// machine's); true when the value was written. Key and name are narrow texts in the ANSI code page.
bool RegWriteString(const std::string& key, const std::string& valueName, const std::string& text,
                    const std::filesystem::path& store = {});
bool RegWriteDword(const std::string& key, const std::string& valueName, std::uint32_t value,
                   const std::filesystem::path& store = {});

// A value change of `key`\`valueName` asked by a client, made in the store it is given.
using ScopedWrite = std::function<bool(const std::filesystem::path& store)>;

// Runs `write` for `client` in the store its values belong to, as one step with respect to every
// other guarded write:
//   - root's values are the machine's: the machine-wide store, every user's default;
//   - any other user's values are that user's own: the user's store (made when missing), written
//     with that user's file rights alone, so that user's links and modes grant nothing more;
//   - a user's store holds at most kMaxAccountKeysPerUser account keys, and a key at most
//     kMaxValuesPerKey values, so a user fills nothing but their own store.
// Returns PipeResultDone, or PipeResultFailed when refused or when `write` fails.
int GuardedRegistryWrite(const std::string& key, const std::string& valueName, const Peer& client,
                         const ScopedWrite& write);

// The local time for the time stamp of appended lines.
using LocalClock = std::function<std::tm()>;
std::tm CurrentLocalTime();

// The registry writes of function 1; tests put a recorder in their place. `guard` runs a write
// in the client's store under the quota rules (GuardedRegistryWrite); without one, the write runs
// as is, in the machine's store.
struct RegistryWriter {
    std::function<bool(const std::string&, const std::string&, const std::string&, const std::filesystem::path&)>
        writeString;
    std::function<bool(const std::string&, const std::string&, std::uint32_t, const std::filesystem::path&)>
        writeDword;
    std::function<int(const std::string&, const std::string&, const Peer&, const ScopedWrite&)> guard;
};
RegistryWriter SettingsStoreWriter(); // RegWriteString, RegWriteDword, GuardedRegistryWrite

class RequestHandlers {
public:
    // `startCleaner` starts or re-arms the error-log cleaner (function 5).
    RequestHandlers(ServiceLocations& locations, std::function<void()> startCleaner,
                    LocalClock clock = CurrentLocalTime, RegistryWriter registry = SettingsStoreWriter());

    // Runs the handler of the request's function and returns its result (3 for an unknown code).
    // A handler that throws fails only its own request.
    int Handle(const pipe::PipeMessage& request, const Peer& peer);

    int HandlePipeRegWrite(const unsigned char* payload, const Peer& peer);
    int HandlePipeFileWriteData(const unsigned char* payload, const Peer& peer);
    int HandlePipeFileAppendString(const unsigned char* payload, const Peer& peer);
    int HandlePipeCreateFolder(const unsigned char* payload, const Peer& peer);
    int HandlePipeCleanErrorLog();

private:
    // What one user (by uid) has added to the error logs on one day.
    struct DailyUse {
        int day = -1; // year * 1000 + day of the year
        int newLogs = 0;
        std::uint64_t bytes = 0;
    };

    static void TraceRefusal(int function, const Peer& peer, const char* what, const std::string& target);
    // A payload whose lengths point beyond it, or a registry text without its end.
    static int Malformed(int function, const Peer& peer);

    ServiceLocations& locations_;
    std::function<void()> startCleaner_;
    LocalClock clock_;
    RegistryWriter registry_;
    // Appends take turns: the size and count limits and the daily use are checked and counted
    // together with the write they allow.
    std::mutex appendMutex_;
    std::map<uid_t, DailyUse> dailyUse_;
};

// The number the registry text's data field names: optional spaces and sign, then the leading
// decimal digits (none: 0), taken modulo 2^32 as atoi would give it on a 32-bit int.
std::uint32_t ParseDwordData(std::string_view data);

} // namespace tarvel::service
