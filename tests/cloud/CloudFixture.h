/*
 * Sets up each cloud test: a temporary directory, a test CA in it and a server certificate the CA
 * issues, plus environment variables that point clients at that CA and at a registry folder. Start
 * then runs a fake server with two accounts and writes its per-role URLs into further environment
 * variables. Client builds a client that holds only a token, so a test must call Start before its
 * first request unless it sets those URL variables itself. The free helpers hash bytes with
 * OpenSSL and drop transport headers, so tests can compare exact requests and stored content.
 */
#pragma once
// A fake cloud server over real TLS on loopback with a CA the test makes, and Dropbox clients pointed
// at it through the environment overrides.

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/DropboxApi.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"

namespace tarvel::test {

inline constexpr const char* kToken = "token-alice";
// OAuth: Alice's and Bob's refresh tokens, and the clients the fake's token endpoints know.
inline constexpr const char* kRefreshAlice = "refresh-alice";
inline constexpr const char* kTokenBob = "token-bob";
inline constexpr const char* kRefreshBob = "refresh-bob";
inline constexpr const char* kRefreshRevoked = "refresh-revoked";
inline constexpr const char* kOddRefresh = "a&b=c+d%e/f g";  // every character a form gives meaning to
inline constexpr const char* kClientId = "client-x";
inline constexpr const char* kClientSecret = "s&=+%/";

// Hashes in one EVP_Digest call and writes each of the 32 digest bytes as two lowercase hex
// digits, high nibble first. A byte 0xA7 becomes "a7". Tests compare this string with the sha256
// the fake stores.
inline std::string Sha256Hex(const std::string& bytes)
{
    unsigned char md[32];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// SHA-256 of n zero bytes, computed here with OpenSSL directly.
inline std::string ZerosSha256(std::int64_t n)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    const std::string zeros(1 << 20, '\0');
    // Feeds one reused 1 MiB buffer of zeros, so hashing gigabytes never needs a buffer that
    // large. For n = 2.5 MiB the pieces are 1 MiB, 1 MiB and 0.5 MiB; an n of zero or less hashes
    // no bytes at all.
    for (std::int64_t left = n; left > 0;) {
        size_t piece = static_cast<size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
        EVP_DigestUpdate(ctx, zeros.data(), piece);
        left -= static_cast<std::int64_t>(piece);
    }
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

// The header lines the client chose, without the transport's own (Host, User-Agent, Accept).
inline std::vector<std::pair<std::string, std::string>> OwnHeaders(const fake::FakeCloudRequest& r)
{
    std::vector<std::pair<std::string, std::string>> out;
    // Names are compared with exact case, so these three headers are dropped only in this
    // spelling.
    for (const auto& h : r.headers)
        if (h.first != "Host" && h.first != "User-Agent" && h.first != "Accept") out.push_back(h);
    return out;
}

// Widens each char into one wchar_t without decoding UTF-8, so only ASCII text comes through
// unchanged; a UTF-8 é becomes two wide characters.
inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class CloudTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the directory must exist before the CA writes into
    // it, and the CA must exist before it issues the certificate.
    TempDir dir_{"cloud"};
    TestCa ca_{dir_.path()};
    TestCertificate cert_ = ca_.Issue("cloud");
    NoProxyEnv noProxy_;
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    ScopedEnv registry_{"TARVEL_REGISTRY_DIR", (dir_ / "registry").string()};
    std::unique_ptr<fake::FakeCloudServer> server_;
    // Left empty until Start, because their values are the running server's URLs.
    std::optional<ScopedEnv> apiUrl_, contentUrl_, googleApiUrl_, googleTokenUrl_;
    // Further clients of the token endpoints (the providers' built-in registrations).
    std::vector<fake::FakeOAuthClient> builtInClients_;

    // The first account owns the given files and has one live token, one expired token, two
    // refresh tokens and one revoked refresh token; the second account has just a token and a
    // refresh token. pageSize caps the entries on one listing page, so 5 files with pageSize 2
    // need 3 pages. builtInClients_ is copied here, so it must be filled before the call.
    void Start(std::vector<fake::FakeCloudFile> files = {}, int pageSize = 1000)
    {
        fake::FakeCloudScenario s;
        s.certFile = cert_.certFile;
        s.keyFile = cert_.keyFile;
        s.pageSize = pageSize;
        s.recordLimit = 64 * 1024;
        fake::FakeCloudAccount a;
        a.token = kToken;
        a.expiredTokens = {"token-old"};
        a.files = std::move(files);
        a.refreshTokens = {kRefreshAlice, kOddRefresh};
        a.revokedRefreshTokens = {kRefreshRevoked};
        s.accounts.push_back(a);
        fake::FakeCloudAccount b;
        b.token = kTokenBob;
        b.refreshTokens = {kRefreshBob};
        s.accounts.push_back(b);
        s.oauthClients = builtInClients_;
        s.oauthClients.push_back({kClientId, kClientSecret});
        server_ = std::make_unique<fake::FakeCloudServer>(s);
        // Set only after the server exists, because each value comes from the server's Url for
        // that role.
        apiUrl_.emplace("TARVEL_DROPBOX_API_URL", server_->Url(fake::CloudRole::DropboxApi));
        contentUrl_.emplace("TARVEL_DROPBOX_CONTENT_URL", server_->Url(fake::CloudRole::DropboxContent));
        googleApiUrl_.emplace("TARVEL_GOOGLE_API_URL", server_->Url(fake::CloudRole::GoogleApi));
        googleTokenUrl_.emplace("TARVEL_GOOGLE_TOKEN_URL", server_->Url(fake::CloudRole::GoogleToken));
    }

    // Only the token is set here; where the requests go is left to the environment variables.
    std::unique_ptr<CDropboxApi> Client(const std::string& token = kToken) const
    {
        auto api = std::make_unique<CDropboxApi>();
        api->SetAccessToken(W(token));
        return api;
    }

    // Writes the bytes under name in the temporary directory. A name with a slash needs its folder
    // to exist already.
    std::filesystem::path LocalFile(const std::string& name, const std::string& bytes) const
    {
        std::filesystem::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    static fake::FakeCloudFile File(const std::string& path, const std::string& content)
    {
        fake::FakeCloudFile f;
        f.path = path;
        f.content = content;
        return f;
    }
    static fake::FakeCloudFile Folder(const std::string& path)
    {
        fake::FakeCloudFile f;
        f.path = path;
        f.folder = true;
        return f;
    }
};

}  // namespace tarvel::test
