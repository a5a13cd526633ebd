/*
 * Implements the Google Drive provider over HttpClient: each public operation wraps its Imp method
 * in WithRefresh, and each Imp builds its requests, sends them through Send and turns any reply
 * whose status is not "200" into a result and text through FailedReply and ParseGoogleError.
 * Successful replies become CloudItem values through ParseFileResource and ParseFileValue, which
 * check every member's type before writing anything. Uploads stream a multipart body through
 * UploadSource, which holds the head and tail strings by reference, so both must outlive the
 * request. DownloadImp first asks the public GetMetadata for the item's download link, then
 * fetches it raw.
 */
#include "cloud/GoogleDriveApi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "Common/http/HttpClient.h"
#include "Common/server/JsonRead.h"
#include "Common/util/Utils.h"
#include "cloud/CloudEndpoints.h"
#include "platform/fileapi/FileApi.h"
#include "platform/win/TimeApi.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

namespace json = tarvel::serverjson;

namespace {

// Lenient conversions both ways, used wherever wide text meets JSON, URL or reply bytes.
std::string ToUtf8(const std::wstring& w) { return tarvel::platform::EncodeUtf8Lenient(w); }
std::wstring FromUtf8(const std::string& s) { return tarvel::platform::DecodeUtf8Lenient(s); }

// The token endpoint's error reader for kGoogleOAuth: the first argument is ignored, and the body
// is read exactly as an API error is.
int ParseTokenEndpointError(const std::wstring&, const std::wstring& body, std::wstring& text)
{
    return ParseGoogleError(body, text);
}

// ASCII-only, case-blind comparison with a NUL-terminated literal. It is true only when both end
// together: "ROOT" against L"root" is true, but "roots" fails because i stops at 4 while a.size()
// is 5.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return i == a.size() && !b[i];
}

// Deleter for the unique_ptr<void> that owns an open file; UploadFileImp releases an
// INVALID_HANDLE_VALUE rather than letting it reach CloseHandle.
struct FileCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};

// The multipart body of an upload, produced piece by piece: the head, the file's bytes read from
// disk as the transport asks for them, the tail. Exactly the size taken at the start is sent; a file
// that ends early fails the request with ERROR_HANDLE_EOF rather than sending a short body.
class UploadSource : public HttpBodySource {
public:
    // head and tail are kept as references, so the caller's strings must live until the request
    // has finished reading.
    UploadSource(const std::string& head, HANDLE file, std::int64_t size, const std::string& tail)
        : head_(head), tail_(tail), file_(file), size_(size)
    {
    }

    // The whole body's size and the request's Content-Length: a 100-byte head, a 1000-byte file
    // and a 20-byte tail give 1120.
    std::int64_t Length() const { return static_cast<std::int64_t>(head_.size() + tail_.size()) + size_; }
    DWORD fileError = 0;  // why the local file could not give its bytes

    // Resets both the body position and the file pointer, so a request sent again carries the same
    // bytes from the start.
    bool Rewind(DWORD& error) override
    {
        pos_ = 0;
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN)) {
            error = fileError = GetLastError();
            return false;
        }
        return true;
    }

    // pos_ falls in one of three regions: the head, then size_ file bytes, then the tail. Each
    // call serves only the region pos_ is in, so a read never crosses a boundary.
    std::int64_t Read(BYTE* buffer, std::size_t max, DWORD& error) override
    {
        const auto headSize = static_cast<std::int64_t>(head_.size());
        if (pos_ < headSize) return Copy(head_, pos_, buffer, max);
        if (pos_ < headSize + size_) {
            // Clamped by the buffer, by the file bytes still owed and by 1 GiB, so the DWORD cast
            // below cannot overflow.
            const std::int64_t want = std::min<std::int64_t>({static_cast<std::int64_t>(max), headSize + size_ - pos_,
                                                              std::int64_t{0x40000000}});
            DWORD got = 0;
            if (!ReadFile(file_, buffer, static_cast<DWORD>(want), &got, nullptr)) {
                error = fileError = GetLastError();
                return -1;
            }
            // A file shorter than its starting size ends here instead of looping on empty reads.
            if (got == 0) {
                error = fileError = ERROR_HANDLE_EOF;
                return -1;
            }
            pos_ += got;
            return got;
        }
        // Past the file, the offset is taken within the tail; once the tail is spent, n is 0 and
        // the body has ended.
        return Copy(tail_, pos_ - headSize - size_, buffer, max);
    }

private:
    // Copies at most max bytes of part from offset at and advances pos_ to match; at must not
    // exceed part.size().
    std::int64_t Copy(const std::string& part, std::int64_t at, BYTE* buffer, std::size_t max)
    {
        const std::size_t n = std::min<std::size_t>(max, part.size() - static_cast<std::size_t>(at));
        std::memcpy(buffer, part.data() + at, n);
        pos_ += static_cast<std::int64_t>(n);
        return static_cast<std::int64_t>(n);
    }

    const std::string& head_;
    const std::string& tail_;
    HANDLE file_;
    std::int64_t size_;
    // Offset within the whole body, head included.
    std::int64_t pos_ = 0;
};

// The raw body of a reply read in raw mode, as wide text up to its first zero byte.
std::wstring RawBodyText(const HttpClient& client)
{
    // A reply with no bytes gives empty text.
    if (!client.responseBytes) return std::wstring();
    const char* p = reinterpret_cast<const char*>(client.responseBytes.get());
    // strnlen bounds the scan by the byte count, so a body without a zero byte is not read past
    // its end.
    return FromUtf8(std::string(p, strnlen(p, client.responseByteCount)));
}

}  // namespace

// Binds the Google token endpoint setting and path to this registration, with
// ParseTokenEndpointError reading its failures.
const tarvel::cloud::OAuthProvider kGoogleOAuth{tarvel::cloud::kGoogleToken, "/oauth2/v3/token",
                                                "730418265914.qxvbm.lrtkdnwzphysegfa.qwe", "Rk4TqW8zLm2PxVn7Hd5sBy3C",
                                                ParseTokenEndpointError};

std::string GoogleJson(const Json::Value& value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

// The JSON metadata part, then the opening of the octet-stream part; the file's bytes follow at
// once, and the tail's leading CRLF closes them before the final boundary.
std::string GoogleUploadHead(const std::string& metadataJson)
{
    const std::string boundary = CGoogleDriveApi::kBoundary;
    return "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadataJson + "\r\n\r\n--" +
           boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string GoogleUploadTail() { return "\r\n--" + std::string(CGoogleDriveApi::kBoundary) + "--\r\n"; }

// For example, the id a'b becomes a\'b, which is then percent-encoded.
std::string GoogleFolderQueryValue(const std::wstring& folderId)
{
    // Inside the query's quotes a "'" or "\" is escaped with "\"; then the text is made safe for the URL.
    std::string quoted;
    for (char c : ToUtf8(folderId)) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return PercentEncode(quoted);
}

int ParseGoogleError(const std::wstring& body, std::wstring& text)
{
    Json::Value root;
    // A body that is JSON null is taken as the error itself, which leads to -1 with empty text.
    if (!json::Parse(ToUtf8(body).c_str(), root) || !(root.isObject() || root.isNull())) {
        text = kCloudParseFailedText;
        return -1;
    }
    const Json::Value& error = root.isObject() ? root["error"] : root;
    if (error.isNull()) {
        text.clear();
        return -1;
    }
    if (error.isString()) {
        // The token endpoint's form: a code word and its description.
        std::string description;
        text = FromUtf8(error.asString());
        if (json::ReadString(root, "error_description", description) && !description.empty())
            text += L": " + FromUtf8(description);
        return -1;
    }
    if (!error.isObject()) {
        text = kCloudParseFailedText;
        return -1;
    }
    std::string message;
    // A message that is a boolean or a number is refused outright, so only a text message is
    // shown.
    if (!json::ReadString(error, "message", message) || error["message"].isBool() || error["message"].isNumeric()) {
        text = kCloudParseFailedText;
        return -1;
    }
    text = FromUtf8(message);
    const Json::Value& code = error["code"];
    if (!code.isInt() || code.asInt() == 0) return -1;  // a failure never reads as success
    // For example, {"error":{"code":404,"message":"File not found"}} gives 404 with the text "File
    // not found".
    return code.asInt();
}

bool FileTimeToRfc3339(const FILETIME& time, std::string& text)
{
    SYSTEMTIME st{};
    // FileTimeToSystemTime fails on a value outside its range; the caller then reports
    // ERROR_INVALID_PARAMETER.
    if (!FileTimeToSystemTime(&time, &st)) return false;
    char buffer[80];  // 24 characters; the room keeps the compiler from fearing a cut
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    text = buffer;
    return true;
}

CGoogleDriveApi::CGoogleDriveApi()
    : OAuthTokens(*this, kGoogleOAuth), apiUrl(tarvel::cloud::ReadEndpointUrl(tarvel::cloud::kGoogleApi))
{
    // The provider starts with no token; SetAccessToken supplies one through SetProfileToken.
    accessToken.clear();
}

std::wstring CGoogleDriveApi::FileUrl(const std::wstring& id) const
{
    // The id is one path segment: nothing in it may reach another resource.
    return apiUrl + L"/drive/v2/files/" + FromUtf8(PercentEncode(ToUtf8(id)));
}

int CGoogleDriveApi::Send(HttpClient& client, const wchar_t* method)
{
    DWORD error = 0;
    // The check is on the client's own URL, so a download link taken from metadata must also be
    // https; an empty apiUrl (a refused setting) stops every request.
    if (apiUrl.empty() || !tarvel::cloud::IsHttpsUrl(ToUtf8(client.url))) {
        // Not https: the bearer token would travel in clear, so nothing goes out.
        error = client.url.empty() ? ERROR_WINHTTP_INVALID_URL : ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    } else if (!client.SendHttpRequest(method)) {
        // A failure with lastError 0 is still reported as nonzero, so a failed send never returns
        // 0.
        error = client.lastError ? client.lastError : ERROR_WINHTTP_INTERNAL_ERROR;
    }
    if (error) {
        SetErrorText(kCloudSendFailedText);
        return static_cast<int>(error);
    }
    return 0;
}

int CGoogleDriveApi::FailedReply(const std::wstring& body)
{
    std::wstring text;
    const int rc = ParseGoogleError(body, text);
    // The text is always replaced, even by empty text, so no earlier text survives a failed reply.
    SetErrorText(text);
    return rc;
}

int CGoogleDriveApi::ParseFileValue(const Json::Value& value, CloudItem& item)
{
    std::string id, title, version, downloadUrl, mimeType;
    std::int64_t size = 0;
    bool trashed = false;
    // Rejects a boolean before ReadString sees it.
    auto text = [&](const char* key, std::string& out) {
        // Text, or a number as the service may write a long; never a list, object or boolean.
        const Json::Value& v = value[key];
        return !v.isBool() && json::ReadString(value, key, out);
    };
    // A value that is not an object has no labels, which counts as a parse failure.
    const Json::Value* labels = value.isObject() ? &value["labels"] : nullptr;
    // Every member is checked before any field of item is written, so a failure leaves item
    // untouched. A null labels is allowed, but a negative fileSize is refused.
    if (!labels || !(labels->isNull() || labels->isObject()) ||
        !(labels->isNull() || (*labels)["trashed"].isNull() || (*labels)["trashed"].isBool()) || !text("id", id) ||
        !text("title", title) || !text("version", version) || !text("downloadUrl", downloadUrl) ||
        !text("mimeType", mimeType) || value["fileSize"].isBool() || !json::ReadDecimal(value, "fileSize", size) ||
        size < 0) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    // Only a boolean true marks the file trashed; a null or missing member does not.
    if (labels->isObject()) trashed = (*labels)["trashed"].isBool() && (*labels)["trashed"].asBool();
    if (trashed) {
        SetErrorText(kTrashedText);
        return -1;
    }
    item.id = FromUtf8(id);
    item.name = FromUtf8(title);
    item.version = version;
    item.extra = downloadUrl;
    item.isFolder = mimeType == kFolderMimeType;
    item.size = size;
    return 0;
}

int CGoogleDriveApi::ItemReply(HttpClient& client)
{
    const std::wstring& reply = client.GetResponseContent();
    if (client.GetResponseStatusCode() != L"200") return FailedReply(reply);
    CloudItem item;
    const int rc = ParseFileResource(ToUtf8(reply), item);
    // The last item is set even on failure, and then it is a default item, because ParseFileValue
    // leaves it untouched.
    SetLastItem(item);
    return rc;
}

int CGoogleDriveApi::ParseFileResource(const std::string& utf8, CloudItem& item)
{
    Json::Value root;
    if (!json::Parse(utf8.c_str(), root)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    return ParseFileValue(root, item);
}

// ---- the operations under the 401 rule ----------------------------------------------------------------

int CGoogleDriveApi::ListFolder(const std::wstring& folderId, std::list<CloudItem>& items)
{
    // The pages read before a failure stay; the run after a token refresh starts again from the
    // first page, so what the failed run read goes first.
    const std::size_t before = items.size();
    // The lambda may run more than once, so each run first drops what an earlier run appended.
    return WithRefresh([&] {
        while (items.size() > before) items.pop_back();
        return ListFolderImp(folderId, items);
    });
}

int CGoogleDriveApi::GetMetadata(const std::wstring& id, CloudItem& item)
{
    return WithRefresh([&] { return GetMetadataImp(id, item); });
}

int CGoogleDriveApi::Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer)
{
    return WithRefresh([&] { return DownloadImp(id, size, buffer); });
}

int CGoogleDriveApi::Rename(const std::wstring& id, const std::wstring& newName)
{
    return WithRefresh([&] { return RenameImp(id, newName); });
}

int CGoogleDriveApi::UpdateFile(const std::wstring&, const std::wstring&)
{
    SetErrorText(kNotSupportedText);
    return static_cast<int>(ERROR_NOT_SUPPORTED);
}

int CGoogleDriveApi::UploadFile(const std::wstring& folderId, const std::wstring& localPath)
{
    return WithRefresh([&] { return UploadFileImp(folderId, localPath); });
}

int CGoogleDriveApi::Delete(const std::wstring& id)
{
    return WithRefresh([&] { return DeleteImp(id); });
}

int CGoogleDriveApi::CreateFolder(const std::wstring& parentId, const std::wstring& name)
{
    return WithRefresh([&] { return CreateFolderImp(parentId, name); });
}

// ---- implementations --------------------------------------------------------------------------------

int CGoogleDriveApi::ListFolderImp(const std::wstring& folderId, std::list<CloudItem>& items)
{
    // "Root" in any case is sent as "root", since the query compares ids exactly.
    const std::wstring folder = EqualsNoCase(folderId, L"root") ? std::wstring(L"root") : folderId;
    // The query is "trashed=false and '<folder>' in parents", with %3D for '=' and '+' for the
    // spaces.
    std::wstring url = apiUrl + L"/drive/v2/files?maxResults=" + std::to_wstring(kPageSize) +
                       L"&q=trashed%3Dfalse+and+'" + FromUtf8(GoogleFolderQueryValue(folder)) + L"'+in+parents";
    // Every next link already followed, so that a link repeated anywhere in the chain is caught,
    // not just an immediate repeat.
    std::set<std::string> followed;
    while (true) {
        HttpClient client(url);
        // Each page is capped at the listing limit on its own, not the whole listing.
        client.maxResponseBytes = HttpClient::kListingLimit;
        client.SetAdditionalHeaders(BearerLine());
        if (int rc = Send(client, L"GET")) return rc;
        const std::wstring& reply = client.GetResponseContent();
        if (client.GetResponseStatusCode() != L"200") return FailedReply(reply);
        const std::string utf8 = ToUtf8(reply);
        DebugPrintA("GetResponseContent:%s", utf8.c_str());
        Json::Value root;
        const Json::Value* elements = nullptr;
        std::string next;
        if (!json::Parse(utf8.c_str(), root) || !root.isObject() || !json::ReadList(root, "items", elements) ||
            root["nextLink"].isBool() || !json::ReadString(root, "nextLink", next)) {
            SetErrorText(kCloudParseFailedText);
            return -1;
        }
        // ReadList can succeed without a list and leave elements null; such a page adds nothing.
        if (elements) {
            for (const Json::Value& element : *elements) {
                CloudItem item;
                // An element that fails to parse, trashed ones included, is skipped rather than
                // failing the page, though its error text stays set.
                if (ParseFileValue(element, item) == 0) items.push_back(std::move(item));
            }
        }
        if (next.empty()) return 0;
        if (!tarvel::cloud::IsHttpsUrl(next)) {
            SetErrorText(kCloudSendFailedText);
            return static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        }
        // The token goes with the link, so the link must lead to the API itself.
        const std::string api = ToUtf8(apiUrl) + "/";
        // With apiUrl A, only links beginning "A/" pass, so the bearer token goes only to the
        // configured API.
        if (next.compare(0, api.size(), api) != 0) {
            SetErrorText(kCloudParseFailedText);
            return -1;
        }
        if (!followed.insert(next).second) {
            // The service named a page already read: following it again would never end.
            SetErrorText(kCloudParseFailedText);
            return -1;
        }
        url = FromUtf8(next);
    }
}

int CGoogleDriveApi::GetMetadataImp(const std::wstring& id, CloudItem& item)
{
    HttpClient client(FileUrl(id));
    client.SetAdditionalHeaders(BearerLine());
    if (int rc = Send(client, L"GET")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.GetResponseStatusCode() != L"200") return FailedReply(reply);
    CloudItem read;
    // The item is read into a local first, so the caller's item is untouched on failure.
    if (int rc = ParseFileResource(ToUtf8(reply), read)) return rc;
    item = read;
    return 0;
}

int CGoogleDriveApi::DownloadImp(const std::wstring& id, std::int64_t& size, BYTE*& buffer)
{
    CloudItem meta;
    // This calls the public GetMetadata, so the metadata read runs under its own 401 rule inside
    // this one.
    if (int rc = GetMetadata(id, meta)) return rc;
    // The download link is the item's downloadUrl, kept in extra by ParseFileValue.
    HttpClient client(FromUtf8(meta.extra));
    client.rawDownload = true;
    client.maxResponseBytes = HttpClient::kDownloadLimit;
    client.SetAdditionalHeaders(BearerLine());
    if (int rc = Send(client, L"GET")) return rc;
    // In raw mode the error body is only in the bytes, so it is read from them.
    if (client.GetResponseStatusCode() != L"200") return FailedReply(RawBodyText(client));
    // A size of 0 leaves buffer as the caller passed it.
    size = client.responseByteCount;
    // The client's own block is handed over (new[]), never copied.
    if (size > 0) buffer = client.responseBytes.release();
    return 0;
}

int CGoogleDriveApi::RenameImp(const std::wstring& id, const std::wstring& newName)
{
    Json::Value body(Json::objectValue);
    body["title"] = ToUtf8(newName);
    const std::string text = GoogleJson(body);
    HttpClient client(FileUrl(id));
    // Content-Length is the UTF-8 byte count of the JSON text, not its wide length.
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Length: " + std::to_wstring(text.size()) +
                                L"\r\nContent-Type: application/json");
    client.SetPostData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    if (int rc = Send(client, L"PUT")) return rc;
    if (client.GetResponseStatusCode() != L"200") return FailedReply(client.GetResponseContent());
    return 0;
}

int CGoogleDriveApi::DeleteImp(const std::wstring& id)
{
    // POST to /trash moves the item to the trash with an empty body; the item is not removed for
    // good.
    HttpClient client(FileUrl(id) + L"/trash");
    client.SetAdditionalHeaders(L"Content-Type: application/x-www-form-urlencoded\r\n" + BearerLine());
    if (int rc = Send(client, L"POST")) return rc;
    if (client.GetResponseStatusCode() != L"200") return FailedReply(client.GetResponseContent());
    return 0;
}

int CGoogleDriveApi::CreateFolderImp(const std::wstring& parentId, const std::wstring& name)
{
    Json::Value body(Json::objectValue);
    body["mimeType"] = kFolderMimeType;
    // The parents member is an array of one object carrying the parent's id.
    body["parents"][0]["id"] = ToUtf8(parentId);
    body["title"] = ToUtf8(name);
    const std::string text = GoogleJson(body);
    HttpClient client(apiUrl + L"/drive/v2/files");
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Length: " + std::to_wstring(text.size()) +
                                L"\r\nContent-Type: application/json");
    client.SetPostData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    if (int rc = Send(client, L"POST")) return rc;
    return ItemReply(client);
}

int CGoogleDriveApi::UploadFileImp(const std::wstring& folderId, const std::wstring& localPath)
{
    // The name is checked before the file is opened, so that its own result is the one reported.
    // A title may hold any character, a backslash included.
    const std::wstring name = LocalFileNameOf(localPath);
    // The name splits at its last dot: "report.final.txt" has a 12-character stem and an extension
    // of 4 counting the dot; a name without a dot has an extension of 0.
    const std::size_t dot = name.rfind(L'.');
    const std::size_t stem = dot == std::wstring::npos ? name.size() : dot;
    // An over-long stem or extension returns 34 before any file access and without setting a text.
    if (stem > kMaxNameLength || name.size() - stem > kMaxNameLength) return 34;  // ERANGE

    std::unique_ptr<void, FileCloser> file(tarvel::platform::OpenLocalFileForReading(localPath.c_str()));
    // The handle is released so that the deleter never closes INVALID_HANDLE_VALUE.
    if (file.get() == INVALID_HANDLE_VALUE) {
        (void)file.release();
        return static_cast<int>(GetLastError());
    }
    FILETIME written{};
    std::string modified;
    LARGE_INTEGER fileSize{};
    // Each early return closes the file through the deleter.
    if (!GetFileTime(file.get(), nullptr, nullptr, &written)) return static_cast<int>(GetLastError());
    if (!FileTimeToRfc3339(written, modified)) return static_cast<int>(ERROR_INVALID_PARAMETER);
    if (!GetFileSizeEx(file.get(), &fileSize)) return static_cast<int>(GetLastError());

    Json::Value metadata(Json::objectValue);
    // The local file's last-write time goes up as the item's modified date.
    metadata["modifiedDate"] = modified;
    metadata["parents"][0]["id"] = ToUtf8(folderId);
    metadata["title"] = ToUtf8(name);
    const std::string head = GoogleUploadHead(GoogleJson(metadata));
    const std::string tail = GoogleUploadTail();
    // head and tail are declared before client and source, so they outlive both.
    UploadSource source(head, file.get(), fileSize.QuadPart, tail);

    HttpClient client(apiUrl + L"/upload/drive/v2/files?uploadType=multipart");
    client.SetPostSource(&source, source.Length());
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Length: " + std::to_wstring(source.Length()) +
                                L"\r\nContent-Type: multipart/related; boundary=\"" + FromUtf8(kBoundary) + L"\"");
    const int sent = Send(client, L"POST");
    // A failed local read also makes the send fail; checking the file's error first reports the
    // real cause.
    if (source.fileError) return static_cast<int>(source.fileError);  // a local failure: errorText as it was
    if (sent) return sent;
    return ItemReply(client);
}
