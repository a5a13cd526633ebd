#include "Common/http/HttpClient.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

// Apart: GCC 12 reports a false "maybe uninitialized" in std::regex's compiler in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Common/config/ZQ_Config.h"
#include "Common/http/HttpCancel.h"
#include "platform/sys/Sockets.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Utf8.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kInitialBodyCapacity = 10240;
constexpr int kAttempts = 3;
constexpr int kMaxRedirects = 10;  // as many automatic redirects as Windows's HTTP stack follows

// ---- text ------------------------------------------------------------------------------------------

std::string ToUtf8(const std::wstring& w)
{
    return tarvel::platform::EncodeUtf8Lenient(w);
}

// Decodes UTF-8 up to the first zero byte, as the Windows conversion does without MB_ERR_INVALID_CHARS:
// every byte that does not start a well-formed sequence becomes U+FFFD.
std::wstring FromUtf8(const unsigned char* p, size_t n)
{
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    return tarvel::platform::DecodeUtf8Lenient(text.substr(0, text.find('\0')));
}

std::wstring FromUtf8(const std::string& s)
{
    return FromUtf8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& what)
{
    auto it = std::search(text.begin(), text.end(), what.begin(), what.end(),
                          [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
    return it != text.end();
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA(text);
}

// ---- URLs ------------------------------------------------------------------------------------------

// Characters that may not travel raw in a request line are percent-encoded, as Windows's HTTP stack
// does for a URL it was not told is escaped already; everything else (including '%') is kept.
std::string EscapeUnsafe(const std::string& url)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    std::string port;    // the scheme's own when the URL names none
};

// Credentials and a request's body belong to the origin they were given for.
bool SameOrigin(const UrlParts& a, const UrlParts& b)
{
    return a.scheme == b.scheme && EqualsNoCase(a.host, b.host) && a.port == b.port;
}

// Splits an absolute http or https URL. Returns 0 or the error to report.
DWORD SplitUrl(const std::string& url, UrlParts& parts)
{
    CURLU* h = curl_url();
    if (!h) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD error = 0;
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (rc != CURLUE_OK) {
        error = ERROR_WINHTTP_INVALID_URL;
    } else if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    } else if (curl_url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK || host[0] == '\0') {
        error = ERROR_WINHTTP_INVALID_URL;
    } else {
        parts.scheme = scheme;
        std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), AsciiLower);
        parts.host = host;
        if (curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) parts.port = port;
        if (parts.scheme != "http" && parts.scheme != "https") error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(h);
    return error;
}

// ---- extra CA ------------------------------------------------------------------------------------

// The product's own setting: a company server with a CA of its own is trusted once the
// administrator names that CA's file here.
std::string CaFileSetting()
{
    std::string path;
    return RegReadString("Software\\Holmvard\\Tarvel", "CAFile", path) ? path : std::string();
}

std::mutex g_caProviderMutex;
HttpClient::CaFileProvider g_caProvider;

std::string ExtraCaFile()
{
    if (const char* env = std::getenv("TARVEL_CA_FILE"); env && *env) return env;
    HttpClient::CaFileProvider provider;
    {
        std::lock_guard<std::mutex> lock(g_caProviderMutex);
        provider = g_caProvider;
    }
    return provider ? provider() : CaFileSetting();
}

// The trust store of every connection: the system's CA bundle and folder (the transport's built-in
// defaults) plus the extra CA file. Parsing the system bundle takes tens of milliseconds, and every
// request opens its own connection, so one store is built per process and shared (stores are
// reference-counted and safe to share between threads). It is built again when the extra CA's path
// or content or the system bundle changes. A file that cannot be read adds nothing (the peer is then checked against
// the system's store alone) so that a bad setting never opens a hole.
struct TrustPaths {
    std::string bundle;  // the transport's default CA file
    std::string folder;  // its default CA folder
};

const TrustPaths& SystemTrustPaths()
{
    static const TrustPaths paths = [] {
        TrustPaths p;
        if (CURL* probe = curl_easy_init()) {
            char* value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) p.bundle = value;
            value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) p.folder = value;
            curl_easy_cleanup(probe);
        }
        return p;
    }();
    return paths;
}

// What the system bundle is now: replacing it (as the system's CA update does) builds the store again.
std::string FileStamp(const std::string& path)
{
    std::error_code ec;
    if (path.empty()) return "-";
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return "missing";
    auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return "missing";
    return std::to_string(size) + "@" + std::to_string(time.time_since_epoch().count());
}

// The extra CA file's bytes: small, and compared whole, so a file rewritten in place is never mistaken
// for the one loaded before.
std::string FileBytes(const std::string& path)
{
    constexpr std::streamsize kMax = 1 << 20;
    if (path.empty()) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return "missing";
    std::string bytes(static_cast<size_t>(kMax), '\0');
    in.read(bytes.data(), kMax);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::mutex g_storeMutex;
X509_STORE* g_store = nullptr;  // one reference held here
std::string g_storeKey;

// A new reference to the shared store for this extra CA file; null when none can be made.
X509_STORE* SharedTrustStore(const std::string& extraCa)
{
    const TrustPaths& paths = SystemTrustPaths();
    const std::string key = FileStamp(paths.bundle) + '\n' + extraCa + '\n' + FileBytes(extraCa);
    std::lock_guard<std::mutex> lock(g_storeMutex);
    if (!g_store || key != g_storeKey) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        if (!paths.bundle.empty()) X509_STORE_load_file(store, paths.bundle.c_str());
        if (!paths.folder.empty()) X509_STORE_load_path(store, paths.folder.c_str());
        if (!extraCa.empty() && X509_STORE_load_file(store, extraCa.c_str()) != 1)
            Trace("HttpClient: the CA file %s could not be loaded", extraCa.c_str());
        ERR_clear_error();
        // As the transport sets up a store of its own.
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        if (g_store) X509_STORE_free(g_store);
        g_store = store;
        g_storeKey = key;
    }
    X509_STORE_up_ref(g_store);
    return g_store;
}

// Runs for every new TLS connection: the transport was told to load no CA of its own, and the
// connection gets the shared store instead.
CURLcode UseSharedTrustStore(CURL*, void* sslctx, void* userptr)
{
    const auto* extraCa = static_cast<const std::string*>(userptr);
    X509_STORE* store = SharedTrustStore(*extraCa);
    if (!store) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes the reference
    return CURLE_OK;
}

// ---- errors ----------------------------------------------------------------------------------------

DWORD WinHttpErrorFromCurl(CURLcode rc)
{
    switch (rc) {
    case CURLE_OK: return ERROR_SUCCESS;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED: return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

// ---- request headers -------------------------------------------------------------------------------

struct HeaderLine {
    std::string name;
    std::string value;
};

// Splits the caller's header text into lines (CR LF, a lone LF or a lone CR each end a line, so no line
// can smuggle another into the request) and joins repeated names with "; ". A line without a colon is
// not sent; it is reported in *error and the rest go on.
std::vector<HeaderLine> SplitHeaderLines(const std::string& text, DWORD* error)
{
    std::vector<HeaderLine> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (Trim(line).empty()) continue;
        size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
        if (name.empty()) {
            *error = ERROR_WINHTTP_INVALID_HEADER;
            continue;
        }
        std::string_view value = Trim(line.substr(colon + 1));
        auto same = std::find_if(lines.begin(), lines.end(), [&](const HeaderLine& h) { return EqualsNoCase(h.name, name); });
        if (same != lines.end()) {
            if (!value.empty()) same->value += (same->value.empty() ? "" : "; ") + std::string(value);
        } else {
            lines.push_back({std::string(name), std::string(value)});
        }
    }
    return lines;
}

bool HasHeader(const std::vector<HeaderLine>& lines, std::string_view name)
{
    return std::any_of(lines.begin(), lines.end(), [&](const HeaderLine& h) { return EqualsNoCase(h.name, name); });
}

void RemoveHeader(std::vector<HeaderLine>& lines, std::string_view name)
{
    std::erase_if(lines, [&](const HeaderLine& h) { return EqualsNoCase(h.name, name); });
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

// ---- session ---------------------------------------------------------------------------------------

struct HttpSession {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // owns the connection cache, so a retry may reuse a kept-alive connection
    // Sockets opened for the request in progress and not closed since: the transport says nothing
    // of a TCP connection until its TLS hand-shake is over, so the client watches them itself.
    std::vector<curl_socket_t> freshSockets;

    ~HttpSession()
    {
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
    }
};

namespace {

// The session outlives every connection of its cache, so it is what the socket callbacks are given
// (a connection closed later, by another request or by the session's end, still finds it).
curl_socket_t OpenSocket(void* session, curlsocktype purpose, curl_sockaddr* address)
{
    curl_socket_t fd = tarvel::platform::sys::OpenSocket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN)
        static_cast<HttpSession*>(session)->freshSockets.push_back(fd);
    return fd;
}

int CloseSocket(void* session, curl_socket_t fd)
{
    std::erase(static_cast<HttpSession*>(session)->freshSockets, fd);
    return tarvel::platform::sys::CloseSocket(fd);
}

// A socket whose connect finished has a peer; one still connecting, or that failed, has none.
curl_socket_t ConnectedSocket(const std::vector<curl_socket_t>& sockets)
{
    auto it = std::find_if(sockets.begin(), sockets.end(),
                           [](curl_socket_t fd) { return tarvel::platform::sys::SocketConnected(fd); });
    return it == sockets.end() ? CURL_SOCKET_BAD : *it;
}

std::unique_ptr<HttpSession> OpenSession()
{
    static std::once_flag once;
    static CURLcode globalInit = CURLE_OK;
    std::call_once(once, [] { globalInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (globalInit != CURLE_OK) return nullptr;
    auto s = std::make_unique<HttpSession>();
    s->easy = curl_easy_init();
    s->multi = curl_multi_init();
    if (!s->easy || !s->multi) return nullptr;
    return s;
}

// One response as it arrives. Kept apart from the client until it is known to be the one delivered,
// so that the response of a followed redirect never shows.
struct Response {
    explicit Response(std::uint64_t bodyLimit = 0) : limit(bodyLimit) {}

    std::uint64_t limit;       // the largest body this request's kind accepts
    bool started = false;      // a status line arrived
    bool headersDone = false;  // the empty line after the headers arrived
    std::string headers;       // raw block, lines ended by CR LF, with the closing empty line
    std::string status;
    std::unique_ptr<BYTE[]> body;  // held bytes, then a zero
    size_t capacity = 0;
    size_t held = 0;
    bool allocFailed = false;
    bool overLimit = false;         // the body announced or brought more than the limit
    bool beyondClient = false;      // ... and more than the client could ever hold
    bool headersTooLarge = false;   // the header block passed its bound
    std::optional<unsigned long long> announced;  // Content-Length of this response

    // Room for needed bytes and the zero after them. The buffer grows only with bytes that arrived,
    // never on the word of a Content-Length, so a length announced but not sent costs nothing; it
    // doubles, but not past the announced length (an honest reply ends in one buffer of its size)
    // nor past the limit. Nothing is zero-filled: untouched pages are never committed.
    bool Grow(size_t needed)
    {
        if (body && needed < capacity) return true;
        size_t cap = capacity ? capacity : kInitialBodyCapacity;
        while (cap <= needed) cap *= 2;
        std::uint64_t ceiling = limit + 1;
        if (announced && *announced >= needed) ceiling = std::min<std::uint64_t>(ceiling, *announced + 1);
        cap = static_cast<size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(ceiling, needed + 1)));
        std::unique_ptr<BYTE[]> grown(new (std::nothrow) BYTE[cap]);
        if (!grown) return false;
        if (held) std::memcpy(grown.get(), body.get(), held);
        grown[held] = 0;
        body = std::move(grown);
        capacity = cap;
        return true;
    }
};

struct Transfer {
    Response response;
    HttpBodySource* source = nullptr;
    curl_off_t sourceLength = 0;
    curl_off_t sourceSent = 0;
    DWORD sourceError = 0;  // why the source could not give its bytes
    bool requestStarted = false;  // the connection was up and the request began to go out
    Clock::time_point lastActivity;
    curl_off_t headerBytes = 0;

    static int OnPrereq(void* self, char*, char*, int, int)
    {
        auto* t = static_cast<Transfer*>(self);
        t->requestStarted = true;
        t->lastActivity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        size_t len = size * count;
        t->headerBytes += static_cast<curl_off_t>(len);
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        Response& r = t->response;
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new response (an interim 1xx one is replaced by the next).
            r = Response(r.limit);
            r.started = true;
            size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                r.status = std::string(rest.substr(0, rest.find(' ')));
            }
        } else if (!r.started || r.headersDone) {
            return len;
        }
        if (r.headers.size() + line.size() + 2 > HttpClient::kMaxHeaderBytes) {
            r.headersTooLarge = true;
            return 0;
        }
        r.headers.append(line);
        r.headers += "\r\n";
        if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                           EqualsNoCase(Trim(line.substr(0, colon)), "Content-Length")) {
            std::string_view value = Trim(line.substr(colon + 1));
            if (!value.empty() && value.size() <= 19 &&
                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                r.announced = std::stoull(std::string(value));
        }
        if (line.empty()) {
            r.headersDone = true;
            // A body longer than this kind of reply can be is refused before any of it is read.
            if (r.announced && *r.announced > r.limit) {
                r.overLimit = true;
                r.beyondClient = *r.announced > HttpClient::kMaxResponseBytes;
                return 0;
            }
            if (!r.Grow(0)) {
                r.allocFailed = true;
                return 0;
            }
        }
        return len;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self)
    {
        auto* t = static_cast<Transfer*>(self);
        Response& r = t->response;
        size_t len = size * count;
        if (len == 0) return 0;
        if (len > r.limit - r.held) {
            // Reading stops here, before the bytes past the limit are held.
            r.overLimit = true;
            r.beyondClient = len > HttpClient::kMaxResponseBytes - r.held;
            return 0;
        }
        if (!r.Grow(r.held + len)) {
            // Reading stops here; the bytes held so far stay.
            r.allocFailed = true;
            return 0;
        }
        std::memcpy(r.body.get() + r.held, data, len);
        r.held += len;
        r.body[r.held] = 0;
        return len;
    }
};

// The body source's piece of the request. Never more than the announced length goes out; a source
// that ends or fails early aborts the transfer.
size_t ReadSource(char* buffer, size_t size, size_t count, void* self)
{
    auto* t = static_cast<Transfer*>(self);
    curl_off_t left = t->sourceLength - t->sourceSent;
    size_t want = static_cast<size_t>(std::min<curl_off_t>(left, static_cast<curl_off_t>(size * count)));
    if (want == 0) return 0;
    DWORD error = 0;
    std::int64_t got = t->source->Read(reinterpret_cast<BYTE*>(buffer), want, error);
    if (got <= 0 || static_cast<size_t>(got) > want) {
        t->sourceError = got < 0 && error ? error : ERROR_HANDLE_EOF;
        return CURL_READFUNC_ABORT;
    }
    t->sourceSent += got;
    return static_cast<size_t>(got);
}

// The transport rewinds a body it must send again on the same hop.
int SeekSource(void* self, curl_off_t offset, int origin)
{
    auto* t = static_cast<Transfer*>(self);
    DWORD error = 0;
    if (offset != 0 || origin != SEEK_SET || !t->source->Rewind(error)) return CURL_SEEKFUNC_FAIL;
    t->sourceSent = 0;
    return CURL_SEEKFUNC_OK;
}

struct HopResult {
    CURLcode code = CURLE_OK;
    bool stalled = false;
    bool cancelled = false;
};

struct HopLimits {
    long connectMs;      // resolving and the TCP connect; 0: the transport's own limit
    int sendTimeout;     // stall limits in milliseconds; 0 or less: none
    int receiveTimeout;  // also bounds the TLS hand-shake (and a proxy's tunnel set-up)
    const std::atomic<bool>* cancel = nullptr;
};

// How often a transfer with a cancel flag looks at it while nothing else wakes it.
constexpr int kCancelPollMs = 50;

// Drives one request to its end. Resolving and the TCP connect are held to the connect time-out; the
// TLS hand-shake after it, like every read, to the receive time-out, as Windows's HTTP stack does (a
// short connect time-out must not cut a hand-shake over a slow line). Once the request began to go
// out, the send and receive time-outs limit how long the transfer may go without any byte moving; a
// slow but moving download may take as long as it needs.
long long MillisecondsSince(Clock::time_point from, Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count();
}

// The watch before the request begins to go out: resolving and the TCP connect held to the connect
// limit, then the hand-shake to the receive limit, its clock started again whenever the peer
// acknowledges more of ours.
class ConnectWatch {
public:
    ConnectWatch(HttpSession& s, const HopLimits& limits, Clock::time_point start)
        : s_(s), limits_(limits), start_(start)
    {
    }

    // False once a limit has run out; else `waitMs` is cut to the time left.
    bool Check(Clock::time_point now, int& waitMs)
    {
        if (connected_ != CURL_SOCKET_BAD &&
            std::find(s_.freshSockets.begin(), s_.freshSockets.end(), connected_) == s_.freshSockets.end())
            connected_ = CURL_SOCKET_BAD;  // closed; the transport reports the failure itself
        if (!connectedAt_ && (connected_ = ConnectedSocket(s_.freshSockets)) != CURL_SOCKET_BAD) {
            connectedAt_ = now;
            activity_ = now;
        }
        if (connected_ != CURL_SOCKET_BAD) {
            if (auto progress = tarvel::platform::sys::TcpProgress(connected_)) {
                // The SYN counts as one acknowledged byte.
                if (progress->first <= 1 || *progress != progress_) activity_ = now;
                progress_ = *progress;
            }
        }
        // Looked at again soon while connecting, so the hand-shake's limit starts when it does.
        if (!connectedAt_) waitMs = 50;
        const long long limit = connectedAt_ ? limits_.receiveTimeout : limits_.connectMs;
        if (limit <= 0) return true;
        const long long spent = MillisecondsSince(connectedAt_ ? activity_ : start_, now);
        if (spent >= limit) return false;
        waitMs = static_cast<int>(std::clamp<long long>(limit - spent, 1, waitMs));
        return true;
    }

private:
    HttpSession& s_;
    const HopLimits& limits_;
    const Clock::time_point start_;
    curl_socket_t connected_ = CURL_SOCKET_BAD;
    std::optional<Clock::time_point> connectedAt_;
    Clock::time_point activity_{};
    std::pair<std::uint64_t, std::uint64_t> progress_{0, 0};
};

// The watch once the request is going out: the send limit while the body goes, the receive limit
// after it, each for a time without any byte moving.
class StallWatch {
public:
    StallWatch(HttpSession& s, Transfer& t, curl_off_t bodyLength, const HopLimits& limits)
        : s_(s), t_(t), bodyLength_(bodyLength), limits_(limits)
    {
    }

    bool Check(Clock::time_point now, int& waitMs)
    {
        curl_off_t up = 0, down = 0;
        curl_easy_getinfo(s_.easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(s_.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        if (up != lastUp_ || down != lastDown_ || t_.headerBytes != lastHeader_) {
            t_.lastActivity = now;
            lastUp_ = up, lastDown_ = down, lastHeader_ = t_.headerBytes;
        }
        const int limit = (up < bodyLength_) ? limits_.sendTimeout : limits_.receiveTimeout;
        if (limit <= 0) return true;
        const long long idle = MillisecondsSince(t_.lastActivity, now);
        if (idle >= limit) return false;
        waitMs = static_cast<int>(std::clamp<long long>(limit - idle, 1, 1000));
        return true;
    }

private:
    HttpSession& s_;
    Transfer& t_;
    const curl_off_t bodyLength_;
    const HopLimits& limits_;
    curl_off_t lastUp_ = -1, lastDown_ = -1, lastHeader_ = -1;
};

// One turn of the transport: false once the transfer has ended, with its result in `result`.
bool Perform(HttpSession& s, HopResult& result)
{
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
        result.code = CURLE_OUT_OF_MEMORY;
        return false;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(s.multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == s.easy) {
            result.code = m->data.result;
            done = true;
        }
    }
    if (done) return false;
    if (running == 0) {
        result.code = CURLE_RECV_ERROR;
        return false;
    }
    return true;
}

// Drives one request to its end. Resolving and the TCP connect are held to the connect time-out; the
// TLS hand-shake after it, like every read, to the receive time-out, as Windows's HTTP stack does (a
// short connect time-out must not cut a hand-shake over a slow line). Once the request began to go
// out, the send and receive time-outs limit how long the transfer may go without any byte moving; a
// slow but moving download may take as long as it needs.
HopResult RunTransfer(HttpSession& s, Transfer& t, curl_off_t bodyLength, const HopLimits& limits)
{
    HopResult result;
    s.freshSockets.clear();
    if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) {
        result.code = CURLE_FAILED_INIT;
        return result;
    }
    // The hand-shake's clock runs from the moment the peer has something of ours to answer: time
    // the client spends before its first byte (loading the CA store) is its own, not the peer's.
    ConnectWatch connecting(s, limits, Clock::now());
    StallWatch moving(s, t, bodyLength, limits);
    for (;;) {
        if (limits.cancel && limits.cancel->load()) {
            result.code = CURLE_ABORTED_BY_CALLBACK;
            result.cancelled = true;
            break;
        }
        if (!Perform(s, result)) break;
        int waitMs = 1000;
        const auto now = Clock::now();
        if (!(t.requestStarted ? moving.Check(now, waitMs) : connecting.Check(now, waitMs))) {
            result.code = CURLE_OPERATION_TIMEDOUT;
            result.stalled = true;
            break;
        }
        if (limits.cancel) waitMs = std::min(waitMs, kCancelPollMs);
        curl_multi_poll(s.multi, nullptr, 0, waitMs, nullptr);
    }
    curl_multi_remove_handle(s.multi, s.easy);
    return result;
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What stays the same over every attempt and hop of one request.
struct RequestPlan {
    std::string method;
    std::string startUrl;
    UrlParts startParts;
    std::string caFile;
    std::string agent;
    const std::atomic<bool>* cancel = nullptr;
    std::uint64_t bodyLimit = 0;
    HopLimits limits{0, 0, 0, nullptr};
    // The transport's own connect limit takes in the hand-shake too; it only backs up the client's
    // watch of the two phases (0: the transport's default).
    long transportConnectMs = 0;
};

// One hop's transport options: everything but the body and the headers.
void SetHopOptions(HttpSession& session, const std::string& url, const RequestPlan& plan, Transfer& transfer)
{
    CURL* e = session.easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, plan.agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, plan.transportConnectMs);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &session);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &session);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Every connection gets the process's shared store (system CAs and the extra CA), so the
    // transport loads none of its own.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &plan.caFile);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
}

// The hop's method and body (from the source, else the data). False when the source cannot start
// again from its first byte (transfer.sourceError says why).
bool SetHopBody(CURL* e, const HttpClient& client, bool withBody, const std::string& method, Transfer& transfer,
                curl_off_t& bodyLength)
{
    bodyLength = 0;
    if (withBody && client.postSource) {
        // Every attempt and hop sends the body from its first byte.
        DWORD rewindError = 0;
        if (!client.postSource->Rewind(rewindError)) {
            transfer.sourceError = rewindError ? rewindError : ERROR_READ_FAULT;
            return false;
        }
        bodyLength = client.postSourceLength;
        transfer.source = client.postSource;
        transfer.sourceLength = bodyLength;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodyLength);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadSource);
        curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekSource);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &transfer);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (withBody) {
        bodyLength = client.postData ? client.postDataLength : 0;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodyLength);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                         client.postData ? reinterpret_cast<const char*>(client.postData.get()) : "");
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return true;
}

// The caller's header lines, held in `list` for as long as the hop runs.
void SetHopHeaders(CURL* e, const std::vector<HeaderLine>& headers, bool withBody, Slist& list)
{
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown) {
            (void)list.release();
            list.reset(grown);
        }
    };
    for (const HeaderLine& h : headers) add(h.name + ": " + h.value);
    // A request waits for no "100 Continue", and a body gets no content type the caller did not give.
    if (!HasHeader(headers, "Expect")) add("Expect:");
    if (withBody && !HasHeader(headers, "Content-Type")) add("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
}

// Where one hop's request goes and what it carries.
struct Hop {
    std::string url;
    UrlParts parts;
    std::string method;
    bool withBody = false;
    std::vector<HeaderLine> headers;
};

// After a hop's reply: true when it redirects and the redirect is to be followed (the hop then
// describes the next request); false when the reply is delivered as it is.
bool FollowRedirect(CURL* e, Hop& hop)
{
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || !location) return false;
    std::string next = location;
    UrlParts nextParts;
    // Never from https down to http: that response is delivered as it is.
    if (SplitUrl(next, nextParts) != 0 || (hop.parts.scheme == "https" && nextParts.scheme == "http")) return false;
    const bool toGet = status == 303 || ((status == 301 || status == 302) && hop.method == "POST");
    const bool sameOrigin = SameOrigin(hop.parts, nextParts);
    // A body (a refresh token, a client secret, a password, a file) goes only to the origin it
    // was given for: a redirect that would carry it elsewhere is delivered as it is.
    if (hop.withBody && !toGet && !sameOrigin) {
        Trace("HttpClient: a redirect to another origin would carry the body; not followed");
        return false;
    }
    if (toGet) {
        hop.method = "GET";
        hop.withBody = false;
        RemoveHeader(hop.headers, "Content-Length");
        RemoveHeader(hop.headers, "Content-Type");
    }
    // Credentials are for the origin they were given for: scheme, host and port.
    if (!sameOrigin) RemoveHeader(hop.headers, "Authorization");
    hop.url = std::move(next);
    hop.parts = nextParts;
    return true;
}

// One attempt: the request and the redirects it follows, up to kMaxRedirects. `reachedServer`
// tells whether any of its requests began to go out.
HopResult RunAttempt(HttpSession& session, const HttpClient& client, const RequestPlan& plan, Hop hop,
                     Transfer& transfer, bool& reachedServer)
{
    HopResult result;
    for (int redirects = 0;; ++redirects) {
        transfer = Transfer();
        transfer.response = Response(plan.bodyLimit);
        SetHopOptions(session, hop.url, plan, transfer);
        curl_off_t bodyLength = 0;
        if (!SetHopBody(session.easy, client, hop.withBody, hop.method, transfer, bodyLength)) return result;
        Slist list;
        SetHopHeaders(session.easy, hop.headers, hop.withBody, list);

        result = RunTransfer(session, transfer, bodyLength, plan.limits);
        reachedServer = reachedServer || transfer.requestStarted;
        if (result.code != CURLE_OK || transfer.response.allocFailed || transfer.sourceError) return result;
        if (!FollowRedirect(session.easy, hop)) return result;
        if (redirects == kMaxRedirects) {
            result.code = CURLE_TOO_MANY_REDIRECTS;
            return result;
        }
    }
}

// What a reply's header block says of its body.
struct BodyFraming {
    bool hasLength = false;
    bool chunked = false;
    bool html = false;
    DWORD contentLength = 0; // with hasLength
};

BodyFraming ReadBodyFraming(const std::string& headers)
{
    BodyFraming framing;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t end = headers.find("\r\n", pos);
        if (end == std::string::npos) end = headers.size();
        std::string_view line(headers.data() + pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length") && !value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            unsigned long long v = 0;
            for (char c : value) v = std::min<unsigned long long>(v * 10 + (c - '0'), 0xFFFFFFFFull);
            framing.contentLength = static_cast<DWORD>(v);
            framing.hasLength = true;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            std::string lower(value);
            std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
            framing.chunked = framing.chunked || lower.find("chunked") != std::string::npos;
        } else if (EqualsNoCase(name, "Content-Type")) {
            framing.html = EqualsNoCase(Trim(value.substr(0, value.find(';'))), "text/html");
        }
    }
    return framing;
}

// How one attempt ended: with the answer, for good, or to be tried again.
enum class Outcome { Answered, Fatal, Retry };

// The request's fixed parts; false (lastError set) when it cannot be sent at all.
bool PlanRequest(HttpClient& c, const std::wstring& methodIn, RequestPlan& plan)
{
    if (c.url.empty()) {
        c.lastError = ERROR_PATH_NOT_FOUND;
        return false;
    }
    plan.method = ToUtf8(methodIn);
    std::transform(plan.method.begin(), plan.method.end(), plan.method.begin(), [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    if (plan.method != "GET" && plan.method != "POST" && plan.method != "PUT" && plan.method != "DELETE") {
        c.lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!c.session) {
        c.session = OpenSession();
        if (!c.session) {
            c.lastError = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
    }
    plan.startUrl = EscapeUnsafe(ToUtf8(c.url));
    if (DWORD e = SplitUrl(plan.startUrl, plan.startParts)) {
        c.lastError = e;
        return false;
    }
    plan.caFile = ExtraCaFile();
    plan.agent = ToUtf8(c.userAgent);
    plan.cancel = c.cancelFlag ? c.cancelFlag : CurrentHttpCancelFlag();
    plan.bodyLimit = std::min(c.maxResponseBytes, HttpClient::kMaxResponseBytes);
    plan.limits = HopLimits{0, c.sendTimeout, c.receiveTimeout, plan.cancel};
    if (c.connectTimeout > 0) plan.limits.connectMs = c.connectTimeout + (c.resolveTimeout > 0 ? c.resolveTimeout : 0);
    if (plan.limits.connectMs > 0 && c.receiveTimeout > 0)
        plan.transportConnectMs = plan.limits.connectMs + c.receiveTimeout;
    return true;
}

// A reply refused whole leaves nothing of itself behind.
void ForgetResponse(HttpClient& c)
{
    c.responseHeaders.clear();
    c.statusCode.clear();
    c.responseContent.clear();
    c.responseBytes.reset();
    c.responseByteCount = 0;
}

// Keeps the reply that arrived; whether it is the answer.
Outcome TakeResponse(HttpClient& c, int attempt, const RequestPlan& plan, Response& r, const HopResult& hop)
{
    // The response that arrived is kept, also when its body was cut short.
    c.responseHeaders = FromUtf8(r.headers);
    c.statusCode = FromUtf8(r.status);
    std::vector<std::wstring> found;
    if (HttpClient::RegexMatchAll(L"charset={[A-Za-z0-9\\-_]+}", c.responseHeaders, found) && !found.empty()) c.charset = found.front();
    const BodyFraming framing = ReadBodyFraming(r.headers);
    if (framing.hasLength) c.contentLength = framing.contentLength;
    if (!framing.hasLength && framing.chunked) c.contentLength = static_cast<DWORD>(r.held);
    if (!r.body) r.Grow(0);
    if (r.body) {
        c.responseBytes = std::move(r.body);
        c.responseByteCount = static_cast<DWORD>(r.held);
        // The ANSI code page is UTF-8 on this platform, so every c.charset decodes as UTF-8; a
        // well-formed text ends at its first zero byte, and malformed bytes become U+FFFD.
        // A raw download keeps its bytes only.
        if (c.rawDownload) c.responseContent.clear();
        else c.responseContent = FromUtf8(c.responseBytes.get(), c.responseByteCount);
    }
    if (r.allocFailed) {
        c.lastError = ERROR_NOT_ENOUGH_MEMORY;
        return Outcome::Fatal;
    }
    if (hop.code != CURLE_OK) return Outcome::Retry;
    // A page cut short is only suspected where nothing else could tell: an HTML reply without a
    // length. Replies with a length or chunks are checked by the transport.
    if (plan.method == "GET" && framing.html && !framing.hasLength && !framing.chunked &&
        ContainsNoCase(c.responseContent, L"<html>") && !ContainsNoCase(c.responseContent, L"</html>")) {
        c.lastError = ERROR_INVALID_DATA;
        Trace("HttpClient: attempt %d read an HTML page without its end", attempt);
        return Outcome::Retry;
    }
    return Outcome::Answered;
}

// What an attempt's end means for the request.
Outcome JudgeAttempt(HttpClient& c, int attempt, const RequestPlan& plan, Transfer& transfer, const HopResult& hop,
                     bool reachedServer)
{
    Response& r = transfer.response;
    if (hop.cancelled) {
        // Whatever arrived is not delivered, and the caller asked for nothing more.
        c.lastError = ERROR_WINHTTP_OPERATION_CANCELLED;
        Trace("HttpClient: attempt %d cancelled", attempt);
        return Outcome::Fatal;
    }
    if (transfer.sourceError) {
        // The body could not be given whole: no response stands for it, and sending it again
        // would fail the same way.
        c.lastError = transfer.sourceError;
        Trace("HttpClient: attempt %d stopped, the body source failed with %u", attempt, c.lastError);
        return Outcome::Fatal;
    }
    if (r.overLimit || r.headersTooLarge) {
        // Nothing of a reply too large for its kind is delivered, and asking again would bring
        // the same. A body no client buffer could hold reads as the want of memory it would be.
        c.lastError = r.beyondClient ? ERROR_NOT_ENOUGH_MEMORY
                    : r.overLimit  ? ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW
                                   : ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
        Trace("HttpClient: attempt %d refused a reply larger than its limit (%s of %llu bytes)", attempt,
              r.overLimit ? "a body" : "headers",
              static_cast<unsigned long long>(r.overLimit ? plan.bodyLimit : HttpClient::kMaxHeaderBytes));
        ForgetResponse(c);
        return Outcome::Fatal;
    }
    if (r.headersDone) {
        const Outcome taken = TakeResponse(c, attempt, plan, r, hop);
        if (taken != Outcome::Retry || hop.code == CURLE_OK) return taken;
    } else if (r.allocFailed) {
        c.lastError = ERROR_NOT_ENOUGH_MEMORY;
        return Outcome::Fatal;
    }
    c.lastError = hop.stalled ? ERROR_WINHTTP_TIMEOUT : WinHttpErrorFromCurl(hop.code);
    if (c.lastError == ERROR_SUCCESS) c.lastError = ERROR_WINHTTP_INTERNAL_ERROR;
    Trace("HttpClient: attempt %d failed, error %u (transport %d)", attempt, c.lastError, static_cast<int>(hop.code));
    // Sending again what the server may already have acted on would act twice (an access record
    // stored twice, a cloud change made twice); only a GET, or a request that never got out, is retried.
    return reachedServer && plan.method != "GET" ? Outcome::Fatal : Outcome::Retry;
}

}  // namespace

// ---- HttpClient ------------------------------------------------------------------------------------

HttpClient::HttpClient(const std::wstring& u) : url(u) {}

HttpClient::~HttpClient() = default;

bool HttpClient::SetPostData(const BYTE* data, DWORD length)
{
    if (!data) return false;
    postData.reset();
    postDataLength = 0;
    postData.reset(new (std::nothrow) BYTE[length ? length : 1]);
    if (!postData) return false;
    std::memcpy(postData.get(), data, length);
    postDataLength = length;
    return true;
}

void HttpClient::SetPostSource(HttpBodySource* source, std::int64_t length)
{
    postSource = source;
    postSourceLength = source && length > 0 ? length : 0;
}

bool HttpClient::SetAdditionalHeaders(const std::wstring& headers)
{
    additionalHeaders = headers;
    return true;
}

void HttpClient::SetCaFileProvider(CaFileProvider provider)
{
    std::lock_guard<std::mutex> lock(g_caProviderMutex);
    g_caProvider = std::move(provider);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
bool HttpClient::RegexMatchAll(const std::wstring& pattern, const std::wstring& text, std::vector<std::wstring>& out)
{
    out.clear();
    if (pattern.empty() || text.empty()) return false;
    // Braces mark the capture group in this syntax; a backslash keeps a brace literal.
    std::wstring ecma;
    for (size_t i = 0; i < pattern.size(); ++i) {
        wchar_t c = pattern[i];
        if (c == L'\\' && i + 1 < pattern.size()) {
            ecma += c;
            ecma += pattern[++i];
        } else if (c == L'{') {
            ecma += L'(';
        } else if (c == L'}') {
            ecma += L')';
        } else {
            ecma += c;
        }
    }
    std::wregex re;
    try {
        re.assign(ecma, std::regex_constants::ECMAScript | std::regex_constants::icase);
    } catch (const std::regex_error&) {
        return false;
    }
    auto same = [](const std::wstring& a, const std::wstring& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
    };
    for (std::wsregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        if (it->size() < 2 || !(*it)[1].matched) continue;
        std::wstring capture = (*it)[1].str();
        if (std::none_of(out.begin(), out.end(), [&](const std::wstring& o) { return same(o, capture); }))
            out.push_back(std::move(capture));
    }
    return true;
}
#pragma GCC diagnostic pop

bool HttpClient::SendHttpRequest(const std::wstring& methodIn)
{
    RequestPlan plan;
    if (!PlanRequest(*this, methodIn, plan)) return false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (plan.cancel && plan.cancel->load()) {
            lastError = ERROR_WINHTTP_OPERATION_CANCELLED;
            return false;
        }
        DWORD headerError = 0;
        Hop hop{plan.startUrl, plan.startParts, plan.method,
                postSource || postData || plan.method == "POST" || plan.method == "PUT",
                SplitHeaderLines(ToUtf8(additionalHeaders), &headerError)};
        if (headerError) lastError = headerError;
        bool reachedServer = false;
        Transfer transfer;
        const HopResult result = RunAttempt(*session, *this, plan, std::move(hop), transfer, reachedServer);
        switch (JudgeAttempt(*this, attempt, plan, transfer, result, reachedServer)) {
        case Outcome::Answered: return true;
        case Outcome::Fatal: return false;
        case Outcome::Retry: break;
        }
    }
    return false;
}
