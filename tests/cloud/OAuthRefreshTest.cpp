// The token refresh and 401 retry, driven through the Google Drive provider's metadata request against
// the fake's Drive and token endpoints.

#include "Common/http/HttpClient.h"
#include "cloud/GoogleDriveApi.h"
#include "cloud/OAuthRefresh.h"
#include "tests/cloud/CloudFixture.h"
#include "tests/support/TlsTestServer.h"

using namespace tarvel::test;
using tarvel::fake::CloudRole;
using tarvel::fake::FakeCloudFailure;
using tarvel::fake::FakeCloudRequest;

namespace {

constexpr const char* kBuiltInId = "730418265914.qxvbm.lrtkdnwzphysegfa.qwe";
constexpr const char* kBuiltInSecret = "Rk4TqW8zLm2PxVn7Hd5sBy3C";

// Keeps the requests of one role in the order the fake recorded them, so token-endpoint traffic
// can be counted apart from Drive API calls.
std::vector<FakeCloudRequest> OfRole(const std::vector<FakeCloudRequest>& all, CloudRole role)
{
    std::vector<FakeCloudRequest> out;
    for (const auto& r : all)
        if (r.role == role) out.push_back(r);
    return out;
}

}  // namespace

// '&', '=' and '+' in the id, the secret and the refresh token become %26, %3D and %2B. The fields
// always come in the order client_id, client_secret, refresh_token, grant_type.
TEST(RefreshGrantBody, EncodesEveryValue)
{
    EXPECT_EQ(tarvel::cloud::RefreshGrantBody("i&d", "s=", "r+"),
              "client_id=i%26d&client_secret=s%3D&refresh_token=r%2B&grant_type=refresh_token");
}

class OAuthRefreshTest : public CloudTest {
protected:
    void SetUp() override
    {
        // The built-in client pair is set before Start(). The "default" cases in RetryRuleCases
        // expect exactly this pair in the grant.
        builtInClients_ = {{kBuiltInId, kBuiltInSecret}};
        Start();
    }
    // Builds a new provider holding the given access token and refresh credentials. The client id
    // and secret default to the fixture's own.
    std::unique_ptr<CGoogleDriveApi> Drive(const std::string& token, const std::string& refresh,
                                    const std::string& id = kClientId, const std::string& secret = kClientSecret)
    {
        auto api = std::make_unique<CGoogleDriveApi>();
        api->SetAccessToken(W(token));
        api->SetOAuthCredentials(refresh, id, secret);
        return api;
    }
    // Each refresh and retry in these tests is driven through one metadata request for "root", and
    // its result code is returned as it is.
    int Run(CGoogleDriveApi& api)
    {
        CloudItem item;
        return api.GetMetadata(L"root", item);
    }
    std::vector<FakeCloudRequest> TokenRequests() const { return OfRole(server_->Requests(), CloudRole::GoogleToken); }
    std::vector<FakeCloudRequest> ApiRequests() const { return OfRole(server_->Requests(), CloudRole::GoogleApi); }
};

TEST_F(OAuthRefreshTest, RefreshSendsTheEncodedGrantAndTheRetryCarriesTheNewToken)
{
    // The fake answers 401 to the expired kToken, which starts the refresh.
    server_->ExpireToken(kToken);
    auto api = Drive(kToken, kOddRefresh);
    EXPECT_EQ(Run(*api), 0);
    const auto tokens = TokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    // This is kOddRefresh and kClientSecret percent-encoded: '&' becomes %26, '=' %3D, '+' %2B,
    // '%' %25, '/' %2F, and the blank becomes %20, not '+'.
    const std::string body = "client_id=client-x&client_secret=s%26%3D%2B%25%2F&refresh_token=a%26b%3Dc%2Bd%25e%2Ff%20g"
                             "&grant_type=refresh_token";
    EXPECT_EQ(tokens[0].method, "POST");
    EXPECT_EQ(tokens[0].target, "/oauth2/v3/token");
    EXPECT_EQ(tokens[0].body, body);
    EXPECT_EQ(tokens[0].Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    // The grant carries its credentials only in the form body, never in an Authorization header.
    EXPECT_EQ(tokens[0].HeaderCount("Authorization"), 0);
    // The fake decodes exactly what was given.
    EXPECT_EQ(tokens[0].form.at("refresh_token"), kOddRefresh);
    EXPECT_EQ(tokens[0].form.at("client_secret"), kClientSecret);
    EXPECT_EQ(tokens[0].status, 200);

    const auto issued = server_->IssuedTokens();
    ASSERT_EQ(issued.size(), 1u);
    const auto calls = ApiRequests();
    // The first API call goes out with the expired token and gets 401. The second is the retry
    // with the one issued token.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(calls[1].Header("Authorization"), "Bearer " + issued[0]);
    // The provider exposes the new token and the refreshed flag, so its caller can keep the token.
    EXPECT_EQ(api->accessToken, W(issued[0]));
    EXPECT_TRUE(api->tokenRefreshed);
}

TEST_F(OAuthRefreshTest, RetryRuleCases)
{
    struct Case {
        const char* what;
        std::string refresh, id, secret;
        std::optional<FakeCloudFailure> tokenReply;  // injected at the token endpoint
        bool apiAlways401;                          // the retry gets 401 too
        int result;
        // runs counts Drive API requests. With the same token expired, 2 means the request was
        // retried once.
        size_t runs;  // metadata requests
        size_t tokenRequests;
        std::wstring text;
    };
    // Builds a failure that replaces the fake token endpoint's own answer with the given status
    // and body.
    auto reply = [](int status, const std::string& body) {
        FakeCloudFailure f;
        f.role = CloudRole::GoogleToken;
        f.path = "/oauth2/v3/token";
        f.status = status;
        f.body = body;
        return f;
    };
    // Summary of the cases. Without a refresh token nothing is asked and the 401 stands. A retry
    // refused again returns its 401. A token endpoint that refuses, or a 200 without a usable
    // access_token (missing, empty, holding CR LF that would end the header line, or not JSON),
    // ends in -1 after a single API call.
    const Case cases[] = {
        {"no refresh token", "", kClientId, kClientSecret, {}, false, 401, 1, 0, L"Invalid Credentials"},
        {"second 401 returned as it is", kRefreshAlice, kClientId, kClientSecret, {}, true, 401, 2, 1,
         L"Invalid Credentials"},
        {"revoked refresh token", kRefreshRevoked, kClientId, kClientSecret, {}, false, -1, 1, 1,
         L"invalid_grant: Token has been expired or revoked."},
        {"200 without access_token", kRefreshAlice, kClientId, kClientSecret,
         reply(200, "{\"expires_in\": 3599, \"token_type\": \"Bearer\"}"), false, -1, 1, 1, kCloudParseFailedText},
        {"200 with an empty access_token", kRefreshAlice, kClientId, kClientSecret,
         reply(200, "{\"access_token\": \"\"}"), false, -1, 1, 1, kCloudParseFailedText},
        {"200 with a token that would add a header line", kRefreshAlice, kClientId, kClientSecret,
         reply(200, "{\"access_token\": \"x\\r\\nX-Evil: 1\"}"), false, -1, 1, 1, kCloudParseFailedText},
        {"200 not JSON", kRefreshAlice, kClientId, kClientSecret, reply(200, "<html>"), false, -1, 1, 1,
         kCloudParseFailedText},
        {"\"default\" selects the built-in client", kRefreshAlice, "default", "default", {}, false, 0, 2, 1,
         L"Invalid Credentials"},  // the first run's text stays after a success
        {"\"Default\" is sent as it is", kRefreshAlice, "Default", "default", {}, false, -1, 1, 1,
         L"invalid_client: The OAuth client was not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_->ClearRequests();
        server_->ClearFailures();
        // Each case gets its own token, "token-0", "token-1" and so on, from its index in cases,
        // so a token refreshed in one case cannot serve the next.
        const std::string token = "token-" + std::to_string(&c - cases);
        server_->ExpireToken(token);  // unknown and expired: 401 either way
        if (c.tokenReply) server_->AddFailure(*c.tokenReply);
        if (c.apiAlways401) {
            FakeCloudFailure f;
            f.role = CloudRole::GoogleApi;
            f.path = "/drive/v2/files/root";
            f.status = 401;
            f.body = "{\"error\": {\"code\": 401, \"message\": \"Invalid Credentials\"}}";
            server_->AddFailure(f);
        }
        auto api = Drive(token, c.refresh, c.id, c.secret);
        // errorText is cleared so that only this run's text is checked. In the "default" case the
        // first 401's text is still there after the successful retry.
        api->SetErrorText(L"");
        EXPECT_EQ(Run(*api), c.result);
        EXPECT_EQ(ApiRequests().size(), c.runs);
        const auto tokens = TokenRequests();
        EXPECT_EQ(tokens.size(), c.tokenRequests);
        EXPECT_EQ(api->errorText, c.text);
        // When the refresh failed and no retry went out, the provider keeps its old access token.
        if (c.result != 0 && c.tokenRequests == 1 && c.runs == 1u) {
            EXPECT_EQ(api->accessToken, W(token));
        }
        // The literal "default" as id and secret is swapped for the built-in pair in the grant.
        // "Default", which differs only in case, goes out unchanged and the fake refuses it as
        // invalid_client.
        if (std::string(c.id) == "default" && !tokens.empty()) {
            EXPECT_EQ(tokens[0].form.at("client_id"), kBuiltInId);
            EXPECT_EQ(tokens[0].form.at("client_secret"), kBuiltInSecret);
        }
        if (std::string(c.id) == "Default" && !tokens.empty()) {
            EXPECT_EQ(tokens[0].form.at("client_id"), "Default");
        }
    }
}

TEST_F(OAuthRefreshTest, RefreshedTokensStayWithTheirAccount)
{
    server_->ExpireToken(kToken);
    auto api = std::make_unique<CGoogleDriveApi>();
    // One provider object serves both accounts; only its token and refresh credentials are swapped
    // before each run.
    auto serve = [&](const std::string& token, const std::string& refresh) {
        api->SetAccessToken(W(token));
        api->SetOAuthCredentials(refresh, kClientId, kClientSecret);
        return Run(*api);
    };
    EXPECT_EQ(serve(kToken, kRefreshAlice), 0);  // A's token expired: refreshed
    const std::string fresh = server_->IssuedTokens().at(0);
    EXPECT_EQ(serve(kTokenBob, kRefreshBob), 0);  // B goes out with B's own token
    EXPECT_EQ(serve(kToken, kRefreshAlice), 0);   // A again with A's refreshed token, no refresh
    EXPECT_EQ(server_->IssuedTokens().size(), 1u);
    // The calls are A's 401, A's retry, B's call, then A's call with the remembered token.
    const auto calls = ApiRequests();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].Header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(calls[2].Header("Authorization"), std::string("Bearer ") + kTokenBob);
    EXPECT_EQ(calls[3].Header("Authorization"), "Bearer " + fresh);

    // The profile hands A another token: that one goes out, the refreshed one is forgotten.
    EXPECT_EQ(serve(kTokenBob, kRefreshAlice), 0);
    EXPECT_EQ(ApiRequests().back().Header("Authorization"), std::string("Bearer ") + kTokenBob);
    EXPECT_EQ(serve(kToken, kRefreshAlice), 0);  // the old profile token is expired: a second refresh
    EXPECT_EQ(server_->IssuedTokens().size(), 2u);
}

// A token URL in clear text is refused when the provider is built. The expired token's 401 then
// becomes a WinHTTP scheme error, and nothing reaches a token endpoint.
TEST_F(OAuthRefreshTest, TokenEndpointThatIsNotHttpsIsNeverAsked)
{
    // The variable is read when the provider is constructed, so it is set before Drive(), and
    // tokenUrl is already empty right after.
    ScopedEnv plain("TARVEL_GOOGLE_TOKEN_URL", "http://127.0.0.1:1");
    server_->ExpireToken(kToken);
    auto api = Drive(kToken, kRefreshAlice);
    EXPECT_TRUE(api->tokenUrl.empty());
    EXPECT_EQ(Run(*api), static_cast<int>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    EXPECT_EQ(api->errorText, kCloudSendFailedText);
    EXPECT_TRUE(TokenRequests().empty());
}

// A token endpoint that sends the grant on with a 307 or 308: the refresh token and client secret go
// to no other origin (another port, another host), the refresh fails and the metadata request is not
// made again.
TEST_F(OAuthRefreshTest, GrantIsNeverCarriedToAnotherOriginByARedirect)
{
    // A second TLS server on another port, ready to hand out a token. Its Connections() must stay
    // 0 whatever the redirects point at.
    TlsTestServer elsewhere(
        TlsTestServer::Reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"
                             "{\"access_token\":\"stolen\"}"),
        &cert_);
    struct Case {
        int status;
        std::string location;
    };
    // The 307 points at the same host name on another port. The 308 points at the name "localhost"
    // on that port.
    const Case cases[] = {
        {307, elsewhere.Url("/oauth2/v3/token")},
        {308, elsewhere.Url("/oauth2/v3/token", "localhost")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // This endpoint answers every request with the redirect and an empty body.
        TlsTestServer endpoint(TlsTestServer::Reply("HTTP/1.1 " + std::to_string(c.status) + " Moved\r\nLocation: " +
                                                    c.location + "\r\nContent-Length: 0\r\n\r\n"),
                               &cert_);
        ScopedEnv tokenUrl("TARVEL_GOOGLE_TOKEN_URL", endpoint.Url(""));
        server_->ClearRequests();
        server_->ExpireToken(kToken);
        auto api = Drive(kToken, kRefreshAlice);
        EXPECT_NE(Run(*api), 0);
        // The failed refresh leaves the old token in place.
        EXPECT_EQ(api->accessToken, W(kToken));
        // The grant reached the configured endpoint exactly once, with the same body
        // RefreshGrantBody builds.
        ASSERT_EQ(endpoint.Requests().size(), 1u);
        EXPECT_EQ(endpoint.Requests()[0].body,
                  tarvel::cloud::RefreshGrantBody(kClientId, kClientSecret, kRefreshAlice));
        // A single API request: after the failed refresh the 401 is not retried.
        EXPECT_EQ(ApiRequests().size(), 1u);
    }
    EXPECT_EQ(elsewhere.Connections(), 0);
}
