#include "service/ServiceRequests.h"

#include "Common/util/Utils.h"
#include "service/SafeFile.h"
#include "service/ServiceTrace.h"

#include <sys/stat.h>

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
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void AppendAscii(std::u16string& out, const char* text)
{
    for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

} // namespace

RegistryWriter SettingsStoreWriter()
{
    return RegistryWriter{RegWriteString, RegWriteDword};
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

void RequestHandlers::TraceRefusal(const char* what, const std::string& rawTarget)
{
    // The target comes from the client: a line feed in it must not forge a trace line of its own.
    std::string target = rawTarget;
    for (char& c : target) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    if (peer_) {
        ServiceDebugPrint("Kestrand: Refused request: function = %d, uid = %u, pid = %d, %s \"%s\"",
                          function_, static_cast<unsigned>(peer_->uid), static_cast<int>(peer_->pid), what,
                          target.c_str());
    } else {
        ServiceDebugPrint("Kestrand: Refused request: function = %d, peer unknown, %s \"%s\"", function_,
                          what, target.c_str());
    }
}

int RequestHandlers::Malformed()
{
    TraceRefusal("malformed payload", "");
    return PipeResultFailed;
}

int RequestHandlers::Handle(const PipeMessage& request, const std::optional<platform::PeerCredentials>& peer)
{
    peer_ = peer;
    function_ = request.Function();
    try {
        switch (request.Function()) {
        case PipeFunction::RegWrite: return HandlePipeRegWrite(request.Payload());
        case PipeFunction::FileWriteData: return HandlePipeFileWriteData(request.Payload());
        case PipeFunction::FileAppendString: return HandlePipeFileAppendString(request.Payload());
        case PipeFunction::CreateFolder: return HandlePipeCreateFolder(request.Payload());
        case PipeFunction::CleanErrorLog: return HandlePipeCleanErrorLog();
        default: return PipeResultBadRequest;
        }
    } catch (const std::bad_alloc&) {
        return PipeResultNoMemory;
    }
}

int RequestHandlers::HandlePipeRegWrite(const unsigned char* payload)
{
    function_ = PipeFunction::RegWrite;
    const void* end = std::memchr(payload, 0, kPipePayloadSize);
    if (!end) return Malformed();
    const std::string_view text(reinterpret_cast<const char*>(payload),
                                static_cast<const unsigned char*>(end) - payload);
    // Key, name and type end at the first three "|"; the data is all the rest, "|" included.
    std::size_t bar1 = text.find(kRegFieldSeparator);
    std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : text.find(kRegFieldSeparator, bar1 + 1);
    std::size_t bar3 = bar2 == std::string_view::npos ? bar2 : text.find(kRegFieldSeparator, bar2 + 1);
    if (bar3 == std::string_view::npos) return PipeResultBadRequest;
    const std::string key(text.substr(0, bar1));
    const std::string name(text.substr(bar1 + 1, bar2 - bar1 - 1));
    const std::string_view type = text.substr(bar2 + 1, bar3 - bar2 - 1);
    const std::string_view data = text.substr(bar3 + 1);
    if (type != kRegTypeString && type != kRegTypeDword) return PipeResultBadRequest;

    if (!IsRegistryWriteAllowed(key, name)) {
        TraceRefusal("registry value", key + "|" + name);
        return PipeResultFailed;
    }
    bool written = type == kRegTypeString ? registry_.writeString(key, name, std::string(data))
                                          : registry_.writeDword(key, name, ParseDwordData(data));
    return written ? PipeResultDone : PipeResultFailed;
}

int RequestHandlers::HandlePipeFileWriteData(const unsigned char* payload)
{
    function_ = PipeFunction::FileWriteData;
    auto pathField = ReadField(payload, 0);
    if (!pathField) return Malformed();
    auto dataField = ReadField(payload, pathField->begin + pathField->length);
    if (!dataField) return Malformed();

    const std::string raw = PathText(payload, *pathField);
    auto path = NormalisePath(raw);
    if (!path || !IsPathAllowed(PathUse::DesktopIni, *path, locations_)) {
        TraceRefusal("file", raw);
        return PipeResultFailed;
    }
    auto [folder, name] = SplitLast(*path);
    auto folderFd = OpenFolderNoFollow(folder);
    if (!folderFd.Valid()) return PipeResultFailed;
    // Any client may set the local folder's path, so the path alone proves nothing: the agent's own
    // local folder belongs to the user it runs as, and a folder that is not the client's (a system
    // folder whose configuration files are read by name) gets nothing written by root.
    struct stat folderStat;
    if (::fstat(folderFd.Get(), &folderStat) != 0) return PipeResultFailed;
    if (!peer_ || (peer_->uid != 0 && peer_->uid != folderStat.st_uid)) {
        TraceRefusal("file in a folder the client does not own", *path);
        return PipeResultFailed;
    }
    if (!ReplaceFile(folderFd.Get(), name, payload + dataField->begin, dataField->length)) {
        if (errno == ELOOP) TraceRefusal("link at", *path);
        return PipeResultFailed;
    }
    return PipeResultDone;
}

int RequestHandlers::HandlePipeFileAppendString(const unsigned char* payload)
{
    function_ = PipeFunction::FileAppendString;
    auto pathField = ReadField(payload, 0);
    if (!pathField) return Malformed();
    auto textField = ReadField(payload, pathField->begin + pathField->length);
    if (!textField) return Malformed();

    const std::string raw = PathText(payload, *pathField);
    auto path = NormalisePath(raw);
    if (!path || !IsPathAllowed(PathUse::ErrorLogFile, *path, locations_)) {
        TraceRefusal("file", raw);
        return PipeResultFailed;
    }

    const std::tm t = clock_();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d/%02d/%02d, %02d:%02d:%02d]:\t", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::u16string line;
    AppendAscii(line, stamp);
    line += Utf16Text(payload, *textField);
    line.push_back(u'\n');
    // A text-mode file: every line feed, the text's own included, is written as CR LF.
    std::u16string crlf;
    crlf.reserve(line.size() + 2);
    for (char16_t c : line) {
        if (c == u'\n') crlf.push_back(u'\r');
        crlf.push_back(c);
    }

    auto [folder, name] = SplitLast(*path);
    auto folderFd = OpenFolderNoFollow(folder);
    if (!folderFd.Valid()) return PipeResultAppendFailed;
    std::string content;
    if (!ReadFileIfPresent(folderFd.Get(), name, content)) {
        if (errno == ELOOP) TraceRefusal("link at", *path);
        return PipeResultAppendFailed;
    }
    if (content.empty()) content = "\xFF\xFE"; // byte-order mark of a new or empty UTF-16LE file
    content += Utf16LeBytes(crlf);
    if (!ReplaceFile(folderFd.Get(), name, content.data(), content.size())) return PipeResultAppendFailed;
    return PipeResultDone;
}

int RequestHandlers::HandlePipeCreateFolder(const unsigned char* payload)
{
    function_ = PipeFunction::CreateFolder;
    auto pathField = ReadField(payload, 0);
    if (!pathField) return Malformed();
    const std::string raw = PathText(payload, *pathField);
    auto path = NormalisePath(raw);
    if (!path || !IsPathAllowed(PathUse::ErrorLogFolder, *path, locations_)) {
        TraceRefusal("folder", raw);
        return PipeResultFailed;
    }
    auto [parent, name] = SplitLast(*path);
    auto parentFd = OpenFolderNoFollow(parent);
    if (!parentFd.Valid()) return PipeResultFailed;
    return MakeFolder(parentFd.Get(), name) ? PipeResultDone : PipeResultFailed;
}

int RequestHandlers::HandlePipeCleanErrorLog()
{
    if (startCleaner_) startCleaner_();
    return PipeResultDone;
}

} // namespace tarvel::service
