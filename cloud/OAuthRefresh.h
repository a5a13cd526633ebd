#pragma once
// The OAuth 2.0 token refresh and the 401 retry shared by the providers whose services issue
// short-lived access tokens. A provider derives from ICloudDriveApi and from OAuthTokens, hands
// OAuthTokens its token endpoint, built-in client registration and error parser (OAuthProvider), and
// runs every operation through WithRefresh:
//
//     class CSomeApi : public ICloudDriveApi, public OAuthTokens {
//         CSomeApi() : OAuthTokens(*this, kSomeOAuth) {}
//         void SetAccessToken(const std::wstring& t) override { SetProfileToken(t); }
//         int Delete(const std::wstring& id) override { return WithRefresh([&] { return DeleteImp(id); }); }
//     };
//
// One provider object serves every account of its type, so a refreshed token belongs to the account
// it was refreshed for (named by the refresh token and client id of SetOAuthCredentials): another
// account's operations carry that account's own profile token; an account's refreshed token is
// reused without a second refresh, and dropped as soon as the profile hands that account another
// token. A refreshed token is never written back to the profile.

#include <map>
#include <string>
#include <utility>

#include "cloud/CloudEndpoints.h"
#include "cloud/CloudItem.h"

namespace tarvel::cloud {

// What one service's token refresh needs.
struct OAuthProvider {
    Endpoint tokenEndpoint;           // the base URL setting of the token endpoint
    const char* tokenPath;            // appended to the base URL, e.g. "/oauth2/v3/token"
    const char* builtInClientId;      // sent where the client id is exactly "default"
    const char* builtInClientSecret;  // sent where the client secret is exactly "default"
    // Reads a reply of the token endpoint whose status is not "200": the result (0 is taken as -1,
    // so a failure never reads as success) and the text for errorText.
    int (*parseError)(const std::wstring& status, const std::wstring& body, std::wstring& text);
};

// The refresh-token grant's body, every value encoded.
std::string RefreshGrantBody(const std::string& clientId, const std::string& clientSecret,
                             const std::string& refreshToken);

}  // namespace tarvel::cloud

class OAuthTokens {
public:
    OAuthTokens(ICloudDriveApi& api, const tarvel::cloud::OAuthProvider& provider);
    OAuthTokens(const OAuthTokens&) = delete;
    OAuthTokens& operator=(const OAuthTokens&) = delete;

    // The body of the provider's SetAccessToken: the profile's token for the account about to be served.
    void SetProfileToken(const std::wstring& token);
    // Names the account (refresh token and client id) and its client; no check.
    void SetOAuthCredentials(const std::string& refresh, const std::string& id, const std::string& secret);

    // The refresh-token grant at the provider's token endpoint. 0 when a new access token was stored
    // (for this account only); else the client's transport error, the provider's error code or -1
    // ("Failed to parse response": not JSON, or no non-empty text "access_token"), with errorText set
    // and the token unchanged.
    int RefreshAccessToken();

    // Runs op (an operation's implementation, returning its result) under the 401 rule: a 401 with a
    // refresh token leads to one refresh and, when it succeeds, one more run whose result is final.
    // A failed refresh's result is returned and op is not run again.
    template <class Op>
    int WithRefresh(Op&& op)
    {
        UseAccountToken();
        const int first = op();
        if (first != 401 || refreshToken.empty()) return first;
        if (const int refreshed = RefreshAccessToken(); refreshed != 0) return refreshed;
        return op();
    }

    bool tokenRefreshed = false;  // some account's token was refreshed in this object's life
    std::string refreshToken;     // empty: no refresh is possible
    std::string clientId;         // or "default"
    std::string clientSecret;     // or "default"
    std::wstring tokenUrl;        // the token endpoint; empty when its setting was refused

protected:
    ~OAuthTokens() = default;

private:
    // At the start of an operation, when token and credentials name the same account: accessToken :=
    // the account's refreshed token when it was refreshed from the profile token now in force; a
    // refreshed token from another profile token is forgotten.
    void UseAccountToken();

    struct Refreshed {
        std::wstring profileToken;  // the profile's token the refresh replaced
        std::wstring token;
    };
    ICloudDriveApi& api_;
    const tarvel::cloud::OAuthProvider& provider_;
    std::wstring profileToken_;
    std::map<std::pair<std::string, std::string>, Refreshed> refreshed_;  // (refresh token, client id) →
};
