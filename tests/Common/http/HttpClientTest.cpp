// The HTTP client against real TLS servers on 127.0.0.1 with a CA made by the test.

#include "Common/http/HttpClient.h"
#include "Common/http/HttpCancel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/WinRegistryKey.h"
#include "platform/win/DebugOutput.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"
#include "tests/support/TlsTestServer.h"

using tarvel::test::ConnectProxy;
using tarvel::test::HttpRequestRecord;
using tarvel::test::LoopbackPort;
using tarvel::test::NoProxyEnv;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;
using tarvel::test::TestCa;
using tarvel::test::TestCertificate;
using tarvel::test::TlsTestServer;
using namespace std::chrono_literals;

namespace {

// Widens each byte to one wchar_t, which is right only for ASCII; the URLs built here are ASCII.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Ok(const std::string& headers, const std::string& body)
{
    // The blank line after the headers ends the header block, so each header passed in must
    // already end in CRLF. For example, Ok("Content-Length: 2\r\n", "ok") gives "HTTP/1.1 200
    // OK\r\nContent-Length: 2\r\n\r\nok".
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

// Answers one request with raw bytes and ends the connection, so the end of the body is the close.
TlsTestServer::Script ReplyAndClose(std::string raw)
{
    // raw is moved into the closure, and nothing is sent when no request could be read.
    return [raw = std::move(raw)](TlsTestServer::Connection& c) {
        if (c.ReadRequest()) c.Send(raw);
    };
}

std::string Chunked(const std::string& body, size_t piece)
{
    char size[32];
    // Chunked("hello, world", 5) cuts pieces of 5, 5 and 2 bytes and gives "5\r\nhello\r\n5\r\n,
    // wor\r\n2\r\nld\r\n0\r\n\r\n". An empty body gives only the final zero chunk.
    std::string out;
    for (size_t i = 0; i < body.size(); i += piece) {
        std::string part = body.substr(i, piece);
        // Chunk sizes are written in hexadecimal, which %zx produces for a size_t.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string Body(const HttpClient& c)
{
    // Copies by the byte count rather than stopping at a zero byte, so bodies with embedded zeros
    // come back whole.
    return std::string(reinterpret_cast<const char*>(c.responseBytes.get()), c.responseByteCount);
}

// Counts the client's failed attempts from its trace.
class AttemptCounter {
public:
    // count_ is declared before sink_, so it is initialized before the sink that increments it
    // exists.
    AttemptCounter()
        : sink_([this](std::string_view line) {
              // Only lines containing this text are counted; a request that fails three times
              // yields 3.
              if (line.find("HttpClient: attempt") != std::string_view::npos) ++count_;
          })
    {
    }
    int count() const { return count_; }

private:
    int count_ = 0;
    tarvel::platform::ScopedTraceSink sink_;
};

// Members initialize in declaration order, and the dependencies need that order. The CA is made in
// the temporary directory, the certificate is issued by the CA, and the environment then names the
// CA file, so every client trusts the test CA by default.
class HttpClientTest : public ::testing::Test {
protected:
    TempDir dir_{"http"};
    TestCa ca_{dir_.path()};
    TestCertificate cert_ = ca_.Issue("server");
    // No proxy of the machine may stand between the client and the loopback servers.
    NoProxyEnv noProxy_;
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    // The CA setting is read from a registry of the test's own.
    ScopedEnv registry_{"TARVEL_REGISTRY_DIR", (dir_ / "registry").string()};

    // The CA file provider is process-wide, so it is cleared before and after each test; a
    // provider set in one test cannot reach the next.
    void SetUp() override { HttpClient::SetCaFileProvider(nullptr); }
    void TearDown() override { HttpClient::SetCaFileProvider(nullptr); }
};

TEST_F(HttpClientTest, BodyFramingAndContentLength)
{
    struct Case {
        const char* name;
        std::string response;
        bool closeAfter;
        // contentLength must be the header's value, the summed chunk sizes for chunked replies,
        // and 0 when the body ends only with the close.
        DWORD contentLength;
        std::string body;
    };
    const std::string text = "hello, world";
    const Case cases[] = {
        {"length", Ok("Content-Length: 12\r\n", text), false, 12, text},
        {"chunked", Ok("Transfer-Encoding: chunked\r\n", Chunked(text, 5)), false, 12, text},
        {"chunked in other case", Ok("transfer-encoding: CHUNKED\r\n", Chunked(text, 3)), false, 12, text},
        {"neither", Ok("Connection: close\r\n", text), true, 0, text},
        {"length 0", Ok("Content-Length: 0\r\n", ""), false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A body framed by neither header ends only when the connection closes, so that case needs
        // ReplyAndClose; the others use Reply.
        TlsTestServer server(c.closeAfter ? ReplyAndClose(c.response) : TlsTestServer::Reply(c.response), &cert_);
        HttpClient client(W(server.Url("/data")));
        ASSERT_TRUE(client.SendHttpRequest(L"GET")) << client.lastError;
        EXPECT_EQ(client.GetResponseStatusCode(), L"200");
        EXPECT_EQ(client.contentLength, c.contentLength);
        EXPECT_EQ(client.responseByteCount, c.body.size());
        EXPECT_EQ(Body(client), c.body);
        // The buffer holds one zero byte past the count, so it can also be read as a C string.
        EXPECT_EQ(client.responseBytes[client.responseByteCount], 0);
        EXPECT_EQ(client.GetResponseContent(), W(c.body));
        // responseHeaders keeps the raw block from the status line through the closing blank line.
        EXPECT_EQ(client.responseHeaders.rfind(L"HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(client.responseHeaders.ends_with(L"\r\n\r\n"));
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].target, "/data");
    }
}

TEST_F(HttpClientTest, LargeBodiesAreHeldWholeAndZeroTerminated)
{
    // The bodies are 10 KiB and 1 MiB. With 7777-byte chunks, the smaller is one full chunk plus
    // 2463 bytes and the larger is 134 full chunks plus 6458, so the last chunk is always short.
    for (size_t size : {size_t(10240), size_t(1) << 20}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // Bytes cycle through 0 to 250, zero included, so a body cut at a zero byte or put out of
        // order fails the memcmp.
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
        for (bool chunked : {false, true}) {
            TlsTestServer server(TlsTestServer::Reply(chunked ? Ok("Transfer-Encoding: chunked\r\n", Chunked(body, 7777))
                                                              : Ok("Content-Length: " + std::to_string(size) + "\r\n", body)),
                                 &cert_);
            HttpClient client(W(server.Url()));
            ASSERT_TRUE(client.SendHttpRequest(L"GET")) << client.lastError;
            ASSERT_EQ(client.responseByteCount, size);
            EXPECT_EQ(client.contentLength, size);
            EXPECT_EQ(std::memcmp(client.responseBytes.get(), body.data(), size), 0);
            EXPECT_EQ(client.responseBytes[size], 0);
        }
    }
}

TEST_F(HttpClientTest, LargeUploadGoesWholeWithoutWaitingForContinue)
{
    std::string body(2 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 2\r\n", "ok")), &cert_);
    HttpClient client(W(server.Url("/upload")));
    ASSERT_TRUE(client.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size()));
    client.additionalHeaders = L"Content-Type: application/octet-stream\nContent-Length: " + std::to_wstring(body.size());
    ASSERT_TRUE(client.SendHttpRequest(L"PUT")) << client.lastError;
    ASSERT_EQ(server.Requests().size(), 1u);
    const HttpRequestRecord r = server.Requests()[0];
    // The absence of an Expect header shows the body went right after the headers, without waiting
    // for a 100 Continue.
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
    // EXPECT_TRUE is used instead of EXPECT_EQ so a failure does not print both 2 MiB strings.
    EXPECT_TRUE(r.body == body);
}

TEST_F(HttpClientTest, ZeroByteInBodyEndsTheTextButNotTheBytes)
{
    const std::string body("ab\0cd", 5);
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 5\r\n", body)), &cert_);
    HttpClient client(W(server.Url()));
    ASSERT_TRUE(client.SendHttpRequest(L"GET"));
    EXPECT_EQ(client.responseByteCount, 5u);
    EXPECT_EQ(Body(client), body);
    // The text form stops at the first zero byte, while the byte form keeps all five.
    EXPECT_EQ(client.GetResponseContent(), L"ab");
}

TEST_F(HttpClientTest, CharsetDecidesTheDecoding)
{
    struct Case {
        std::string contentType;
        std::string body;
        // charset holds the text after "charset=" exactly as sent, case included.
        std::wstring charset;
        std::wstring text;
    };
    // In the ISO-8859-1 case the body is still read through the ANSI code page, which is UTF-8
    // here. The lone byte 0xE9 is therefore invalid and becomes U+FFFD.
    const Case cases[] = {
        {"text/plain; charset=UTF-8", "caf\xC3\xA9", L"UTF-8", L"caf\u00E9"},
        {"text/plain; CHARSET=utf-8", "\xE2\x82\xAC", L"utf-8", L"\u20AC"},
        // Not "utf-8": the ANSI code page, which is UTF-8 on this platform.
        {"text/plain; charset=utf8", "caf\xC3\xA9", L"utf8", L"caf\u00E9"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9", L"ISO-8859-1", L"caf\uFFFD"},
        {"text/plain", "plain", L"", L"plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        TlsTestServer server(TlsTestServer::Reply(Ok("Content-Type: " + c.contentType + "\r\nContent-Length: " +
                                                         std::to_string(c.body.size()) + "\r\n",
                                                     c.body)),
                             &cert_);
        HttpClient client(W(server.Url()));
        ASSERT_TRUE(client.SendHttpRequest(L"GET"));
        EXPECT_EQ(client.charset, c.charset);
        EXPECT_EQ(client.GetResponseContent(), c.text);
    }
}

TEST_F(HttpClientTest, MethodsAreSentInUpperCaseAndOthersRefused)
{
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 2\r\n", "ok")), &cert_);
    const std::string form = "a=1&b=2";
    // Method names are given in mixed case and must reach the server in upper case.
    for (const wchar_t* method : {L"post", L"Put", L"delete", L"get"}) {
        HttpClient client(W(server.Url("/m?x=1")));
        std::wstring m = method;
        // Only POST and PUT carry the form body; DELETE and GET go without one.
        bool withBody = m == L"post" || m == L"Put";
        if (withBody) {
            ASSERT_TRUE(client.SetPostData(reinterpret_cast<const BYTE*>(form.data()), form.size()));
            client.SetAdditionalHeaders(L"Content-Length: 7\r\nContent-Type: application/x-www-form-urlencoded\r\n");
        }
        ASSERT_TRUE(client.SendHttpRequest(method)) << client.lastError;
    }
    // One server answers every client in turn, so the requests arrive in the order they were sent.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const char* expected[] = {"POST", "PUT", "DELETE", "GET"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i]);
        const HttpRequestRecord& r = requests[i];
        EXPECT_EQ(r.method, expected[i]);
        EXPECT_EQ(r.target, "/m?x=1");
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.Header("User-Agent"), "WinHttpClient");
        EXPECT_FALSE(r.HasHeader("Expect"));
        // Bodies are sent with a stated length, never chunked.
        EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
    }
    EXPECT_EQ(requests[0].body, form);
    EXPECT_EQ(requests[0].Header("Content-Length"), "7");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[1].body, form);

    // PATCH is refused before any connection is made, which the unchanged connection count shows.
    int before = server.Connections();
    HttpClient patch(W(server.Url()));
    EXPECT_FALSE(patch.SendHttpRequest(L"PATCH"));
    EXPECT_EQ(patch.lastError, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(server.Connections(), before);
}

TEST_F(HttpClientTest, ABodyGetsNoContentTypeItWasNotGiven)
{
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 0\r\n", "")), &cert_);
    HttpClient client(W(server.Url()));
    const std::string body = "{\"path\":\"/x\"}";
    client.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size());
    ASSERT_TRUE(client.SendHttpRequest(L"POST"));
    HttpClient empty(W(server.Url()));
    ASSERT_TRUE(empty.SendHttpRequest(L"POST"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The client adds no Content-Type of its own when the caller gave none.
    EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
    EXPECT_EQ(requests[0].body, body);
    // A POST with no body still states its zero length.
    EXPECT_EQ(requests[1].Header("Content-Length"), "0");
}

TEST_F(HttpClientTest, HeaderLinesAreSplitAndRepeatedNamesJoined)
{
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 0\r\n", "")), &cert_);
    HttpClient client(W(server.Url()));
    // The separators here are \n, \r\n and a lone \r, and the two X-One lines differ only in case.
    client.additionalHeaders = L"Authorization: Bearer t\nX-One: 1\r\nx-one: 2\rno colon here\r\nX-Two:  two \r\n";
    // The call returns true even though lastError ends up set, so a set lastError alone does not
    // mean the request failed.
    ASSERT_TRUE(client.SendHttpRequest(L"GET"));
    ASSERT_EQ(server.Requests().size(), 1u);
    const HttpRequestRecord r = server.Requests()[0];
    EXPECT_EQ(r.Header("Authorization"), "Bearer t");
    // Header names that repeat, regardless of case, are joined with "; ".
    EXPECT_EQ(r.Header("X-One"), "1; 2");
    // Spaces around a header value are trimmed.
    EXPECT_EQ(r.Header("X-Two"), "two");
    EXPECT_FALSE(r.HasHeader("no colon here"));
    // The bad line is reported, the request still went.
    EXPECT_EQ(client.lastError, ERROR_WINHTTP_INVALID_HEADER);
}

TEST_F(HttpClientTest, UrlsThatCannotBeUsedLeaveAnError)
{
    struct Case {
        std::wstring url;
        DWORD error;
    };
    // An empty URL gives a path error rather than a URL error, and a URL with a scheme but no host
    // counts as invalid.
    const Case cases[] = {
        {L"", ERROR_PATH_NOT_FOUND},
        {L"not a url", ERROR_WINHTTP_INVALID_URL},
        {L"ftp://127.0.0.1/file", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {L"https://", ERROR_WINHTTP_INVALID_URL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
        HttpClient client(c.url);
        EXPECT_FALSE(client.SendHttpRequest(L"GET"));
        EXPECT_EQ(client.lastError, c.error);
    }
}

TEST_F(HttpClientTest, RefusedPortIsTriedThreeTimesAndReportsCannotConnect)
{
    // A bound socket that does not listen keeps the port ours and refuses every connection.
    const LoopbackPort refusing;
    const std::wstring url = W(refusing.HttpsUrl("/"));
    // Both methods are retried, because a refused connection carried nothing.
    for (const wchar_t* method : {L"GET", L"POST"}) {
        AttemptCounter attempts;
        HttpClient client(url);
        EXPECT_FALSE(client.SendHttpRequest(method));
        EXPECT_EQ(client.lastError, ERROR_WINHTTP_CANNOT_CONNECT);
        EXPECT_EQ(attempts.count(), 3) << "a request that never left is tried three times";
        // A failure that got no reply at all leaves no response buffer.
        EXPECT_EQ(client.responseBytes, nullptr);
    }
}

TEST_F(HttpClientTest, RequestTheServerGotIsNotSentAgainExceptGet)
{
    struct Case {
        const wchar_t* method;
        bool answerFirst;
        size_t expectedRequests;
    };
    // POST, PUT and DELETE are sent once, whether or not the server began to answer. Only the GET
    // is sent three times.
    const Case cases[] = {
        {L"POST", true, 1}, {L"POST", false, 1}, {L"PUT", true, 1}, {L"DELETE", false, 1}, {L"GET", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method, c.method + std::wcslen(c.method)) + (c.answerFirst ? " answered" : " silent"));
        TlsTestServer server(
            [&](TlsTestServer::Connection& conn) {
                if (!conn.ReadRequest()) return;
                // The reply announces 100 bytes but brings only seven before the drop, so the
                // client sees the connection end mid-body.
                if (c.answerFirst) conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
                conn.Drop();
            },
            &cert_);
        HttpClient client(W(server.Url("/log")));
        const std::string body = "record=1";
        client.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size());
        EXPECT_FALSE(client.SendHttpRequest(c.method));
        EXPECT_EQ(client.lastError, ERROR_WINHTTP_CONNECTION_ERROR);
        EXPECT_EQ(server.Requests().size(), c.expectedRequests);
        // What did arrive stays available: the status and the partial body.
        if (c.answerFirst) {
            EXPECT_EQ(client.GetResponseStatusCode(), L"200");
            EXPECT_EQ(Body(client), "partial");
        }
    }
}

TEST_F(HttpClientTest, CertificatesAreVerified)
{
    struct Case {
        const char* name;
        std::string san;
        int validDays;
    };
    const Case cases[] = {
        {"other host", "DNS:other.example", 2},
        {"expired", "DNS:localhost,IP:127.0.0.1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Putting the validity in the name gives "bad2" and "bad-1", so the two certificates get
        // distinct names.
        TestCertificate bad = ca_.Issue(std::string("bad") + std::to_string(c.validDays), c.san, c.validDays);
        TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 2\r\n", "ok")), &bad);
        HttpClient client(W(server.Url()));
        EXPECT_FALSE(client.SendHttpRequest(L"GET"));
        EXPECT_EQ(client.lastError, ERROR_WINHTTP_SECURE_FAILURE);
        // Verification fails in the TLS hand-shake, before any HTTP request reaches the server.
        EXPECT_EQ(server.Requests().size(), 0u);
    }
}

TEST_F(HttpClientTest, OwnCaIsTrustedOnlyWhenNamed)
{
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 2\r\n", "ok")), &cert_);
    {
        // Removes the variable inside this block only; the fixture's value is back after it.
        ScopedEnv noCa("TARVEL_CA_FILE", std::nullopt);
        HttpClient client(W(server.Url()));
        // The test CA is not trusted by default, so with nothing naming it the server's
        // certificate is refused.
        EXPECT_FALSE(client.SendHttpRequest(L"GET"));
        EXPECT_EQ(client.lastError, ERROR_WINHTTP_SECURE_FAILURE);
        EXPECT_EQ(server.Requests().size(), 0u);

        // The setting, through the provider.
        HttpClient::SetCaFileProvider([this] { return ca_.certFile().string(); });
        HttpClient viaSetting(W(server.Url()));
        EXPECT_TRUE(viaSetting.SendHttpRequest(L"GET")) << viaSetting.lastError;
        // A provider that names a missing file leaves the server's certificate untrusted.
        HttpClient::SetCaFileProvider([] { return std::string("/nonexistent/ca.crt"); });
        HttpClient badSetting(W(server.Url()));
        EXPECT_FALSE(badSetting.SendHttpRequest(L"GET"));
        EXPECT_EQ(badSetting.lastError, ERROR_WINHTTP_SECURE_FAILURE);

        // Without a provider, the setting "CAFile" under the product key names the file.
        HttpClient::SetCaFileProvider(nullptr);
        tarvel::platform::WinRegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE\\Holmvard\\Tarvel")
            .setString("CAFile", ca_.certFile().string());
        HttpClient viaRegistry(W(server.Url()));
        EXPECT_TRUE(viaRegistry.SendHttpRequest(L"GET")) << viaRegistry.lastError;
    }
    // The environment wins over the setting.
    HttpClient viaEnv(W(server.Url()));
    EXPECT_TRUE(viaEnv.SendHttpRequest(L"GET")) << viaEnv.lastError;
    EXPECT_EQ(viaEnv.GetResponseContent(), L"ok");
    // A host name in the certificate works as well as the address.
    HttpClient byName(W(server.Url("/", "localhost")));
    EXPECT_TRUE(byName.SendHttpRequest(L"GET")) << byName.lastError;
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverFromHttpsToHttp)
{
    // This server has no certificate, so it answers plain HTTP; a redirect to it is the downgrade
    // the client must refuse.
    TlsTestServer plain(TlsTestServer::Reply(Ok("Content-Length: 5\r\n", "plain")));
    // The script refers to server itself, which is safe because it runs only when a connection
    // arrives, after construction.
    TlsTestServer server(
        [&](TlsTestServer::Connection& c) {
            HttpRequestRecord r;
            // The script keeps reading on one connection, so redirects followed on the same host
            // can reuse it.
            while (c.ReadRequest(&r)) {
                std::string reply;
                if (r.target == "/start") reply = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
                else if (r.target == "/form") reply = "HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
                else if (r.target == "/cross") reply = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + server.Url("/other", "localhost") + "\r\nContent-Length: 0\r\n\r\n";
                else if (r.target == "/down") reply = "HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/x") + "\r\nContent-Length: 0\r\n\r\n";
                else reply = Ok("Content-Length: 4\r\n", "done");
                // A failed send means the client has gone, so the script ends.
                if (!c.Send(reply)) return;
            }
        },
        &cert_);

    HttpClient get(W(server.Url("/start")));
    ASSERT_TRUE(get.SendHttpRequest(L"GET")) << get.lastError;
    EXPECT_EQ(get.GetResponseStatusCode(), L"200");
    EXPECT_EQ(get.GetResponseContent(), L"done");
    // Only the final response's headers are kept, not those of the redirect.
    EXPECT_EQ(get.responseHeaders.find(L"302"), std::wstring::npos);

    HttpClient post(W(server.Url("/form")));
    const std::string body = "a=1";
    post.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size());
    post.additionalHeaders = L"Content-Length: 3\r\nContent-Type: application/x-www-form-urlencoded";
    ASSERT_TRUE(post.SendHttpRequest(L"POST")) << post.lastError;
    EXPECT_EQ(post.GetResponseContent(), L"done");

    HttpClient down(W(server.Url("/down")));
    ASSERT_TRUE(down.SendHttpRequest(L"GET")) << down.lastError;
    EXPECT_EQ(down.GetResponseStatusCode(), L"302");
    // The 302 itself is returned, and the http target is never even connected to.
    EXPECT_EQ(plain.Connections(), 0);

    // Credentials stay with the host they were given for.
    HttpClient cross(W(server.Url("/cross")));
    cross.additionalHeaders = L"Authorization: Bearer secret\r\nX-Keep: 1";
    ASSERT_TRUE(cross.SendHttpRequest(L"GET")) << cross.lastError;
    EXPECT_EQ(cross.GetResponseContent(), L"done");

    // The expected order is /start, /next, /form, /next, /down, /cross and /other.
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[5].Header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[6].target, "/other");
    EXPECT_EQ(requests[6].Header("Host"), "localhost:" + std::to_string(server.port()));
    EXPECT_FALSE(requests[6].HasHeader("Authorization"));
    EXPECT_EQ(requests[6].Header("X-Keep"), "1");
    EXPECT_EQ(requests[1].target, "/next");
    // The 303 turns the POST into a GET with neither a body nor a length.
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].target, "/next");
    EXPECT_FALSE(requests[3].HasHeader("Content-Length"));
    EXPECT_TRUE(requests[3].body.empty());
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentCarriesTheTunnel)
{
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 8\r\n", "tunneled")), &cert_);
    ConnectProxy proxy;
    // This is set on top of the fixture's cleared proxy environment.
    ScopedEnv viaProxy("https_proxy", proxy.Url());
    HttpClient client(W(server.Url("/p")));
    ASSERT_TRUE(client.SendHttpRequest(L"GET")) << client.lastError;
    EXPECT_EQ(client.GetResponseContent(), L"tunneled");
    // The proxy saw exactly one CONNECT, to the server's address and port.
    EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    // The proxy's own reply to CONNECT does not leak into the response headers.
    EXPECT_EQ(client.responseHeaders.find(L"Connection established"), std::wstring::npos);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/p");

    ScopedEnv bypass("no_proxy", std::string("127.0.0.1"));
    HttpClient direct(W(server.Url("/q")));
    ASSERT_TRUE(direct.SendHttpRequest(L"GET")) << direct.lastError;
    // no_proxy naming the address bypasses the proxy, so there is still only one target.
    EXPECT_EQ(proxy.Targets().size(), 1u);
}

TEST_F(HttpClientTest, StallLongerThanTheReceiveTimeoutFails)
{
    TlsTestServer server(
        [](TlsTestServer::Connection& c) {
            if (!c.ReadRequest()) return;
            if (c.index() == 0) c.Stall(20s);  // the first connection hangs; later ones answer
            c.Send(Ok("Content-Length: 4\r\n", "late"));
        },
        &cert_);

    HttpClient post(W(server.Url()));
    post.receiveTimeout = 1000;
    const std::string body = "x=1";
    post.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(post.SendHttpRequest(L"POST"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(post.lastError, ERROR_WINHTTP_TIMEOUT);
    // The bound leaves room for one time-out but proves the 20 s stall was not waited out.
    EXPECT_LT(elapsed, 8s);
    EXPECT_EQ(server.Requests().size(), 1u) << "a POST the server got is not sent again";

    // The POST used connection 0, so index 1 is the GET's first connection. It stalls, and the GET
    // is then tried again on a fresh connection that answers.
    server.SetScript([](TlsTestServer::Connection& c) {
        if (!c.ReadRequest()) return;
        if (c.index() == 1) c.Stall(20s);
        c.Send(Ok("Content-Length: 4\r\n", "late"));
    });
    HttpClient get(W(server.Url()));
    get.receiveTimeout = 1000;
    ASSERT_TRUE(get.SendHttpRequest(L"GET")) << get.lastError;
    EXPECT_EQ(get.GetResponseContent(), L"late");
}

// The TCP connect is held to the connect time-out; the TLS hand-shake after it, to the receive
// time-out, so a short connect time-out does not cut a slow hand-shake, and a server that takes the
// connection but never answers it costs no more than a stalled read.
TEST_F(HttpClientTest, TlsHandshakeIsHeldToTheReceiveTimeoutNotTheConnectTimeout)
{
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 2\r\n", "ok")), &cert_);
    // A 1.5 s delay is over the 500 ms connect limit but under the 5 s receive limit, so this
    // succeeds only if the hand-shake counts against the receive time-out.
    server.SetHandshakeDelay(1500ms);
    HttpClient slow(W(server.Url()));
    slow.connectTimeout = 500;
    slow.receiveTimeout = 5000;
    ASSERT_TRUE(slow.SendHttpRequest(L"GET")) << slow.lastError;
    EXPECT_EQ(slow.GetResponseContent(), L"ok");
    // One connection shows no retry was needed.
    EXPECT_EQ(server.Connections(), 1);

    server.SetHandshakeDelay(60s);
    AttemptCounter attempts;
    HttpClient silent(W(server.Url()));
    silent.connectTimeout = 20000;
    silent.receiveTimeout = 1000;
    const std::string body = "x=1";
    silent.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.SendHttpRequest(L"POST"));
    // Three attempts of about one second each fit well under eight seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(silent.lastError, ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(attempts.count(), 3) << "a request that never went out is tried again";
    // The count is one connection from the first client plus three attempts, and only the first
    // client's hand-shake completed.
    EXPECT_EQ(server.Connections(), 4);
    EXPECT_EQ(server.Handshakes(), 1);
}

TEST_F(HttpClientTest, ConnectThatGetsNoAnswerEndsAtTheConnectTimeout)
{
    // A listener with a full queue drops further connection requests unanswered, as a host behind a
    // firewall that drops packets would.
    LoopbackPort full;
    // A backlog of 0 with one connection already queued fills the queue.
    ASSERT_TRUE(full.Listen(0));
    const int filler = full.Connect();
    ASSERT_GE(filler, 0);

    AttemptCounter attempts;
    HttpClient client(W(full.HttpsUrl("/")));
    client.connectTimeout = 500;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.SendHttpRequest(L"GET"));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.lastError, ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(attempts.count(), 3);
    // Three attempts of 500 ms each take about 1500 ms, and the 1400 ms floor allows for timer
    // slack.
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 5s);
    close(filler);
}

TEST_F(HttpClientTest, UploadTheServerStopsReadingHitsTheSendTimeout)
{
    // The server never reads: once the socket buffers are full the upload stands still.
    TlsTestServer server([](TlsTestServer::Connection& c) { c.Stall(20s); }, &cert_);
    // 64 MiB is far more than the socket buffers hold, so the send stalls once they fill.
    std::string body(64 << 20, 'u');
    HttpClient client(W(server.Url()));
    client.sendTimeout = 1000;
    client.SetPostData(reinterpret_cast<const BYTE*>(body.data()), body.size());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.SendHttpRequest(L"PUT"));
    EXPECT_EQ(client.lastError, ERROR_WINHTTP_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(server.Connections(), 1) << "a request that began to go out is not sent again";
}

TEST_F(HttpClientTest, SlowButSteadyDownloadOutlastsTheReceiveTimeout)
{
    // Eleven pieces 250 ms apart: the whole takes well over the receive time-out, no pause reaches it.
    TlsTestServer server(
        [](TlsTestServer::Connection& c) {
            if (!c.ReadRequest()) return;
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n");
            for (int i = 0; i < 11; ++i) {
                c.Stall(250ms);
                if (!c.Send("x")) return;
            }
        },
        &cert_);
    HttpClient client(W(server.Url()));
    client.receiveTimeout = 1000;
    ASSERT_TRUE(client.SendHttpRequest(L"GET")) << client.lastError;
    EXPECT_EQ(client.GetResponseContent(), L"xxxxxxxxxxx");
}

TEST_F(HttpClientTest, TruncatedHtmlIsRetriedOnlyWhenNothingElseCouldTell)
{
    struct Case {
        const char* name;
        std::string headers;
        bool ok;
        size_t requests;
    };
    const std::string page = "<HTML><body>cut";
    // The page is 15 bytes and has no closing tag. HTML with no length looks cut off, so it is
    // fetched three times and reported as invalid data. A matching length or a non-HTML type is
    // taken as complete.
    const Case cases[] = {
        {"html without length", "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n", false, 3},
        {"html with length", "Content-Type: text/html\r\nContent-Length: 15\r\n", true, 1},
        {"download without length", "Content-Type: application/octet-stream\r\nConnection: close\r\n", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(ReplyAndClose(Ok(c.headers, page)), &cert_);
        HttpClient client(W(server.Url()));
        EXPECT_EQ(client.SendHttpRequest(L"GET"), c.ok);
        EXPECT_EQ(server.Requests().size(), c.requests);
        // The content stays available even when the call fails.
        EXPECT_EQ(client.GetResponseContent(), W(page));
        if (!c.ok) {
            EXPECT_EQ(client.lastError, ERROR_INVALID_DATA);
        }
    }
}

TEST_F(HttpClientTest, StatusIsNotInterpreted)
{
    TlsTestServer server(TlsTestServer::Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"), &cert_);
    HttpClient client(W(server.Url()));
    ASSERT_TRUE(client.SendHttpRequest(L"GET"));
    EXPECT_EQ(client.GetResponseStatusCode(), L"404");
    EXPECT_EQ(client.GetResponseContent(), L"not found");
    // A 404 counts as a successful exchange, so lastError stays 0.
    EXPECT_EQ(client.lastError, 0u);
    // The same client again: a new response replaces the old, over the kept connection.
    ASSERT_TRUE(client.SendHttpRequest(L"get"));
    EXPECT_EQ(client.GetResponseContent(), L"not found");
    EXPECT_EQ(server.Requests().size(), 2u);
    // Both requests went over one connection.
    EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClientRegex, FirstCapturesWithoutCaseDuplicates)
{
    std::vector<std::wstring> out{L"stale"};
    // Braces mark the part to capture, and CHARSET matches too, so matching ignores case. The
    // second "utf-8" differs from "Utf-8" only by case and is dropped, keeping the first spelling.
    EXPECT_TRUE(HttpClient::RegexMatchAll(L"charset={[A-Za-z0-9\\-_]+}",
                                          L"Content-Type: text/html; CHARSET=Utf-8\r\nX: charset=utf-8; charset=latin_1",
                                          out));
    EXPECT_EQ(out, (std::vector<std::wstring>{L"Utf-8", L"latin_1"}));
    // No match is not an error: the call returns true, and the stale entry is cleared.
    EXPECT_TRUE(HttpClient::RegexMatchAll(L"{</html>}", L"<html>", out));
    EXPECT_TRUE(out.empty());
    // An empty pattern, empty text or a pattern that does not compile each give false.
    EXPECT_FALSE(HttpClient::RegexMatchAll(L"", L"text", out));
    EXPECT_FALSE(HttpClient::RegexMatchAll(L"{a}", L"", out));
    EXPECT_FALSE(HttpClient::RegexMatchAll(L"{[a-}", L"text", out));
}

TEST(HttpClientFields, ConstructedValues)
{
    HttpClient client(L"https://127.0.0.1/");
    EXPECT_EQ(client.userAgent, L"WinHttpClient");
    // The defaults are 0 for resolve, 60 s for connect, and 30 s for send and receive, all in
    // milliseconds.
    EXPECT_EQ(client.resolveTimeout, 0);
    EXPECT_EQ(client.connectTimeout, 60000);
    EXPECT_EQ(client.sendTimeout, 30000);
    EXPECT_EQ(client.receiveTimeout, 30000);
    EXPECT_EQ(client.responseBytes, nullptr);
    EXPECT_EQ(client.session, nullptr);
    // A null pointer is refused even with a non-zero length.
    EXPECT_FALSE(client.SetPostData(nullptr, 3));
    const BYTE data[] = {1, 2, 3};
    EXPECT_TRUE(client.SetPostData(data, 3));
    EXPECT_EQ(client.postDataLength, 3u);
    EXPECT_EQ(client.postData[2], 3);
}

}  // namespace

namespace {

// A body source over bytes in memory that may stop early or fail, counting how often it was rewound.
class MemorySource : public HttpBodySource {
public:
    // failAt is where the data stops. With a failure code, reads from that point fail instead of
    // ending.
    explicit MemorySource(std::string bytes, size_t failAt = std::string::npos, DWORD failure = 0)
        : bytes_(std::move(bytes)), failAt_(failAt), failure_(failure)
    {
    }
    bool Rewind(DWORD&) override
    {
        // Rewind always succeeds, starts again from the first byte and counts the call.
        pos_ = 0;
        ++rewinds;
        return true;
    }
    std::int64_t Read(BYTE* buffer, size_t max, DWORD& error) override
    {
        // With failAt 70000 and a code, reads stop at 70000 and then return -1 with that code.
        if (pos_ >= failAt_ && failure_) {
            error = failure_;
            return -1;
        }
        // Each call gives at most 7000 bytes, so a transfer takes many reads. With failAt 50000
        // and no code, seven reads of 7000 and one of 1000 reach it, and the next read returns 0,
        // an early end. When failAt is npos, the third term never limits.
        size_t n = std::min({max, bytes_.size() - pos_, failAt_ - pos_, size_t{7000}});
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<std::int64_t>(n);
    }
    int rewinds = 0;

private:
    std::string bytes_;
    size_t pos_ = 0;
    size_t failAt_;
    DWORD failure_;
};

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    // The i / 251 term shifts the sequence every 251 bytes, so it does not repeat every 256 bytes,
    // and a misplaced block would not match.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return s;
}

}  // namespace

TEST_F(HttpClientTest, BodySourceStartsAgainWhenTheFirstConnectionDiesInItsHandshake)
{
    TlsTestServer server(TlsTestServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), &cert_);
    // The first connection is dropped in its hand-shake; the second one completes.
    server.SetHandshakeDrops(1);
    const std::string body = Pattern(300000);
    MemorySource source(body);
    HttpClient client(W(server.Url("/up")));
    client.SetPostSource(&source, static_cast<std::int64_t>(body.size()));
    ASSERT_TRUE(client.SendHttpRequest(L"POST")) << client.lastError;
    EXPECT_EQ(client.GetResponseStatusCode(), L"200");
    EXPECT_EQ(server.Connections(), 2);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << "the server gets the body once";
    // The length given to SetPostSource is what the header carries.
    EXPECT_EQ(requests[0].Header("Content-Length"), "300000");
    EXPECT_TRUE(requests[0].body == body) << "the body differs";
    // The body is read from the start again for the second connection, so there is at least one
    // rewind per attempt.
    EXPECT_GE(source.rewinds, 2);
}

TEST_F(HttpClientTest, BodySourceThatCannotGiveItsLengthFailsTheRequest)
{
    struct Case {
        const char* what;
        size_t stopAt;
        DWORD failure;
        DWORD expected;
    };
    // The source stops at 50000 of 100000 bytes, or fails at 70000 with a read error, or has
    // nothing at all; each case must fail with the given code.
    const Case cases[] = {
        {"ends early", 50000, 0, ERROR_HANDLE_EOF},
        {"fails to read", 70000, ERROR_READ_FAULT, ERROR_READ_FAULT},
        {"has nothing", 0, 0, ERROR_HANDLE_EOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsTestServer server(TlsTestServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), &cert_);
        MemorySource source(Pattern(100000), c.stopAt, c.failure);
        HttpClient client(W(server.Url("/up")));
        client.SetPostSource(&source, 100000);
        EXPECT_FALSE(client.SendHttpRequest(L"POST"));
        EXPECT_EQ(client.lastError, c.expected);
        EXPECT_TRUE(server.Requests().empty()) << "a short body is never sent as complete";
    }
}

TEST_F(HttpClientTest, RawDownloadKeepsBytesOnlyAndRefusesWhatItCannotHold)
{
    // The body starts with an HTML tag, a zero byte and 0xFF, which a text path would stop at or
    // alter, followed by 70000 patterned bytes.
    const std::string body = std::string("<html>\0\xff", 8) + Pattern(70000);
    TlsTestServer server(
        TlsTestServer::Reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body),
        &cert_);
    HttpClient client(W(server.Url("/file")));
    client.rawDownload = true;
    ASSERT_TRUE(client.SendHttpRequest(L"POST"));
    EXPECT_TRUE(Body(client) == body);
    // In raw mode no wide copy is made, even for text/html.
    EXPECT_TRUE(client.GetResponseContent().empty()) << "no wide copy";
    const BYTE* held = client.responseBytes.get();
    // The unique_ptr owns the buffer, so it can be moved out without a copy.
    std::unique_ptr<BYTE[]> taken = std::move(client.responseBytes);
    EXPECT_EQ(taken.get(), held);

    // 5 GiB announced, a few bytes sent: refused when the length arrives.
    TlsTestServer huge(
        [](TlsTestServer::Connection& c) {
            if (!c.ReadRequest()) return;
            // 5368709120 is 5 GiB. With only 4096 bytes sent and a 60 s stall, a quick failure
            // shows the refusal comes from the length, not from waiting.
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n" + std::string(4096, 'x'));
            c.Stall(60s);
        },
        &cert_);
    HttpClient big(W(huge.Url("/big")));
    big.rawDownload = true;
    EXPECT_FALSE(big.SendHttpRequest(L"POST"));
    EXPECT_EQ(big.lastError, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(big.responseBytes, nullptr);
    EXPECT_EQ(huge.Requests().size(), 1u);
}

TEST_F(HttpClientTest, ACaFileRewrittenInPlaceIsTrustedForWhatItHoldsNow)
{
    // Trust is built once per process and shared; the file's content decides, not its name.
    TestCa other(dir_.path(), "Another Test CA", "other");
    TlsTestServer server(TlsTestServer::Reply(Ok("Content-Length: 2\r\n", "ok")), &cert_);
    const auto file = dir_ / "trusted.crt";
    ScopedEnv named("TARVEL_CA_FILE", file.string());
    struct Step {
        const TestCa* ca;
        bool trusted;
    };
    // The same file name holds the test CA, then another CA, then the test CA again, then nothing;
    // each client's trust must follow the file's content at that moment.
    for (const Step& step : {Step{&ca_, true}, Step{&other, false}, Step{&ca_, true}, Step{nullptr, false}}) {
        // copy_file fails when the target already exists, so the old file is removed first;
        // removing a missing file just returns false.
        std::filesystem::remove(file);
        if (step.ca) std::filesystem::copy_file(step.ca->certFile(), file);
        HttpClient client(W(server.Url()));
        EXPECT_EQ(client.SendHttpRequest(L"GET"), step.trusted) << client.lastError;
        if (!step.trusted) {
            EXPECT_EQ(client.lastError, ERROR_WINHTTP_SECURE_FAILURE);
        }
    }
}

// A cancel flag set from another thread ends a stalled transfer long before any time-out, with the
// cancelled code and no response, and the request is not sent again (a GET included). The flag is
// the client's own or, without one, the one its sending thread made current.
TEST_F(HttpClientTest, CancelFlagEndsAStalledTransferWithoutRetry)
{
    TlsTestServer server(
        [](TlsTestServer::Connection& c) {
            if (!c.ReadRequest()) return;
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
            c.Stall(60s);
        },
        &cert_);
    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "current flag of the thread" : "the client's own flag");
        // Each run has its own flag, starting clear.
        HttpCancelFlag flag{false};
        HttpClient client(W(server.Url()));
        client.rawDownload = true;
        client.receiveTimeout = 60000;
        if (!scoped) client.cancelFlag = &flag;
        const size_t before = server.Requests().size();
        // Sets the flag once the server has recorded the request, or after 20 s at most.
        std::thread canceller([&] {
            // Set once the request is in the server's hands, so the transfer itself is what stops.
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (server.Requests().size() == before && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(10ms);
            flag = true;
        });
        const auto start = std::chrono::steady_clock::now();
        bool sent;
        {
            // In the scoped run the flag is current for this thread only during the send, and the
            // client has no flag of its own.
            HttpCancelScope scope(scoped ? &flag : nullptr);
            sent = client.SendHttpRequest(L"GET");
        }
        canceller.join();
        EXPECT_FALSE(sent);
        EXPECT_EQ(client.lastError, ERROR_WINHTTP_OPERATION_CANCELLED);
        // This is well under the 60 s receive time-out and the 60 s stall.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(server.Requests().size(), before + 1) << "a cancelled request is not tried again";
        EXPECT_EQ(client.responseBytes, nullptr);
        // A cancelled request leaves neither bytes nor a status.
        EXPECT_TRUE(client.statusCode.empty());
    }
    // Leaving the scope left no current flag behind.
    EXPECT_EQ(CurrentHttpCancelFlag(), nullptr);

    // A flag already set sends nothing.
    HttpCancelFlag set{true};
    HttpClient early(W(server.Url()));
    early.cancelFlag = &set;
    const size_t before = server.Requests().size();
    EXPECT_FALSE(early.SendHttpRequest(L"POST"));
    EXPECT_EQ(early.lastError, ERROR_WINHTTP_OPERATION_CANCELLED);
    // Nothing reached the server.
    EXPECT_EQ(server.Requests().size(), before);
}

namespace {

std::string Padded(size_t n) { return std::string(n, 'p'); }

// Sends 64 KiB chunks until the peer goes.
void EndlessChunks(TlsTestServer::Connection& c)
{
    char size[32];
    // 64 KiB is 0x10000, so each chunk starts "10000\r\n".
    std::snprintf(size, sizeof size, "%x\r\n", 64 * 1024);
    const std::string chunk = size + std::string(64 * 1024, '[') + "\r\n";
    // The loop ends only when a send fails, which means the client has closed.
    while (c.Send(chunk)) {
    }
}

bool MemoryMeasurable()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;  // a sanitizer's shadow and allocator hide what the client itself holds
#else
    // Peak resident memory must be resettable and non-zero; otherwise the growth checks are
    // skipped.
    return tarvel::test::ResetPeakRss() && tarvel::test::PeakRss() > 0;
#endif
}

}  // namespace

// A reply is refused as soon as it announces or brings more than its request's kind accepts:
// before the body is read when the length says so, after at most the limit's bytes otherwise. It
// is delivered in no part and not asked for again (a GET included), and a length that only
// announces costs nothing.
TEST_F(HttpClientTest, RepliesPastTheirLimitAreRefusedWithoutHoldingThem)
{
    // Bodies up to this many bytes are accepted, and one byte more is refused.
    constexpr size_t kLimit = 100000;
    struct Case {
        const char* name;
        TlsTestServer::Script script;
        DWORD error;  // 0: accepted
    };
    // The reply head is copied into the script, which then holds the connection for 60 s; a quick
    // failure shows the refusal did not wait for a body.
    auto headThenStall = [](std::string head) {
        return [head](TlsTestServer::Connection& c) {
            if (!c.ReadRequest()) return;
            c.Send(head);
            c.Stall(60s);
        };
    };
    const Case cases[] = {
        {"length at the limit", TlsTestServer::Reply(Ok("Content-Length: 100000\r\n", Padded(kLimit))), 0},
        {"chunks at the limit",
         TlsTestServer::Reply(Ok("Transfer-Encoding: chunked\r\n", Chunked(Padded(kLimit), 4096))), 0},
        {"length past the limit, no byte sent", headThenStall("HTTP/1.1 200 OK\r\nContent-Length: 100001\r\n\r\n"),
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"chunks past the limit",
         TlsTestServer::Reply(Ok("Transfer-Encoding: chunked\r\n", Chunked(Padded(kLimit + 1), 4096))),
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"endless chunks",
         [](TlsTestServer::Connection& c) {
             if (!c.ReadRequest()) return;
             if (c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) EndlessChunks(c);
         },
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"until the close, past the limit", ReplyAndClose(Ok("Connection: close\r\n", Padded(kLimit + 1))),
         ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW},
        {"header lines without end",
         [](TlsTestServer::Connection& c) {
             // Sends header lines without end, never the blank line that would close the header
             // block.
             if (!c.ReadRequest() || !c.Send("HTTP/1.1 200 OK\r\n")) return;
             const std::string line = "X-Pad: " + Padded(1000) + "\r\n";
             while (c.Send(line)) {
             }
         },
         ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(c.script, &cert_);
        HttpClient client(W(server.Url("/list")));
        client.maxResponseBytes = kLimit;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = client.SendHttpRequest(L"GET");
        // Every script would stall or run far longer, so finishing within 20 s shows the client
        // stopped on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "refused, not timed out";
        // Exactly one request: a refusal is not retried, not even for a GET.
        EXPECT_EQ(server.Requests().size(), 1u);
        if (c.error == 0) {
            ASSERT_TRUE(ok) << client.lastError;
            // A body exactly at the limit is accepted, both as bytes and as text.
            EXPECT_EQ(client.responseByteCount, kLimit);
            EXPECT_EQ(client.GetResponseContent().size(), kLimit);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(client.lastError, c.error);
        // A refused reply is delivered in no part: no bytes, a count of 0, no text and no status.
        EXPECT_EQ(client.responseBytes, nullptr);
        EXPECT_EQ(client.responseByteCount, 0u);
        EXPECT_TRUE(client.GetResponseContent().empty());
        EXPECT_TRUE(client.statusCode.empty());
    }
}

// What the client holds follows the bytes that arrived: a download that announces 1.5 GB and sends
// 16 bytes, and an endless listing refused at its kind's limit, leave the process's peak resident
// memory a small multiple of what was held (it grew by gigabytes when the length sized the buffer
// and a listing was held whole, several times over).
TEST_F(HttpClientTest, MemoryFollowsTheBytesThatArrivedNotTheAnnouncedLength)
{
    const bool measurable = MemoryMeasurable();
    if (!measurable) std::fprintf(stderr, "peak memory cannot be measured here; only the results are checked\n");
    struct Case {
        const char* name;
        TlsTestServer::Script script;
        bool raw;
        std::uint64_t limit;
        DWORD error;
        size_t peakRise;
    };
    // The download announces 1.5 GB, sends 16 bytes and drops, and may raise peak memory by less
    // than 16 MiB. The listing is refused at its limit and may raise it by less than twice that
    // limit plus 16 MiB.
    const Case cases[] = {
        {"download announcing 1.5 GB, sending 16 bytes",
         [](TlsTestServer::Connection& c) {
             if (!c.ReadRequest()) return;
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1500000000\r\n\r\n0123456789abcdef");
             c.Drop();
         },
         true, HttpClient::kDownloadLimit, ERROR_WINHTTP_CONNECTION_ERROR, 16u << 20},
        {"endless chunked listing",
         [](TlsTestServer::Connection& c) {
             if (!c.ReadRequest()) return;
             if (c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
                 EndlessChunks(c);
         },
         false, HttpClient::kListingLimit, ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW,
         static_cast<size_t>(2 * HttpClient::kListingLimit + (16u << 20))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(c.script, &cert_);
        HttpClient client(W(server.Url("/big")));
        client.rawDownload = c.raw;
        client.maxResponseBytes = c.limit;
        if (measurable) {
            ASSERT_TRUE(tarvel::test::ResetPeakRss());
        }
        // Read even when memory is not measurable; in that case only the results are used.
        const size_t before = tarvel::test::PeakRss();
        EXPECT_FALSE(client.SendHttpRequest(L"GET"));
        const size_t after = tarvel::test::PeakRss();
        EXPECT_EQ(client.lastError, c.error);
        if (measurable) {
            EXPECT_LT(after - before, c.peakRise) << "peak rose from " << before << " to " << after;
        }
    }
}

// Credentials stay with the origin (scheme, host and port) they were given for, and a body is never
// carried to another one: such a redirect is delivered as it is, and its target hears nothing.
TEST_F(HttpClientTest, RedirectsKeepCredentialsAndBodiesWithTheirOrigin)
{
    TlsTestServer other(TlsTestServer::Reply(Ok("Content-Length: 5\r\n", "other")), &cert_);
    struct Hop {
        int status;
        std::string location;
    };
    // Filled as the cases run, so the request /r/N gets hops[N].
    std::vector<Hop> hops;  // by the number in the first request's path
    TlsTestServer server(
        [&](TlsTestServer::Connection& c) {
            HttpRequestRecord r;
            while (c.ReadRequest(&r)) {
                std::string reply = Ok("Content-Length: 4\r\n", "home");
                if (r.target.rfind("/r/", 0) == 0) {
                    // at() throws on an unknown index rather than reading past the end.
                    const Hop& h = hops.at(std::stoul(r.target.substr(3)));
                    reply = "HTTP/1.1 " + std::to_string(h.status) + " Moved\r\nLocation: " + h.location +
                            "\r\nContent-Length: 0\r\n\r\n";
                }
                if (!c.Send(reply)) return;
            }
        },
        &cert_);
    enum Target { Home, Other };
    struct Case {
        const char* name;
        const wchar_t* method;
        int status;
        Target target;
        std::string location;
        bool followed;
        bool authorization;  // carried to the target
        bool body;           // carried to the target
    };
    const std::string otherPort = other.Url("/next");
    // A POST or PUT is not followed to another origin unless the redirect turns it into a GET,
    // which drops the body. Authorization goes only to the same origin.
    const Case cases[] = {
        {"same origin", L"GET", 302, Home, server.Url("/next"), true, true, false},
        {"same host, other port", L"GET", 302, Other, otherPort, true, false, false},
        {"other host, same port", L"GET", 301, Home, server.Url("/next", "localhost"), true, false, false},
        {"other host and port", L"GET", 307, Other, other.Url("/next", "localhost"), true, false, false},
        {"POST kept, same origin", L"POST", 307, Home, server.Url("/next"), true, true, true},
        {"POST kept, other port", L"POST", 307, Other, otherPort, false, false, false},
        {"POST kept, other host", L"POST", 308, Home, server.Url("/next", "localhost"), false, false, false},
        {"PUT kept, other port", L"PUT", 302, Other, otherPort, false, false, false},
        {"POST turned GET, other port", L"POST", 302, Other, otherPort, true, false, false},
    };
    const std::string secret = "refresh_token=r1&client_secret=s1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Pushed before the request, so the script finds this case's hop at index hops.size() - 1.
        hops.push_back({c.status, c.location});
        TlsTestServer& target = c.target == Home ? server : other;
        const size_t homeBefore = server.Requests().size();
        const size_t targetBefore = target.Requests().size();
        HttpClient client(W(server.Url("/r/" + std::to_string(hops.size() - 1))));
        client.additionalHeaders = L"Authorization: Bearer secret\r\nX-Keep: 1";
        const bool withBody = std::wstring(c.method) != L"GET";
        if (withBody) {
            client.SetPostData(reinterpret_cast<const BYTE*>(secret.data()), static_cast<DWORD>(secret.size()));
            // The CRLF ahead of the length ends the X-Keep line.
            client.additionalHeaders += L"\r\nContent-Length: " + std::to_wstring(secret.size());
        }
        ASSERT_TRUE(client.SendHttpRequest(c.method)) << client.lastError;
        ASSERT_GT(server.Requests().size(), homeBefore);
        // The first request carries the credentials in every case, followed or not.
        EXPECT_EQ(server.Requests()[homeBefore].Header("Authorization"), "Bearer secret");
        if (!c.followed) {
            EXPECT_EQ(client.GetResponseStatusCode(), std::to_wstring(c.status));
            EXPECT_EQ(server.Requests().size(), homeBefore + 1);
            // When the target is the home server itself, its count is home's, which is one more
            // than before.
            EXPECT_EQ(target.Requests().size(), c.target == Home ? homeBefore + 1 : targetBefore);
            continue;
        }
        EXPECT_EQ(client.GetResponseStatusCode(), L"200");
        const auto requests = target.Requests();
        // The home server collects both the redirect and the follow, while the other server gets
        // only the follow.
        ASSERT_EQ(requests.size(), targetBefore + (c.target == Home ? 2 : 1));
        const HttpRequestRecord& last = requests.back();
        EXPECT_EQ(last.target, "/next");
        EXPECT_EQ(last.HasHeader("Authorization"), c.authorization);
        EXPECT_EQ(last.Header("X-Keep"), "1");
        // A followed request carries the body only when it stayed with the same origin.
        EXPECT_EQ(last.body, c.body ? secret : std::string());
    }
}
