/*
 * A fake HTTPS server for tests that impersonates several cloud storage services, with one TLS
 * listener per CloudRole, and records every request it serves. A scenario, parsed from JSON, seeds
 * a shared State with per-account Dropbox-style trees, Drive items, tokens, OAuth clients and
 * injected failures, all guarded by one mutex. Serve handles each connection: it reads a request
 * head, checks for an injected failure, and lets a Service judge the head under the lock. It then
 * streams the body outside the lock through a BodySink into the record, an upload session or a
 * multipart reader, and takes the lock again for Answer before sending the Reply. Tests read and
 * change the same State through the public accessors, each of which takes that mutex.
 */
#include "tests/fakes/FakeCloudServer.h"
#include "tests/fakes/FakeTls.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tarvel::fake {

namespace {

// A multipart part's header lines may grow to 64 KiB while the reader waits for their blank line;
// past that the body is marked malformed.
constexpr std::size_t kMaxHead = 64 * 1024;
// 1 MiB (1 << 20 = 1048576 bytes): the largest body accepted on JSON endpoints, and the largest
// multipart metadata part.
constexpr std::int64_t kMaxApiBody = 1 << 20;
// Generated pattern content is digested and sent in 1 MiB pieces, so a file of many GiB is never
// built in memory at once.
constexpr std::size_t kPiece = 1 << 20;

// ---- text ------------------------------------------------------------------------------------------

std::string Lower(const std::string& utf8)
{
    // Paths compare without regard to case, also outside ASCII.
    std::wstring wide;
    // Decodes UTF-8 by its lead byte: 0xF0 and up means three continuation bytes, 0xE0 two, 0xC0
    // one, anything lower stands alone. Example: "É" is C3 89, so extra = 1 and cp = 0xC3 & 0x1F =
    // 0x03, then (0x03 << 6) | 0x09 = 0xC9; towlower gives 0xE9, which is re-encoded as C3 A9.
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        // A sequence cut short at the end of the string takes only the bytes present; i then moves
        // past the end and the loop stops.
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        // Which code points change case follows towlower, and so the process locale.
        wide += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(cp)));
        i += 1 + extra;
    }
    // Re-encodes each code point in the 1, 2, 3 or 4 byte UTF-8 form, chosen by its range.
    std::string out;
    for (wchar_t w : wide) {
        auto cp = static_cast<std::uint32_t>(w);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Compact JSON, ASCII only (every character at or above 0x7F escaped), as the service sends in headers.
std::string Json(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = false;
    std::string text = Json::writeString(b, v);
    std::string out;
    for (char c : text) {
        if (c == '\x7f') out += "\\u007f";
        else out += c;
    }
    return out;
}

// failIfExtra rejects text after the value, so "{} x" fails; the error text is dropped and callers
// see only the flag.
bool ParseJson(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    b["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// Two lowercase hex digits per byte, high nibble first: byte 0xAB becomes "ab".
std::string Hex(const unsigned char* p, unsigned n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Statuses not listed here, such as the 411 and 403 that GoogleDrive sends, go out with the phrase
// "Status".
const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// "/a/b" gives "/a"; "/a" gives "" because its only slash is at 0; a text without a slash gives
// "". An empty result ends the parent walks in Put and create_folder.
std::string ParentOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash, rfind returns npos and npos + 1 wraps to 0, so the whole text is returned.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ---- digests ---------------------------------------------------------------------------------------

class Sha256 {
public:
    // Owns an OpenSSL digest context, set up for SHA-256 at construction and freed in the
    // destructor; copying is deleted because two copies would free the same context.
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string Final()
    {
        // 32 bytes is the length of a SHA-256 digest; Final returns it as 64 lowercase hex
        // characters.
        unsigned char md[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        return Hex(md, n);
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string Sha256Of(const std::string& bytes)
{
    Sha256 s;
    s.Update(bytes.data(), bytes.size());
    return s.Final();
}

}  // namespace

// Digest of a generated file whose byte at offset k is CloudPatternByte(k), fed in kPiece chunks:
// a size of 2.5 MiB is fed as 1, 1 and 0.5 MiB. SendReply produces the same bytes the same way, so
// a test can check a download's digest without holding the content.
std::string PatternSha256(std::int64_t size)
{
    Sha256 s;
    std::string piece;
    for (std::int64_t at = 0; at < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kPiece));
        piece.resize(n);
        for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>(CloudPatternByte(at + i));
        s.Update(piece.data(), n);
        at += static_cast<std::int64_t>(n);
    }
    return s.Final();
}

namespace {

// What a handler decides to send. Serve turns drop and stallMs into closing the connection instead
// of answering.
struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A download streams the entry's content instead of body.
    std::optional<FakeCloudFile> stream;
    // Close the connection without writing any response.
    bool drop = false;
    // Wait this many milliseconds, or until the server stops, and then drop.
    int stallMs = 0;
};

// A plain-text reply, the form used for the Dropbox errors that are not JSON.
Reply Text(int status, const std::string& text)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = text;
    return r;
}

Reply JsonReply(const Json::Value& v, int status = 200)
{
    Reply r;
    r.status = status;
    r.body = Json(v);
    return r;
}

// A 409 with the service's two members: the summary and the tagged error.
Reply Conflict(const std::string& summary, const Json::Value& error)
{
    // The summary gets "/.." after the tag path, so LookupError("path", "not_found") sends
    // "path/not_found/..".
    Json::Value v(Json::objectValue);
    v["error_summary"] = summary + "/..";
    v["error"] = error;
    return JsonReply(v, 409);
}

// {".tag": tag}, the union form the Dropbox-style JSON uses for every error and variant.
Json::Value Tag(const std::string& tag)
{
    Json::Value v(Json::objectValue);
    v[".tag"] = tag;
    return v;
}

// Adds the variant's value under a member named after it, e.g. Tagged("path", "path",
// Tag("not_found")).
Json::Value Tagged(const std::string& tag, const std::string& member, const Json::Value& inner)
{
    Json::Value v = Tag(tag);
    v[member] = inner;
    return v;
}

// path/not_found and its kin: {".tag": outer, outer: {".tag": inner}}
Reply LookupError(const std::string& outer, const std::string& inner)
{
    return Conflict(outer + "/" + inner, Tagged(outer, outer, Tag(inner)));
}

// WriteConflict("to", true) gives the summary "to/conflict/folder/.." and the error
// {".tag":"to","to":{".tag":"conflict","conflict":{".tag":"folder"}}}.
Reply WriteConflict(const std::string& outer, bool folder)
{
    const std::string kind = folder ? "folder" : "file";
    Json::Value reason = Tagged("conflict", "conflict", Tag(kind));
    return Conflict(outer + "/conflict/" + kind, Tagged(outer, outer, reason));
}

}  // namespace

// These names are what a scenario's failure "role" must spell; Parse maps the text back by
// comparing it with the name of each role in kCloudRoles.
const char* CloudRoleName(CloudRole role)
{
    switch (role) {
    case CloudRole::DropboxApi: return "dropbox-api";
    case CloudRole::DropboxContent: return "dropbox-content";
    case CloudRole::GoogleApi: return "google-api";
    case CloudRole::GoogleToken: return "google-token";
    case CloudRole::LiveApi: return "live-api";
    case CloudRole::LiveContent: return "live-content";
    case CloudRole::LiveToken: return "live-token";
    }
    return "?";
}

// Matches names without regard to case and returns the first match; an absent header and an empty
// one both give "", and HeaderCount tells them apart.
std::string FakeCloudRequest::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

int FakeCloudRequest::HeaderCount(const std::string& name) const
{
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; }));
}

// ---- scenario --------------------------------------------------------------------------------------

FakeCloudScenario FakeCloudScenario::Parse(const std::string& json, const std::filesystem::path& baseDir)
{
    // Any malformed or mistyped member throws runtime_error with a message naming it, so a
    // scenario is either loaded whole or not at all.
    Json::Value root;
    if (!ParseJson(json, root) || !root.isObject()) throw std::runtime_error("the scenario is not a JSON object");
    // Relative paths resolve against baseDir, which Load sets to the scenario file's folder.
    auto path = [&](const Json::Value& v, const char* what) {
        if (!v.isString()) throw std::runtime_error(std::string("the scenario needs \"") + what + "\" as text");
        std::filesystem::path p = v.asString();
        return p.is_relative() ? baseDir / p : p;
    };
    // A missing member reads as null and takes the fallback; a present one of the wrong type
    // throws.
    auto integer = [](const Json::Value& v, const char* what, std::int64_t fallback) -> std::int64_t {
        if (v.isNull()) return fallback;
        if (!v.isIntegral()) throw std::runtime_error(std::string("\"") + what + "\" must be an integer");
        return v.asInt64();
    };
    auto text = [](const Json::Value& v, const char* what, const std::string& fallback) {
        if (v.isNull()) return fallback;
        if (!v.isString()) throw std::runtime_error(std::string("\"") + what + "\" must be text");
        return v.asString();
    };
    FakeCloudScenario s;
    // cert and key have no fallback: path() throws when either is missing.
    s.certFile = path(root["cert"], "cert");
    s.keyFile = path(root["key"], "key");
    s.pageSize = static_cast<int>(integer(root["pageSize"], "pageSize", s.pageSize));
    // Page and List hand out at most pageSize entries at a time, so a size below 1 could never
    // make progress through a folder.
    if (s.pageSize < 1) throw std::runtime_error("\"pageSize\" must be at least 1");
    s.recordLimit = integer(root["recordLimit"], "recordLimit", s.recordLimit);
    s.holdLimit = integer(root["holdLimit"], "holdLimit", s.holdLimit);
    s.liveUploadLimit = integer(root["liveUploadLimit"], "liveUploadLimit", s.liveUploadLimit);
    const Json::Value& accounts = root["accounts"];
    if (!accounts.isNull() && !accounts.isArray()) throw std::runtime_error("\"accounts\" must be a list");
    // Iterating a null value yields nothing, so a scenario without "accounts" has no accounts.
    for (const Json::Value& a : accounts) {
        if (!a.isObject()) throw std::runtime_error("an account must be an object");
        FakeCloudAccount account;
        account.token = text(a["token"], "token", "");
        // The token is the account's key throughout State, so it must not be empty.
        if (account.token.empty()) throw std::runtime_error("an account needs a \"token\"");
        for (const Json::Value& t : a["expiredTokens"]) account.expiredTokens.push_back(text(t, "expiredTokens", ""));
        for (const Json::Value& t : a["refreshTokens"]) account.refreshTokens.push_back(text(t, "refreshTokens", ""));
        for (const Json::Value& t : a["revokedRefreshTokens"])
            account.revokedRefreshTokens.push_back(text(t, "revokedRefreshTokens", ""));
        for (const Json::Value& f : a["files"]) {
            if (!f.isObject()) throw std::runtime_error("a file must be an object");
            FakeCloudFile file;
            file.path = text(f["path"], "path", "");
            // "/a" and "/a/b" pass; "/", "a" and "/a/" are refused.
            if (file.path.size() < 2 || file.path[0] != '/' || file.path.back() == '/')
                throw std::runtime_error("a file's \"path\" must start with '/' and name an entry: " + file.path);
            // Only a JSON true makes a folder; a missing member or any non-bool means a file.
            file.folder = f["folder"].isBool() && f["folder"].asBool();
            file.liveId = text(f["liveId"], "liveId", "");
            file.liveType = text(f["liveType"], "liveType", "");
            file.googleId = text(f["googleId"], "googleId", "");
            file.mimeType = text(f["mimeType"], "mimeType", "");
            // Content comes from the first of "content", "contentFile" (read whole, as binary) or
            // "pattern"; with none of them the file's content stays empty.
            if (f.isMember("content")) {
                file.content = text(f["content"], "content", "");
            } else if (f.isMember("contentFile")) {
                std::ifstream in(path(f["contentFile"], "contentFile"), std::ios::binary);
                if (!in) throw std::runtime_error("cannot read " + f["contentFile"].asString());
                file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } else if (f.isMember("pattern")) {
                file.pattern = true;
                // The pattern's value is the size in bytes; content stays empty, and Put leaves
                // the digest to PatternSha256.
                file.size = integer(f["pattern"], "pattern", 0);
                if (file.size < 0) throw std::runtime_error("\"pattern\" must not be negative");
            }
            account.files.push_back(std::move(file));
        }
        s.accounts.push_back(std::move(account));
    }
    for (const Json::Value& c : root["oauthClients"]) {
        if (!c.isObject()) throw std::runtime_error("an OAuth client must be an object");
        s.oauthClients.push_back({text(c["id"], "id", ""), text(c["secret"], "secret", "")});
    }
    for (const Json::Value& f : root["failures"]) {
        if (!f.isObject()) throw std::runtime_error("a failure must be an object");
        FakeCloudFailure failure;
        // A failure without a role applies to the Dropbox API listener; the role must match one of
        // the names CloudRoleName gives.
        const std::string role = text(f["role"], "role", "dropbox-api");
        bool known = false;
        for (CloudRole r : kCloudRoles)
            if (role == CloudRoleName(r)) failure.role = r, known = true;
        if (!known) throw std::runtime_error("unknown role " + role);
        failure.path = text(f["path"], "path", "");
        // 0 means every matching request; any other n means only the n-th one, counted by seen in
        // Serve from 1.
        failure.nth = static_cast<int>(integer(f["nth"], "nth", 0));
        const std::string action = text(f["action"], "action", "reply");
        if (action == "reply") failure.action = FakeCloudFailure::Action::Reply;
        else if (action == "drop") failure.action = FakeCloudFailure::Action::Drop;
        else if (action == "stall") failure.action = FakeCloudFailure::Action::Stall;
        else throw std::runtime_error("unknown action " + action);
        failure.status = static_cast<int>(integer(f["status"], "status", 500));
        failure.contentType = text(f["contentType"], "contentType", failure.contentType);
        failure.body = text(f["body"], "body", "");
        // -1 means no Retry-After header is sent.
        failure.retryAfter = static_cast<int>(integer(f["retryAfter"], "retryAfter", -1));
        failure.stallMs = static_cast<int>(integer(f["stallMs"], "stallMs", failure.stallMs));
        s.failures.push_back(std::move(failure));
    }
    return s;
}

// The scenario's relative cert, key and contentFile paths resolve against this file's folder.
FakeCloudScenario FakeCloudScenario::Load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(text, file.parent_path());
}

// ---- state -----------------------------------------------------------------------------------------

struct Session {
    // An upload in progress: the account token that owns it, the bytes received so far, their
    // running digest, and the bytes themselves while held.
    std::string token;
    std::int64_t size = 0;
    // Behind a pointer because Sha256 cannot be copied or moved, while a Session must move into
    // the sessions map.
    std::unique_ptr<Sha256> sha = std::make_unique<Sha256>();
    std::string content;
    // Turns false for good once size passes the hold limit; from then on only size and digest are
    // kept.
    bool held = true;
};

// All mutable server data. Every read and write takes mutex, from the public accessors and from
// Serve alike.
struct FakeCloudServer::State {
    std::mutex mutex;
    std::condition_variable stopCv;
    FakeCloudScenario scenario;
    std::map<std::string, std::map<std::string, FakeCloudFile>> trees;  // token → lower path → entry
    std::map<std::string, std::string> expired;                        // expired token → account
    std::map<std::string, std::string> issued;                         // issued access token → account
    // Tokens in the order they were issued; ExpireToken removes a token from issued but not from
    // here.
    std::vector<std::string> issuedOrder;
    std::map<std::string, std::string> refreshOwners;                  // refresh token → account
    std::map<std::string, std::string> revokedRefresh;                 // revoked refresh token → account
    std::map<std::string, Session> sessions;
    // A cursor maps to its owning account token and the entries not yet returned.
    std::map<std::string, std::pair<std::string, std::vector<FakeCloudFile>>> cursors;  // → token, rest
    // Drive items are kept apart from the Dropbox-style trees; the constructor seeds both from the
    // same scenario files.
    std::map<std::string, std::map<std::string, FakeDriveFile>> drives;  // account → id → item
    // One record per served request, in the order their replies were decided.
    std::vector<FakeCloudRequest> requests;
    std::function<void(const FakeCloudRequest&)> observer;
    // Shared by NextId, LiveId and file revisions, so each id and rev is distinct across the whole
    // server.
    std::uint64_t counter = 0;
    // The Live side: the URL of each listener (for the links it hands out), root folder ids, and where
    // a download was redirected (path → account token, lower path).
    std::map<CloudRole, std::string> urls;
    std::map<std::string, std::string> liveRoots;
    std::map<std::string, std::pair<std::string, std::string>> liveDownloads;

    // With counter at 4, NextId("cursor-") returns "cursor-5".
    std::string NextId(const char* prefix) { return prefix + std::to_string(++counter); }

    std::string LiveId(bool folder)
    {
        char id[64];
        std::snprintf(id, sizeof id, "%s.fa1e5eed%08llx.FA1E5EED!%llu", folder ? "folder" : "file",
                      static_cast<unsigned long long>(counter + 1), static_cast<unsigned long long>(counter + 1));
        ++counter;
        return id;
    }

    // operator[] inserts an empty id on first use, so a token's root id is made on first request
    // and stays the same after.
    std::string LiveRoot(const std::string& token)
    {
        std::string& id = liveRoots[token];
        if (id.empty()) id = LiveId(true);
        return id;
    }

    void Put(const std::string& token, FakeCloudFile file)
    {
        auto& tree = trees[token];
        if (!file.folder) {
            // The size follows the held content; a file that is not held keeps the size it came
            // with.
            if (file.held && !file.pattern) file.size = static_cast<std::int64_t>(file.content.size());
            // A generated file's digest is left to whoever asks (PatternSha256): it may be many GiB.
            if (file.sha256.empty() && !file.pattern) file.sha256 = Sha256Of(file.content);
            // A new rev is the counter in 15 hex digits: counter 10 gives "00000000000000a". A
            // file that already has a rev, as in a move, keeps it.
            if (file.rev.empty()) {
                char rev[32];
                std::snprintf(rev, sizeof rev, "%015llx", static_cast<unsigned long long>(++counter));
                file.rev = rev;
            }
        }
        // Parents are folders, made as needed.
        for (std::string parent = ParentOf(file.path); !parent.empty(); parent = ParentOf(parent)) {
            // Only missing ancestors are made; one already present keeps its entry and liveId,
            // even if it is a file.
            if (!tree.count(Lower(parent))) {
                FakeCloudFile dir;
                dir.path = parent;
                dir.folder = true;
                dir.liveId = LiveId(true);
                tree[Lower(parent)] = dir;
            }
        }
        // An entry that brings a liveId keeps it, so a moved entry keeps the same id.
        if (file.liveId.empty()) file.liveId = LiveId(file.folder);
        // Any entry whose lowercased path matches is replaced, so putting "/A" over "/a" leaves
        // one entry, spelled "/A".
        tree[Lower(file.path)] = std::move(file);
    }

    // The item at path of the account's drive, its folders made as needed; the item's id.
    std::string PutDrive(const std::string& account, const FakeCloudFile& f)
    {
        // Walks the path one title at a time from after the leading slash. Example: "/a/b.txt" on
        // an empty drive finds no "a" under the root, makes it a folder, then makes "b.txt" under
        // it, with id googleId if one is given.
        auto& drive = drives[account];
        std::string parent = FakeCloudServer::kDriveRootId;
        std::size_t at = 1;
        while (true) {
            const std::size_t slash = f.path.find('/', at);
            const std::string title = f.path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            const bool last = slash == std::string::npos;
            FakeDriveFile* found = nullptr;
            for (auto& [id, item] : drive)
                if (item.parentId == parent && item.title == title && !item.trashed) found = &item;
            // The last title always gets a new item, even when an item of that title is already
            // there; a missing intermediate title becomes a folder.
            if (last || !found) {
                FakeDriveFile item;
                item.id = last && !f.googleId.empty() ? f.googleId : NextId("0BfakeId");
                item.title = title;
                item.parentId = parent;
                item.modifiedDate = "2026-01-01T00:00:00.000Z";
                const bool folder = !last || f.folder;
                item.mimeType = folder ? "application/vnd.google-apps.folder"
                                       : (f.mimeType.empty() ? "application/octet-stream" : f.mimeType);
                if (last && !folder) {
                    item.content = f;
                    if (item.content.held && !item.content.pattern)
                        item.content.size = static_cast<std::int64_t>(item.content.content.size());
                    if (item.content.sha256.empty() && !item.content.pattern)
                        item.content.sha256 = Sha256Of(item.content.content);
                }
                // std::map references stay valid across later insertions, so found can keep
                // pointing at the stored item.
                found = &(drive[item.id] = item);
            }
            if (last) return found->id;
            parent = found->id;
            at = slash + 1;
        }
    }

    // The Dropbox-style metadata of an entry; withTag adds ".tag", which some replies need and
    // others leave out.
    Json::Value Metadata(const FakeCloudFile& f, bool withTag) const
    {
        Json::Value v(Json::objectValue);
        if (withTag) v[".tag"] = f.folder ? "folder" : "file";
        v["name"] = NameOf(f.path);
        v["path_lower"] = Lower(f.path);
        v["path_display"] = f.path;
        // The id comes from the digest of the lowercased path (its first 22 hex characters), so an
        // entry keeps its id while it stays put and gets a new one when moved.
        v["id"] = "id:" + Sha256Of(Lower(f.path)).substr(0, 22);
        if (!f.folder) {
            v["client_modified"] = "2026-01-01T00:00:00Z";
            v["server_modified"] = "2026-01-01T00:00:00Z";
            v["rev"] = f.rev;
            v["size"] = static_cast<Json::Int64>(f.size);
            v["is_downloadable"] = true;
        }
        return v;
    }
};

struct FakeCloudServer::Listener {
    CloudRole role;
    // std::exchange hands the descriptor to the acceptor and leaves -1 here, so the destructor
    // closes it only if the acceptor never took it.
    int fd = -1;  // until the acceptor takes it over
    std::uint16_t port = 0;
    std::unique_ptr<TlsAcceptor> acceptor;
    ~Listener()
    {
        if (fd >= 0) close(fd);
    }
};

// ---- one request -----------------------------------------------------------------------------------

namespace {

// A service's reader of a request body, fed piece by piece as it arrives.
class BodyConsumer {
public:
    // Implemented by MultipartReader; BodySink passes it each piece before doing its own
    // bookkeeping.
    virtual ~BodyConsumer() = default;
    virtual void Take(const char* p, std::size_t n) = 0;
};

// Where a request body goes while it streams in: the record, and an upload session when there is one.
struct BodySink {
    // The record always gets the full size and digest of the body; its bytes are kept only up to
    // recordLimit.
    FakeCloudRequest* record;
    std::int64_t recordLimit;
    Sha256 recordSha;
    Session* session = nullptr;
    std::int64_t holdLimit = 0;
    BodyConsumer* consumer = nullptr;

    // Example with recordLimit 10: pieces of 6 and 6 bytes keep 6 bytes after the first; the
    // second brings bodySize to 12, so the body is cleared and bodyKept stays false, while the
    // digest still covers all 12 bytes. A session follows the same rule with holdLimit.
    void Take(const char* p, std::size_t n)
    {
        if (consumer) consumer->Take(p, n);
        recordSha.Update(p, n);
        record->bodySize += static_cast<std::int64_t>(n);
        if (record->bodyKept) {
            if (record->bodySize > recordLimit) {
                record->bodyKept = false;
                record->body.clear();
                record->body.shrink_to_fit();
            } else {
                record->body.append(p, n);
            }
        }
        if (session) {
            session->sha->Update(p, n);
            session->size += static_cast<std::int64_t>(n);
            if (session->held) {
                if (session->size > holdLimit) {
                    session->held = false;
                    session->content.clear();
                    session->content.shrink_to_fit();
                } else {
                    session->content.append(p, n);
                }
            }
        }
    }
};

// Takes exactly length bytes, first from bytes already in buffer past the head, then from the
// stream; anything beyond length stays in buffer for the next request on the connection. Returns
// false when ReadMore reports no more data before length bytes came.
bool ReadBody(TlsStream& stream, std::string& buffer, std::int64_t length, BodySink& sink)
{
    while (length > 0) {
        if (buffer.empty() && !stream.ReadMore(buffer)) return false;
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size())));
        sink.Take(buffer.data(), n);
        buffer.erase(0, n);
        length -= static_cast<std::int64_t>(n);
    }
    return true;
}

}  // namespace

FakeCloudServer::FakeCloudServer(FakeCloudScenario scenario, const std::string& address)
    : address_(address), state_(std::make_unique<State>())
{
    // Ignoring SIGPIPE turns a write to a peer that has closed into a failed write instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = NewServerTlsContext(scenario.certFile, scenario.keyFile);
    ctx_ = ctx;
    try {
        // One listener per role, each on port 0 so the system picks a free port, which BoundPort
        // then reads back.
        for (CloudRole role : kCloudRoles) {
            auto l = std::make_unique<Listener>();
            l->role = role;
            l->fd = ListenTcp(address_, 0);
            listeners_.push_back(std::move(l));
            listeners_.back()->port = BoundPort(listeners_.back()->fd);
        }
    } catch (...) {
        // Clearing the listeners closes their descriptors through ~Listener before the context is
        // freed and the error rethrown.
        listeners_.clear();
        SSL_CTX_free(ctx);
        throw;
    }

    for (const FakeCloudAccount& a : scenario.accounts) {
        // The token's tree is made even for an account with no files, since Dropbox::Head accepts
        // only tokens that have a tree.
        state_->trees[a.token];
        for (const std::string& t : a.expiredTokens) state_->expired[t] = a.token;
        for (const std::string& t : a.refreshTokens) state_->refreshOwners[t] = a.token;
        for (const std::string& t : a.revokedRefreshTokens) state_->revokedRefresh[t] = a.token;
        for (const FakeCloudFile& f : a.files) state_->Put(a.token, f);
        FakeDriveFile root;
        root.id = kDriveRootId;
        root.title = "My Drive";
        root.mimeType = "application/vnd.google-apps.folder";
        root.modifiedDate = "2026-01-01T00:00:00.000Z";
        state_->drives[a.token][root.id] = root;
        // The same files go into the account's Drive as well, under the root item made just above.
        for (const FakeCloudFile& f : a.files) state_->PutDrive(a.token, f);
    }
    // Moved only after the loop above, which reads the scenario's accounts and files.
    state_->scenario = std::move(scenario);
    // The links are filled in before any acceptor starts, so no connection can see them unset.
    for (auto& l : listeners_) state_->urls[l->role] = Url(l->role);
    try {
        for (auto& l : listeners_) {
            Listener* raw = l.get();
            // Each accepted connection runs Serve with its own listener, which gives the role that
            // picks the service.
            l->acceptor = std::make_unique<TlsAcceptor>(std::exchange(l->fd, -1), ctx, 30,
                                                        [this, raw](TlsStream& stream) { Serve(*raw, stream); });
        }
    } catch (...) {
        // stopping_ makes any connection already being served leave its loop before the acceptors
        // are destroyed.
        stopping_ = true;
        listeners_.clear();
        SSL_CTX_free(ctx);
        throw;
    }
}

FakeCloudServer::~FakeCloudServer()
{
    // stopping_ is set first so every Serve loop ends after its current request. The first notify
    // wakes stalls already waiting; the second wakes stalls that began while the acceptors were
    // stopping. The context is freed last, after the connections that use it are done.
    stopping_ = true;
    state_->stopCv.notify_all();
    for (auto& l : listeners_) l->acceptor->Stop();
    state_->stopCv.notify_all();
    listeners_.clear();  // waits for the connections still served
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::uint16_t FakeCloudServer::Port(CloudRole role) const
{
    // A role without a listener gives port 0.
    for (const auto& l : listeners_)
        if (l->role == role) return l->port;
    return 0;
}

std::string FakeCloudServer::Url(CloudRole role) const
{
    return "https://" + address_ + ":" + std::to_string(Port(role));
}

// Returns a copy, so the test can read it while connections keep adding records.
std::vector<FakeCloudRequest> FakeCloudServer::Requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

void FakeCloudServer::ClearRequests()
{
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

void FakeCloudServer::AddFailure(FakeCloudFailure failure)
{
    std::lock_guard lock(state_->mutex);
    state_->scenario.failures.push_back(std::move(failure));
}

void FakeCloudServer::ClearFailures()
{
    std::lock_guard lock(state_->mutex);
    state_->scenario.failures.clear();
}

// The path is looked up lowercased, so any spelling of an entry's name finds it.
std::optional<FakeCloudFile> FakeCloudServer::Entry(const std::string& token, const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    auto tree = state_->trees.find(token);
    if (tree == state_->trees.end()) return std::nullopt;
    auto it = tree->second.find(Lower(path));
    if (it == tree->second.end()) return std::nullopt;
    return it->second;
}

std::vector<FakeCloudFile> FakeCloudServer::Entries(const std::string& token) const
{
    std::lock_guard lock(state_->mutex);
    std::vector<FakeCloudFile> out;
    auto tree = state_->trees.find(token);
    if (tree != state_->trees.end())
        for (const auto& [key, f] : tree->second) out.push_back(f);
    return out;
}

void FakeCloudServer::PutFile(const std::string& token, FakeCloudFile file)
{
    std::lock_guard lock(state_->mutex);
    state_->Put(token, std::move(file));
}

void FakeCloudServer::SetPageSize(int pageSize)
{
    std::lock_guard lock(state_->mutex);
    state_->scenario.pageSize = std::max(1, pageSize);
}

// An issued token keeps its owning account under expired. Any other token is treated as an account
// token: its tree remains, but Dropbox::Head and GoogleDrive::Head now refuse it.
void FakeCloudServer::ExpireToken(const std::string& token)
{
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->issued.find(token); it != state_->issued.end()) {
        state_->expired[token] = it->second;
        state_->issued.erase(it);
    } else {
        state_->expired[token] = token;
    }
}

std::vector<std::string> FakeCloudServer::IssuedTokens() const
{
    std::lock_guard lock(state_->mutex);
    return state_->issuedOrder;
}

std::vector<FakeDriveFile> FakeCloudServer::DriveFiles(const std::string& token) const
{
    std::lock_guard lock(state_->mutex);
    std::vector<FakeDriveFile> out;
    if (auto it = state_->drives.find(token); it != state_->drives.end())
        for (const auto& [id, item] : it->second) out.push_back(item);
    return out;
}

std::optional<FakeDriveFile> FakeCloudServer::DriveFile(const std::string& token, const std::string& id) const
{
    std::lock_guard lock(state_->mutex);
    auto drive = state_->drives.find(token);
    if (drive == state_->drives.end()) return std::nullopt;
    auto it = drive->second.find(id);
    if (it == drive->second.end()) return std::nullopt;
    return it->second;
}

void FakeCloudServer::SetLiveUploadLimit(std::int64_t limit)
{
    std::lock_guard lock(state_->mutex);
    state_->scenario.liveUploadLimit = limit;
}

// LiveRoot makes the id on first use, so this can add an entry even though the method is const.
std::string FakeCloudServer::LiveRootId(const std::string& token) const
{
    std::lock_guard lock(state_->mutex);
    return state_->LiveRoot(token);
}

void FakeCloudServer::SetObserver(std::function<void(const FakeCloudRequest&)> observer)
{
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

namespace {

// Everything a service decides about one request. Head and Answer run under the lock; the body
// streams in between, into the session or the consumer Head named.
class Service {
public:
    // Serve makes one Service per request, calls Head, streams the body, then calls Answer unless
    // Head replied.
    virtual ~Service() = default;
    // Checks what the head alone decides. Empty when the body is to be read.
    virtual std::optional<Reply> Head(Session*& session, BodyConsumer*& consumer) = 0;
    // Decides the reply once the body was read.
    virtual Reply Answer() = 0;
};

class Dropbox : public Service {
public:
    Dropbox(FakeCloudServer::State& s, CloudRole role, FakeCloudRequest& r) : s_(s), role_(role), r_(r) {}

    std::optional<Reply> Head(Session*& session, BodyConsumer*&) override
    {
        // path_ drops the query; function_ drops the "/2/" prefix, so "/2/files/list_folder" reads
        // "files/list_folder" in error texts.
        path_ = r_.target.substr(0, r_.target.find('?'));
        function_ = path_.size() > 4 ? path_.substr(3) : path_;  // "files/list_folder"
        const bool api = path_ == "/2/files/list_folder" || path_ == "/2/files/list_folder/continue" ||
                         path_ == "/2/files/get_metadata" || path_ == "/2/files/move" || path_ == "/2/files/delete" ||
                         path_ == "/2/files/create_folder";
        const bool content = path_ == "/2/files/download" || path_ == "/2/files/upload_session/start" ||
                             path_ == "/2/files/upload_session/append_v2" ||
                             path_ == "/2/files/upload_session/finish";
        // Each Dropbox listener takes only its own endpoints; a call sent to the other one gets
        // 404.
        if ((role_ == CloudRole::DropboxApi && !api) || (role_ == CloudRole::DropboxContent && !content))
            return Text(404, "Unknown API function: \"" + function_ + "\"");
        if (r_.method != "POST")
            return Text(400, "Error in call to API function \"" + function_ + "\": Only POST is allowed.");
        const std::string auth = r_.Header("Authorization");
        // Exactly one non-empty Authorization header is required; a repeated header counts as
        // missing.
        if (auth.empty() || r_.HeaderCount("Authorization") != 1)
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
        if (auth.rfind("Bearer ", 0) != 0)
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": Invalid authorization value in HTTP header \"Authorization\".");
        // 7 is the length of "Bearer ".
        token_ = auth.substr(7);
        // A token is valid only if it names an account tree and is not expired; an expired token
        // gets its own tag. Tokens issued by OAuthToken name no tree, so this service never
        // accepts them.
        if (!s_.trees.count(token_) || s_.expired.count(token_)) {
            const std::string tag = s_.expired.count(token_) ? "expired_access_token" : "invalid_access_token";
            Json::Value v(Json::objectValue);
            v["error_summary"] = tag + "/...";
            v["error"] = Tag(tag);
            return JsonReply(v, 401);
        }
        if (api) {
            const std::string type = r_.Header("Content-Type");
            // Only the media type is compared, so "application/json; charset=utf-8" passes.
            if (type.substr(0, type.find(';')) != "application/json")
                return Text(400, "Error in call to API function \"" + function_ +
                                     "\": Bad HTTP \"Content-Type\" header: \"" + type +
                                     "\".  Expecting one of \"application/json\", \"text/plain; charset=dropbox-cors-hack\".");
            // API arguments travel in the body, which Answer parses from the record once it has
            // been read.
            return std::nullopt;
        }
        // The content endpoint: the argument travels in a header, ASCII only.
        const std::string argText = r_.Header("Dropbox-API-Arg");
        if (r_.HeaderCount("Dropbox-API-Arg") != 1)
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
        // Any byte at or above 0x7F is refused before parsing, since the argument header must be
        // ASCII.
        if (std::any_of(argText.begin(), argText.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x7F; }))
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
        if (!ParseJson(argText, arg_) || !arg_.isObject())
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
        // Cursor errors for append are settled here, before the body, so bytes flow into a session
        // only when its offset matches. On an error the session stays null and the body is read
        // and thrown away.
        if (path_ == "/2/files/upload_session/append_v2") {
            const Json::Value& cursor = arg_["cursor"];
            if (!cursor.isObject() || !cursor["session_id"].isString() || !cursor["offset"].isIntegral())
                return Text(400, "Error in call to API function \"files/upload_session/append_v2\": "
                                 "HTTP header \"Dropbox-API-Arg\": cursor: missing or malformed");
            auto it = s_.sessions.find(cursor["session_id"].asString());
            if (it == s_.sessions.end() || it->second.token != token_) {
                body_ = Conflict("not_found", Tag("not_found"));
                return std::nullopt;
            }
            // The offset must equal the bytes received so far: with 100 stored and offset 80, the
            // reply is a 409 whose correct_offset is 100.
            if (cursor["offset"].asInt64() != it->second.size) {
                Json::Value e = Tag("incorrect_offset");
                e["correct_offset"] = static_cast<Json::Int64>(it->second.size);
                body_ = Conflict("incorrect_offset", e);
                return std::nullopt;
            }
            session = &it->second;
        } else if (path_ == "/2/files/upload_session/start") {
            // The session is made in the head so that the start call's own body streams into it;
            // Answer reports its id.
            newSession_ = s_.NextId("session-");
            Session fresh;
            fresh.token = token_;
            session = &s_.sessions.emplace(newSession_, std::move(fresh)).first->second;
        }
        return std::nullopt;
    }

    Reply Answer() override
    {
        // An error chosen in Head is sent only now, after the body has been read in full.
        if (body_) return *body_;
        if (role_ == CloudRole::DropboxApi) {
            if (!ParseJson(r_.body, arg_) || !arg_.isObject())
                return Text(400, "Error in call to API function \"" + function_ +
                                     "\": request body: could not decode input as JSON");
        }
        auto text = [&](const Json::Value& obj, const char* key, std::string& out) {
            const Json::Value& v = obj[key];
            if (!v.isString()) return false;
            out = v.asString();
            return true;
        };
        auto bad = [&](const std::string& what) {
            return Text(400, "Error in call to API function \"" + function_ + "\": request body: " + what);
        };
        // Head has already checked that this token has a tree, so the lookup adds nothing.
        auto& tree = s_.trees[token_];
        auto find = [&](const std::string& p) -> FakeCloudFile* {
            auto it = tree.find(Lower(p));
            return it == tree.end() ? nullptr : &it->second;
        };
        if (path_ == "/2/files/list_folder") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
            // "" names the root folder; any other path must begin with '/'.
            if (!p.empty() && p[0] != '/') return bad("path: 'root' did not match pattern '(/(.|[\\r\\n])*)?|id:.*|(ns:[0-9]+(/.*)?)'");
            if (!p.empty()) {
                FakeCloudFile* f = find(p);
                if (!f) return LookupError("path", "not_found");
                if (!f->folder) return LookupError("path", "not_folder");
            }
            std::vector<FakeCloudFile> all;
            // Direct children share the prefix and have no slash after it: for "/Docs" the prefix
            // is "/docs/", so "/docs/a" is listed and "/docs/a/b" is not. The root's prefix is
            // "/". The map gives them in lowercased path order.
            const std::string prefix = Lower(p) + "/";
            for (const auto& [key, f] : tree)
                if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
                    key.find('/', prefix.size()) == std::string::npos)
                    all.push_back(f);
            return Page(all);
        }
        if (path_ == "/2/files/list_folder/continue") {
            std::string c;
            if (!text(arg_, "cursor", c)) return bad("cursor: missing");
            auto it = s_.cursors.find(c);
            if (it == s_.cursors.end() || it->second.first != token_) return Conflict("reset", Tag("reset"));
            // A cursor works once: its rest moves out and the cursor is erased, so sending it
            // again gets reset.
            std::vector<FakeCloudFile> rest = std::move(it->second.second);
            s_.cursors.erase(it);
            return Page(rest);
        }
        if (path_ == "/2/files/get_metadata") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
            // Unlike list_folder, "" (the root) is refused here.
            if (p.empty()) return bad("path: The root folder is unsupported.");
            FakeCloudFile* f = find(p);
            if (!f) return LookupError("path", "not_found");
            return JsonReply(s_.Metadata(*f, true));
        }
        if (path_ == "/2/files/create_folder") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
            if (p.size() < 2 || p[0] != '/' || p.back() == '/') return bad("path: malformed");
            // An entry already at the path conflicts as what it is; any ancestor that is a file
            // conflicts as a file. Missing ancestors are made by Put.
            if (FakeCloudFile* f = find(p)) return WriteConflict("path", f->folder);
            for (std::string up = ParentOf(p); !up.empty(); up = ParentOf(up))
                if (FakeCloudFile* f = find(up); f && !f->folder) return WriteConflict("path", false);
            FakeCloudFile dir;
            dir.path = p;
            dir.folder = true;
            s_.Put(token_, dir);
            return JsonReply(s_.Metadata(dir, false));
        }
        if (path_ == "/2/files/delete") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
            // The root, "", is never found, so it cannot be deleted.
            FakeCloudFile* f = p.empty() ? nullptr : find(p);
            if (!f) return LookupError("path_lookup", "not_found");
            Json::Value v(Json::objectValue);
            v["metadata"] = s_.Metadata(*f, true);
            // Removes the entry and everything under it by the prefix key + "/", so deleting "/a"
            // removes "/a/x" but not "/ab".
            const std::string key = Lower(p);
            for (auto it = tree.begin(); it != tree.end();) {
                if (it->first == key || it->first.rfind(key + "/", 0) == 0) it = tree.erase(it);
                else ++it;
            }
            return JsonReply(v);
        }
        if (path_ == "/2/files/move") {
            std::string from, to;
            if (!text(arg_, "from_path", from)) return bad("from_path: missing");
            if (!text(arg_, "to_path", to)) return bad("to_path: missing");
            r_.argPath = from;
            FakeCloudFile* f = from.empty() ? nullptr : find(from);
            if (!f) return LookupError("from_lookup", "not_found");
            // to_path is checked only after from_path is found, so a missing source reports
            // from_lookup first.
            if (to.size() < 2 || to[0] != '/') return bad("to_path: malformed");
            // A change of letter case alone is a rename of the same entry.
            if (FakeCloudFile* t = find(to); t && Lower(to) != Lower(from)) return WriteConflict("to", t->folder);
            const std::string key = Lower(from);
            std::vector<FakeCloudFile> moved;
            for (auto it = tree.begin(); it != tree.end();) {
                if (it->first == key || it->first.rfind(key + "/", 0) == 0) {
                    FakeCloudFile m = it->second;
                    // Each tail keeps its stored case: moving "/A" to "/B" turns the stored "/a/X"
                    // into "/B/X".
                    m.path = to + m.path.substr(from.size());
                    moved.push_back(std::move(m));
                    it = tree.erase(it);
                } else {
                    ++it;
                }
            }
            // Put makes the destination's parents; each moved entry keeps its rev, its liveId and,
            // for files, its digest.
            for (FakeCloudFile& m : moved) s_.Put(token_, m);
            Json::Value v(Json::objectValue);
            v["metadata"] = s_.Metadata(*find(to), true);
            return JsonReply(v);
        }
        if (path_ == "/2/files/download") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
            FakeCloudFile* f = p.empty() ? nullptr : find(p);
            if (!f) return LookupError("path", "not_found");
            if (f->folder) return LookupError("path", "not_file");
            // A file that is neither held nor a pattern has only its size and digest, so there is
            // nothing to send.
            if (!f->held && !f->pattern) return Text(500, "the fake kept only the digest of this file");
            Reply r;
            r.contentType = "application/octet-stream";
            // The result goes in a header, which is why it is written with the ASCII-only Json.
            r.headers.emplace_back("Dropbox-API-Result", Json(s_.Metadata(*f, false)));
            // The reply gets a copy of the entry, which SendReply writes after the lock has been
            // released.
            r.stream = *f;
            return r;
        }
        if (path_ == "/2/files/upload_session/start") {
            Json::Value v(Json::objectValue);
            v["session_id"] = newSession_;
            return JsonReply(v);
        }
        if (path_ == "/2/files/upload_session/append_v2") return JsonReply(Json::Value(Json::nullValue));
        // upload_session/finish
        const Json::Value& cursor = arg_["cursor"];
        const Json::Value& commit = arg_["commit"];
        // mode is "add" unless commit.mode is given.
        std::string p, mode = "add";
        if (!cursor.isObject() || !cursor["session_id"].isString() || !cursor["offset"].isIntegral() ||
            !commit.isObject() || !text(commit, "path", p))
            return bad("cursor or commit: missing or malformed");
        if (commit.isMember("mode") && !text(commit, "mode", mode)) return bad("commit.mode: malformed");
        r_.argPath = p;
        auto it = s_.sessions.find(cursor["session_id"].asString());
        if (it == s_.sessions.end() || it->second.token != token_)
            return Conflict("lookup_failed/not_found", Tagged("lookup_failed", "lookup_failed", Tag("not_found")));
        Session& session = it->second;
        // The offset must equal all bytes the session received over start and append.
        if (cursor["offset"].asInt64() != session.size) {
            Json::Value e = Tag("incorrect_offset");
            e["correct_offset"] = static_cast<Json::Int64>(session.size);
            return Conflict("lookup_failed/incorrect_offset", Tagged("lookup_failed", "lookup_failed", e));
        }
        if (p.size() < 2 || p[0] != '/' || p.back() == '/') return bad("commit.path: malformed");
        FakeCloudFile* existing = find(p);
        // A folder at the path always conflicts; a file conflicts unless mode is "overwrite". The
        // reply names the session, which stays open so the client can commit elsewhere.
        if (existing && (existing->folder || mode != "overwrite")) {
            Json::Value e = Tagged("path", "path", Tagged("conflict", "conflict", Tag(existing->folder ? "folder" : "file")));
            e["path"]["upload_session_id"] = it->first;
            return Conflict(std::string("path/conflict/") + (existing->folder ? "folder" : "file"), e);
        }
        // Mode is checked after the conflict test, so an unknown mode over an existing file
        // reports the conflict.
        if (mode != "add" && mode != "overwrite") return bad("commit.mode: unknown");
        FakeCloudFile file;
        file.path = existing ? existing->path : p;  // an overwrite keeps the stored name's case
        // The session's held flag, bytes, size and digest move into the new file; the session then
        // ends, so its id cannot be used again.
        file.held = session.held;
        file.content = std::move(session.content);
        file.size = session.size;
        file.sha256 = session.sha->Final();
        s_.sessions.erase(it);
        s_.Put(token_, file);
        return JsonReply(s_.Metadata(*find(p), false));
    }

private:
    Reply Page(std::vector<FakeCloudFile> entries)
    {
        // Returns the first pageSize entries. The rest are stored under a fresh cursor only when
        // there is more; the cursor is sent either way, and one sent with has_more false is
        // unknown to continue. Example: 5 entries with pageSize 2 come back as 2, 2, then 1 with
        // has_more false.
        const std::size_t page = static_cast<std::size_t>(s_.scenario.pageSize);
        Json::Value v(Json::objectValue);
        v["entries"] = Json::Value(Json::arrayValue);
        for (std::size_t i = 0; i < entries.size() && i < page; ++i) v["entries"].append(s_.Metadata(entries[i], true));
        const std::string cursor = s_.NextId("cursor-");
        const bool more = entries.size() > page;
        if (more) s_.cursors[cursor] = {token_, std::vector<FakeCloudFile>(entries.begin() + page, entries.end())};
        v["cursor"] = cursor;
        v["has_more"] = more;
        return JsonReply(v);
    }

    FakeCloudServer::State& s_;
    CloudRole role_;
    FakeCloudRequest& r_;
    std::string path_, function_, token_, newSession_;
    Json::Value arg_;
    std::optional<Reply> body_;
};

// ---- Google Drive API v2 ---------------------------------------------------------------------------

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

// "%41" becomes 'A'; a '%' without two hex digits after it stays as it is; '+' becomes a space
// only when plusIsSpace is set, as in a query.
std::string UrlDecode(const std::string& in, bool plusIsSpace)
{
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+' && plusIsSpace) {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Keeps letters, digits and "-._~", and writes every other byte as %XX in uppercase hex, so a
// space becomes "%20".
std::string UrlEncode(const std::string& in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The query parameters of a target, decoded.
std::map<std::string, std::string> QueryOf(const std::string& target)
{
    // A field without '=' maps to ""; when a name repeats, the last value wins.
    std::map<std::string, std::string> out;
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return out;
    std::istringstream in(target.substr(q + 1));
    std::string field;
    while (std::getline(in, field, '&')) {
        const std::size_t eq = field.find('=');
        out[UrlDecode(field.substr(0, eq), true)] =
            eq == std::string::npos ? std::string() : UrlDecode(field.substr(eq + 1), true);
    }
    return out;
}

// The service's error body: {"error": {"errors": [{domain, reason, message, ...}], "code", "message"}}.
Reply GoogleError(int status, const std::string& reason, const std::string& message,
                  const std::string& location = std::string(), const std::string& locationType = std::string())
{
    Json::Value e(Json::objectValue);
    // Rate-limit reasons belong to the usageLimits domain; every other reason belongs to global.
    e["domain"] = reason == "rateLimitExceeded" || reason == "userRateLimitExceeded" ? "usageLimits" : "global";
    e["reason"] = reason;
    e["message"] = message;
    // locationType and location are sent only when a location is given, as for a bad parameter or
    // header.
    if (!location.empty()) {
        e["locationType"] = locationType;
        e["location"] = location;
    }
    Json::Value v(Json::objectValue);
    v["error"]["errors"].append(e);
    v["error"]["code"] = status;
    v["error"]["message"] = message;
    return JsonReply(v, status);
}

// multipart/related read as it streams in: the first part (JSON metadata) is kept, the second part's
// bytes go to the upload's digest and, up to the hold limit, its content.
class MultipartReader : public BodyConsumer {
public:
    // delimiter_ is CRLF, "--" and the boundary: every part after the first begins on a new line,
    // so the line break is part of what is searched for.
    MultipartReader(std::string boundary, Session& media) : delimiter_("\r\n--" + std::move(boundary)), media_(media)
    {
    }

    void Take(const char* p, std::size_t n) override
    {
        // Once failed or finished, further bytes are ignored, though ReadBody still reads them off
        // the connection.
        if (failed_ || state_ == State::Done) return;
        pending_.append(p, n);
        Advance();
    }

    // True when both parts and the closing delimiter came.
    bool Complete() const { return !failed_ && state_ == State::Done; }
    const std::string& MetadataType() const { return metadataType_; }
    const std::string& Metadata() const { return metadata_; }
    const std::string& MediaType() const { return mediaType_; }

private:
    // The body goes through these states in order: the opening delimiter, then the head and body
    // of the metadata part, then the head and body of the media part, then the closing "--".
    enum class State { Preamble, MetaHead, Meta, MediaHead, Media, Close, Done };

    // Reads the header lines of a part up to the blank line; false until all came.
    bool PartHead(std::string& contentType)
    {
        // A part that starts with CRLF at once has no header lines. Of the headers, only
        // Content-Type is kept, with leading blanks removed.
        if (pending_.size() < 2) return false;
        if (pending_.compare(0, 2, "\r\n") == 0) {  // a part without header lines
            pending_.erase(0, 2);
            return true;
        }
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Without a cap, a head that never ends would grow pending_ without bound.
            if (pending_.size() > kMaxHead) failed_ = true;
            return false;
        }
        std::istringstream lines(pending_.substr(0, end));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), "Content-Type") == 0) {
                contentType = line.substr(colon + 1);
                contentType.erase(0, contentType.find_first_not_of(" \t"));
            }
        }
        pending_.erase(0, end + 4);
        return true;
    }

    void Advance()
    {
        // Each state either consumes what it needs and moves on, or returns to wait for more
        // bytes.
        while (!failed_) {
            switch (state_) {
            case State::Preamble: {
                // The body opens with the delimiter, without the line break in front of it.
                const std::string first = delimiter_.substr(2) + "\r\n";
                if (pending_.size() < first.size()) return;
                if (pending_.compare(0, first.size(), first) != 0) {
                    failed_ = true;
                    return;
                }
                pending_.erase(0, first.size());
                state_ = State::MetaHead;
                break;
            }
            case State::MetaHead:
                if (!PartHead(metadataType_)) return;
                state_ = State::Meta;
                break;
            case State::Meta: {
                // The metadata ends at a delimiter followed by CRLF; it must come within 1 MiB.
                const std::size_t at = pending_.find(delimiter_ + "\r\n");
                if (at == std::string::npos) {
                    if (pending_.size() > kMaxApiBody) failed_ = true;
                    return;
                }
                metadata_ = pending_.substr(0, at);
                pending_.erase(0, at + delimiter_.size() + 2);
                state_ = State::MediaHead;
                break;
            }
            case State::MediaHead:
                if (!PartHead(mediaType_)) return;
                state_ = State::Media;
                break;
            case State::Media: {
                // Without a match, the last delimiter length minus one bytes stay pending in case
                // a delimiter is split across pieces. Example: a 12-byte delimiter and 100 pending
                // bytes hand 89 to the media and keep 11.
                const std::size_t at = pending_.find(delimiter_);
                const std::size_t take =
                    at != std::string::npos ? at
                                            : (pending_.size() >= delimiter_.size() ? pending_.size() - delimiter_.size() + 1 : 0);
                Media(pending_.data(), take);
                pending_.erase(0, take);
                if (at == std::string::npos) return;
                pending_.erase(0, delimiter_.size());
                state_ = State::Close;
                break;
            }
            case State::Close:
                if (pending_.size() < 2) return;
                // "--" right after the delimiter closes the body; anything else, such as the line
                // break before another part, fails. Bytes after the closing "--" are never looked
                // at.
                if (pending_.compare(0, 2, "--") != 0) failed_ = true;  // a third part: not what this endpoint takes
                else state_ = State::Done;
                return;
            case State::Done: return;
            }
        }
    }

    void Media(const char* p, std::size_t n)
    {
        // Media follows the same hold rule as BodySink: bytes are kept until size passes
        // holdLimit, then only size and digest remain.
        if (n == 0) return;
        media_.sha->Update(p, n);
        media_.size += static_cast<std::int64_t>(n);
        if (media_.held) {
            if (media_.size > holdLimit) {
                media_.held = false;
                media_.content.clear();
                media_.content.shrink_to_fit();
            } else {
                media_.content.append(p, n);
            }
        }
    }

public:
    // Set by GoogleDrive after construction, from the scenario's holdLimit.
    std::int64_t holdLimit = 0;

private:
    std::string delimiter_;
    Session& media_;
    State state_ = State::Preamble;
    std::string pending_;
    std::string metadataType_, metadata_, mediaType_;
    bool failed_ = false;
};

class GoogleDrive : public Service {
public:
    GoogleDrive(FakeCloudServer::State& s, FakeCloudRequest& r) : s_(s), r_(r) {}

    std::optional<Reply> Head(Session*&, BodyConsumer*& consumer) override
    {
        path_ = r_.target.substr(0, r_.target.find('?'));
        query_ = QueryOf(r_.target);
        // A POST without Content-Length gets a 411 HTML page before any check of credentials.
        if (r_.method == "POST" && r_.Header("Content-Length").empty()) {
            Reply x;
            x.status = 411;
            x.contentType = "text/html; charset=UTF-8";
            x.body = "<!DOCTYPE html>\n<html lang=en>\n<title>Error 411 (Length Required)!!1</title>\n"
                     "<p><b>411.</b> <ins>That\xe2\x80\x99s an error.</ins>\n"
                     "<p>POST requests require a <code>Content-length</code> header.  <ins>That\xe2\x80\x99s all we know.</ins>\n";
            return x;
        }
        const std::string auth = r_.Header("Authorization");
        const std::string bearer = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        // Exactly one Authorization header is accepted. Its bearer is either an account token with
        // a drive or an access token issued by OAuthToken, which maps to its account; expired
        // tokens are refused either way.
        if (r_.HeaderCount("Authorization") == 1 && !bearer.empty() && !s_.expired.count(bearer)) {
            if (s_.drives.count(bearer)) account_ = bearer;
            else if (auto it = s_.issued.find(bearer); it != s_.issued.end()) account_ = it->second;
        }
        if (account_.empty())
            return GoogleError(401, "authError", "Invalid Credentials", "Authorization", "header");
        if (path_ == "/upload/drive/v2/files") {
            if (r_.method != "POST") return GoogleError(405, "methodNotAllowed", "Method Not Allowed");
            if (query_["uploadType"] != "multipart")
                return GoogleError(400, "invalid", "Invalid Value", "uploadType", "parameter");
            const std::string type = r_.Header("Content-Type");
            const std::string mime = type.substr(0, type.find(';'));
            const std::size_t b = type.find("boundary=");
            if (mime != "multipart/related" || b == std::string::npos)
                return GoogleError(400, "badContent", "Media type '" + type + "' is not supported.");
            // 9 is the length of "boundary=". The value ends at the next ';' and loses its
            // surrounding quotes: "multipart/related; boundary=\"xyz\"" gives xyz.
            std::string boundary = type.substr(b + 9);
            boundary = boundary.substr(0, boundary.find(';'));
            if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
                boundary = boundary.substr(1, boundary.size() - 2);
            if (boundary.empty()) return GoogleError(400, "badContent", "Media type '" + type + "' is not supported.");
            // The upload's session belongs to this request alone and never enters State's session
            // map.
            upload_ = std::make_unique<Session>();
            upload_->token = account_;
            multipart_ = std::make_unique<MultipartReader>(boundary, *upload_);
            multipart_->holdLimit = s_.scenario.holdLimit;
            consumer = multipart_.get();
            return std::nullopt;
        }
        // Serve reaches Head only with a Content-Length of at most 18 digits, so stoll cannot fail
        // here; the leading "0" adds nothing to the value.
        if (r_.Header("Content-Length").size() && std::stoll("0" + r_.Header("Content-Length")) > kMaxApiBody)
            return GoogleError(413, "uploadTooLarge", "Request Too Large");
        return std::nullopt;
    }

    Reply Answer() override
    {
        auto& drive = s_.drives[account_];
        const std::string collection = "/drive/v2/files";
        if (path_ == "/upload/drive/v2/files") return Upload(drive);
        if (path_ == collection) {
            if (r_.method == "GET") return List(drive);
            if (r_.method == "POST") return Create(drive);
            return GoogleError(405, "methodNotAllowed", "Method Not Allowed");
        }
        if (path_.rfind(collection + "/", 0) != 0) return GoogleError(404, "notFound", "Not Found");
        std::string rest = path_.substr(collection.size() + 1);
        // A target of the form ".../files/{id}/trash" trashes the item; the id is URL-decoded and
        // must not contain '/'.
        const bool trash = rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/trash") == 0;
        if (trash) rest.resize(rest.size() - 6);
        const std::string id = UrlDecode(rest, false);
        if (id.empty() || id.find('/') != std::string::npos) return GoogleError(404, "notFound", "Not Found");
        FakeDriveFile* item = Find(drive, id);
        if (!item) return GoogleError(404, "notFound", "File not found: " + id, "file", "other");
        if (trash) {
            if (r_.method != "POST") return GoogleError(405, "methodNotAllowed", "Method Not Allowed");
            item->trashed = true;
            // version goes up with each change, so a client can see that an item changed.
            ++item->version;
            return JsonReply(Resource(*item));
        }
        if (r_.method == "GET") {
            if (query_.count("alt") && query_["alt"] == "media") {
                // Folders and every other "application/vnd.google-apps." type are refused for
                // download with 403.
                if (item->mimeType == kFolderType || item->mimeType.rfind("application/vnd.google-apps.", 0) == 0)
                    return GoogleError(403, "fileNotDownloadable",
                                       "Only files with binary content can be downloaded. Use Export with Docs Editors files.");
                if (!item->content.held && !item->content.pattern)
                    return GoogleError(500, "backendError", "the fake kept only the digest of this file");
                Reply x;
                x.contentType = "application/octet-stream";
                x.stream = item->content;
                return x;
            }
            return JsonReply(Resource(*item));
        }
        if (r_.method == "PUT" || r_.method == "PATCH") {
            Json::Value change;
            if (!ParseJson(r_.body, change) || !change.isObject())
                return GoogleError(400, "parseError", "This API does not support parsing form-encoded input.");
            // Patch semantics: only the members given change.
            if (change.isMember("title")) {
                if (!change["title"].isString()) return GoogleError(400, "invalid", "Invalid value for: title");
                item->title = change["title"].asString();
            }
            if (change.isMember("modifiedDate")) {
                if (!change["modifiedDate"].isString()) return GoogleError(400, "invalid", "Invalid value for: modifiedDate");
                item->modifiedDate = change["modifiedDate"].asString();
            }
            // labels.trashed counts only when it is a bool; any other members are ignored.
            if (change.isMember("labels") && change["labels"].isObject() && change["labels"]["trashed"].isBool())
                item->trashed = change["labels"]["trashed"].asBool();
            // version goes up even when the change named no member.
            ++item->version;
            return JsonReply(Resource(*item));
        }
        return GoogleError(405, "methodNotAllowed", "Method Not Allowed");
    }

private:
    FakeDriveFile* Find(std::map<std::string, FakeDriveFile>& drive, const std::string& id)
    {
        // "root" is an alias for the fixed root id.
        auto it = drive.find(id == "root" ? std::string(FakeCloudServer::kDriveRootId) : id);
        return it == drive.end() ? nullptr : &it->second;
    }

    bool IsFolder(std::map<std::string, FakeDriveFile>& drive, const std::string& id)
    {
        if (id == "root" || id == FakeCloudServer::kDriveRootId) return true;
        FakeDriveFile* f = Find(drive, id);
        return f && f->mimeType == kFolderType;
    }

    // Links are built from the client's Host header, so they lead back to the address the client
    // used.
    std::string Base() const { return "https://" + r_.Header("Host"); }

    // The Drive v2 file resource; version and fileSize are sent as strings.
    Json::Value Resource(const FakeDriveFile& f) const
    {
        Json::Value v(Json::objectValue);
        v["kind"] = "drive#file";
        v["id"] = f.id;
        v["title"] = f.title;
        v["mimeType"] = f.mimeType;
        v["labels"]["starred"] = false;
        v["labels"]["hidden"] = false;
        v["labels"]["trashed"] = f.trashed;
        v["labels"]["restricted"] = false;
        v["labels"]["viewed"] = true;
        v["parents"] = Json::Value(Json::arrayValue);
        if (!f.parentId.empty()) {
            Json::Value parent(Json::objectValue);
            parent["kind"] = "drive#parentReference";
            parent["id"] = f.parentId;
            parent["isRoot"] = f.parentId == FakeCloudServer::kDriveRootId;
            v["parents"].append(parent);
        }
        v["modifiedDate"] = f.modifiedDate;
        v["version"] = std::to_string(f.version);
        // Only binary items have a size, and they get a downloadUrl only when their bytes can be
        // served.
        const bool binary = f.mimeType.rfind("application/vnd.google-apps.", 0) != 0;
        if (binary) {
            v["fileSize"] = std::to_string(f.content.size);
            if (f.content.held || f.content.pattern)
                v["downloadUrl"] = Base() + "/drive/v2/files/" + UrlEncode(f.id) + "?alt=media&source=downloadUrl";
        }
        return v;
    }

    // The one query form this fake knows: the items of a folder that are not trashed.
    static bool FolderOfQuery(const std::string& q, std::string& folder)
    {
        // Accepts only trashed=false and '<id>' in parents. Inside the quotes a backslash takes
        // the next character literally: the text a\'b yields the id a'b, and a lone quote fails.
        static const std::string head = "trashed=false and '", tail = "' in parents";
        if (q.size() < head.size() + tail.size() || q.compare(0, head.size(), head) != 0 ||
            q.compare(q.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string quoted = q.substr(head.size(), q.size() - head.size() - tail.size());
        folder.clear();
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            if (quoted[i] == '\\') {
                if (++i == quoted.size()) return false;
                folder += quoted[i];
            } else if (quoted[i] == '\'') {
                return false;  // an unescaped quote ends the text early
            } else {
                folder += quoted[i];
            }
        }
        return true;
    }

    Reply List(std::map<std::string, FakeDriveFile>& drive)
    {
        std::string folder;
        if (!FolderOfQuery(query_["q"], folder)) return GoogleError(400, "invalid", "Invalid Value", "q", "parameter");
        r_.argPath = folder;
        if (folder == "root") folder = FakeCloudServer::kDriveRootId;
        std::int64_t max = 100;
        if (query_.count("maxResults")) {
            const std::string& m = query_["maxResults"];
            // maxResults must be 1 to 9 digits and at least 1; it is capped at 1000 and then at
            // the scenario's pageSize.
            if (m.empty() || m.size() > 9 || !std::all_of(m.begin(), m.end(), ::isdigit) || std::stoll(m) < 1)
                return GoogleError(400, "invalid", "Invalid Value", "maxResults", "parameter");
            max = std::min<std::int64_t>(std::stoll(m), 1000);
        }
        max = std::min<std::int64_t>(max, s_.scenario.pageSize);
        std::size_t offset = 0;
        if (query_.count("pageToken")) {
            const std::string& t = query_["pageToken"];
            // A page token is "page-" and 1 to 10 digits, the index of the first item; the length
            // cap keeps stoll in range.
            if (t.rfind("page-", 0) != 0 || t.size() < 6 || t.size() > 15 ||
                !std::all_of(t.begin() + 5, t.end(), ::isdigit))
                return GoogleError(400, "invalid", "Invalid Value", "pageToken", "parameter");
            offset = static_cast<std::size_t>(std::stoll(t.substr(5)));
        }
        std::vector<const FakeDriveFile*> all;
        // Children come in id order, the order of the drive map.
        for (const auto& [id, f] : drive)
            if (f.parentId == folder && !f.trashed) all.push_back(&f);
        Json::Value v(Json::objectValue);
        v["kind"] = "drive#fileList";
        v["etag"] = "\"fake\"";
        v["selfLink"] = Base() + r_.target;
        v["items"] = Json::Value(Json::arrayValue);
        std::size_t i = offset;
        for (; i < all.size() && i < offset + static_cast<std::size_t>(max); ++i) v["items"].append(Resource(*all[i]));
        // A next token is sent only while items remain. Example: 5 children with pageSize 2 give
        // page-2, then page-4, then none. nextLink repeats maxResults as the client sent it, empty
        // if it sent none.
        if (i < all.size()) {
            const std::string token = "page-" + std::to_string(i);
            v["nextPageToken"] = token;
            std::string link = Base() + "/drive/v2/files?maxResults=" + query_["maxResults"] + "&pageToken=" + token +
                               "&q=" + UrlEncode(query_["q"]);
            v["nextLink"] = link;
        }
        return JsonReply(v);
    }

    Reply Create(std::map<std::string, FakeDriveFile>& drive)
    {
        Json::Value meta;
        // An empty body counts as {}, so the item takes only defaults.
        if (!ParseJson(r_.body.empty() ? "{}" : r_.body, meta) || !meta.isObject())
            return GoogleError(400, "parseError", "Parse Error");
        FakeDriveFile item;
        if (Reply bad; !FromMetadata(drive, meta, item, bad)) return bad;
        // A metadata-only item without a mimeType is an empty binary file whose bytes count as
        // held.
        if (item.mimeType.empty()) item.mimeType = "application/octet-stream";
        item.content.held = true;
        drive[item.id] = item;
        return JsonReply(Resource(item));
    }

    Reply Upload(std::map<std::string, FakeDriveFile>& drive)
    {
        // Complete needs both parts and the closing delimiter; a body that is cut short or has a
        // third part fails here.
        if (!multipart_->Complete()) return GoogleError(400, "badContent", "Malformed multipart body.");
        if (multipart_->MetadataType().rfind("application/json", 0) != 0)
            return GoogleError(400, "badContent", "Metadata part has invalid content type: " + multipart_->MetadataType());
        Json::Value meta;
        if (!ParseJson(multipart_->Metadata(), meta) || !meta.isObject())
            return GoogleError(400, "parseError", "Parse Error");
        FakeDriveFile item;
        if (Reply bad; !FromMetadata(drive, meta, item, bad)) return bad;
        // The metadata's mimeType wins, then the media part's Content-Type, then
        // "application/octet-stream".
        if (item.mimeType.empty()) item.mimeType = multipart_->MediaType().empty() ? "application/octet-stream"
                                                                                   : multipart_->MediaType();
        item.content.held = upload_->held;
        item.content.content = std::move(upload_->content);
        item.content.size = upload_->size;
        item.content.sha256 = upload_->sha->Final();
        drive[item.id] = item;
        return JsonReply(Resource(item));
    }

    // The members a new item takes from its metadata: title, mimeType, one parent, modifiedDate.
    bool FromMetadata(std::map<std::string, FakeDriveFile>& drive, const Json::Value& meta, FakeDriveFile& item,
                      Reply& bad)
    {
        // The id is taken from the counter before validation, so a refused create still uses up a
        // number.
        item.id = s_.NextId("0BfakeId");
        item.title = "Untitled";
        item.parentId = FakeCloudServer::kDriveRootId;
        item.modifiedDate = "2026-01-01T00:00:00.000Z";
        if (meta.isMember("title")) {
            if (!meta["title"].isString()) return bad = GoogleError(400, "invalid", "Invalid value for: title"), false;
            item.title = meta["title"].asString();
        }
        if (meta.isMember("mimeType")) {
            if (!meta["mimeType"].isString()) return bad = GoogleError(400, "invalid", "Invalid value for: mimeType"), false;
            item.mimeType = meta["mimeType"].asString();
        }
        if (meta.isMember("modifiedDate")) {
            if (!meta["modifiedDate"].isString())
                return bad = GoogleError(400, "invalid", "Invalid value for: modifiedDate"), false;
            item.modifiedDate = meta["modifiedDate"].asString();
        }
        if (meta.isMember("parents")) {
            const Json::Value& parents = meta["parents"];
            // Exactly one parent, given as an object with a string id, and it must be a folder;
            // "root" stands for the root id.
            if (!parents.isArray() || parents.size() != 1 || !parents[0].isObject() || !parents[0]["id"].isString())
                return bad = GoogleError(400, "invalid", "Invalid value for: parents"), false;
            const std::string parent = parents[0]["id"].asString();
            if (!IsFolder(drive, parent)) return bad = GoogleError(404, "notFound", "File not found: " + parent, "file", "other"), false;
            item.parentId = parent == "root" ? std::string(FakeCloudServer::kDriveRootId) : parent;
        }
        // The title goes into the request record for tests to match.
        r_.argPath = item.title;
        return true;
    }

    FakeCloudServer::State& s_;
    FakeCloudRequest& r_;
    std::string path_, account_;
    std::map<std::string, std::string> query_;
    std::unique_ptr<Session> upload_;
    std::unique_ptr<MultipartReader> multipart_;
};

// ---- OAuth 2.0 token endpoint ------------------------------------------------------------------------

// Splits an application/x-www-form-urlencoded body; false for a malformed escape or a repeated field.
bool ParseForm(const std::string& body, std::map<std::string, std::string>& out)
{
    // Unlike UrlDecode, a '%' without two hex digits after it fails the whole form.
    auto decode = [](const std::string& in, std::string& text) {
        text.clear();
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '+') {
                text += ' ';
            } else if (in[i] == '%') {
                if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
                    return false;
                text += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                text += in[i];
            }
        }
        return true;
    };
    std::size_t at = 0;
    // An empty body yields no fields and true. at may reach body.size() after a trailing '&'; that
    // gives an empty field, which is skipped.
    while (at <= body.size() && !body.empty()) {
        std::size_t amp = body.find('&', at);
        if (amp == std::string::npos) amp = body.size();
        const std::string field = body.substr(at, amp - at);
        if (!field.empty()) {
            const std::size_t eq = field.find('=');
            std::string name, value;
            if (!decode(field.substr(0, eq), name) ||
                !decode(eq == std::string::npos ? std::string() : field.substr(eq + 1), value) || out.count(name))
                return false;
            out[name] = value;
        }
        at = amp + 1;
    }
    return true;
}

// The refresh-token grant, as the OAuth 2.0 framework describes it: the client authenticated by its id
// and secret in the form, a new bearer token for the refresh token's account, no new refresh token.
class OAuthToken : public Service {
public:
    OAuthToken(FakeCloudServer::State& s, FakeCloudRequest& r, std::string path, std::string scope)
        : s_(s), r_(r), path_(std::move(path)), scope_(std::move(scope))
    {
    }

    std::optional<Reply> Head(Session*&, BodyConsumer*&) override
    {
        // Each instance serves one fixed path; the query is ignored when matching it.
        if (r_.target.substr(0, r_.target.find('?')) != path_) return Text(404, "Not Found");
        if (r_.method != "POST") return Text(405, "Method Not Allowed");
        const std::string type = r_.Header("Content-Type");
        // Only the media type is compared, so a charset parameter is allowed.
        if (type.substr(0, type.find(';')) != "application/x-www-form-urlencoded")
            return Error(400, "invalid_request", "Bad Request");
        return std::nullopt;
    }

    Reply Answer() override
    {
        if (!ParseForm(r_.body, r_.form)) return Error(400, "invalid_request", "Bad Request");
        auto field = [&](const char* name) {
            auto it = r_.form.find(name);
            return it == r_.form.end() ? std::string() : it->second;
        };
        if (field("grant_type") != "refresh_token")
            return Error(400, "unsupported_grant_type", "Invalid grant_type: " + field("grant_type"));
        const std::string id = field("client_id"), secret = field("client_secret");
        // The id and the secret must both match one configured client.
        const bool client = std::any_of(s_.scenario.oauthClients.begin(), s_.scenario.oauthClients.end(),
                                        [&](const FakeOAuthClient& c) { return c.id == id && c.secret == secret; });
        if (!client) return Error(401, "invalid_client", "The OAuth client was not found.");
        const std::string refresh = field("refresh_token");
        auto owner = s_.refreshOwners.find(refresh);
        // The refresh token must be known and not revoked; an empty one is refused outright.
        if (refresh.empty() || owner == s_.refreshOwners.end() || s_.revokedRefresh.count(refresh))
            return Error(400, "invalid_grant", "Token has been expired or revoked.");
        // The access token joins the next counter value with 12 hex characters from the digest of
        // refresh token and client id, so each grant gets a new token.
        const std::string token = "ya29.fake-" + s_.NextId("") + "-" + Sha256Of(refresh + id).substr(0, 12);
        // The token's account is the refresh token's owner; GoogleDrive::Head resolves it through
        // issued.
        s_.issued[token] = owner->second;
        s_.issuedOrder.push_back(token);
        Json::Value v(Json::objectValue);
        v["access_token"] = token;
        // expires_in is fixed; a token stops working only when a test calls ExpireToken.
        v["expires_in"] = 3599;
        v["scope"] = scope_;
        v["token_type"] = "Bearer";
        return JsonReply(v);
    }

private:
    // The OAuth error body: an error code and a human-readable description.
    static Reply Error(int status, const std::string& error, const std::string& description)
    {
        Json::Value v(Json::objectValue);
        v["error"] = error;
        v["error_description"] = description;
        return JsonReply(v, status);
    }

    FakeCloudServer::State& s_;
    FakeCloudRequest& r_;
    std::string path_, scope_;
};

#include "tests/fakes/FakeCloudLive.inc"

std::unique_ptr<Service> MakeService(FakeCloudServer::State& s, CloudRole role, FakeCloudRequest& r)
{
    // Any role not listed, that is the two Dropbox roles, gets the Dropbox service.
    switch (role) {
    case CloudRole::GoogleToken:
        return std::make_unique<OAuthToken>(s, r, "/oauth2/v3/token", "https://www.googleapis.com/auth/drive");
    case CloudRole::GoogleApi: return std::make_unique<GoogleDrive>(s, r);
    case CloudRole::LiveApi:
    case CloudRole::LiveContent:
    case CloudRole::LiveToken: return std::make_unique<Live>(s, role, r);
    default: return std::make_unique<Dropbox>(s, role, r);
    }
}

bool SendReply(TlsStream& stream, const Reply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    // A 204 has no body, so neither body nor Content-Length is written.
    if (reply.status == 204) return stream.Write(head + "\r\n");  // no body, and no length for it
    if (!reply.stream) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        return stream.Write(head + reply.body);
    }
    const FakeCloudFile& f = *reply.stream;
    // Content-Length comes from the entry's size; held content is written whole, and a pattern is
    // generated in kPiece pieces, byte by byte as PatternSha256 digests it.
    head += "Content-Length: " + std::to_string(f.size) + "\r\n\r\n";
    if (!stream.Write(head)) return false;
    if (!f.pattern) return stream.Write(f.content);
    std::string piece;
    for (std::int64_t at = 0; at < f.size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(f.size - at, kPiece));
        piece.resize(n);
        for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>(CloudPatternByte(at + i));
        if (!stream.Write(piece)) return false;
        at += static_cast<std::int64_t>(n);
    }
    return true;
}

}  // namespace

// Serves requests on one connection until the server stops, the client asks to close, a reply
// calls for a drop, or reading or writing fails.
void FakeCloudServer::Serve(Listener& l, TlsStream& stream)
{
    std::string buffer;
    while (!stopping_) {
        FakeCloudRequest r;
        r.role = l.role;
        if (!ReadHttpHead(stream, buffer, r.method, r.target, r.headers)) break;
        std::int64_t length = 0;
        const std::string lengthText = r.Header("Content-Length");
        // A Content-Length must be 1 to 18 digits, which keeps stoll within int64; no header means
        // an empty body.
        const bool lengthOk = !lengthText.empty() && lengthText.size() < 19 &&
                              std::all_of(lengthText.begin(), lengthText.end(), ::isdigit);
        if (lengthOk) length = std::stoll(lengthText);
        std::optional<Reply> early;
        std::optional<Reply> injected;
        Session* session = nullptr;
        BodyConsumer* consumer = nullptr;
        std::unique_ptr<Service> service;
        {
            std::lock_guard lock(state_->mutex);
            const std::string path = r.target.substr(0, r.target.find('?'));
            // Failures match by role and by exact path, without the query. Each matching failure
            // reached counts the request in seen, and the first that fires ends the search, so
            // failures after it do not count this request. With nth 3, the third matching request
            // gets the reply.
            for (FakeCloudFailure& f : state_->scenario.failures) {
                if (f.role != l.role || f.path != path) continue;
                ++f.seen;
                if (f.nth != 0 && f.seen != f.nth) continue;
                Reply x;
                x.status = f.status;
                x.contentType = f.contentType;
                x.body = f.body;
                if (f.retryAfter >= 0) x.headers.emplace_back("Retry-After", std::to_string(f.retryAfter));
                x.drop = f.action == FakeCloudFailure::Action::Drop;
                x.stallMs = f.action == FakeCloudFailure::Action::Stall ? f.stallMs : 0;
                injected = x;
                break;
            }
            // Chunked bodies and bad lengths are refused without consulting the service. An
            // injected failure also skips the service, so it applies without any credential check.
            if (!r.Header("Transfer-Encoding").empty() || (!lengthText.empty() && !lengthOk)) {
                early = Text(400, "Error: the request body needs a plain Content-Length");
            } else if (!injected) {
                service = MakeService(*state_, l.role, r);
                early = service->Head(session, consumer);
                // After an early reply no body goes into a session or consumer; it is read and
                // discarded.
                if (early) session = nullptr, consumer = nullptr;
                else if ((l.role == CloudRole::DropboxApi || l.role == CloudRole::LiveToken) && length > kMaxApiBody)
                    early = Text(400, "Error: request body too large");
            }
        }
        // A drop or a stall closes the connection anyway, so its body is never read.
        const bool cut = injected && (injected->drop || injected->stallMs);
        BodySink sink{&r, state_->scenario.recordLimit, {}, nullptr, state_->scenario.holdLimit};
        // A session takes its bytes as they stream in; the client sends one request of a session at
        // a time. Every other answer still reads the body, so the client is never cut off mid-send.
        sink.session = session;
        sink.consumer = consumer;
        if (!cut) {
            // The body is read outside the lock, so slow uploads do not block other connections; a
            // body cut short ends the connection, and the request is never recorded.
            if (!ReadBody(stream, buffer, length, sink)) break;
            r.bodySha256 = sink.recordSha.Final();
        }
        Reply reply;
        {
            std::lock_guard lock(state_->mutex);
            // An injected failure wins over an early reply, which wins over Answer.
            if (injected) reply = *injected;
            else if (early) reply = *early;
            else reply = service->Answer();
            // A dropped or stalled request is recorded with status 0, since no reply was sent.
            r.status = reply.drop || reply.stallMs ? 0 : reply.status;
            state_->requests.push_back(r);
        }
        // The observer is copied under the lock and called outside it, so it may use the server's
        // accessors, which take the same mutex, without deadlocking.
        std::function<void(const FakeCloudRequest&)> observer;
        {
            std::lock_guard lock(state_->mutex);
            observer = state_->observer;
        }
        if (observer) observer(r);
        if (reply.stallMs) {
            std::unique_lock lock(state_->mutex);
            // A stall waits for its time or until the destructor sets stopping_, whichever comes
            // first, and then drops.
            state_->stopCv.wait_for(lock, std::chrono::milliseconds(reply.stallMs), [&] { return stopping_.load(); });
            reply.drop = true;
        }
        if (reply.drop) break;
        if (!SendReply(stream, reply)) break;
        // "Connection: close", in any case, ends the connection after the reply.
        if (strcasecmp(r.Header("Connection").c_str(), "close") == 0) break;
    }
}

}  // namespace tarvel::fake
