/*
 * Runs a fake of the company sign-in servlet over TLS for tests: a scenario (parsed from JSON or
 * built in code) lists accounts with their secrets, profiles and scripted errors, plus canned
 * replies and delays per operation. Each connection is handled by Serve, which reads HTTP requests
 * one after another, passes each to Answer and writes the serialized reply. Answer records the
 * request and notifies the observer, applies any delay, then returns a 404, a canned reply or the
 * JSON that Protocol builds from the form fields. Requests, log records, issued tokens and the
 * scenario are shared by all connections and guarded by one mutex, so tests can inspect and change
 * them while the server runs.
 */
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/fakes/FakeTls.h"

#include "agent/core/OutdoorProfileKey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvel::fake {

namespace {

// Largest request body accepted, in bytes; a larger Content-Length or chunked total ends the
// connection instead of growing the buffer.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr const char* kServletPath = "/TarvelServlet/Tarvel";

// Value of one hex digit in either letter case, or -1 so the caller can reject a malformed escape.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form-decodes in into out: '+' becomes a space and "%XY" the byte 0xXY. Returns false for a '%'
// without two hex digits after it, e.g. "50%" or "%G1"; out is then partial.
bool Decode(const std::string& in, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            // A '%' needs two more characters; with "ab%4" (size 4, '%' at 2) 2 + 2 >= 4, so it
            // fails instead of reading past the end.
            if (i + 2 >= in.size()) return false;
            const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return true;
}

// 16 random bytes as 32 lower-case hex characters; a failing random source throws rather than
// handing out a predictable token.
std::string NewToken()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ToJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// The outdoor profile as the company server protects it: Base64 of AES-256-CBC (PKCS#7 padding)
// under SHA-256 of the password and the agent's fixed IV.
std::string ProtectOutdoorProfile(const std::string& plain, const std::string& password)
{
    // The key is the 32-byte SHA-256 digest of the password, matching AES-256's key size.
    unsigned char key[32];
    unsigned int keyLength = 0;
    if (!EVP_Digest(password.data(), password.size(), key, &keyLength, EVP_sha256(), nullptr))
        throw std::runtime_error("scenario: the outdoor profile could not be protected");
    // Room for the plaintext plus padding: PKCS#7 adds 1 to 16 bytes, so 32 extra bytes always
    // suffice.
    std::string cipher(plain.size() + 32, '\0');
    int length = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key,
                           reinterpret_cast<const unsigned char*>(kOutdoorProfileIv)) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + length, &last) == 1;
    // Freed before the check so the context is released on failure too; EVP_CIPHER_CTX_free
    // accepts a null pointer.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("scenario: the outdoor profile could not be protected");
    // Update and Final together wrote length + last bytes, e.g. 20 plain bytes give 16 + 16 = 32.
    cipher.resize(static_cast<std::size_t>(length + last));
    // Base64 takes 4 characters per started 3 bytes, plus one for the terminating NUL
    // EVP_EncodeBlock writes; 32 cipher bytes give 4 * 11 + 1 = 45, and the returned 44 trims the
    // NUL.
    std::string text(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         reinterpret_cast<const unsigned char*>(cipher.data()),
                                                         static_cast<int>(cipher.size()))));
    return text;
}

// Reason phrase for the status line; any status not listed gets a generic phrase, which clients
// ignore.
const char* Reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Scenario helpers: an absent or null key yields the fallback, a value of the wrong JSON type
// throws with the key's name.
std::string Str(const Json::Value& obj, const char* key, const std::string& fallback = {})
{
    const Json::Value& v = obj[key];
    if (v.isNull()) return fallback;
    if (!v.isString()) throw std::runtime_error(std::string("scenario: \"") + key + "\" must be a string");
    return v.asString();
}

std::int64_t Int(const Json::Value& obj, const char* key, std::int64_t fallback)
{
    const Json::Value& v = obj[key];
    if (v.isNull()) return fallback;
    if (!v.isIntegral())
        throw std::runtime_error(std::string("scenario: \"") + key + "\" must be an integer");
    return v.asInt64();
}

bool Bool(const Json::Value& obj, const char* key)
{
    const Json::Value& v = obj[key];
    if (v.isNull()) return false;
    if (!v.isBool()) throw std::runtime_error(std::string("scenario: \"") + key + "\" must be true or false");
    return v.asBool();
}

// Status defaults to 200 and the content type to FakeReply's own default; framing defaults to
// "length".
FakeReply ParseReply(const Json::Value& r)
{
    if (!r.isObject()) throw std::runtime_error("scenario: a reply must be an object");
    FakeReply reply;
    reply.status = static_cast<int>(Int(r, "status", 200));
    reply.contentType = Str(r, "content_type", reply.contentType);
    reply.body = Str(r, "body");
    const std::string framing = Str(r, "framing", "length");
    if (framing == "length")
        reply.framing = FakeReply::Framing::Length;
    else if (framing == "chunked")
        reply.framing = FakeReply::Framing::Chunked;
    else if (framing == "none")
        reply.framing = FakeReply::Framing::None;
    else
        throw std::runtime_error("scenario: framing must be \"length\", \"chunked\" or \"none\"");
    return reply;
}

// Reads one request. False when the peer closed or sent something that is not HTTP.
bool ReadRequest(TlsStream& stream, std::string& buffer, FakeRequest& request)
{
    // buffer belongs to the connection, so bytes read past one request stay in it for the next
    // request on the same connection.
    if (!ReadHttpHead(stream, buffer, request.method, request.target, request.headers)) return false;
    const std::string length = request.Header("Content-Length");
    // Chunked framing wins over Content-Length when both are present; with neither the body stays
    // empty.
    const bool chunked = strcasestr(request.Header("Transfer-Encoding").c_str(), "chunked") != nullptr;
    if (chunked) {
        for (;;) {
            std::size_t eol;
            while ((eol = buffer.find("\r\n")) == std::string::npos) {
                if (!stream.ReadMore(buffer)) return false;
            }
            // strtoul stops at the first non-hex character, so chunk extensions after ';' are
            // ignored.
            const std::size_t size = std::strtoul(buffer.substr(0, eol).c_str(), nullptr, 16);
            // Checked before waiting for the data, so a huge size cannot overflow eol + 2 + size +
            // 2 or make the buffer grow without bound.
            if (size > kMaxBody || request.body.size() + size > kMaxBody) return false;
            while (buffer.size() < eol + 2 + size + 2) {
                if (!stream.ReadMore(buffer)) return false;
            }
            request.body.append(buffer, eol + 2, size);
            // Drops the size line, the data and its trailing CRLF; for the last chunk (size 0)
            // this removes the empty line that ends the body.
            buffer.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else if (!length.empty()) {
        // A non-numeric Content-Length parses as 0 and gives an empty body.
        const std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
        if (size > kMaxBody) return false;
        while (buffer.size() < size) {
            if (!stream.ReadMore(buffer)) return false;
        }
        request.body = buffer.substr(0, size);
        buffer.erase(0, size);
    }
    return true;
}

std::string Serialize(const FakeReply& reply)
{
    // The status line always names HTTP/1.1, whatever version the client used.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (!reply.contentType.empty()) out += "Content-Type: " + reply.contentType + "\r\n";
    switch (reply.framing) {
    case FakeReply::Framing::Length:
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        break;
    case FakeReply::Framing::Chunked: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        char size[32];
        // An empty chunked body is sent as the terminating zero chunk alone, since a zero-sized
        // chunk would end the body early.
        if (!reply.body.empty()) {
            std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
            out += size + reply.body + "\r\n";
        }
        out += "0\r\n\r\n";
        break;
    }
    // No length is sent, so the body ends when the connection closes; Serve closes after such a
    // reply.
    case FakeReply::Framing::None: out += "Connection: close\r\n\r\n" + reply.body; break;
    }
    return out;
}

} // namespace

// Splits an application/x-www-form-urlencoded body on '&' and then on the first '=', decoding both
// sides. "a=1&b" gives ("a","1") and ("b",""), and "&&" gives empty-named fields; duplicates are
// kept in order. False on a bad percent escape.
bool DecodeFormBody(const std::string& body, std::vector<std::pair<std::string, std::string>>& fields)
{
    fields.clear();
    // An empty body has no fields; without this the loop would add one empty-named field.
    if (body.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = body.find('&', start);
        const std::string pair =
            body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const std::size_t eq = pair.find('=');
        std::string name, value;
        if (!Decode(pair.substr(0, eq), name)) return false;
        if (eq != std::string::npos && !Decode(pair.substr(eq + 1), value)) return false;
        fields.emplace_back(std::move(name), std::move(value));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return true;
}

// First value of the field, or an empty string when absent; HasField tells an absent field from an
// empty one.
std::string FakeRequest::Field(const std::string& name) const
{
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return {};
}

bool FakeRequest::HasField(const std::string& name) const
{
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

// Header names are compared without regard to case; the first match wins.
std::string FakeRequest::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return {};
}

FakeScenario FakeScenario::Parse(const std::string& json, const std::filesystem::path& baseDir)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors))
        throw std::runtime_error("scenario is not JSON: " + errors);
    if (!root.isObject()) throw std::runtime_error("scenario: the root must be an object");
    FakeScenario s;
    // Relative certificate and key paths are taken from baseDir, so a scenario file can name files
    // beside itself.
    auto resolve = [&](const std::string& p) {
        std::filesystem::path path(p);
        return path.is_relative() ? baseDir / path : path;
    };
    const std::string cert = Str(root, "certificate"), key = Str(root, "key");
    if (cert.empty() || key.empty())
        throw std::runtime_error("scenario: \"certificate\" and \"key\" are required");
    s.certFile = resolve(cert);
    s.keyFile = resolve(key);
    // Absent "token_lifetime" keeps the struct's default.
    s.tokenLifetime = Int(root, "token_lifetime", s.tokenLifetime);
    const Json::Value& lifetimes = root["renew_lifetimes"];
    if (!lifetimes.isNull() && !lifetimes.isArray())
        throw std::runtime_error("scenario: \"renew_lifetimes\" must be a list");
    for (const Json::Value& l : lifetimes) {
        if (!l.isIntegral()) throw std::runtime_error("scenario: a renewal lifetime must be an integer");
        s.renewLifetimes.push_back(l.asInt64());
    }
    const Json::Value& accounts = root["accounts"];
    if (!accounts.isNull() && !accounts.isArray())
        throw std::runtime_error("scenario: \"accounts\" must be a list");
    for (const Json::Value& a : accounts) {
        if (!a.isObject()) throw std::runtime_error("scenario: an account must be an object");
        FakeAccount account;
        account.userName = Str(a, "user_name");
        if (account.userName.empty()) throw std::runtime_error("scenario: an account needs a \"user_name\"");
        account.authId = static_cast<int>(Int(a, "auth_id", 1));
        const Json::Value& secrets = a["secrets"];
        if (!secrets.isNull() && !secrets.isObject())
            throw std::runtime_error("scenario: \"secrets\" must be an object");
        // Keys of "secrets" are sign-in type numbers written as JSON object keys, so they arrive
        // as strings and are parsed here.
        for (const auto& key : secrets.getMemberNames()) {
            if (!secrets[key].isString()) throw std::runtime_error("scenario: a secret must be a string");
            char* end = nullptr;
            errno = 0;
            const long id = std::strtol(key.c_str(), &end, 10);
            // Rejects "", trailing characters ("1a"), overflow (errno) and values that do not fit
            // an int before the cast below.
            if (key.empty() || *end || errno || id < INT32_MIN || id > INT32_MAX)
                throw std::runtime_error(
                    "scenario: a key of \"secrets\" must be a sign-in type number, not \"" + key + "\"");
            account.secrets[static_cast<int>(id)] = secrets[key].asString();
        }
        account.userProfile = a["user_profile"];
        if (a.isMember("offline_user_profile")) {
            const Json::Value& offline = a["offline_user_profile"];
            // An object is stored as its text, as the server would store the outdoor profile; one
            // marked "protect" is sent protected with the account's password (sign-in type 1).
            if (offline.isObject() && offline.isMember("protect")) {
                if (!offline["protect"].isBool())
                    throw std::runtime_error("scenario: \"protect\" must be true or false");
                Json::Value plain = offline;
                plain.removeMember("protect");
                if (!offline["protect"].asBool()) {
                    account.offlineProfile = ToJson(plain);
                } else {
                    auto password = account.secrets.find(1);
                    if (password == account.secrets.end())
                        throw std::runtime_error(
                            "scenario: a protected outdoor profile needs the account's password (secret \"1\")");
                    account.offlineProfile = ProtectOutdoorProfile(ToJson(plain), password->second);
                }
            } else {
                // A string is stored as given, so a scenario can supply an already protected text;
                // any other non-null value is stored as compact JSON.
                account.offlineProfile = offline.isString() ? offline.asString() : ToJson(offline);
            }
        }
        // Both renewal flags default to false when absent, through Bool.
        account.profileUpdate = static_cast<int>(Int(a, "profile_update", 0));
        account.renewProfileUpdate = Bool(a, "renew_profile_update");
        account.renewOfflineProfileUpdate = Bool(a, "renew_offline_profile_update");
        const Json::Value& errs = a["errors"];
        if (!errs.isNull() && !errs.isObject())
            throw std::runtime_error("scenario: \"errors\" must be an object");
        for (const auto& op : errs.getMemberNames()) {
            const Json::Value& e = errs[op];
            if (!e.isObject()) throw std::runtime_error("scenario: an error must be an object");
            FakeError error;
            error.errcode = static_cast<int>(Int(e, "errcode", 1));
            error.msg = Str(e, "msg");
            // first -1 means the error answers every request of that operation; N means only the
            // first N, after which the operation proceeds.
            error.first = static_cast<int>(Int(e, "first", -1));
            account.errors[op] = error;
        }
        s.accounts.push_back(std::move(account));
    }
    const Json::Value& replies = root["replies"];
    if (!replies.isNull() && !replies.isObject())
        throw std::runtime_error("scenario: \"replies\" must be an object");
    for (const auto& op : replies.getMemberNames()) s.replies[op] = ParseReply(replies[op]);
    const Json::Value& delays = root["delays"];
    if (!delays.isNull() && !delays.isObject())
        throw std::runtime_error("scenario: \"delays\" must be an object");
    for (const auto& op : delays.getMemberNames()) {
        if (!delays[op].isIntegral() || delays[op].asInt64() < 0)
            throw std::runtime_error("scenario: a delay must be a number of milliseconds");
        // Negative delays are rejected here, so a stored delay is zero or more.
        s.delaysMs[op] = delays[op].asInt();
    }
    return s;
}

FakeScenario FakeScenario::Load(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the scenario " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    // Relative paths inside the file resolve against the file's own folder.
    return Parse(text.str(), file.parent_path());
}

FakeCompanyServer::FakeCompanyServer(const std::string& address, FakeScenario scenario, std::uint16_t port)
    : address_(address), port_(port), scenario_(std::move(scenario))
{
    // A client that hangs up mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The context must outlive the acceptor, which uses it for every connection.
    SSL_CTX* ctx = NewServerTlsContext(scenario_.certFile, scenario_.keyFile);
    ctx_ = ctx;
    try {
        // If listening fails (e.g. FakeAddressInUse), the context is freed and the exception
        // passes on to the caller.
        acceptor_ = std::make_unique<TlsAcceptor>(ListenTcp(address_, port_), ctx, 10,
                                                  [this](TlsStream& stream) { Serve(stream); });
    } catch (...) {
        SSL_CTX_free(ctx);
        throw;
    }
}

FakeCompanyServer::~FakeCompanyServer()
{
    // The acceptor goes first so no connection is still using the TLS context when it is freed.
    acceptor_.reset();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::unique_ptr<FakeCompanyServer> FakeCompanyServer::StartOnLoopback(
    FakeScenario scenario, const std::function<void(const std::string& address, FakeScenario&)>& prepare)
{
    // 250 hosts in each of 64 third-octet values; n maps to "127.0.(n / 250).(n % 250 + 2)", e.g.
    // n = 251 gives 127.0.1.3.
    constexpr unsigned kCandidates = 250 * 64; // 127.0.0.2 to 127.0.63.251
    // Starting from a point derived from the process id spreads test processes running at once
    // over different addresses, so they seldom collide.
    const unsigned start = static_cast<unsigned>(getpid()) * 7 % kCandidates;
    for (unsigned i = 0; i < kCandidates; ++i) {
        const unsigned n = (start + i) % kCandidates;
        const std::string address = "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
        // prepare gets a fresh copy on every attempt, so values it derives from the address always
        // match the address actually tried.
        FakeScenario s = scenario;
        if (prepare) prepare(address, s);
        try {
            // Only an address in use moves on to the next candidate; any other failure propagates
            // at once.
            return std::make_unique<FakeCompanyServer>(address, std::move(s));
        } catch (const FakeAddressInUse&) {
        }
    }
    throw std::runtime_error("no free loopback address for the fake company server");
}

std::string FakeCompanyServer::Url() const
{
    return "https://" + address_ + ":" + std::to_string(port_) + kServletPath;
}

// Returns copies under the lock, so callers may read them while connections keep adding records.
std::vector<FakeRequest> FakeCompanyServer::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeLogRecord> FakeCompanyServer::LogRecords() const
{
    std::lock_guard lock(mutex_);
    return logRecords_;
}

void FakeCompanyServer::SetReply(const std::string& operation, FakeReply reply)
{
    std::lock_guard lock(mutex_);
    // Takes effect for the next request of that operation; a canned reply bypasses every account
    // check.
    scenario_.replies[operation] = std::move(reply);
}

void FakeCompanyServer::ClearReply(const std::string& operation)
{
    std::lock_guard lock(mutex_);
    scenario_.replies.erase(operation);
}

void FakeCompanyServer::SetDelay(const std::string& operation, int milliseconds)
{
    std::lock_guard lock(mutex_);
    scenario_.delaysMs[operation] = milliseconds;
}

// Applies to every account with this user name and does nothing when none matches; the count of
// answered errors starts again from 0.
void FakeCompanyServer::SetError(const std::string& userName, const std::string& operation, int errcode,
                                 const std::string& msg, int first)
{
    std::lock_guard lock(mutex_);
    for (auto& account : scenario_.accounts)
        if (account.userName == userName) account.errors[operation] = FakeError{errcode, msg, first, 0};
}

void FakeCompanyServer::SetObserver(std::function<void(const FakeRequest&)> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Handles one connection until the peer closes, sends something unreadable, a write fails, the
// reply has no framing, or the request asked for "Connection: close".
void FakeCompanyServer::Serve(TlsStream& stream)
{
    std::string buffer;
    for (;;) {
        FakeRequest request;
        if (!ReadRequest(stream, buffer, request)) break;
        const FakeReply reply = Answer(request);
        if (!stream.Write(Serialize(reply))) break;
        if (reply.framing == FakeReply::Framing::None ||
            strcasecmp(request.Header("Connection").c_str(), "close") == 0)
            break;
    }
}

FakeReply FakeCompanyServer::Answer(const FakeRequest& incoming)
{
    // A copy, so the decoded form fields can be stored with the recorded request.
    FakeRequest request = incoming;
    const bool formOk = DecodeFormBody(request.body, request.fields);
    std::function<void(const FakeRequest&)> observer;
    {
        std::lock_guard lock(mutex_);
        // Every request is recorded first, including those answered with 404, a canned reply or a
        // malformed-request error.
        requests_.push_back(request);
        observer = observer_;
    }
    // Called outside the lock, so the observer runs without holding the server's mutex while it
    // works.
    if (observer) observer(request);

    int delayMs = 0;
    {
        std::lock_guard lock(mutex_);
        // The delay is looked up by the form's operation field and applies before any answer, even
        // a 404.
        if (auto d = scenario_.delaysMs.find(request.Field("operation")); d != scenario_.delaysMs.end())
            delayMs = d->second;
    }
    // Sleeping without the lock keeps a delayed request from holding up other connections.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

    FakeReply reply;
    // Only the exact servlet path is served; a query string or trailing slash gives this HTML 404.
    if (request.target != kServletPath) {
        reply.status = 404;
        reply.contentType = "text/html";
        reply.body = "<html><body><h1>404 Not Found</h1></body></html>";
        return reply;
    }
    {
        std::lock_guard lock(mutex_);
        auto canned = scenario_.replies.find(request.Field("operation"));
        // A canned reply wins over the protocol even for a non-POST or malformed form body.
        if (canned != scenario_.replies.end()) return canned->second;
    }
    Json::Value answer;
    if (!formOk || request.method != "POST") {
        answer["errcode"] = kFakeErrBadForm;
        answer["msg"] = "malformed request";
    } else {
        answer = Protocol(request);
    }
    reply.body = ToJson(answer);
    return reply;
}

Json::Value FakeCompanyServer::Protocol(const FakeRequest& request)
{
    const std::string op = request.Field("operation");
    const std::string user = request.Field("user_name");
    Json::Value answer;
    auto error = [&](int code, const std::string& msg) {
        answer = Json::Value(Json::objectValue);
        answer["errcode"] = code;
        answer["msg"] = msg;
        return answer;
    };
    static const std::vector<std::string> kOperations = {
        "enable", "auth_account", "get_offline_profile", "renew_quorvtkn", "get_status", "get_userprofile",
        "logout", "write_log"};
    // An unknown operation is reported before the user is looked up, so it wins over "no such
    // user".
    if (std::find(kOperations.begin(), kOperations.end(), op) == kOperations.end())
        return error(kFakeErrUnknownOperation, "unknown operation");

    std::lock_guard lock(mutex_);
    auto account = std::find_if(scenario_.accounts.begin(), scenario_.accounts.end(),
                                [&](const FakeAccount& a) { return a.userName == user; });
    if (account == scenario_.accounts.end()) return error(kFakeErrNoSuchUser, "no such user");
    // Scripted errors come before authentication and token checks. With first = 2 the first two
    // requests of the operation fail and the third is answered normally.
    if (auto e = account->errors.find(op);
        e != account->errors.end() && (e->second.first < 0 || e->second.answered < e->second.first)) {
        ++e->second.answered;
        return error(e->second.errcode, e->second.msg);
    }

    auto authenticated = [&] {
        // A missing or non-numeric user_authid parses as 0 and is looked up as sign-in type 0.
        const int id = std::atoi(request.Field("user_authid").c_str());
        auto secret = account->secrets.find(id);
        return secret != account->secrets.end() && secret->second == request.Field("user_authstr");
    };
    auto tokenValid = [&] {
        // The token must exist and have been issued to this same user; another user's valid token
        // is refused.
        auto t = tokens_.find(request.Field("quorvtkn"));
        return t != tokens_.end() && t->second == user;
    };

    answer["errcode"] = 0;
    answer["msg"] = "";
    // enable, get_status, auth_account and get_offline_profile need no session token; every later
    // branch is reached only with a valid one.
    if (op == "enable") {
        answer["auth_id"] = account->authId;
    } else if (op == "get_status") {
        answer["profile_update"] = account->profileUpdate;
    } else if (op == "auth_account") {
        if (!authenticated()) return error(kFakeErrAuthFailed, "authentication failed");
        const std::string token = NewToken();
        // tokens_ maps each live token to its user; a new sign-in adds a token and leaves older
        // ones valid.
        tokens_[token] = user;
        answer["loginservertime"] = static_cast<Json::Int64>(NowMs());
        answer["quorvtkn"] = token;
        answer["quorvtkn_duedate"] = static_cast<Json::Int64>(scenario_.tokenLifetime);
        answer["offline_user_profile"] = account->offlineProfile;
        answer["user_profile"] =
            account->userProfile.isNull() ? Json::Value(Json::objectValue) : account->userProfile;
    } else if (op == "get_offline_profile") {
        if (!authenticated()) return error(kFakeErrAuthFailed, "authentication failed");
        answer["offline_user_profile"] = account->offlineProfile;
    } else if (!tokenValid()) {
        return error(kFakeErrInvalidToken, "invalid token");
    } else if (op == "renew_quorvtkn") {
        // Renewal retires the presented token, so it fails if sent again.
        tokens_.erase(request.Field("quorvtkn"));
        const std::string token = NewToken();
        tokens_[token] = user;
        answer["new_quorvtkn"] = token;
        std::int64_t lifetime = scenario_.tokenLifetime;
        // renewals_ counts every renewal on this server, across all accounts; with lifetimes [60,
        // 30] the first renewal gets 60 and the second and later ones 30.
        if (!scenario_.renewLifetimes.empty())
            lifetime = scenario_.renewLifetimes[std::min(renewals_, scenario_.renewLifetimes.size() - 1)];
        ++renewals_;
        answer["quorvtkn_remainingtime"] = static_cast<Json::Int64>(lifetime);
        answer["userprofile_update"] = account->renewProfileUpdate;
        answer["offline_userprofile_update"] = account->renewOfflineProfileUpdate;
    } else if (op == "get_userprofile") {
        answer["user_profile"] =
            account->userProfile.isNull() ? Json::Value(Json::objectValue) : account->userProfile;
        answer["offline_user_profile"] = account->offlineProfile;
    } else if (op == "logout") {
        tokens_.erase(request.Field("quorvtkn"));
    } else if (op == "write_log") {
        FakeLogRecord record;
        record.userName = user;
        record.fileName = request.Field("log_filename");
        // Recorded separately so a test can tell an absent rename name from an empty one.
        record.hasRenameName = request.HasField("log_rename_name");
        record.renameName = request.Field("log_rename_name");
        record.filePath = request.Field("log_filepath");
        record.action = request.Field("log_action");
        record.isFile = request.Field("log_is_file");
        record.accessTime = request.Field("log_accesstime");
        logRecords_.push_back(std::move(record));
    }
    return answer;
}

bool FakeCompanyServer::ReplaceProfile(const std::string& userName, Json::Value userProfile)
{
    std::lock_guard lock(mutex_);
    // Only the first account with this name is changed; false when none has it.
    for (FakeAccount& a : scenario_.accounts) {
        if (a.userName != userName) continue;
        a.userProfile = std::move(userProfile);
        return true;
    }
    return false;
}

bool FakeCompanyServer::SetProfileUpdate(const std::string& userName, int profileUpdate)
{
    std::lock_guard lock(mutex_);
    for (FakeAccount& a : scenario_.accounts) {
        if (a.userName != userName) continue;
        a.profileUpdate = profileUpdate;
        return true;
    }
    return false;
}

} // namespace tarvel::fake
