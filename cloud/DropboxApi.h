#pragma once
// The Dropbox API v2 provider. Entries are addressed by their display path, which is also the item's
// id; "root" is the account's root where a folder is expected. Every request is a POST through its
// own HttpClient with the bearer token; the API endpoint takes JSON bodies, the content endpoint
// raw bytes with the JSON argument in the Dropbox-API-Arg header. Files go up through an upload
// session in chunks of 4 MiB, read from the local file by its path as it is; sizes and offsets are
// 64-bit. Listings follow "has_more" to the end. A new name with a character the service never
// stores is refused before anything is sent (ERROR_INVALID_NAME, the text naming the character).
// No JSON read here throws: every member is type-checked, and a reply of the wrong shape is a
// nonzero result with a text.

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>

#include "cloud/CloudItem.h"

class HttpClient;

class CDropboxApi : public ICloudDriveApi {
public:
    static constexpr std::int64_t kChunkSize = 4 * 1024 * 1024;

    // Reads the two endpoint settings (cloud/CloudEndpoints.h).
    CDropboxApi();

    int ListFolder(const std::wstring& folderId, std::list<CloudItem>& items) override;
    int GetMetadata(const std::wstring& id, CloudItem& item) override;
    int Download(const std::wstring& id, std::int64_t& size, BYTE*& buffer) override;
    int Rename(const std::wstring& id, const std::wstring& newName) override;
    int UpdateFile(const std::wstring& id, const std::wstring& localPath) override;
    int UploadFile(const std::wstring& folderId, const std::wstring& localPath) override;
    int Delete(const std::wstring& id) override;
    int CreateFolder(const std::wstring& parentId, const std::wstring& name) override;

    // A metadata object as an item: 0, or -1 with "Failed to parse response" (text that is not a
    // JSON object, a member of another type: item untouched; an id without '/': fields set).
    int ParseDropboxMetadata(const std::string& utf8, CloudItem& item);

    int DropboxUploadSession(const std::wstring& cloudPath, const std::wstring& localPath, bool overwrite);
    int DropboxUploadSessionStart(std::int64_t length, const BYTE* bytes, std::wstring& sessionId);
    int DropboxUploadSessionAppend(const std::wstring& sessionId, std::int64_t offset, std::int64_t length,
                                   const BYTE* bytes);
    int DropboxUploadSessionFinish(const std::wstring& cloudPath, const std::wstring& sessionId, std::int64_t offset,
                                   bool overwrite);

    std::wstring apiUrl;      // empty: the setting was refused
    std::wstring contentUrl;

private:
    enum class Role { Api, Content };
    // Sends one request: 0 when a reply was read, else the client's error with the send-failure text.
    int Send(HttpClient& client, Role role, const std::string& path);
    // The result of a reply whose status is not "200".
    int FailedReply(const HttpClient& client, const std::wstring& body, bool statusEvenIfUnreadable);
    int ApiCall(HttpClient& client, const std::string& path, const Json::Value& body);
    int ListPage(const std::string& path, const Json::Value& body, std::list<CloudItem>& into, bool& more,
                 std::string& cursor);
    int ParseMetadataValue(const Json::Value& value, CloudItem& item);
    std::wstring BearerLine() const;
    // False, with the text, for a new name the service never stores (one holding a slash or backslash).
    bool TakesName(const std::wstring& name);
};

// The reply of a failed request: text := its "error" (a string unchanged, a number or boolean as text,
// null or missing empty; an object or array: the reply's "error_summary" when it has one, else the
// error's JSON text). 0, or -1 with "Failed to parse response" when the body is not a JSON object.
int ParseDropboxError(const std::wstring& body, std::wstring& text);

// Makes a JSON argument safe for a header: every character at or above U+007F becomes "\u" and four
// lower-case hex digits (a surrogate pair outside the basic plane).
void EscapeApiArgHeader(std::wstring text, std::wstring& out);

// JSON text as JsonCpp's FastWriter writes it: no spaces, members sorted, non-ASCII as \uXXXX, and
// a closing line feed.
std::string DropboxJson(const Json::Value& value);
