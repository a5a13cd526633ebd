#pragma once
// The agent's one HTTP(S) client: a small synchronous object that sends one request and keeps the whole
// response in memory. Each operation of a caller makes its own client; nothing is shared between clients
// except the process-wide source of the extra CA file.
//
// Transport failures are reported in lastError as the numbers Windows's HTTP stack uses
// (ERROR_WINHTTP_* in platform/win/Win32Types.h), so callers show the same codes on every platform.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/Win32Types.h"

struct HttpSession;  // the transfer handles, opened on the first request and kept for the client's life

// A request body produced in pieces (a file read chunk by chunk), so that no body is held whole.
class HttpBodySource {
public:
    virtual ~HttpBodySource() = default;
    // Goes back to the first byte; false (with a Win32 code in error) when it cannot.
    virtual bool Rewind(DWORD& error) = 0;
    // Copies up to max bytes into buffer: the count, 0 at the end, or -1 with a Win32 code in error.
    virtual std::int64_t Read(BYTE* buffer, std::size_t max, DWORD& error) = 0;
};

class HttpClient {
public:
    explicit HttpClient(const std::wstring& url);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Copies the request body. False for null data or when the copy cannot be allocated (the body is
    // then null). A caller with a body also puts a "Content-Length: " line into additionalHeaders.
    bool SetPostData(const BYTE* data, DWORD length);
    bool SetAdditionalHeaders(const std::wstring& headers);
    // Takes the body from source instead: exactly length bytes (Content-Length is sent from it). The
    // source is not owned and must outlive SendHttpRequest. Each attempt and redirect starts it again
    // from its beginning; a source that fails or ends before length bytes fails the request (its
    // error, or ERROR_HANDLE_EOF) rather than sending a short body as complete. Null removes it.
    void SetPostSource(HttpBodySource* source, std::int64_t length);

    // Sends the request with "GET", "POST", "PUT" or "DELETE" (any letter case) and reads the response.
    // True when a response was received and read completely, whatever its status code.
    bool SendHttpRequest(const std::wstring& method);

    // Raw download: only the body bytes are kept (responseContent stays empty). The caller may then
    // take responseBytes (std::move) without a copy.
    bool rawDownload = false;
    static constexpr std::uint64_t kMaxResponseBytes = 0xFFFFFFFEull;  // the count and its zero fit a DWORD

    // The largest reply body each kind of request can sensibly get (docs/http-client.md says why).
    static constexpr std::uint64_t kAnswerLimit = 1ull << 20;         // a status, a token, one entry's metadata
    static constexpr std::uint64_t kProfileLimit = 8ull << 20;        // a user's profile, in clear or protected
    static constexpr std::uint64_t kListingLimit = 16ull << 20;       // one page of a folder's listing
    static constexpr std::uint64_t kDownloadLimit = kMaxResponseBytes;  // a file's bytes, held whole
    // A reply whose body announces or brings more than this is refused with
    // ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW (ERROR_NOT_ENOUGH_MEMORY past kMaxResponseBytes), one whose
    // header block passes kMaxHeaderBytes with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW; nothing of it is
    // delivered and it is not asked for again. The body's buffer grows with the bytes that arrived,
    // never on the word of a Content-Length.
    std::uint64_t maxResponseBytes = kAnswerLimit;
    static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

    const std::wstring& GetResponseContent() const { return responseContent; }
    std::wstring GetResponseStatusCode() const { return statusCode; }

    // Collects, case-insensitively and left to right, the first capture group of every match of pattern
    // in text, dropping captures equal (without regard to case) to an earlier one. Braces mark the
    // capture group ("charset={[A-Za-z0-9\-_]+}"). False for an empty pattern or text or a pattern that
    // does not compile; true otherwise, also when nothing matched.
    static bool RegexMatchAll(const std::wstring& pattern, const std::wstring& text,
                              std::vector<std::wstring>& out);

    // Where the path of the extra CA file comes from. By default (and after a null provider) it is the
    // string value "CAFile" under the product key HKEY_LOCAL_MACHINE\Software\Holmvard\Tarvel. It is
    // asked at every request; an empty result means none. TARVEL_CA_FILE in the environment, when set
    // and not empty, takes precedence. The extra CA is trusted in addition to the system's store.
    using CaFileProvider = std::function<std::string()>;
    static void SetCaFileProvider(CaFileProvider provider);

    std::unique_ptr<HttpSession> session;
    std::wstring url;
    std::wstring responseHeaders;  // raw header block of the last response, lines ended by CR LF
    std::wstring responseContent;  // the body decoded to wide text, up to its first zero byte
    std::wstring charset;
    std::unique_ptr<BYTE[]> responseBytes;  // the raw body, always followed by at least one zero byte
    DWORD responseByteCount = 0;
    DWORD contentLength = 0;  // Content-Length, or for a chunked body the bytes read; else unchanged
    std::unique_ptr<BYTE[]> postData;
    DWORD postDataLength = 0;
    HttpBodySource* postSource = nullptr;
    std::int64_t postSourceLength = 0;
    std::wstring additionalHeaders;  // extra request header lines, separated by CR LF or LF
    DWORD lastError = 0;
    std::wstring statusCode;
    std::wstring userAgent = L"WinHttpClient";
    // Milliseconds; 0 or less waits without limit (the connect phase is still bounded by the transport).
    // sendTimeout and receiveTimeout limit how long a transfer may stall, never its total time.
    int resolveTimeout = 0;
    int connectTimeout = 60000;
    int sendTimeout = 30000;
    int receiveTimeout = 30000;
    // Watched while the request runs (Common/http/HttpCancel.h); null: the sending thread's current
    // flag, if any. Not owned.
    const std::atomic<bool>* cancelFlag = nullptr;
};
