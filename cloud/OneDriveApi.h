#pragma once
// The OneDrive provider, over the Live REST API v5.0. Items are addressed by their Live id; only the
// listing understands "root", which it first resolves to the id of the account's root folder. Reading
// requests and deletion carry the access token in the query, requests with a body (rename, folder
// creation, upload) and a listing's later pages in a bearer header. Ids and names are URL path
// segments and the token a query value, each percent-encoded (UTF-8), so no character of theirs can
// cut or redirect a request. Listings follow "paging"."next" to the last page; a local file goes up
// under its name after the last '/', and a new name holding a character the service refuses is
// refused before anything is sent.
//
// Every operation runs under the shared 401 rule (cloud/OAuthRefresh.h) against the Live token
// endpoint. A failed reply with a JSON body gives its HTTP status as the result; no JSON read here
// throws. Files go up streamed from disk under a 64-bit Content-Length; a download hands the client's
// own block to the caller.

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>

#include "cloud/CloudItem.h"
#include "cloud/OAuthRefresh.h"

class HttpClient;

class COneDriveApi : public ICloudDriveApi, public OAuthTokens {
public:
    // Reads the API and token endpoint settings (cloud/CloudEndpoints.h).
    COneDriveApi();

    void SetAccessToken(const std::wstring& token) override { SetProfileToken(token); }
    int ListFolder(const std::wstring& folderId, std::list<CloudItem>& items) override;
    int GetMetadata(const std::wstring& id, CloudItem& item) override;
    int Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer) override;
    int Rename(const std::wstring& id, const std::wstring& newName) override;
    // Replaces the item itself: the local file's bytes go up under the item's own name into its parent.
    int UpdateFile(const std::wstring& id, const std::wstring& localPath) override;
    // Asks for a new file: a file of the same name in the folder is never replaced (409).
    int UploadFile(const std::wstring& folderId, const std::wstring& localPath) override;
    int Delete(const std::wstring& id) override;
    int CreateFolder(const std::wstring& parentId, const std::wstring& name) override;

    int GetRootFolderId(std::wstring& id);

    // A Live item as a CloudItem: 0, or -1 with "Failed to parse response" for text that is not JSON,
    // a reply that is neither an object nor null, or a member of another type (the item untouched).
    int ParseItem(const std::string& utf8, CloudItem& item);

    std::wstring apiUrl;  // empty: the setting was refused

private:
    int ListFolderImp(const std::wstring& folderId, std::list<CloudItem>& items);
    // One page of a listing: its items appended to into, next := its "paging"."next" link (empty on
    // the last page).
    int ListPage(HttpClient& client, std::list<CloudItem>& into, std::wstring& next);
    int GetMetadataImp(const std::wstring& id, CloudItem& item);
    int DownloadImp(const std::wstring& id, std::int64_t& size, BYTE*& buffer);
    int RenameImp(const std::wstring& id, const std::wstring& newName);
    int UpdateFileImp(const std::wstring& id, const std::wstring& localPath);
    // cloudName empty: the local file's own name.
    int UploadFileImp(const std::wstring& folderId, const std::wstring& localPath, bool overwrite,
                      const std::wstring& cloudName = std::wstring());
    int DeleteImp(const std::wstring& id);
    int CreateFolderImp(const std::wstring& parentId, const std::wstring& name);
    // False, with the text, for a new name holding a character the service refuses.
    bool TakesName(const std::wstring& name);

    // Sends one request: 0 when a reply was read, else the client's error with the send-failure text.
    int Send(HttpClient& client, const wchar_t* method);
    // The result of a reply that is not the operation's success.
    int FailedReply(const HttpClient& client, const std::wstring& body);
    int ParseItemValue(const Json::Value& value, CloudItem& item);
    std::wstring ItemUrl(const std::wstring& id) const;   // base + "/v5.0/" + the encoded id
    std::wstring TokenQuery() const;                      // "access_token=" + the encoded token
    std::wstring BearerLine() const;
};

// A failed reply: the status read as a decimal number (never 0) and the text of "error"/"message".
// "error" as a text (the token endpoint's replies) gives that text with its "error_description";
// -1 with "Failed to parse response" when the body is not a JSON object or null.
int ParseOneDriveError(const std::wstring& status, const std::wstring& body, std::wstring& text);

namespace tarvel::cloud {
// The OneDrive registration and token endpoint of the shared refresh.
extern const OAuthProvider kOneDriveOAuth;
}  // namespace tarvel::cloud
