/*
 * Implements the cloud-drive interface over Dropbox's HTTP API. Metadata calls (list, get, move,
 * delete, create folder) post a JSON body to the API base URL through ApiCall. Content calls
 * (download and upload sessions) go to the content base URL and carry their argument as an escaped
 * JSON header. Every request goes out through Send, which refuses an empty base URL, and any
 * status other than 200 becomes a result and errorText through FailedReply. Uploads read the local
 * file in kChunkSize pieces: a start call, appends at growing offsets, then a finish that commits
 * the path and stores the answered entry in lastItem.
 */
#include "cloud/DropboxApi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "Common/http/HttpClient.h"
#include "Common/server/JsonRead.h"
#include "Common/util/Utils.h"
#include "cloud/CloudEndpoints.h"
#include "platform/fileapi/FileApi.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

namespace json = tarvel::serverjson;

namespace {

std::string ToUtf8(const std::wstring& w) { return tarvel::platform::EncodeUtf8Lenient(w); }
std::wstring FromUtf8(const std::string& s) { return tarvel::platform::DecodeUtf8Lenient(s); }

// The argument of a content request, one header line long.
std::wstring ApiArg(const Json::Value& value)
{
    // The writer ends its output with a newline, which would break the header line, so trailing
    // newlines are dropped.
    std::string text = DropboxJson(value);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::wstring out;
    // Escaping every unit at or above 0x7F keeps the header value pure ASCII.
    EscapeApiArgHeader(FromUtf8(text), out);
    return out;
}

// The interface's "root" becomes the empty path, which the list and metadata bodies take as the
// account root.
std::wstring RootToEmpty(const std::wstring& folder) { return folder == L"root" ? std::wstring() : folder; }

// The service's help names the two characters a file or folder name may never hold.
constexpr const wchar_t* kRefusedInNames = L"/\\";

// One chunk in memory handed to the HTTP client without a copy.
class ChunkSource : public HttpBodySource {
public:
    ChunkSource(const BYTE* bytes, std::int64_t length) : bytes_(bytes), length_(length) {}
    // Rewinding only resets the read position, so the client can send the same chunk again; it
    // never fails.
    bool Rewind(DWORD&) override
    {
        pos_ = 0;
        return true;
    }
    std::int64_t Read(BYTE* buffer, std::size_t max, DWORD&) override
    {
        // Once pos_ reaches length_, n is 0, which ends the body; pos_ grows by exactly what was
        // copied.
        std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(max), length_ - pos_);
        if (n > 0) std::memcpy(buffer, bytes_ + pos_, static_cast<size_t>(n));
        pos_ += n;
        return n;
    }

private:
    const BYTE* bytes_;
    std::int64_t length_;
    std::int64_t pos_ = 0;
};

struct FileCloser {
    // Serves as the deleter of the file handle held in DropboxUploadSession.
    void operator()(HANDLE h) const { CloseHandle(h); }
};

// Reads exactly length bytes; a file that ends first has been cut short since it was sized.
DWORD ReadWhole(HANDLE file, BYTE* buffer, DWORD length)
{
    DWORD total = 0;
    while (total < length) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + total, length - total, &got, nullptr)) return GetLastError();
        // A read of 0 bytes before length is reached means the file ended early; returning
        // ERROR_HANDLE_EOF keeps the loop from spinning forever.
        if (got == 0) return ERROR_HANDLE_EOF;
        total += got;
    }
    return 0;
}

}  // namespace

std::string DropboxJson(const Json::Value& value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

void EscapeApiArgHeader(std::wstring text, std::wstring& out)
{
    out.clear();
    auto escape = [&out](unsigned unit) {
        wchar_t hex[8];
        std::swprintf(hex, 8, L"\\u%04x", unit);
        out += hex;
    };
    for (wchar_t c : text) {
        auto cp = static_cast<std::uint32_t>(c);
        if (cp < 0x7F) {
            out += c;
        } else if (cp > 0xFFFF) {
            cp -= 0x10000;
            escape(0xD800 + (cp >> 10));
            escape(0xDC00 + (cp & 0x3FF));
        } else {
            escape(cp);
        }
    }
}

int ParseDropboxError(const std::wstring& body, std::wstring& text)
{
    Json::Value root;
    // A body that is not JSON, or not an object, leaves the fixed parse-failure text and yields
    // -1.
    if (!json::Parse(ToUtf8(body).c_str(), root) || !root.isObject()) {
        text = kCloudParseFailedText;
        return -1;
    }
    const Json::Value& error = root["error"];
    // An absent or null error clears the text, and a scalar error becomes its text. An object or
    // array prefers a non-empty error_summary, falling back to the compact JSON of the error
    // itself.
    switch (error.type()) {
    case Json::nullValue: text.clear(); break;
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue: text = FromUtf8(error.asString()); break;
    default: {
        std::string summary;
        const Json::Value& s = root["error_summary"];
        if (s.isString() && !(summary = s.asString()).empty()) {
            text = FromUtf8(summary);
        } else {
            std::string whole = DropboxJson(error);
            while (!whole.empty() && whole.back() == '\n') whole.pop_back();
            text = FromUtf8(whole);
        }
    }
    }
    // A readable object yields 0 even when it holds no error, leaving the text empty.
    return 0;
}

// Both base URLs are read once here; an empty one (not https) makes every later call of that role
// fail in Send without sending anything.
CDropboxApi::CDropboxApi()
    : apiUrl(tarvel::cloud::ReadEndpointUrl(tarvel::cloud::kDropboxApi)),
      contentUrl(tarvel::cloud::ReadEndpointUrl(tarvel::cloud::kDropboxContent))
{
    accessToken.clear();
}

std::wstring CDropboxApi::BearerLine() const { return L"Authorization: Bearer " + accessToken; }

// The path argument is not used.
int CDropboxApi::Send(HttpClient& client, Role role, const std::string&)
{
    const std::wstring& base = role == Role::Api ? apiUrl : contentUrl;
    DWORD error = 0;
    if (base.empty()) {
        // A base URL that is not https: nothing goes out.
        error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    } else if (!client.SendHttpRequest(L"POST")) {
        // A failure with no recorded error is mapped to ERROR_WINHTTP_INTERNAL_ERROR, so the
        // result is never 0.
        error = client.lastError ? client.lastError : ERROR_WINHTTP_INTERNAL_ERROR;
    }
    if (error) {
        SetErrorText(kCloudSendFailedText);
        return static_cast<int>(error);
    }
    return 0;
}

// Sets errorText from the body, then reads the leading digits of the status code: "409" gives 409.
// An empty or non-numeric status gives -1. The loop stops once status exceeds 99999, so at most
// six digits are read. An unreadable body yields -1 unless statusEvenIfUnreadable is set, which
// only ListPage does.
int CDropboxApi::FailedReply(const HttpClient& client, const std::wstring& body, bool statusEvenIfUnreadable)
{
    std::wstring text;
    int parsed = ParseDropboxError(body, text);
    SetErrorText(text);
    int status = 0;
    std::wstring code = client.statusCode;
    for (wchar_t c : code) {
        if (c < L'0' || c > L'9' || status > 99999) break;
        status = status * 10 + (c - L'0');
    }
    if (status == 0) status = -1;  // never 0 for a failure
    if (parsed != 0 && !statusEvenIfUnreadable) return -1;
    return status;
}

int CDropboxApi::ApiCall(HttpClient& client, const std::string& path, const Json::Value& body)
{
    const std::string text = DropboxJson(body);
    // Any path is appended to apiUrl, even an empty one; Send refuses an empty base before
    // anything goes out.
    client.url = apiUrl + FromUtf8(path);
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_wstring(text.size()));
    client.SetPostData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    return Send(client, Role::Api, path);
}

// The display path, revision and size must each be read, and .tag, when present, must be a string;
// otherwise the result is parse failure and -1. A missing tag counts as "file", and any other tag
// marks a folder. For "/Docs/a.txt", id is the whole path and name is "a.txt".
int CDropboxApi::ParseMetadataValue(const Json::Value& value, CloudItem& item)
{
    std::string path, rev, tag = "file";
    std::int64_t size = 0;
    bool hasTag = false;
    if (!value.isObject() || !json::ReadString(value, "path_display", path) || !json::ReadString(value, "rev", rev) ||
        !json::HasMember(value, ".tag", hasTag) || (hasTag && !value[".tag"].isString()) ||
        !json::ReadInt64(value, "size", size)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    if (hasTag) tag = value[".tag"].asString();
    item.id = FromUtf8(path);
    size_t slash = item.id.rfind(L'/');
    item.name = slash == std::wstring::npos ? item.id : item.id.substr(slash + 1);
    item.version = rev;
    item.extra.clear();
    item.isFolder = tag != "file";
    item.size = size;
    // A path with no '/' still fills the item but is reported as a parse failure.
    if (slash == std::wstring::npos) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    return 0;
}

int CDropboxApi::ParseDropboxMetadata(const std::string& utf8, CloudItem& item)
{
    Json::Value root;
    if (!json::Parse(utf8.c_str(), root)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    return ParseMetadataValue(root, item);
}

// Fetches one listing page with the reply size capped at kListingLimit. more and cursor are
// cleared before parsing. has_more set with an empty cursor is refused, so the caller's loop never
// continues without a cursor.
int CDropboxApi::ListPage(const std::string& path, const Json::Value& body, std::list<CloudItem>& into, bool& more,
                          std::string& cursor)
{
    HttpClient client(L"");
    client.maxResponseBytes = HttpClient::kListingLimit;
    if (int rc = ApiCall(client, path, body)) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply, true);
    const std::string utf8 = ToUtf8(reply);
    DebugPrintA("GetResponseContent:%s", utf8.c_str());
    Json::Value root;
    const Json::Value* entries = nullptr;
    more = false;
    cursor.clear();
    if (!json::Parse(utf8.c_str(), root) || !root.isObject() || !json::ReadList(root, "entries", entries) ||
        !json::ReadBool(root, "has_more", more) || !json::ReadString(root, "cursor", cursor) ||
        (more && cursor.empty())) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    if (entries) {
        for (const Json::Value& entry : *entries) {
            CloudItem item;
            // An entry that cannot be parsed is skipped rather than failing the page.
            if (ParseMetadataValue(entry, item) == 0) into.push_back(std::move(item));
        }
    }
    return 0;
}

int CDropboxApi::ListFolder(const std::wstring& folderId, std::list<CloudItem>& items)
{
    Json::Value body(Json::objectValue);
    body["include_deleted"] = false;
    body["include_has_explicit_shared_members"] = false;
    body["include_media_info"] = false;
    body["path"] = ToUtf8(RootToEmpty(folderId));
    body["recursive"] = false;
    // Pages are gathered apart, so that a failed later page appends nothing.
    std::list<CloudItem> found;
    bool more = false;
    std::string cursor;
    if (int rc = ListPage("/2/files/list_folder", body, found, more, cursor)) return rc;
    // Each continue call uses the cursor returned by the page before it, until has_more is false.
    while (more) {
        Json::Value next(Json::objectValue);
        next["cursor"] = cursor;
        if (int rc = ListPage("/2/files/list_folder/continue", next, found, more, cursor)) return rc;
    }
    // splice moves the gathered nodes onto the end of items without copying them and leaves
    // earlier entries in place.
    items.splice(items.end(), found);
    return 0;
}

int CDropboxApi::GetMetadata(const std::wstring& id, CloudItem& item)
{
    Json::Value body(Json::objectValue);
    body["include_deleted"] = false;
    body["include_has_explicit_shared_members"] = false;
    body["include_media_info"] = false;
    body["path"] = ToUtf8(RootToEmpty(id));
    HttpClient client(L"");
    if (int rc = ApiCall(client, "/2/files/get_metadata", body)) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply, false);
    // The reply is parsed into a local item, so the caller's item is changed only on success.
    CloudItem read;
    if (ParseDropboxMetadata(ToUtf8(reply), read) != 0) return -1;
    item = read;
    return 0;
}

int CDropboxApi::Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer)
{
    Json::Value arg(Json::objectValue);
    arg["path"] = ToUtf8(id);
    // The download goes to the content URL, and the reply is kept as raw bytes capped at
    // kDownloadLimit.
    HttpClient client(contentUrl + L"/2/files/download");
    client.rawDownload = true;
    client.maxResponseBytes = HttpClient::kDownloadLimit;
    client.SetAdditionalHeaders(BearerLine() + L"\nDropbox-API-Arg: " + ApiArg(arg));
    if (int rc = Send(client, Role::Content, "/2/files/download")) return rc;
    if (client.statusCode != L"200") {
        const std::string bytes = client.responseBytes
                                      ? std::string(reinterpret_cast<const char*>(client.responseBytes.get()),
                                                    client.responseByteCount)
                                      : std::string();
        // A failed download's body arrives as raw bytes; it is read as UTF-8 text up to the first
        // NUL before FailedReply parses it.
        const std::wstring message = FromUtf8(bytes.substr(0, bytes.find('\0')));
        DebugPrintW(L"wsMessage:%ls", message.c_str());
        return FailedReply(client, message, false);
    }
    // size is set even when it is 0; only a non-empty reply hands over the buffer.
    size = client.responseByteCount;
    // The client's own block is handed over (new[]), never copied.
    if (size > 0) buffer = client.responseBytes.release();
    return 0;
}

int CDropboxApi::Rename(const std::wstring& id, const std::wstring& newName)
{
    // The new path keeps the parent part, slash included: "/Docs/a.txt" renamed to "b.txt" moves
    // to "/Docs/b.txt".
    size_t slash = id.rfind(L'/');
    if (slash == std::wstring::npos) {
        SetErrorText(L"incorrect file id.");
        return -1;
    }
    // A refused name returns ERROR_INVALID_NAME with the text set by TakesName, before any
    // request.
    if (!TakesName(newName)) return static_cast<int>(ERROR_INVALID_NAME);
    Json::Value body(Json::objectValue);
    body["allow_shared_folder"] = false;
    body["autorename"] = false;
    body["from_path"] = ToUtf8(id);
    body["to_path"] = ToUtf8(id.substr(0, slash + 1) + newName);
    HttpClient client(L"");
    if (int rc = ApiCall(client, "/2/files/move", body)) return rc;
    if (client.statusCode != L"200") return FailedReply(client, client.GetResponseContent(), false);
    return 0;
}

int CDropboxApi::UpdateFile(const std::wstring& id, const std::wstring& localPath)
{
    return DropboxUploadSession(id, localPath, true);
}

int CDropboxApi::UploadFile(const std::wstring& folderId, const std::wstring& localPath)
{
    // The local path must contain '/', so LocalFileNameOf returns its last component:
    // "/home/u/a.txt" goes up as folderId + "/a.txt".
    if (localPath.find(L'/') == std::wstring::npos) {
        SetErrorText(L"incorrect parameter");
        return -1;
    }
    const std::wstring name = LocalFileNameOf(localPath);
    if (!TakesName(name)) return static_cast<int>(ERROR_INVALID_NAME);
    return DropboxUploadSession(folderId + L"/" + name, localPath, false);
}

int CDropboxApi::Delete(const std::wstring& id)
{
    Json::Value body(Json::objectValue);
    body["path"] = ToUtf8(id);
    HttpClient client(L"");
    if (int rc = ApiCall(client, "/2/files/delete", body)) return rc;
    if (client.statusCode != L"200") return FailedReply(client, client.GetResponseContent(), false);
    return 0;
}

int CDropboxApi::CreateFolder(const std::wstring& parentId, const std::wstring& name)
{
    if (!TakesName(name)) return static_cast<int>(ERROR_INVALID_NAME);
    Json::Value body(Json::objectValue);
    body["autorename"] = false;
    // A parent of "root" makes the path "/name".
    body["path"] = ToUtf8((parentId == L"root" ? std::wstring() : parentId) + L"/" + name);
    HttpClient client(L"");
    if (int rc = ApiCall(client, "/2/files/create_folder", body)) return rc;
    if (client.statusCode != L"200") return FailedReply(client, client.GetResponseContent(), false);
    CloudItem item;
    // lastItem is stored even when the parse fails, and the parse result is what is returned.
    int rc = ParseDropboxMetadata(ToUtf8(client.GetResponseContent()), item);
    // The service's reply names no kind: what was made is a folder.
    item.isFolder = true;
    SetLastItem(item);
    return rc;
}

// Sets errorText only when the name is refused.
bool CDropboxApi::TakesName(const std::wstring& name)
{
    std::wstring text;
    if (CloudServiceTakesName(name, kRefusedInNames, L"Dropbox", text)) return true;
    SetErrorText(text);
    return false;
}

int CDropboxApi::DropboxUploadSession(const std::wstring& cloudPath, const std::wstring& localPath, bool overwrite)
{
    std::unique_ptr<void, FileCloser> file(tarvel::platform::OpenLocalFileForReading(localPath.c_str()));
    // The handle is released without closing when the open failed, so the deleter never closes
    // INVALID_HANDLE_VALUE.
    if (file.get() == INVALID_HANDLE_VALUE) {
        (void)file.release();
        return static_cast<int>(GetLastError());
    }
    // The nothrow allocation turns a lack of memory into ERROR_NOT_ENOUGH_MEMORY instead of an
    // exception.
    std::unique_ptr<BYTE[]> chunk(new (std::nothrow) BYTE[kChunkSize]());
    if (!chunk) return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file.get(), &fileSize)) return static_cast<int>(GetLastError());
    const std::int64_t size = fileSize.QuadPart;

    // The first chunk always goes with the start call, even at 0 bytes for an empty file, which
    // then finishes at offset 0. A file of 2.5 chunks: start with one chunk, append one at
    // kChunkSize, append a half chunk at 2*kChunkSize, then finish at the full size.
    DWORD length = static_cast<DWORD>(std::min(size, kChunkSize));
    if (DWORD e = ReadWhole(file.get(), chunk.get(), length)) return static_cast<int>(e);
    std::wstring sessionId;
    if (int rc = DropboxUploadSessionStart(length, chunk.get(), sessionId)) return rc;
    std::int64_t offset = length;
    while (offset < size) {
        length = static_cast<DWORD>(std::min(size - offset, kChunkSize));
        if (DWORD e = ReadWhole(file.get(), chunk.get(), length)) return static_cast<int>(e);
        if (int rc = DropboxUploadSessionAppend(sessionId, offset, length, chunk.get())) return rc;
        offset += length;
    }
    // At this point offset equals the number of bytes sent, which the finish cursor reports.
    return DropboxUploadSessionFinish(cloudPath, sessionId, offset, overwrite);
}

int CDropboxApi::DropboxUploadSessionStart(std::int64_t length, const BYTE* bytes, std::wstring& sessionId)
{
    Json::Value arg(Json::objectValue);
    // close stays false so appends can follow.
    arg["close"] = false;
    HttpClient client(contentUrl + L"/2/files/upload_session/start");
    ChunkSource source(bytes, length);
    client.SetPostSource(&source, length);
    client.SetAdditionalHeaders(BearerLine() + L"\nContent-Type: application/octet-stream\nContent-Length: " +
                                std::to_wstring(length) + L"\nDropbox-API-Arg: " + ApiArg(arg));
    if (int rc = Send(client, Role::Content, "/2/files/upload_session/start")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply, false);
    Json::Value root;
    std::string id;
    // The session id must be readable, because every append and the finish name it.
    if (!json::Parse(ToUtf8(reply).c_str(), root) || !root.isObject() || !json::ReadString(root, "session_id", id)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    sessionId = FromUtf8(id);
    return 0;
}

int CDropboxApi::DropboxUploadSessionAppend(const std::wstring& sessionId, std::int64_t offset, std::int64_t length,
                                            const BYTE* bytes)
{
    Json::Value arg(Json::objectValue);
    arg["close"] = false;
    // The cursor offset is the count of bytes sent in earlier chunks of this session.
    arg["cursor"]["offset"] = static_cast<Json::Int64>(offset);
    arg["cursor"]["session_id"] = ToUtf8(sessionId);
    HttpClient client(contentUrl + L"/2/files/upload_session/append_v2");
    ChunkSource source(bytes, length);
    client.SetPostSource(&source, length);
    client.SetAdditionalHeaders(BearerLine() + L"\nContent-Type: application/octet-stream\nContent-Length: " +
                                std::to_wstring(length) + L"\nDropbox-API-Arg: " + ApiArg(arg));
    if (int rc = Send(client, Role::Content, "/2/files/upload_session/append_v2")) return rc;
    if (client.statusCode != L"200") return FailedReply(client, client.GetResponseContent(), false);
    return 0;
}

int CDropboxApi::DropboxUploadSessionFinish(const std::wstring& cloudPath, const std::wstring& sessionId,
                                            std::int64_t offset, bool overwrite)
{
    Json::Value arg(Json::objectValue);
    arg["commit"]["autorename"] = false;
    // UpdateFile passes overwrite and commits in "overwrite" mode; UploadFile commits in "add"
    // mode.
    arg["commit"]["mode"] = overwrite ? "overwrite" : "add";
    arg["commit"]["mute"] = false;
    arg["commit"]["path"] = ToUtf8(cloudPath);
    arg["cursor"]["offset"] = static_cast<Json::Int64>(offset);
    arg["cursor"]["session_id"] = ToUtf8(sessionId);
    HttpClient client(contentUrl + L"/2/files/upload_session/finish");
    // The finish request carries only the commit argument in its header and sends no body.
    client.SetAdditionalHeaders(BearerLine() + L"\nContent-Type: application/octet-stream\nDropbox-API-Arg: " +
                                ApiArg(arg));
    if (int rc = Send(client, Role::Content, "/2/files/upload_session/finish")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply, false);
    CloudItem item;
    // lastItem is stored even when the reply cannot be parsed; the parse result is returned.
    int rc = ParseDropboxMetadata(ToUtf8(reply), item);
    SetLastItem(item);
    return rc;
}
