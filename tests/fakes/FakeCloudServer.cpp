#include "tests/fakes/FakeCloudServer.h"
#include "tests/fakes/FakeTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

namespace tarvel::fake {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::int64_t kMaxApiBody = 1 << 20;
constexpr std::size_t kPiece = 1 << 20;

// ---- text ------------------------------------------------------------------------------------------

std::string Lower(const std::string& utf8)
{
    // Paths compare without regard to case, also outside ASCII.
    std::wstring wide;
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        wide += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(cp)));
        i += 1 + extra;
    }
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

bool ParseJson(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    b["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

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

std::string ParentOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ---- digests ---------------------------------------------------------------------------------------

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string Final()
    {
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

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A download streams the entry's content instead of body.
    std::optional<FakeCloudFile> stream;
    bool drop = false;
    int stallMs = 0;
};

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
    Json::Value v(Json::objectValue);
    v["error_summary"] = summary + "/..";
    v["error"] = error;
    return JsonReply(v, 409);
}

Json::Value Tag(const std::string& tag)
{
    Json::Value v(Json::objectValue);
    v[".tag"] = tag;
    return v;
}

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

Reply WriteConflict(const std::string& outer, bool folder)
{
    const std::string kind = folder ? "folder" : "file";
    Json::Value reason = Tagged("conflict", "conflict", Tag(kind));
    return Conflict(outer + "/conflict/" + kind, Tagged(outer, outer, reason));
}

bool ReadHeadLines(TlsStream& stream, std::string& buffer, FakeCloudRequest& r)
{
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead || !stream.ReadMore(buffer)) return false;
    }
    std::istringstream head(buffer.substr(0, headEnd));
    buffer.erase(0, headEnd + 4);
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream requestLine(line);
    std::string version;
    if (!(requestLine >> r.method >> r.target >> version)) return false;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) return false;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

}  // namespace

const char* CloudRoleName(CloudRole role)
{
    switch (role) {
    case CloudRole::DropboxApi: return "dropbox-api";
    case CloudRole::DropboxContent: return "dropbox-content";
    case CloudRole::LiveApi: return "live-api";
    case CloudRole::LiveContent: return "live-content";
    case CloudRole::LiveToken: return "live-token";
    }
    return "";
}

bool CloudRoleFromName(const std::string& name, CloudRole& role)
{
    for (CloudRole r : {CloudRole::DropboxApi, CloudRole::DropboxContent, CloudRole::LiveApi, CloudRole::LiveContent,
                        CloudRole::LiveToken})
        if (name == CloudRoleName(r)) {
            role = r;
            return true;
        }
    return false;
}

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
    Json::Value root;
    if (!ParseJson(json, root) || !root.isObject()) throw std::runtime_error("the scenario is not a JSON object");
    auto path = [&](const Json::Value& v, const char* what) {
        if (!v.isString()) throw std::runtime_error(std::string("the scenario needs \"") + what + "\" as text");
        std::filesystem::path p = v.asString();
        return p.is_relative() ? baseDir / p : p;
    };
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
    s.certFile = path(root["cert"], "cert");
    s.keyFile = path(root["key"], "key");
    s.pageSize = static_cast<int>(integer(root["pageSize"], "pageSize", s.pageSize));
    if (s.pageSize < 1) throw std::runtime_error("\"pageSize\" must be at least 1");
    s.recordLimit = integer(root["recordLimit"], "recordLimit", s.recordLimit);
    s.holdLimit = integer(root["holdLimit"], "holdLimit", s.holdLimit);
    s.liveUploadLimit = integer(root["liveUploadLimit"], "liveUploadLimit", s.liveUploadLimit);
    const Json::Value& accounts = root["accounts"];
    if (!accounts.isNull() && !accounts.isArray()) throw std::runtime_error("\"accounts\" must be a list");
    for (const Json::Value& a : accounts) {
        if (!a.isObject()) throw std::runtime_error("an account must be an object");
        FakeCloudAccount account;
        account.token = text(a["token"], "token", "");
        for (const Json::Value& t : a["refreshTokens"]) account.refreshTokens.push_back(text(t, "refreshTokens", ""));
        for (const Json::Value& t : a["revokedRefreshTokens"])
            account.revokedRefreshTokens.push_back(text(t, "revokedRefreshTokens", ""));
        if (account.token.empty()) throw std::runtime_error("an account needs a \"token\"");
        for (const Json::Value& t : a["expiredTokens"]) account.expiredTokens.push_back(text(t, "expiredTokens", ""));
        for (const Json::Value& f : a["files"]) {
            if (!f.isObject()) throw std::runtime_error("a file must be an object");
            FakeCloudFile file;
            file.path = text(f["path"], "path", "");
            if (file.path.size() < 2 || file.path[0] != '/' || file.path.back() == '/')
                throw std::runtime_error("a file's \"path\" must start with '/' and name an entry: " + file.path);
            file.folder = f["folder"].isBool() && f["folder"].asBool();
            file.liveId = text(f["liveId"], "liveId", "");
            file.liveType = text(f["liveType"], "liveType", "");
            if (f.isMember("content")) {
                file.content = text(f["content"], "content", "");
            } else if (f.isMember("contentFile")) {
                std::ifstream in(path(f["contentFile"], "contentFile"), std::ios::binary);
                if (!in) throw std::runtime_error("cannot read " + f["contentFile"].asString());
                file.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } else if (f.isMember("pattern")) {
                file.pattern = true;
                file.size = integer(f["pattern"], "pattern", 0);
                if (file.size < 0) throw std::runtime_error("\"pattern\" must not be negative");
            }
            account.files.push_back(std::move(file));
        }
        s.accounts.push_back(std::move(account));
    }
    for (const Json::Value& f : root["failures"]) {
        if (!f.isObject()) throw std::runtime_error("a failure must be an object");
        FakeCloudFailure failure;
        const std::string role = text(f["role"], "role", "dropbox-api");
        if (!CloudRoleFromName(role, failure.role)) throw std::runtime_error("unknown role " + role);
        failure.path = text(f["path"], "path", "");
        failure.nth = static_cast<int>(integer(f["nth"], "nth", 0));
        const std::string action = text(f["action"], "action", "reply");
        if (action == "reply") failure.action = FakeCloudFailure::Action::Reply;
        else if (action == "drop") failure.action = FakeCloudFailure::Action::Drop;
        else if (action == "stall") failure.action = FakeCloudFailure::Action::Stall;
        else throw std::runtime_error("unknown action " + action);
        failure.status = static_cast<int>(integer(f["status"], "status", 500));
        failure.contentType = text(f["contentType"], "contentType", failure.contentType);
        failure.body = text(f["body"], "body", "");
        failure.retryAfter = static_cast<int>(integer(f["retryAfter"], "retryAfter", -1));
        failure.stallMs = static_cast<int>(integer(f["stallMs"], "stallMs", failure.stallMs));
        s.failures.push_back(std::move(failure));
    }
    return s;
}

FakeCloudScenario FakeCloudScenario::Load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(text, file.parent_path());
}

// ---- state -----------------------------------------------------------------------------------------

struct Session {
    std::string token;
    std::int64_t size = 0;
    std::unique_ptr<Sha256> sha = std::make_unique<Sha256>();
    std::string content;
    bool held = true;
};

struct FakeCloudServer::State {
    std::mutex mutex;
    std::condition_variable stopCv;
    FakeCloudScenario scenario;
    std::map<std::string, std::map<std::string, FakeCloudFile>> trees;  // token → lower path → entry
    std::map<std::string, std::string> expired;                        // expired token → account
    std::map<std::string, Session> sessions;
    std::map<std::string, std::pair<std::string, std::vector<FakeCloudFile>>> cursors;  // → token, rest
    std::vector<FakeCloudRequest> requests;
    std::function<void(const FakeCloudRequest&)> observer;
    std::uint64_t counter = 0;
    // The Live side: the URL of each listener (for the links it hands out), access tokens the token
    // endpoint issued and refresh tokens it accepts (→ the account's token), root folder ids, and
    // where a download was redirected (path → account token, lower path).
    std::map<CloudRole, std::string> urls;
    std::map<std::string, std::string> issued;
    std::map<std::string, std::string> liveRefresh;
    std::map<std::string, std::string> liveRoots;
    std::map<std::string, std::pair<std::string, std::string>> liveDownloads;

    std::string NextId(const char* prefix) { return prefix + std::to_string(++counter); }

    std::string LiveId(bool folder)
    {
        char id[64];
        std::snprintf(id, sizeof id, "%s.fa1e5eed%08llx.FA1E5EED!%llu", folder ? "folder" : "file",
                      static_cast<unsigned long long>(counter + 1), static_cast<unsigned long long>(counter + 1));
        ++counter;
        return id;
    }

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
            if (file.held && !file.pattern) file.size = static_cast<std::int64_t>(file.content.size());
            // A generated file's digest is left to whoever asks (PatternSha256): it may be many GiB.
            if (file.sha256.empty() && !file.pattern) file.sha256 = Sha256Of(file.content);
            if (file.rev.empty()) {
                char rev[32];
                std::snprintf(rev, sizeof rev, "%015llx", static_cast<unsigned long long>(++counter));
                file.rev = rev;
            }
        }
        // Parents are folders, made as needed.
        for (std::string parent = ParentOf(file.path); !parent.empty(); parent = ParentOf(parent)) {
            if (!tree.count(Lower(parent))) {
                FakeCloudFile dir;
                dir.path = parent;
                dir.folder = true;
                dir.liveId = LiveId(true);
                tree[Lower(parent)] = dir;
            }
        }
        if (file.liveId.empty()) file.liveId = LiveId(file.folder);
        tree[Lower(file.path)] = std::move(file);
    }

    Json::Value Metadata(const FakeCloudFile& f, bool withTag) const
    {
        Json::Value v(Json::objectValue);
        if (withTag) v[".tag"] = f.folder ? "folder" : "file";
        v["name"] = NameOf(f.path);
        v["path_lower"] = Lower(f.path);
        v["path_display"] = f.path;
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
    int fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::vector<int> openFds;
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::vector<std::unique_ptr<Worker>> workers;
};

// ---- one request -----------------------------------------------------------------------------------

namespace {

// Where a request body goes while it streams in: the record, and an upload session when there is one.
struct BodySink {
    FakeCloudRequest* record;
    std::int64_t recordLimit;
    Sha256 recordSha;
    Session* session = nullptr;
    std::int64_t holdLimit = 0;

    void Take(const char* p, std::size_t n)
    {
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
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = NewServerTlsContext(scenario.certFile, scenario.keyFile);
    ctx_ = ctx;
    auto fail = [&](const std::string& what) {
        for (auto& l : listeners_)
            if (l->fd >= 0) close(l->fd);
        if (wakeFd_ >= 0) close(wakeFd_);
        SSL_CTX_free(ctx);
        throw std::runtime_error(what);
    };
    for (CloudRole role : {CloudRole::DropboxApi, CloudRole::DropboxContent, CloudRole::LiveApi,
                           CloudRole::LiveContent, CloudRole::LiveToken}) {
        auto l = std::make_unique<Listener>();
        l->role = role;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) fail("not an IPv4 address: " + address_);
        l->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l->fd < 0) fail("socket: " + std::string(std::strerror(errno)));
        socklen_t len = sizeof sa;
        if (bind(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l->fd, 64) != 0 ||
            getsockname(l->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            listeners_.push_back(std::move(l));
            fail("cannot listen on " + address_ + ": " + std::strerror(errno));
        }
        l->port = ntohs(sa.sin_port);
        listeners_.push_back(std::move(l));
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) fail("eventfd: " + std::string(std::strerror(errno)));

    for (const FakeCloudAccount& a : scenario.accounts) {
        state_->trees[a.token];
        for (const std::string& t : a.expiredTokens) state_->expired[t] = a.token;
        for (const std::string& t : a.refreshTokens) state_->liveRefresh[t] = a.token;
        for (const FakeCloudFile& f : a.files) state_->Put(a.token, f);
    }
    state_->scenario = std::move(scenario);
    for (auto& l : listeners_) state_->urls[l->role] = Url(l->role);
    for (auto& l : listeners_) {
        Listener* raw = l.get();
        l->thread = std::thread([this, raw] { AcceptLoop(*raw); });
    }
}

FakeCloudServer::~FakeCloudServer()
{
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    state_->stopCv.notify_all();
    for (auto& l : listeners_) l->thread.join();
    {
        std::lock_guard lock(state_->mutex);
        for (auto& l : listeners_)
            for (int fd : l->openFds) shutdown(fd, SHUT_RDWR);
    }
    state_->stopCv.notify_all();
    for (auto& l : listeners_) {
        for (auto& w : l->workers) w->thread.join();
        close(l->fd);
    }
    close(wakeFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::uint16_t FakeCloudServer::Port(CloudRole role) const
{
    for (const auto& l : listeners_)
        if (l->role == role) return l->port;
    return 0;
}

std::string FakeCloudServer::Url(CloudRole role) const
{
    return "https://" + address_ + ":" + std::to_string(Port(role));
}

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

void FakeCloudServer::SetLiveUploadLimit(std::int64_t limit)
{
    std::lock_guard lock(state_->mutex);
    state_->scenario.liveUploadLimit = limit;
}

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

void FakeCloudServer::AcceptLoop(Listener& l)
{
    while (!stopping_) {
        pollfd fds[2] = {{l.fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A client that stops talking must not hold a thread for ever.
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(state_->mutex);
        if (stopping_) {
            close(fd);
            break;
        }
        // Finished workers are joined as new ones come, so a long run does not pile them up.
        std::erase_if(l.workers, [](const std::unique_ptr<Listener::Worker>& w) {
            if (!w->done) return false;
            w->thread.join();
            return true;
        });
        l.openFds.push_back(fd);
        auto worker = std::make_unique<Listener::Worker>();
        Listener::Worker* w = worker.get();
        w->thread = std::thread([this, &l, fd, w] {
            Serve(l, fd);
            w->done = true;
        });
        l.workers.push_back(std::move(worker));
    }
}

namespace {

// Everything the service decides about one request, once its head has arrived. Runs under the lock.
class Dropbox {
public:
    Dropbox(FakeCloudServer::State& s, CloudRole role, FakeCloudRequest& r) : s_(s), role_(role), r_(r) {}

    // Checks what the head alone decides. Empty when the body is to be read.
    std::optional<Reply> Head(Session*& session)
    {
        path_ = r_.target.substr(0, r_.target.find('?'));
        function_ = path_.size() > 4 ? path_.substr(3) : path_;  // "files/list_folder"
        const bool api = path_ == "/2/files/list_folder" || path_ == "/2/files/list_folder/continue" ||
                         path_ == "/2/files/get_metadata" || path_ == "/2/files/move" || path_ == "/2/files/delete" ||
                         path_ == "/2/files/create_folder";
        const bool content = path_ == "/2/files/download" || path_ == "/2/files/upload_session/start" ||
                             path_ == "/2/files/upload_session/append_v2" ||
                             path_ == "/2/files/upload_session/finish";
        if ((role_ == CloudRole::DropboxApi && !api) || (role_ == CloudRole::DropboxContent && !content))
            return Text(404, "Unknown API function: \"" + function_ + "\"");
        if (r_.method != "POST")
            return Text(400, "Error in call to API function \"" + function_ + "\": Only POST is allowed.");
        const std::string auth = r_.Header("Authorization");
        if (auth.empty() || r_.HeaderCount("Authorization") != 1)
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
        if (auth.rfind("Bearer ", 0) != 0)
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": Invalid authorization value in HTTP header \"Authorization\".");
        token_ = auth.substr(7);
        if (!s_.trees.count(token_)) {
            const std::string tag = s_.expired.count(token_) ? "expired_access_token" : "invalid_access_token";
            Json::Value v(Json::objectValue);
            v["error_summary"] = tag + "/...";
            v["error"] = Tag(tag);
            return JsonReply(v, 401);
        }
        if (api) {
            const std::string type = r_.Header("Content-Type");
            if (type.substr(0, type.find(';')) != "application/json")
                return Text(400, "Error in call to API function \"" + function_ +
                                     "\": Bad HTTP \"Content-Type\" header: \"" + type +
                                     "\".  Expecting one of \"application/json\", \"text/plain; charset=dropbox-cors-hack\".");
            return std::nullopt;
        }
        // The content endpoint: the argument travels in a header, ASCII only.
        const std::string argText = r_.Header("Dropbox-API-Arg");
        if (r_.HeaderCount("Dropbox-API-Arg") != 1)
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
        if (std::any_of(argText.begin(), argText.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x7F; }))
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
        if (!ParseJson(argText, arg_) || !arg_.isObject())
            return Text(400, "Error in call to API function \"" + function_ +
                                 "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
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
            if (cursor["offset"].asInt64() != it->second.size) {
                Json::Value e = Tag("incorrect_offset");
                e["correct_offset"] = static_cast<Json::Int64>(it->second.size);
                body_ = Conflict("incorrect_offset", e);
                return std::nullopt;
            }
            session = &it->second;
        } else if (path_ == "/2/files/upload_session/start") {
            newSession_ = s_.NextId("session-");
            Session fresh;
            fresh.token = token_;
            session = &s_.sessions.emplace(newSession_, std::move(fresh)).first->second;
        }
        return std::nullopt;
    }

    // Decides the reply once the body was read.
    Reply Answer()
    {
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
        auto& tree = s_.trees[token_];
        auto find = [&](const std::string& p) -> FakeCloudFile* {
            auto it = tree.find(Lower(p));
            return it == tree.end() ? nullptr : &it->second;
        };
        if (path_ == "/2/files/list_folder") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
            if (!p.empty() && p[0] != '/') return bad("path: 'root' did not match pattern '(/(.|[\\r\\n])*)?|id:.*|(ns:[0-9]+(/.*)?)'");
            if (!p.empty()) {
                FakeCloudFile* f = find(p);
                if (!f) return LookupError("path", "not_found");
                if (!f->folder) return LookupError("path", "not_folder");
            }
            std::vector<FakeCloudFile> all;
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
            std::vector<FakeCloudFile> rest = std::move(it->second.second);
            s_.cursors.erase(it);
            return Page(rest);
        }
        if (path_ == "/2/files/get_metadata") {
            std::string p;
            if (!text(arg_, "path", p)) return bad("path: missing");
            r_.argPath = p;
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
            FakeCloudFile* f = p.empty() ? nullptr : find(p);
            if (!f) return LookupError("path_lookup", "not_found");
            Json::Value v(Json::objectValue);
            v["metadata"] = s_.Metadata(*f, true);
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
            if (to.size() < 2 || to[0] != '/') return bad("to_path: malformed");
            // A change of letter case alone is a rename of the same entry.
            if (FakeCloudFile* t = find(to); t && Lower(to) != Lower(from)) return WriteConflict("to", t->folder);
            const std::string key = Lower(from);
            std::vector<FakeCloudFile> moved;
            for (auto it = tree.begin(); it != tree.end();) {
                if (it->first == key || it->first.rfind(key + "/", 0) == 0) {
                    FakeCloudFile m = it->second;
                    m.path = to + m.path.substr(from.size());
                    moved.push_back(std::move(m));
                    it = tree.erase(it);
                } else {
                    ++it;
                }
            }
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
            if (!f->held && !f->pattern) return Text(500, "the fake kept only the digest of this file");
            Reply r;
            r.contentType = "application/octet-stream";
            r.headers.emplace_back("Dropbox-API-Result", Json(s_.Metadata(*f, false)));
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
        if (cursor["offset"].asInt64() != session.size) {
            Json::Value e = Tag("incorrect_offset");
            e["correct_offset"] = static_cast<Json::Int64>(session.size);
            return Conflict("lookup_failed/incorrect_offset", Tagged("lookup_failed", "lookup_failed", e));
        }
        if (p.size() < 2 || p[0] != '/' || p.back() == '/') return bad("commit.path: malformed");
        FakeCloudFile* existing = find(p);
        if (existing && (existing->folder || mode != "overwrite")) {
            Json::Value e = Tagged("path", "path", Tagged("conflict", "conflict", Tag(existing->folder ? "folder" : "file")));
            e["path"]["upload_session_id"] = it->first;
            return Conflict(std::string("path/conflict/") + (existing->folder ? "folder" : "file"), e);
        }
        if (mode != "add" && mode != "overwrite") return bad("commit.mode: unknown");
        FakeCloudFile file;
        file.path = existing ? existing->path : p;  // an overwrite keeps the stored name's case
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

#include "tests/fakes/FakeCloudLive.inc"

bool IsLiveRole(CloudRole role)
{
    return role == CloudRole::LiveApi || role == CloudRole::LiveContent || role == CloudRole::LiveToken;
}

bool SendReply(TlsStream& stream, const Reply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    if (reply.status == 204) return stream.Write(head + "\r\n");  // no body, and no length for it
    if (!reply.stream) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        return stream.Write(head + reply.body);
    }
    const FakeCloudFile& f = *reply.stream;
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

void FakeCloudServer::Serve(Listener& l, int fd)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        TlsStream stream(ssl);
        std::string buffer;
        while (!stopping_) {
            FakeCloudRequest r;
            r.role = l.role;
            if (!ReadHeadLines(stream, buffer, r)) break;
            std::int64_t length = 0;
            const std::string lengthText = r.Header("Content-Length");
            const bool lengthOk = !lengthText.empty() && lengthText.size() < 19 &&
                                  std::all_of(lengthText.begin(), lengthText.end(), ::isdigit);
            if (lengthOk) length = std::stoll(lengthText);
            std::optional<Reply> early;
            std::optional<Reply> injected;
            Session* session = nullptr;
            std::optional<Dropbox> service;
            std::optional<Live> live;
            {
                std::lock_guard lock(state_->mutex);
                const std::string path = r.target.substr(0, r.target.find('?'));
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
                if (!r.Header("Transfer-Encoding").empty() || (!lengthText.empty() && !lengthOk)) {
                    early = Text(400, "Error: the request body needs a plain Content-Length");
                } else if (!injected && IsLiveRole(l.role)) {
                    live.emplace(*state_, l.role, r);
                    early = live->Head(session);
                    if (early) session = nullptr;
                    else if (l.role != CloudRole::LiveApi && length > kMaxApiBody)
                        early = Text(400, "Error: request body too large");
                } else if (!injected) {
                    service.emplace(*state_, l.role, r);
                    early = service->Head(session);
                    if (early) session = nullptr;
                    else if (l.role == CloudRole::DropboxApi && length > kMaxApiBody)
                        early = Text(400, "Error: request body too large");
                }
            }
            const bool cut = injected && (injected->drop || injected->stallMs);
            BodySink sink{&r, state_->scenario.recordLimit, {}, nullptr, state_->scenario.holdLimit};
            // A session takes its bytes as they stream in; the client sends one request of a session at
            // a time. Every other answer still reads the body, so the client is never cut off mid-send.
            sink.session = session;
            if (!cut) {
                if (!ReadBody(stream, buffer, length, sink)) break;
                r.bodySha256 = sink.recordSha.Final();
            }
            Reply reply;
            {
                std::lock_guard lock(state_->mutex);
                if (injected) reply = *injected;
                else if (early) reply = *early;
                else if (live) reply = live->Answer();
                else reply = service->Answer();
                r.status = reply.drop || reply.stallMs ? 0 : reply.status;
                state_->requests.push_back(r);
            }
            std::function<void(const FakeCloudRequest&)> observer;
            {
                std::lock_guard lock(state_->mutex);
                observer = state_->observer;
            }
            if (observer) observer(r);
            if (reply.stallMs) {
                std::unique_lock lock(state_->mutex);
                state_->stopCv.wait_for(lock, std::chrono::milliseconds(reply.stallMs), [&] { return stopping_.load(); });
                reply.drop = true;
            }
            if (reply.drop) break;
            if (!SendReply(stream, reply)) break;
            if (strcasecmp(r.Header("Connection").c_str(), "close") == 0) break;
        }
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(state_->mutex);
    l.openFds.erase(std::remove(l.openFds.begin(), l.openFds.end(), fd), l.openFds.end());
    close(fd);
}

}  // namespace tarvel::fake
