#pragma once
// A stand-in for the cloud storage services, over TLS on loopback: one listener per endpoint role
// (each on a port the kernel picks), accounts with their bearer tokens, a file tree per account,
// failures injected per request, and a record of every request received. Its Dropbox side answers
// as the service's public documentation describes: POST only, bearer tokens, JSON bodies on the API
// endpoint, the argument in Dropbox-API-Arg on the content endpoint, paths without regard to letter
// case, paged listings, upload sessions with offset checks.
//
// Bodies are streamed: a request body above the record limit is kept as its size and SHA-256 only,
// and an uploaded file above the hold limit likewise, so a file of several GiB passes through a
// small amount of memory. The scenario format (JSON) is described in docs/fake-cloud.md.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvel::fake {

class TlsAcceptor;
class TlsStream;

// The byte at offset i of a generated file ("pattern" content).
inline std::uint8_t CloudPatternByte(std::uint64_t i)
{
    return static_cast<std::uint8_t>((i * 131u + (i >> 9) * 7u + 17u) & 0xFF);
}

// The SHA-256 (hex) of the first size bytes of the pattern.
std::string PatternSha256(std::int64_t size);

// One listener each. GoogleApi serves the Drive files and upload endpoints, GoogleToken the OAuth
// 2.0 token endpoint; LiveApi the Live REST API, LiveContent where its downloads are redirected, and
// LiveToken the Live login host's token endpoint.
enum class CloudRole { DropboxApi, DropboxContent, GoogleApi, GoogleToken, LiveApi, LiveContent, LiveToken };
inline constexpr CloudRole kCloudRoles[] = {CloudRole::DropboxApi, CloudRole::DropboxContent, CloudRole::GoogleApi,
                                            CloudRole::GoogleToken, CloudRole::LiveApi, CloudRole::LiveContent,
                                            CloudRole::LiveToken};
// "dropbox-api", "dropbox-content", "google-api", "google-token", "live-api", "live-content", "live-token"
const char* CloudRoleName(CloudRole role);

struct FakeCloudFile {
    std::string path;      // display path, from the root ("/Box/a.txt")
    bool folder = false;
    // Content: bytes held, or a generated pattern of patternSize bytes, or (uploads above the hold
    // limit) only its size and digest.
    std::string content;
    bool pattern = false;
    bool held = true;
    std::int64_t size = 0;
    std::string sha256;    // hex, lower case; empty for a pattern
    std::string rev;
    std::string liveId;    // the Live item id; given by the fake when empty ("folder.…", "file.…")
    std::string liveType;  // the Live "type" when not "folder" or "file" ("album", "photo", …)
    // Google Drive: the file id (made from a counter when empty) and the MIME type (a folder's is the
    // folder type; "application/vnd.google-apps.document" and its kin hold no downloadable bytes).
    std::string googleId;
    std::string mimeType;
};

// One item of a Google Drive account as the fake holds it.
struct FakeDriveFile {
    std::string id;
    std::string title;
    std::string mimeType;
    std::string parentId;    // the root folder's id for an item of the root
    bool trashed = false;
    std::int64_t version = 1;
    std::string modifiedDate;
    FakeCloudFile content;   // size, digest and bytes (or pattern) of a file
};

struct FakeCloudAccount {
    std::string token;
    std::vector<std::string> expiredTokens;
    // OAuth: refresh tokens that the token endpoint exchanges for a new access token of this account,
    // and refresh tokens it refuses as revoked (invalid_grant).
    std::vector<std::string> refreshTokens;
    std::vector<std::string> revokedRefreshTokens;
    std::vector<FakeCloudFile> files;  // parents of each path are made as folders
};

// One injected failure, matched on a request's role and path. nth counts the matching requests from
// 1 (0: every one).
struct FakeCloudFailure {
    enum class Action { Reply, Drop, Stall };
    CloudRole role = CloudRole::DropboxApi;
    std::string path;  // "/2/files/list_folder/continue"
    int nth = 0;
    Action action = Action::Reply;
    int status = 500;
    std::string contentType = "application/json";
    std::string body;
    int retryAfter = -1;     // seconds of a Retry-After header; -1: none
    int stallMs = 60000;     // Stall: held this long (or until the server stops), then dropped
    int seen = 0;
};

// A client registered with an OAuth token endpoint.
struct FakeOAuthClient {
    std::string id;
    std::string secret;
};

struct FakeCloudScenario {
    std::filesystem::path certFile;  // PEM chain, leaf first
    std::filesystem::path keyFile;
    std::vector<FakeCloudAccount> accounts;
    std::vector<FakeCloudFailure> failures;
    std::vector<FakeOAuthClient> oauthClients;
    int pageSize = 1000;                          // entries in one listing reply at most
    std::int64_t recordLimit = 1 << 20;           // request bodies above it: size and SHA-256 only
    std::int64_t holdLimit = 64ll << 20;          // uploaded files above it: size and SHA-256 only
    std::int64_t liveUploadLimit = 100ll << 20;   // a Live upload body above it gets 413

    // Relative file paths are taken from baseDir. Throws std::runtime_error for a malformed scenario.
    static FakeCloudScenario Parse(const std::string& json, const std::filesystem::path& baseDir);
    static FakeCloudScenario Load(const std::filesystem::path& file);
};

struct FakeCloudRequest {
    CloudRole role;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
    std::string body;           // the bytes, when not above the record limit
    bool bodyKept = true;
    std::int64_t bodySize = 0;
    std::string bodySha256;
    std::string argPath;        // the path the fake read from the request's argument, if any
    std::map<std::string, std::string> form;  // a form body's fields, percent-decoded
    int status = 0;             // what the fake answered (0: dropped)
    std::string Header(const std::string& name) const;  // first value, name without regard to case
    int HeaderCount(const std::string& name) const;
};

class FakeCloudServer {
public:
    // Listens on address (a loopback address) at once, one port per role. Throws std::runtime_error
    // when it cannot.
    explicit FakeCloudServer(FakeCloudScenario scenario, const std::string& address = "127.0.0.1");
    ~FakeCloudServer();
    FakeCloudServer(const FakeCloudServer&) = delete;
    FakeCloudServer& operator=(const FakeCloudServer&) = delete;

    std::string Url(CloudRole role) const;  // https://ADDRESS:PORT
    std::uint16_t Port(CloudRole role) const;

    std::vector<FakeCloudRequest> Requests() const;
    void ClearRequests();
    void AddFailure(FakeCloudFailure failure);  // the first failure that matches a request wins
    void ClearFailures();
    // The entry at path (without regard to case) of the account with this token.
    std::optional<FakeCloudFile> Entry(const std::string& token, const std::string& path) const;
    std::vector<FakeCloudFile> Entries(const std::string& token) const;
    void PutFile(const std::string& token, FakeCloudFile file);
    void SetPageSize(int pageSize);
    void SetLiveUploadLimit(std::int64_t limit);
    // The Live id of the account's root folder ("folder.…").
    std::string LiveRootId(const std::string& token) const;
    // Makes an access token (an account's own or one the token endpoint issued) expired from now on.
    void ExpireToken(const std::string& token);
    // The access tokens the token endpoint issued, in order.
    std::vector<std::string> IssuedTokens() const;
    // The Google Drive items of the account with this token (trashed ones too).
    std::vector<FakeDriveFile> DriveFiles(const std::string& token) const;
    std::optional<FakeDriveFile> DriveFile(const std::string& token, const std::string& id) const;
    static constexpr const char* kDriveRootId = "0AFakeRootFolderIdUk9PVA";
    // Called for every request after it was answered (the standalone tool prints it).
    void SetObserver(std::function<void(const FakeCloudRequest&)> observer);

    struct State;

private:
    struct Listener;
    void Serve(Listener& listener, TlsStream& stream);

    std::string address_;
    void* ctx_ = nullptr;  // SSL_CTX*
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel::fake
