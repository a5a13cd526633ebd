#include "cloud/OAuthRefresh.h"

#include "Common/http/HttpClient.h"
#include "Common/server/JsonRead.h"
#include "Common/util/Utils.h"
#include "platform/win/Utf8.h"
#include "platform/win/Win32Error.h"

namespace tarvel::cloud {

std::string RefreshGrantBody(const std::string& clientId, const std::string& clientSecret,
                             const std::string& refreshToken)
{
    return "client_id=" + PercentEncode(clientId) + "&client_secret=" + PercentEncode(clientSecret) +
           "&refresh_token=" + PercentEncode(refreshToken) + "&grant_type=refresh_token";
}

}  // namespace tarvel::cloud

namespace {

// A token goes into a header line: only visible ASCII, so a reply cannot add lines of its own.
bool IsHeaderSafeToken(const std::string& token)
{
    if (token.empty()) return false;
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

}  // namespace

OAuthTokens::OAuthTokens(ICloudDriveApi& api, const tarvel::cloud::OAuthProvider& provider)
    : api_(api), provider_(provider)
{
    const std::wstring base = tarvel::cloud::ReadEndpointUrl(provider.tokenEndpoint);
    if (!base.empty()) tokenUrl = base + tarvel::platform::DecodeUtf8Lenient(provider.tokenPath);
    api_.accessToken.clear();
}

void OAuthTokens::SetProfileToken(const std::wstring& token)
{
    // Which account the token is for is known once the credentials are given too: the choice between it
    // and a refreshed token is made when the operation starts.
    profileToken_ = token;
    api_.accessToken = token;
}

void OAuthTokens::SetOAuthCredentials(const std::string& refresh, const std::string& id, const std::string& secret)
{
    refreshToken = refresh;
    clientId = id;
    clientSecret = secret;
}

void OAuthTokens::UseAccountToken()
{
    auto it = refreshed_.find({refreshToken, clientId});
    if (it == refreshed_.end()) return;
    if (it->second.profileToken == profileToken_) {
        api_.accessToken = it->second.token;
    } else {
        // The profile has given this account a new token since: it is the one to use now.
        refreshed_.erase(it);
        api_.accessToken = profileToken_;
    }
}

int OAuthTokens::RefreshAccessToken()
{
    const std::string id = clientId == "default" ? provider_.builtInClientId : clientId;
    const std::string secret = clientSecret == "default" ? provider_.builtInClientSecret : clientSecret;
    const std::string body = tarvel::cloud::RefreshGrantBody(id, secret, refreshToken);

    HttpClient client(tokenUrl);
    client.SetAdditionalHeaders(L"Content-Length: " + std::to_wstring(body.size()) +
                                L"\r\nContent-Type: application/x-www-form-urlencoded");
    client.SetPostData(reinterpret_cast<const BYTE*>(body.data()), static_cast<DWORD>(body.size()));
    DWORD error = 0;
    if (tokenUrl.empty()) {
        error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;  // the setting was not https: the secret stays home
    } else if (!client.SendHttpRequest(L"POST")) {
        error = client.lastError ? client.lastError : ERROR_WINHTTP_INTERNAL_ERROR;
    }
    if (error) {
        api_.SetErrorText(kCloudSendFailedText);
        return static_cast<int>(error);
    }
    const std::wstring& reply = client.GetResponseContent();
    if (client.GetResponseStatusCode() != L"200") {
        std::wstring text;
        int rc = provider_.parseError(client.GetResponseStatusCode(), reply, text);
        api_.SetErrorText(text);
        return rc != 0 ? rc : -1;
    }
    Json::Value root;
    std::string token;
    if (!tarvel::serverjson::Parse(tarvel::platform::EncodeUtf8Lenient(reply).c_str(), root) || !root.isObject() ||
        !root["access_token"].isString() || !IsHeaderSafeToken(token = root["access_token"].asString())) {
        api_.SetErrorText(kCloudParseFailedText);
        return -1;
    }
    const std::wstring fresh = tarvel::platform::DecodeUtf8Lenient(token);
    refreshed_[{refreshToken, clientId}] = Refreshed{profileToken_, fresh};
    api_.accessToken = fresh;
    tokenRefreshed = true;
    return 0;
}
