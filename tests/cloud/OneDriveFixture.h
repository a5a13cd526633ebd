#pragma once
// The fake cloud server's Live roles over real TLS on loopback, with two accounts (alice, whose
// profile token "token-old" has expired, and bob), and OneDrive clients pointed at it.

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/OneDriveApi.h"
#include "platform/win/Utf8.h"
#include "tests/cloud/CloudFixture.h"

namespace tarvel::test {

inline constexpr const char* kBobToken = "token-bob";
// Refresh tokens may hold any character; alice's holds those a form could misread.
inline constexpr const char* kAliceRefresh = "refresh&alice=+%/ x";
inline constexpr const char* kBobRefresh = "refresh-bob";

// A local path with any characters, as the client takes it (the C locale cannot widen UTF-8).
inline std::wstring Wide(const std::filesystem::path& p) { return platform::DecodeUtf8Lenient(p.string()); }

// A path segment or query value as RFC 3986 wants it, written out here independently of the client.
inline std::string Pct(const std::string& utf8)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class OneDriveTest : public CloudTest {
protected:
    std::optional<ScopedEnv> liveApi_, liveToken_;

    void StartLive(std::vector<fake::FakeCloudFile> files = {}, const std::string& aliceToken = kToken)
    {
        fake::FakeCloudScenario s;
        s.certFile = cert_.certFile;
        s.keyFile = cert_.keyFile;
        s.recordLimit = 64 * 1024;
        fake::FakeCloudAccount alice;
        alice.token = aliceToken;
        alice.expiredTokens = {"token-old"};
        alice.refreshTokens = {kAliceRefresh};
        alice.files = std::move(files);
        fake::FakeCloudAccount bob;
        bob.token = kBobToken;
        bob.expiredTokens = {"token-bob-old"};
        bob.refreshTokens = {kBobRefresh};
        s.accounts = {alice, bob};
        s.oauthClients = {{"116531343F6D76B0", "Pq7vLmN3rTzX9wKdBy2HsGf6JcQe4UaV"}};  // the built-in registration
        server_ = std::make_unique<fake::FakeCloudServer>(s);
        liveApi_.emplace("TARVEL_ONEDRIVE_API_URL", server_->Url(fake::CloudRole::LiveApi));
        liveToken_.emplace("TARVEL_ONEDRIVE_TOKEN_URL", server_->Url(fake::CloudRole::LiveToken));
    }

    // A client as the browser prepares it before an operation: the profile's token, then the account's
    // refresh token and the built-in registration.
    static void Prepare(COneDriveApi& api, const std::string& token, const std::string& refresh = "")
    {
        api.SetAccessToken(W(token));
        api.SetOAuthCredentials(refresh, "default", "default");
    }

    std::unique_ptr<COneDriveApi> Live(const std::string& token = kToken, const std::string& refresh = "") const
    {
        auto api = std::make_unique<COneDriveApi>();
        Prepare(*api, token, refresh);
        return api;
    }

    // The Live id the fake gave the entry at path.
    std::string IdOf(const std::string& path, const std::string& token = kToken) const
    {
        auto e = server_->Entry(token, path);
        EXPECT_TRUE(e) << path;
        return e ? e->liveId : std::string();
    }

    std::vector<fake::FakeCloudRequest> RequestsOf(fake::CloudRole role) const
    {
        std::vector<fake::FakeCloudRequest> out;
        for (auto& r : server_->Requests())
            if (r.role == role) out.push_back(r);
        return out;
    }

    void Inject(fake::CloudRole role, const std::string& path, int status, const std::string& body,
                const std::string& contentType = "application/json", int nth = 0)
    {
        fake::FakeCloudFailure f;
        f.role = role;
        f.path = path;
        f.nth = nth;
        f.status = status;
        f.body = body;
        f.contentType = contentType;
        server_->AddFailure(f);
    }
};

}  // namespace tarvel::test
