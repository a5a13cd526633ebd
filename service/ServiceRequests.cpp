/*
 * Implements the service's pipe request handlers. Handle dispatches on the function code and turns
 * exceptions into result codes. Each handler parses its part of the fixed-size payload without
 * reading past it, checks the target against RequestPolicy, and traces a refusal before returning
 * a failure. Registry writes pass through the injected RegistryWriter, whose guard decides the
 * store. File and folder work goes through platform calls on a parent folder opened without
 * following links. Error-log appends share appendMutex_ and the per-uid dailyUse_ counters, so the
 * limit checks and the write that uses them happen together.
 */
#include "service/ServiceRequests.h"

#include "Common/config/ZQ_Config.h"
#include "Common/util/Utils.h"
#include "platform/service/SafeFile.h"
#include "service/ServiceTrace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace tarvel::service {

using namespace tarvel::pipe;

namespace {

// A UTF-16LE text field: u16 length, then that many bytes, all inside the payload.
struct Field {
    std::size_t begin = 0;  // offset of the bytes
    std::size_t length = 0; // byte count
};

// A field takes 2 length bytes plus its data. A field at offset 0 with length 10 holds data at
// bytes 2..11, and the next field starts at 12. Both checks keep the field inside
// kPipePayloadSize.
std::optional<Field> ReadField(const unsigned char* payload, std::size_t offset)
{
    if (offset + 2 > kPipePayloadSize) return std::nullopt;
    std::size_t length = GetU16(payload + offset);
    if (offset + 2 + length > kPipePayloadSize) return std::nullopt;
    return Field{offset + 2, length};
}

// The field's UTF-16 text up to its first NUL unit; an odd last byte is a unit of its own, as a
// copy into a zero-filled buffer would read it.
std::u16string Utf16Text(const unsigned char* payload, const Field& field)
{
    std::u16string text;
    for (std::size_t i = 0; i < field.length; i += 2) {
        // Bytes 'A', 0, 'B' with length 3 give the unit 0x0041 and then 'B' alone as 0x0042. A
        // zero unit ends the text even when bytes remain.
        char16_t unit = payload[field.begin + i];
        if (i + 1 < field.length) unit = static_cast<char16_t>(unit | (payload[field.begin + i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

std::string PathText(const unsigned char* payload, const Field& field)
{
    return WideToUtf8(Utf16ToWide(Utf16Text(payload, field)));
}

std::pair<std::string, std::string> SplitLast(const std::string& path)
{
    auto slash = path.rfind('/');
    // Paths here are already normalised and absolute, so a "/" is always found and the no-slash
    // case never arises.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void AppendAscii(std::u16string& out, const char* text)
{
    // Each byte widens to one UTF-16 unit, which fits ASCII text such as the time stamp.
    for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

} // namespace

RegistryWriter SettingsStoreWriter()
{
    // Pairs the settings-store writers with the quota guard, so production writes go to the
    // client's own store under the limits.
    return RegistryWriter{RegWriteString, RegWriteDword, GuardedRegistryWrite};
}

std::tm CurrentLocalTime()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::uint32_t ParseDwordData(std::string_view data)
{
    // Skips the space and the characters '\t' through '\r', then an optional sign.
    std::size_t i = 0;
    while (i < data.size() && (data[i] == ' ' || (data[i] >= '\t' && data[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < data.size() && (data[i] == '-' || data[i] == '+')) negative = data[i++] == '-';
    std::uint32_t value = 0;
    for (; i < data.size() && data[i] >= '0' && data[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(data[i] - '0');
    return negative ? 0u - value : value;
}

RequestHandlers::RequestHandlers(ServiceLocations& locations, std::function<void()> startCleaner,
                                 LocalClock clock, RegistryWriter registry)
    : locations_(locations), startCleaner_(std::move(startCleaner)), clock_(std::move(clock)),
      registry_(std::move(registry))
{
}

void RequestHandlers::TraceRefusal(int function, const Peer& peer, const char* what, const std::string& rawTarget)
{
    // The target is passed through ClientTextForTrace before it is traced. When the peer's
    // credentials are unknown, the trace is attributed to uid -1.
    const std::string target = ClientTextForTrace(rawTarget);
    if (peer) {
        ServiceClientTrace(peer->uid, "Kestrand: Refused request: function = %d, uid = %u, pid = %d, %s \"%s\"",
                           function, static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid), what,
                           target.c_str());
    } else {
        ServiceClientTrace(static_cast<uid_t>(-1), "Kestrand: Refused request: function = %d, peer unknown, %s \"%s\"",
                           function, what, target.c_str());
    }
}

int RequestHandlers::Malformed(int function, const Peer& peer)
{
    TraceRefusal(function, peer, "malformed payload", "");
    return PipeResultFailed;
}

int RequestHandlers::Handle(const PipeMessage& request, const Peer& peer)
{
    try {
        // An unknown function code returns PipeResultBadRequest without tracing.
        switch (request.Function()) {
        case PipeFunction::RegWrite: return HandlePipeRegWrite(request.Payload(), peer);
        case PipeFunction::FileWriteData: return HandlePipeFileWriteData(request.Payload(), peer);
        case PipeFunction::FileAppendString: return HandlePipeFileAppendString(request.Payload(), peer);
        case PipeFunction::CreateFolder: return HandlePipeCreateFolder(request.Payload(), peer);
        case PipeFunction::CleanErrorLog: return HandlePipeCleanErrorLog();
        default: return PipeResultBadRequest;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory fails only this request, with its own code. Any other
        // std::exception is traced and becomes PipeResultFailed.
        return PipeResultNoMemory;
    } catch (const std::exception& e) {
        ServiceClientTrace(peer ? peer->uid : static_cast<uid_t>(-1), "Kestrand: Request failed: function = %d, %s",
                           static_cast<int>(request.Function()), ClientTextForTrace(e.what()).c_str());
        return PipeResultFailed;
    }
}

int RequestHandlers::HandlePipeRegWrite(const unsigned char* payload, const Peer& peer)
{
    constexpr int function = PipeFunction::RegWrite;
    // The registry text must end with a NUL inside the payload. Without one it is malformed,
    // because the text cannot be delimited.
    const void* end = std::memchr(payload, 0, kPipePayloadSize);
    if (!end) return Malformed(function, peer);
    const std::string_view text(reinterpret_cast<const char*>(payload),
                                static_cast<const unsigned char*>(end) - payload);
    // Key, name and type end at the first three "|"; the data is all the rest, "|" included.
    std::size_t bar1 = text.find(kRegFieldSeparator);
    std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : text.find(kRegFieldSeparator, bar1 + 1);
    std::size_t bar3 = bar2 == std::string_view::npos ? bar2 : text.find(kRegFieldSeparator, bar2 + 1);
    // Missing any of the three separators is a bad request, not a traced refusal. In "K|N|T|a|b"
    // the data is "a|b".
    if (bar3 == std::string_view::npos) return PipeResultBadRequest;
    const std::string key(text.substr(0, bar1));
    const std::string name(text.substr(bar1 + 1, bar2 - bar1 - 1));
    const std::string_view type = text.substr(bar2 + 1, bar3 - bar2 - 1);
    const std::string_view data = text.substr(bar3 + 1);
    if (type != kRegTypeString && type != kRegTypeDword) return PipeResultBadRequest;

    // The allow-list check comes before the machine-wide check, so a value outside the list is
    // refused even for root.
    if (!IsRegistryWriteAllowed(key, name)) {
        TraceRefusal(function, peer, "registry value", key + "|" + name);
        return PipeResultFailed;
    }
    // Whom every user's agent trusts is the administrator's choice, never another user's.
    if (IsMachineWideOnly(name) && (!peer || peer->uid != 0)) {
        TraceRefusal(function, peer, "machine-wide registry value", key + "|" + name);
        return PipeResultFailed;
    }
    auto write = [&](const std::filesystem::path& store) {
        return type == kRegTypeString ? registry_.writeString(key, name, std::string(data), store)
                                      : registry_.writeDword(key, name, ParseDwordData(data), store);
    };
    // Without a guard, the write goes to the machine's store, selected by the empty path.
    if (!registry_.guard) return write({}) ? PipeResultDone : PipeResultFailed;
    // The guard chooses the store and calls `write` with it. Its result is returned as is.
    int result = registry_.guard(key, name, peer, write);
    if (result != PipeResultDone) TraceRefusal(function, peer, "registry value (limit or store)", key + "|" + name);
    return result;
}

int RequestHandlers::HandlePipeFileWriteData(const unsigned char* payload, const Peer& peer)
{
    constexpr int function = PipeFunction::FileWriteData;
    auto pathField = ReadField(payload, 0);
    if (!pathField) return Malformed(function, peer);
    auto dataField = ReadField(payload, pathField->begin + pathField->length);
    if (!dataField) return Malformed(function, peer);

    const std::string raw = PathText(payload, *pathField);
    auto path = NormalisePath(raw);
    // An unknown peer is refused because the allowed folder depends on the client's uid and gid.
    if (!path || !peer || !IsPathAllowed(PathUse::DesktopIni, *path, locations_, peer->uid, peer->gid)) {
        TraceRefusal(function, peer, "file", raw);
        return PipeResultFailed;
    }
    auto [folder, name] = SplitLast(*path);
    // Opening the folder without following links, and then working through its descriptor, keeps
    // the owner check and the write on the same folder.
    auto folderFd = platform::OpenFolderNoFollow(folder);
    if (!folderFd.Valid()) return PipeResultFailed;
    // Any client may set the local folder's path, so the path alone proves nothing: the agent's own
    // local folder belongs to the user it runs as, and a folder that is not the client's (a system
    // folder whose configuration files are read by name) gets nothing written by root.
    auto folderOwner = platform::OwnerOf(folderFd.Get());
    if (!folderOwner) return PipeResultFailed;
    // Root may write into any folder that passes the path check. Any other user must own the
    // folder.
    if (!peer || (peer->uid != 0 && peer->uid != folderOwner->uid)) {
        TraceRefusal(function, peer, "file in a folder the client does not own", *path);
        return PipeResultFailed;
    }
    // The file is the folder owner's, as if that user had written it.
    if (!platform::ReplaceFile(folderFd.Get(), name, payload + dataField->begin, dataField->length,
                               *folderOwner)) {
        // ELOOP and EMLINK from ReplaceFile are traced as refusals. Other errors fail without a
        // trace.
        if (errno == ELOOP) TraceRefusal(function, peer, "link at", *path);
        if (errno == EMLINK) TraceRefusal(function, peer, "file of more than one link at", *path);
        return PipeResultFailed;
    }
    return PipeResultDone;
}

int RequestHandlers::HandlePipeFileAppendString(const unsigned char* payload, const Peer& peer)
{
    constexpr int function = PipeFunction::FileAppendString;
    auto pathField = ReadField(payload, 0);
    if (!pathField) return Malformed(function, peer);
    auto textField = ReadField(payload, pathField->begin + pathField->length);
    if (!textField) return Malformed(function, peer);

    const std::string raw = PathText(payload, *pathField);
    auto path = NormalisePath(raw);
    if (!path || !IsPathAllowed(PathUse::ErrorLogFile, *path, locations_)) {
        TraceRefusal(function, peer, "file", raw);
        return PipeResultFailed;
    }

    const std::tm t = clock_();
    char stamp[64];
    // Produces a stamp such as "[YYYY/MM/DD, hh:mm:ss]:" followed by a tab. The tm fields are
    // shifted back to a calendar year and a 1-based month.
    std::snprintf(stamp, sizeof stamp, "[%04d/%02d/%02d, %02d:%02d:%02d]:\t", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::u16string line;
    AppendAscii(line, stamp);
    line += Utf16Text(payload, *textField);
    line.push_back(u'\n');
    // A text-mode file: every line feed, the text's own included, is written as CR LF.
    std::u16string crlf;
    crlf.reserve(line.size() + 2);
    // "a\nb" plus the closing "\n" becomes "a\r\nb\r\n". The reserve is only a size hint.
    for (char16_t c : line) {
        if (c == u'\n') crlf.push_back(u'\r');
        crlf.push_back(c);
    }
    const std::string bytes = Utf16LeBytes(crlf);

    auto [folder, name] = SplitLast(*path);
    auto folderFd = platform::OpenFolderNoFollow(folder);
    // This handler reports failures to open or write with PipeResultAppendFailed, and refusals
    // with PipeResultFailed.
    if (!folderFd.Valid()) return PipeResultAppendFailed;

    // The lock is held from the daily-use lookup to the write, so two appends cannot both pass the
    // same count or byte limit.
    std::lock_guard lock(appendMutex_);
    const bool root = peer && peer->uid == 0;
    // All peers with unknown credentials share the uid -1 bucket and its daily limits.
    const uid_t user = peer ? peer->uid : static_cast<uid_t>(-1);
    DailyUse& use = dailyUse_[user];
    // Year times 1000 plus tm_yday, so day index 34 of year Y gives Y*1000+34. The counters reset
    // when this changes.
    const int today = (t.tm_year + 1900) * 1000 + t.tm_yday;
    if (use.day != today) use = DailyUse{today, 0, 0};

    auto file = platform::OpenForAppend(folderFd.Get(), name, false);
    // Only ENOENT counts as a missing log to be created. Any other open failure ends the request.
    const bool missing = !file && errno == ENOENT;
    if (!file && !missing) {
        if (errno == ELOOP) TraceRefusal(function, peer, "link at", *path);
        if (errno == EMLINK) TraceRefusal(function, peer, "file of more than one link at", *path);
        return PipeResultAppendFailed;
    }
    // Every limit is weighed before a new log is made: a refused line leaves no file behind.
    const std::uint64_t size = file ? file->size : 0;
    std::string record;
    // The byte-order mark counts toward both limits. For an empty file, a 100-byte line is checked
    // and counted as 102 bytes.
    if (size == 0) record = "\xFF\xFE"; // byte-order mark of a new or empty UTF-16LE file
    record += bytes;
    // The file-size limit binds root too, while the daily byte limit does not.
    if (size + record.size() > kMaxErrorLogSize || (!root && use.bytes + record.size() > kDailyErrorLogBytes)) {
        TraceRefusal(function, peer, "error log beyond the limits", *path);
        return PipeResultFailed;
    }
    if (missing) {
        int logs = 0;
        // Counts the entries that IsErrorLogName accepts, so hidden or non-".log" files do not
        // count toward kMaxErrorLogs.
        for (const auto& entry : platform::FolderNames(folderFd.Get()))
            if (IsErrorLogName(entry)) ++logs;
        if (logs >= kMaxErrorLogs || (!root && use.newLogs >= kDailyNewErrorLogs)) {
            TraceRefusal(function, peer, "new error log beyond the limits", *path);
            return PipeResultFailed;
        }
        // The create pass is reached only after every limit has been checked, so a refusal never
        // leaves a new file behind.
        file = platform::OpenForAppend(folderFd.Get(), name, true);
        if (!file) return PipeResultAppendFailed;
    }
    if (!platform::AppendWhole(*file, record.data(), record.size())) {
        // A log this request made and could not write goes again, and counts for nothing.
        if (missing) platform::RemoveFile(folderFd.Get(), name);
        return PipeResultAppendFailed;
    }
    // The counters are updated only after a whole successful append.
    if (missing) ++use.newLogs;
    use.bytes += record.size();
    return PipeResultDone;
}

int RequestHandlers::HandlePipeCreateFolder(const unsigned char* payload, const Peer& peer)
{
    constexpr int function = PipeFunction::CreateFolder;
    auto pathField = ReadField(payload, 0);
    if (!pathField) return Malformed(function, peer);
    const std::string raw = PathText(payload, *pathField);
    auto path = NormalisePath(raw);
    // The only folder allowed is the error-log folder itself. Its parent is opened without
    // following links, and the folder is made inside it.
    if (!path || !IsPathAllowed(PathUse::ErrorLogFolder, *path, locations_)) {
        TraceRefusal(function, peer, "folder", raw);
        return PipeResultFailed;
    }
    auto [parent, name] = SplitLast(*path);
    auto parentFd = platform::OpenFolderNoFollow(parent);
    if (!parentFd.Valid()) return PipeResultFailed;
    return platform::MakeFolder(parentFd.Get(), name) ? PipeResultDone : PipeResultFailed;
}

int RequestHandlers::HandlePipeCleanErrorLog()
{
    // The request succeeds even when no cleaner was given.
    if (startCleaner_) startCleaner_();
    return PipeResultDone;
}

} // namespace tarvel::service
