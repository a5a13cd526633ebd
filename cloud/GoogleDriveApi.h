#pragma once
// The Google Drive API v2 provider. Items are addressed by their Drive file id; "root" is the
// account's root folder. Every request carries the bearer token; every operation but UpdateFile runs
// under the OAuth 401 rule (cloud/OAuthRefresh.h). Deleting moves the item to the trash, and listings
// leave trashed items out. Uploads are one multipart/related request streamed from the file, under a
// 64-bit Content-Length; downloads are kept raw, in one block handed to the caller.
// No JSON read here throws: every member is type-checked, and a reply of the wrong shape is a
// nonzero result with a text.

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>

#include "cloud/CloudItem.h"
#include "cloud/OAuthRefresh.h"
#include "platform/win/Win32Types.h"

class HttpClient;

class CGoogleDriveApi : public ICloudDriveApi, public OAuthTokens {
public:
    static constexpr const char* kBoundary = "foo_bar_baz";
    static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
    static constexpr int kPageSize = 500;
    static constexpr std::size_t kMaxNameLength = 255;  // of a file name, and of its extension
    static constexpr const wchar_t* kTrashedText = L"This file has been trashed.";
    static constexpr const wchar_t* kNotSupportedText = L"The request is not supported.";

    // Reads the API and token endpoint settings (cloud/CloudEndpoints.h).
    CGoogleDriveApi();

    void SetAccessToken(const std::wstring& token) override { SetProfileToken(token); }
    int ListFolder(const std::wstring& folderId, std::list<CloudItem>& items) override;
    int GetMetadata(const std::wstring& id, CloudItem& item) override;
    int Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer) override;
    int Rename(const std::wstring& id, const std::wstring& newName) override;
    // Replacing a file's content is not offered: nothing is sent, the result is 50 (not supported).
    int UpdateFile(const std::wstring& id, const std::wstring& localPath) override;
    int UploadFile(const std::wstring& folderId, const std::wstring& localPath) override;
    int Delete(const std::wstring& id) override;
    int CreateFolder(const std::wstring& parentId, const std::wstring& name) override;

    // A Drive file resource as an item: 0; -1 with "Failed to parse response" for text that is not a
    // JSON object or a member of another type (item untouched); -1 with "This file has been trashed."
    // for a trashed item (item untouched).
    int ParseFileResource(const std::string& utf8, CloudItem& item);

    std::wstring apiUrl;  // empty: the setting was refused

private:
    int ListFolderImp(const std::wstring& folderId, std::list<CloudItem>& items);
    int GetMetadataImp(const std::wstring& id, CloudItem& item);
    int DownloadImp(const std::wstring& id, std::int64_t& size, BYTE*& buffer);
    int RenameImp(const std::wstring& id, const std::wstring& newName);
    int UploadFileImp(const std::wstring& folderId, const std::wstring& localPath);
    int DeleteImp(const std::wstring& id);
    int CreateFolderImp(const std::wstring& parentId, const std::wstring& name);

    // Sends one request: 0 when a reply was read, else the transport error with the send-failure text.
    int Send(HttpClient& client, const wchar_t* method);
    // The result and text of a reply whose status is not "200".
    int FailedReply(const std::wstring& body);
    // The reply of a request that made an item: its file resource becomes the last item.
    int ItemReply(HttpClient& client);
    int ParseFileValue(const Json::Value& value, CloudItem& item);
    std::wstring BearerLine() const { return L"Authorization: Bearer " + accessToken; }
    std::wstring FileUrl(const std::wstring& id) const;
};

// The Google OAuth registration and token endpoint.
extern const tarvel::cloud::OAuthProvider kGoogleOAuth;

// The error reply of a failed request, as wide text. The result is "error"/"code" (-1 when it is
// missing, 0 or not an integer) and the text "error"/"message". An "error" that is a text (the token
// endpoint's failures) gives -1 with that text and its "error_description". A body that is not a JSON
// object, or members of other types, give -1 with "Failed to parse response".
int ParseGoogleError(const std::wstring& body, std::wstring& text);

// The FILETIME in UTC as "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"; false when it has no calendar form.
bool FileTimeToRfc3339(const FILETIME& time, std::string& text);

// The metadata and media parts' framing of an upload, around the file's bytes.
std::string GoogleUploadHead(const std::string& metadataJson);
std::string GoogleUploadTail();

// JSON text as JsonCpp's StyledWriter writes it: three-space indent, members sorted, a closing line feed.
std::string GoogleJson(const Json::Value& value);

// The Drive query text for a folder id: "'" and "\" escaped, then percent-encoded for the URL.
std::string GoogleFolderQueryValue(const std::wstring& folderId);
