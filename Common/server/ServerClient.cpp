/*
 * Turns each server request into a form body and a JSON reply. Start writes "operation" and
 * "user_name" first, the request adds its own fields through AppendFormField, and Exchange posts
 * the body with a fresh HttpClient. Run then reads the shared errcode and msg and, only when
 * errcode is 0, hands the root to the request's lambda to read its own values. RunProfile passes
 * the reply text to ParseUserProfile instead, which reads the envelope itself.
 * RequestOfflineProfile reads no envelope at all, only its one member.
 */
#include "Common/server/ServerClient.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string_view>

#include "Common/http/HttpClient.h"
#include "Common/server/JsonRead.h"
#include "Common/util/Utils.h"

namespace sj = tarvel::serverjson;

namespace {

// Sent as "agent_type" by every request here except enrolment (RequestEnableUser).
constexpr const char* kAgentType = "1";

std::string Decimal(std::int64_t value)
{
    return std::to_string(value);
}

// Sends the body and hands back the reply's text. A reply longer than replyLimit is refused by the
// client and counts as none.
ServerResult Exchange(const std::string& url, const std::string& body, std::string& replyText, std::int32_t& errcode,
                      std::uint64_t replyLimit = HttpClient::kAnswerLimit)
{
    std::wstring wideUrl;
    // A URL that cannot be converted leaves the wide URL empty rather than partly converted.
    if (MultiByteToWide(CP_ACP, url.c_str(), wideUrl) == 0) wideUrl.clear();
    HttpClient client(wideUrl);
    client.resolveTimeout = 0;
    // The connect limit is far shorter than the send and receive limits (1000 against 30000), so a
    // server that does not accept the connection ends the request long before a slow reply would.
    client.connectTimeout = 1000;
    client.sendTimeout = 30000;
    client.receiveTimeout = 30000;
    // RunProfile and RequestOfflineProfile pass HttpClient::kProfileLimit here; every other
    // request keeps the default kAnswerLimit.
    client.maxResponseBytes = replyLimit;
    client.SetPostData(reinterpret_cast<const BYTE*>(body.data()), static_cast<DWORD>(body.size()));
    // The stated Content-Length is body.size(), the same byte count given to SetPostData just
    // above.
    client.SetAdditionalHeaders(L"Content-Length: " + std::to_wstring(body.size()) +
                                L"\r\nContent-Type: application/x-www-form-urlencoded\r\n");
    // What counts is whether a body came back, not how the transfer went.
    client.SendHttpRequest(L"POST");
    // A zero length or a missing buffer both count as no response, whatever SendHttpRequest
    // reported; errcode then takes the client's lastError.
    if (client.contentLength == 0 || !client.responseBytes) {
        errcode = static_cast<std::int32_t>(client.lastError);
        return SERVER_NO_RESPONSE;
    }
    // The text is taken up to the first zero byte of the response buffer.
    replyText.assign(reinterpret_cast<const char*>(client.responseBytes.get()));
    return SERVER_OK;
}

// The shared steps of the requests that read errcode, msg and then their own values.
ServerResult Run(const std::string& url, const std::string& body, std::int32_t& errcode, std::string& msg,
                 const std::function<bool(const Json::Value&)>& readValues)
{
    std::string text;
    if (ServerResult r = Exchange(url, body, text, errcode); r != SERVER_OK) return r;
    Json::Value root;
    if (!sj::Parse(text.c_str(), root) || !root.isObject()) {
        errcode = SERVER_BAD_RESPONSE;
        return SERVER_BAD_RESPONSE;
    }
    // Whether errcode is present is checked apart from its value, so a reply without one is not
    // read as 0: it gets 31201 and ends as SERVER_REPORTED_ERROR with its msg.
    bool hasErrcode = false;
    std::int32_t code = 0;
    std::string message;
    if (!sj::HasMember(root, "errcode", hasErrcode) || !sj::ReadInt32(root, "errcode", code) ||
        !sj::ReadString(root, "msg", message)) {
        errcode = SERVER_BAD_RESPONSE;
        return SERVER_BAD_RESPONSE;
    }
    errcode = hasErrcode ? code : SERVER_BAD_RESPONSE;
    msg = message;
    // On a server error msg is already set, but the request's own out values are never read or
    // written.
    if (errcode != 0) return SERVER_REPORTED_ERROR;
    // A reply with errcode 0 whose own values cannot be read still fails: errcode is overwritten
    // with 31201 although the server sent 0.
    if (!readValues(root)) {
        errcode = SERVER_BAD_RESPONSE;
        return SERVER_BAD_RESPONSE;
    }
    return SERVER_OK;
}

ServerResult RunProfile(const std::string& url, const std::string& body, UserProfile& profile, std::int32_t& errcode,
                        std::string& msg)
{
    std::string text;
    if (ServerResult r = Exchange(url, body, text, errcode, HttpClient::kProfileLimit); r != SERVER_OK) return r;
    // ParseUserProfile reads the envelope itself; a missing errcode there gives -1, not the 31201
    // that Run gives.
    return ParseUserProfile(text.c_str(), profile, errcode, msg, false);
}

// Every body starts with these two fields in this order, e.g. Start("logout", "u1") gives
// "operation=logout&user_name=u1".
std::string Start(const char* operation, const std::string& user_name)
{
    std::string body;
    AppendFormField("operation", operation, body);
    AppendFormField("user_name", user_name, body);
    return body;
}

bool IsHttpsUrl(const std::string& url)
{
    constexpr std::string_view kScheme = "https://";
    return url.size() > kScheme.size() && std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
           });
}

std::string ToUtf8(const std::wstring& wide)
{
    // Empty text returns at once; when the system conversion reports 0, WideToUtf8 produces the
    // text instead.
    if (wide.empty()) return {};
    std::string out;
    if (WideToMultiByte(CP_UTF8, wide.c_str(), static_cast<int>(wide.size()), out) == 0) return WideToUtf8(wide);
    return out;
}

}  // namespace

void AppendFormField(const std::string& name, const std::string& value, std::string& body)
{
    // The "&" goes only between fields, so the body never starts with one.
    if (!body.empty()) body += '&';
    body += PercentEncode(name);
    body += '=';
    body += PercentEncode(value);
}

ServerResult RequestServerStatus(const std::string& url, const std::string& user_name, std::int32_t& profile_update,
                                 std::int32_t& errcode, std::string& msg)
{
    std::string body = Start("get_status", user_name);
    AppendFormField("agent_type", kAgentType, body);
    // profile_update is written only when errcode is 0 and the member can be read.
    return Run(url, body, errcode, msg,
               [&](const Json::Value& root) { return sj::ReadInt32(root, "profile_update", profile_update); });
}

ServerResult RequestEnableUser(const std::string& url, const std::string& user_name, std::int32_t& auth_id,
                               std::int32_t& errcode, std::string& msg)
{
    // Enrolment sends no agent_type, unlike the other requests.
    const std::string body = Start("enable", user_name);
    return Run(url, body, errcode, msg, [&](const Json::Value& root) { return sj::ReadInt32(root, "auth_id", auth_id); });
}

ServerResult RequestAuthAccount(const std::string& url, const std::string& user_name, const std::string& user_authstr,
                                std::int32_t user_authid, UserProfile& profile, std::int32_t& errcode,
                                std::string& msg)
{
    std::string body = Start("auth_account", user_name);
    AppendFormField("user_authstr", user_authstr, body);
    AppendFormField("user_authid", Decimal(user_authid), body);
    AppendFormField("agent_type", kAgentType, body);
    return RunProfile(url, body, profile, errcode, msg);
}

ServerResult RequestLogout(const std::string& url, const std::string& user_name, const SessionToken& token,
                           std::int32_t& errcode, std::string& msg)
{
    std::string body = Start("logout", user_name);
    AppendFormField("quorvtkn", token.token, body);
    AppendFormField("agent_type", kAgentType, body);
    // Logout reads nothing beyond the envelope, so success means errcode 0.
    return Run(url, body, errcode, msg, [](const Json::Value&) { return true; });
}

ServerResult RequestOfflineProfile(const std::string& url, const std::string& user_name,
                                   const std::string& user_authstr, std::int32_t user_authid,
                                   std::string& offline_profile, std::int32_t& errcode)
{
    // The URL is the stored proxy address, taken as it is, and the body carries the typed password:
    // it never goes out in clear.
    if (!IsHttpsUrl(url)) {
        // Nothing is sent for such a URL, so the password never leaves the process.
        errcode = static_cast<std::int32_t>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        return SERVER_NO_RESPONSE;
    }
    std::string body = Start("get_offline_profile", user_name);
    AppendFormField("user_authstr", user_authstr, body);
    AppendFormField("user_authid", Decimal(user_authid), body);
    AppendFormField("agent_type", kAgentType, body);
    std::string text;
    if (ServerResult r = Exchange(url, body, text, errcode, HttpClient::kProfileLimit); r != SERVER_OK) return r;
    Json::Value root;
    std::string profileText;
    if (!sj::Parse(text.c_str(), root) || !root.isObject() ||
        !sj::ReadString(root, "offline_user_profile", profileText)) {
        errcode = SERVER_BAD_RESPONSE;
        return SERVER_BAD_RESPONSE;
    }
    // offline_profile is written only on success; every failure leaves it as it was.
    offline_profile = profileText;
    return SERVER_OK;
}

ServerResult RequestRenewToken(const std::string& url, const std::string& user_name, bool& userprofile_update,
                               bool& offline_userprofile_update, const SessionToken& current, SessionToken& renewed,
                               std::int32_t& errcode, std::string& msg)
{
    std::string body = Start("renew_quorvtkn", user_name);
    AppendFormField("quorvtkn", current.token, body);
    AppendFormField("agent_type", kAgentType, body);
    // All four members are read into locals first, so renewed and both flags change only when
    // every one of them reads; a half-readable reply leaves the caller's token untouched. The
    // lifetime read here is the remaining time, not a due date.
    return Run(url, body, errcode, msg, [&](const Json::Value& root) {
        SessionToken next;
        bool profileUpdate = false, offlineUpdate = false;
        if (!sj::ReadInt64(root, "quorvtkn_remainingtime", next.lifetime) ||
            !sj::ReadString(root, "new_quorvtkn", next.token) ||
            !sj::ReadBool(root, "userprofile_update", profileUpdate) ||
            !sj::ReadBool(root, "offline_userprofile_update", offlineUpdate))
            return false;
        renewed = std::move(next);
        userprofile_update = profileUpdate;
        offline_userprofile_update = offlineUpdate;
        return true;
    });
}

ServerResult RequestUserProfile(const std::string& url, const std::string& user_name, const SessionToken& token,
                                UserProfile& profile, std::int32_t& errcode, std::string& msg)
{
    std::string body = Start("get_userprofile", user_name);
    AppendFormField("quorvtkn", token.token, body);
    AppendFormField("agent_type", kAgentType, body);
    return RunProfile(url, body, profile, errcode, msg);
}

ServerResult RequestWriteLog(const std::string& url, const std::string& user_name, const SessionToken& token,
                             const std::wstring& log_filename, const wchar_t* log_rename_name,
                             const std::wstring& log_filepath, std::int32_t log_action, std::uint64_t log_accesstime,
                             bool log_is_file, std::int32_t& errcode, std::string& msg)
{
    std::string body = Start("write_log", user_name);
    AppendFormField("quorvtkn", token.token, body);
    AppendFormField("agent_type", kAgentType, body);
    AppendFormField("log_filename", ToUtf8(log_filename), body);
    // The field is left out for a null or empty name rather than sent empty.
    if (log_rename_name && *log_rename_name) AppendFormField("log_rename_name", ToUtf8(log_rename_name), body);
    AppendFormField("log_filepath", ToUtf8(log_filepath), body);
    AppendFormField("log_action", Decimal(log_action), body);
    // The flag goes as the words "true" or "false", not as a number.
    AppendFormField("log_is_file", log_is_file ? "true" : "false", body);
    // The unsigned 64-bit millisecond count is sent as decimal text with no sign.
    AppendFormField("log_accesstime", std::to_string(log_accesstime), body);
    return Run(url, body, errcode, msg, [](const Json::Value&) { return true; });
}
