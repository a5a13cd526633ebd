/*
 * Implements the OneDrive provider's operations as HTTP requests to the configured API base,
 * turning each reply's JSON into CloudItem values or into an error result and text. Every public
 * operation hands its Imp method to WithRefresh, so the Imp may run twice: once with the account's
 * current token and again after a token refresh on a 401. Send is the only path a request takes
 * out, and it refuses to send when apiUrl is empty. Non-success replies all go through FailedReply
 * and ParseOneDriveError, which OAuthTokens also uses for the token endpoint through
 * kOneDriveOAuth. Listings gather their pages privately and hand them over only when every page
 * has been read.
 */
#include "cloud/OneDriveApi.h"

#include <algorithm>
#include <cwctype>
#include <memory>
#include <set>

#include "Common/http/HttpClient.h"
#include "Common/server/JsonRead.h"
#include "Common/util/Utils.h"
#include "cloud/CloudEndpoints.h"
#include "platform/fileapi/FileApi.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

namespace json = tarvel::serverjson;

namespace tarvel::cloud {
// RefreshAccessToken sends this registration's client id and secret in place of credentials set to
// "default", and passes token endpoint replies whose status is not "200" to ParseOneDriveError.
const OAuthProvider kOneDriveOAuth{kOneDriveToken, "/oauth20_token.srf", "116531343F6D76B0",
                                   "Pq7vLmN3rTzX9wKdBy2HsGf6JcQe4UaV", &ParseOneDriveError};
}  // namespace tarvel::cloud

namespace {

// Lenient in both directions, so a conversion here never fails and these helpers need no error
// path.
std::string ToUtf8(const std::wstring& w) { return tarvel::platform::EncodeUtf8Lenient(w); }
std::wstring FromUtf8(const std::string& s) { return tarvel::platform::DecodeUtf8Lenient(s); }

// A path segment or query value: UTF-8, every byte but the unreserved ones as "%XX".
std::wstring Encoded(const std::wstring& text) { return FromUtf8(PercentEncode(ToUtf8(text))); }

// Case-insensitive per wide character through towlower, so L"Folder" matches L"folder"; strings of
// different lengths never match.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    const std::wstring other(b);
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(other[i])) return false;
    return true;
}

// JSON text as JsonCpp's StyledWriter writes it: three-space indentation and a closing line feed.
std::string Styled(const Json::Value& value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
#pragma GCC diagnostic pop
    return writer.write(value);
}

// Lets a unique_ptr own the upload's file handle, so every early return in UploadFileImp closes
// it.
struct FileCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};

// The local file read in pieces as the request goes out, so that no body is held whole. A read error
// is kept, so that the upload reports the file's error rather than a transport one.
class FileSource : public HttpBodySource {
public:
    explicit FileSource(HANDLE file) : file_(file) {}
    // Moves back to the first byte so the body can be read again from the start; a failure is
    // recorded in failure as well as in error.
    bool Rewind(DWORD& error) override
    {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN)) {
            error = failure = GetLastError();
            return false;
        }
        return true;
    }
    std::int64_t Read(BYTE* buffer, std::size_t max, DWORD& error) override
    {
        DWORD got = 0;
        // ReadFile takes a DWORD count, so a request is capped at 1 << 30 bytes (1,073,741,824),
        // which always fits.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max, 1u << 30));
        if (!ReadFile(file_, buffer, want, &got, nullptr)) {
            error = failure = GetLastError();
            // -1 marks the failed read, and failure keeps the system error for UploadFileImp to
            // report.
            return -1;
        }
        return got;
    }
    DWORD failure = 0;

private:
    HANDLE file_;
};

// The characters the service refuses in a file or folder name.
constexpr const wchar_t* kRefusedInNames = L"/\\:*?\"<>|";

// The name of a local path, split into its stem and extension; false when either is over 255 characters.
bool LocalFileName(const std::wstring& path, std::wstring& name)
{
    name = LocalFileNameOf(path);
    // The last dot splits the name: for "report.final.txt" the stem is "report.final" (12
    // characters) and the extension ".txt" (4); a name with no dot is all stem and has an empty
    // extension.
    const size_t dot = name.rfind(L'.');
    const size_t stem = dot == std::wstring::npos ? name.size() : dot;
    return stem <= 255 && name.size() - stem <= 255;
}

}  // namespace

// Fails with -1 only when the body is not JSON or is neither an object nor null; any other body
// gives the numeric status as the result, even if the message cannot be read.
int ParseOneDriveError(const std::wstring& status, const std::wstring& body, std::wstring& text)
{
    Json::Value root;
    if (!json::Parse(ToUtf8(body).c_str(), root) || !(root.isObject() || root.isNull())) {
        text = kCloudParseFailedText;
        return -1;
    }
    int code = 0;
    for (wchar_t c : status) {
        // Stops at the first non-digit or once code passes 99999, so the value stays far below
        // int's range: "404 Not Found" gives 404, and "1234567" stops at 123456.
        if (c < L'0' || c > L'9' || code > 99999) break;
        code = code * 10 + (c - L'0');
    }
    if (code == 0) code = -1;  // a failure never reads as success
    const Json::Value& error = root["error"];
    std::string message;
    // An API error carries an object with "message"; an object without a readable message still
    // yields the parse-failure text rather than an empty one.
    if (error.isObject()) {
        if (!json::ReadString(error, "message", message)) message = ToUtf8(kCloudParseFailedText);
    } else if (error.isString() || error.isNumeric() || error.isBool()) {
        // The token endpoint's failures: a code in "error" and the words in "error_description".
        message = error.asString();
        std::string description;
        if (json::ReadString(root, "error_description", description) && !description.empty())
            message += ": " + description;
    } else if (!error.isNull()) {
        // An "error" that is an array gives the parse-failure text; a missing or null "error"
        // leaves message empty, so text is empty.
        message = ToUtf8(kCloudParseFailedText);
    }
    text = FromUtf8(message);
    return code;
}

COneDriveApi::COneDriveApi()
    : OAuthTokens(*this, tarvel::cloud::kOneDriveOAuth), apiUrl(tarvel::cloud::ReadEndpointUrl(tarvel::cloud::kOneDriveApi))
{
    accessToken.clear();
}

// The id is percent-encoded as one path segment, so a '/' or '?' in an id cannot change the path
// or add a query.
std::wstring COneDriveApi::ItemUrl(const std::wstring& id) const { return apiUrl + L"/v5.0/" + Encoded(id); }
std::wstring COneDriveApi::TokenQuery() const { return L"access_token=" + Encoded(accessToken); }
std::wstring COneDriveApi::BearerLine() const { return L"Authorization: Bearer " + accessToken; }

int COneDriveApi::Send(HttpClient& client, const wchar_t* method)
{
    DWORD error = 0;
    // Checked before any request goes out: an empty apiUrl means the configured base was refused.
    if (apiUrl.empty()) {
        // A base URL that is not https: nothing goes out, so the token never travels in clear.
        error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    } else if (!client.SendHttpRequest(method)) {
        error = client.lastError ? client.lastError : ERROR_WINHTTP_INTERNAL_ERROR;
    }
    if (error) {
        SetErrorText(kCloudSendFailedText);
        return static_cast<int>(error);
    }
    // 0 means only that some reply was read; each caller checks the status itself.
    return 0;
}

int COneDriveApi::FailedReply(const HttpClient& client, const std::wstring& body)
{
    std::wstring text;
    const int rc = ParseOneDriveError(client.statusCode, body, text);
    SetErrorText(text);
    return rc;
}

int COneDriveApi::ParseItemValue(const Json::Value& value, CloudItem& item)
{
    std::string type, id, name, updated, parent;
    std::int64_t size = 0;
    // All five text members must read successfully before anything is stored, so on failure item
    // is left as it was.
    bool ok = (value.isObject() || value.isNull()) && json::ReadString(value, "type", type) &&
              json::ReadString(value, "id", id) && json::ReadString(value, "name", name) &&
              json::ReadString(value, "updated_time", updated) && json::ReadString(value, "parent_id", parent);
    // The type is compared without regard to case, and only "folder" marks a folder; any other
    // type is read as a file and must carry a "size".
    const bool folder = ok && EqualsNoCase(FromUtf8(type), L"folder");
    // A folder's "size" is the total of its contents and is not read.
    if (ok && !folder) ok = json::ReadInt64(value, "size", size);
    if (!ok) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    item.isFolder = folder;
    item.size = folder ? 0 : size;
    item.id = FromUtf8(id);
    item.name = FromUtf8(name);
    // updated_time is kept as raw UTF-8, and extra holds the parent id that UpdateFileImp later
    // uploads into.
    item.version = updated;
    item.extra = parent;
    return 0;
}

int COneDriveApi::ParseItem(const std::string& utf8, CloudItem& item)
{
    Json::Value root;
    if (!json::Parse(utf8.c_str(), root)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    return ParseItemValue(root, item);
}

int COneDriveApi::GetRootFolderId(std::wstring& id)
{
    // The root folder is read from "me/skydrive", and only its "id" is used.
    HttpClient client(apiUrl + L"/v5.0/me/skydrive?" + TokenQuery());
    if (int rc = Send(client, L"GET")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply);
    Json::Value root;
    std::string text;
    if (!json::Parse(ToUtf8(reply).c_str(), root) || !(root.isObject() || root.isNull()) ||
        !json::ReadString(root, "id", text)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    id = FromUtf8(text);
    return 0;
}

int COneDriveApi::ListFolderImp(const std::wstring& folderId, std::list<CloudItem>& items)
{
    std::wstring folder = folderId;
    // Only this listing resolves "root"; every other operation passes the id to the service
    // unchanged.
    if (EqualsNoCase(folderId, L"root")) {
        if (int rc = GetRootFolderId(folder)) return rc;
    }
    // Pages are gathered apart: a failed later page appends nothing, and the run after a refresh
    // starts again from the first page without doubling it.
    std::list<CloudItem> found;
    std::wstring next;
    {
        // The first page carries the token in the query; later pages use the service's "next" link
        // as given, so the token goes in a bearer header instead.
        HttpClient client(ItemUrl(folder) + L"/files?" + TokenQuery());
        client.maxResponseBytes = HttpClient::kListingLimit;
        if (int rc = ListPage(client, found, next)) return rc;
    }
    std::set<std::wstring> followed;
    while (!next.empty()) {
        // The token goes with the link, so the link must lead to the API itself.
        if (next.compare(0, apiUrl.size() + 1, apiUrl + L"/") != 0) {
            SetErrorText(kCloudParseFailedText);
            return -1;
        }
        if (!followed.insert(next).second) {
            // A page already read: following it again would never end.
            SetErrorText(kCloudParseFailedText);
            return -1;
        }
        HttpClient client(next);
        client.maxResponseBytes = HttpClient::kListingLimit;
        client.SetAdditionalHeaders(BearerLine());
        if (int rc = ListPage(client, found, next)) return rc;
    }
    // Reached only after the last page, so items gains all pages or nothing.
    items.splice(items.end(), found);
    return 0;
}

int COneDriveApi::ListPage(HttpClient& client, std::list<CloudItem>& into, std::wstring& next)
{
    // next is cleared first, so any failure leaves the loop in ListFolderImp without a link to
    // follow.
    next.clear();
    if (int rc = Send(client, L"GET")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply);
    const std::string utf8 = ToUtf8(reply);
    DebugPrintA("GetResponseContent:%s", utf8.c_str());
    Json::Value root;
    const Json::Value* data = nullptr;
    std::string link;
    // "paging" may be missing or null, and so may its "next"; only a "next" of another type, such
    // as true or 5, rejects the page.
    if (!json::Parse(utf8.c_str(), root) || !(root.isObject() || root.isNull()) ||
        !json::ReadList(root, "data", data) || !(root["paging"].isNull() || root["paging"].isObject()) ||
        root["paging"]["next"].isBool() || root["paging"]["next"].isNumeric() ||
        !json::ReadString(root["paging"], "next", link)) {
        SetErrorText(kCloudParseFailedText);
        return -1;
    }
    if (data) {
        for (const Json::Value& element : *data) {
            CloudItem item;
            // An element that does not read as an item is skipped, and the rest of the page is
            // kept.
            if (ParseItemValue(element, item) == 0) into.push_back(std::move(item));
        }
    }
    next = FromUtf8(link);
    return 0;
}

int COneDriveApi::GetMetadataImp(const std::wstring& id, CloudItem& item)
{
    HttpClient client(ItemUrl(id) + L"?" + TokenQuery());
    if (int rc = Send(client, L"GET")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"200") return FailedReply(client, reply);
    CloudItem read;
    // Parsed into a local first, so item changes only on success.
    if (int rc = ParseItem(ToUtf8(reply), read)) return rc;
    item = read;
    return 0;
}

int COneDriveApi::DownloadImp(const std::wstring& id, std::int64_t& size, BYTE*& buffer)
{
    // The service answers with a redirect to where the bytes are; the client follows it.
    HttpClient client(ItemUrl(id) + L"/content?" + TokenQuery());
    client.rawDownload = true;
    client.maxResponseBytes = HttpClient::kDownloadLimit;
    if (int rc = Send(client, L"GET")) return rc;
    if (client.statusCode != L"200") {
        // The error body arrives as raw bytes; it is cut at the first NUL before decoding, and an
        // absent block gives an empty body.
        const std::string bytes = client.responseBytes
                                      ? std::string(reinterpret_cast<const char*>(client.responseBytes.get()),
                                                    client.responseByteCount)
                                      : std::string();
        return FailedReply(client, FromUtf8(bytes.substr(0, bytes.find('\0'))));
    }
    size = client.responseByteCount;
    // The client's own block is handed over (new[]), never copied.
    if (size > 0) buffer = client.responseBytes.release();
    return 0;
}

bool COneDriveApi::TakesName(const std::wstring& name)
{
    std::wstring text;
    if (CloudServiceTakesName(name, kRefusedInNames, L"OneDrive", text)) return true;
    SetErrorText(text);
    return false;
}

int COneDriveApi::RenameImp(const std::wstring& id, const std::wstring& newName)
{
    // The name is checked locally, so a refused character fails with ERROR_INVALID_NAME and no
    // request is sent.
    if (!TakesName(newName)) return static_cast<int>(ERROR_INVALID_NAME);
    Json::Value body(Json::objectValue);
    body["name"] = ToUtf8(newName);
    const std::string text = Styled(body);
    HttpClient client(ItemUrl(id));
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Length: " + std::to_wstring(text.size()) +
                                L"\r\nContent-Type: application/json");
    client.SetPostData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    if (int rc = Send(client, L"PUT")) return rc;
    // Only 200 counts as a successful rename; any other status is read as an error reply.
    if (client.statusCode != L"200") return FailedReply(client, client.GetResponseContent());
    return 0;
}

int COneDriveApi::UpdateFileImp(const std::wstring& id, const std::wstring& localPath)
{
    CloudItem item;
    // Calls the public GetMetadata, which applies the refresh rule again inside this operation's
    // own run.
    if (int rc = GetMetadata(id, item)) return rc;
    if (item.extra.empty()) {
        // The root has no parent to upload into.
        SetErrorText(L"incorrect file id.");
        return -1;
    }
    // The item itself is replaced: its own name in its own folder, whatever the local file is called.
    return UploadFileImp(FromUtf8(item.extra), localPath, true, item.name);
}

int COneDriveApi::UploadFileImp(const std::wstring& folderId, const std::wstring& localPath, bool overwrite,
                                const std::wstring& cloudName)
{
    // A handle equal to INVALID_HANDLE_VALUE is released before returning, so the deleter never
    // closes it; GetLastError is read straight after.
    std::unique_ptr<void, FileCloser> file(tarvel::platform::OpenLocalFileForReading(localPath.c_str()));
    if (file.get() == INVALID_HANDLE_VALUE) {
        (void)file.release();
        return static_cast<int>(GetLastError());
    }
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file.get(), &fileSize)) return static_cast<int>(GetLastError());
    std::wstring name;
    // Checked on the local name even when cloudName replaces it, so a local name with an over-long
    // stem or extension fails either way.
    if (!LocalFileName(localPath, name)) return 34;  // ERANGE
    if (!cloudName.empty()) name = cloudName;
    else if (!TakesName(name)) return static_cast<int>(ERROR_INVALID_NAME);

    FileSource source(file.get());
    HttpClient client(ItemUrl(folderId) + L"/files/" + Encoded(name) +
                      (overwrite ? L"?overwrite=true" : L"?overwrite=false"));
    // The body streams from source, and the Content-Length is the 64-bit size read before sending.
    client.SetPostSource(&source, fileSize.QuadPart);
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Length: " + std::to_wstring(fileSize.QuadPart));
    const int sent = Send(client, L"PUT");
    // Checked before sent, so when the file fails mid-upload its own error wins over the transport
    // error this causes.
    if (source.failure) return static_cast<int>(source.failure);  // the file's own error, not the transport's
    if (sent) return sent;
    const std::wstring& reply = client.GetResponseContent();
    // A replaced file may answer 200 and a new one 201; both are read as the created item.
    if (client.statusCode != L"200" && client.statusCode != L"201") return FailedReply(client, reply);
    CloudItem item;
    const int rc = ParseItem(ToUtf8(reply), item);
    // The last item is set even when parsing fails, and rc carries the parse result.
    SetLastItem(item);
    return rc;
}

int COneDriveApi::DeleteImp(const std::wstring& id)
{
    HttpClient client(ItemUrl(id) + L"?" + TokenQuery());
    if (int rc = Send(client, L"DELETE")) return rc;
    // Deletion succeeds only with 204; a 200 is still read as a failure.
    if (client.statusCode != L"204") return FailedReply(client, client.GetResponseContent());
    return 0;
}

int COneDriveApi::CreateFolderImp(const std::wstring& parentId, const std::wstring& name)
{
    if (!TakesName(name)) return static_cast<int>(ERROR_INVALID_NAME);
    Json::Value body(Json::objectValue);
    body["name"] = ToUtf8(name);
    const std::string text = Styled(body);
    // The folder is created by POSTing a JSON name to the parent item's own URL; only 201 is
    // success.
    HttpClient client(ItemUrl(parentId));
    client.SetAdditionalHeaders(BearerLine() + L"\r\nContent-Length: " + std::to_wstring(text.size()) +
                                L"\r\nContent-Type: application/json");
    client.SetPostData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
    if (int rc = Send(client, L"POST")) return rc;
    const std::wstring& reply = client.GetResponseContent();
    if (client.statusCode != L"201") return FailedReply(client, reply);
    CloudItem item;
    const int rc = ParseItem(ToUtf8(reply), item);
    SetLastItem(item);
    return rc;
}

// Each public operation only wraps its Imp in WithRefresh, so a 401 leads to at most one refresh
// and one more run.
int COneDriveApi::ListFolder(const std::wstring& folderId, std::list<CloudItem>& items)
{
    return WithRefresh([&] { return ListFolderImp(folderId, items); });
}

int COneDriveApi::GetMetadata(const std::wstring& id, CloudItem& item)
{
    return WithRefresh([&] { return GetMetadataImp(id, item); });
}

int COneDriveApi::Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer)
{
    return WithRefresh([&] { return DownloadImp(id, size, buffer); });
}

int COneDriveApi::Rename(const std::wstring& id, const std::wstring& newName)
{
    return WithRefresh([&] { return RenameImp(id, newName); });
}

int COneDriveApi::UpdateFile(const std::wstring& id, const std::wstring& localPath)
{
    return WithRefresh([&] { return UpdateFileImp(id, localPath); });
}

int COneDriveApi::UploadFile(const std::wstring& folderId, const std::wstring& localPath)
{
    // A plain upload never replaces an existing file and uses the local file's own name.
    return WithRefresh([&] { return UploadFileImp(folderId, localPath, false); });
}

int COneDriveApi::Delete(const std::wstring& id)
{
    return WithRefresh([&] { return DeleteImp(id); });
}

int COneDriveApi::CreateFolder(const std::wstring& parentId, const std::wstring& name)
{
    return WithRefresh([&] { return CreateFolderImp(parentId, name); });
}
