/*
 * Drives the sign-in dialog's logic against an ILoginHost, which supplies the cursor, the message
 * boxes and posting to the main window. SetButtons asks the servers for the status and the enabled
 * sign-in types, and from them chooses which type buttons show and which one is selected. Login
 * then goes online through RequestWithServerFallback. For the outdoor type it instead decrypts a
 * stored or proxied profile with the password. Both successful paths store the profile in
 * ConsoleAppData and post a completion message to the main window.
 */
#include "agent/dialoglogic/LoginForm.h"

#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/session/ConsoleLogic.h"
#include "agent/session/ServerFallback.h"

namespace loginform {

namespace {

// The line the error log names for a refused "enable"; the log's readers know it by that number.
constexpr int kEnableFailureLine = 344;

class WaitCursor {
public:
    // Shows the wait cursor for the object's lifetime, so every return path of SetButtons and
    // Login restores it.
    explicit WaitCursor(ILoginHost& host) : host_(host) { host_.WaitCursor(true); }
    ~WaitCursor() { host_.WaitCursor(false); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    ILoginHost& host_;
};

// The field's text in the ANSI code page, at most `limit` characters of it.
std::string FieldText(const std::wstring& text, int limit)
{
    const std::wstring cut = text.substr(0, static_cast<std::size_t>(limit));
    std::string out;
    if (cut.empty()) return out;
    // Code page 0 is the system ANSI code page. A failed conversion gives the empty text, which
    // the callers report as a missing entry.
    if (WideToMultiByte(0, cut.c_str(), static_cast<int>(cut.size()), out) <= 0) out.clear();
    return out;
}

std::wstring AnsiToWide(const std::string& text)
{
    std::wstring out;
    // Text that does not convert from the ANSI code page is read as UTF-8 instead.
    if (text.empty() || MultiByteToWide(0, text.c_str(), out) <= 0) return Utf8ToWide(text);
    return out;
}

} // namespace

Page PageOf(int type)
{
    switch (type) {
    case kTypePassword: return Page::Password;
    case kTypeOtp: return Page::Otp;
    case kTypeOutdoor: return Page::Outdoor;
    default: return Page::None;
    }
}

int ButtonIndexOf(int type)
{
    for (std::size_t i = 0; i < kButtonTypes.size(); ++i)
        if (kButtonTypes[i] == type) return static_cast<int>(i);
    return -1;
}

std::array<int, 5> LayOutTypeButtons(int clientWidth, int buttonWidth, const std::array<bool, 5>& visible)
{
    int count = 0;
    for (bool shown : visible) count += shown ? 1 : 0;
    // Spaces the visible buttons evenly, with equal gaps at both ends. Width 400, 80 per button
    // and 3 visible give a gap of 40 and left edges 40, 160 and 280. Hidden buttons get -1, so
    // with none visible every entry is -1.
    const int gap = (clientWidth - count * buttonWidth) / (count + 1);
    std::array<int, 5> left{};
    int x = gap;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        if (!visible[i]) {
            left[i] = -1;
            continue;
        }
        left[i] = x;
        x += buttonWidth + gap;
    }
    return left;
}

LoginForm::LoginForm(ConsoleAppData& data, ILoginHost& host) : data_(data), host_(host) {}

std::string LoginForm::Account() const { return data_.loginInfo() ? data_.loginInfo()->account : std::string(); }

void LoginForm::SetButtons()
{
    WaitCursor wait(host_);
    visible_.fill(false);
    const std::shared_ptr<const LoginInfo> info = data_.loginInfo();
    // Works on a copy of the current login info, so the requests below all see one set of servers
    // and one account. With no info, the defaults of LoginInfo are used.
    const LoginInfo servers = info ? *info : LoginInfo{};
    const std::string& account = servers.account;

    std::int32_t code = 0;
    std::string message;
    const std::int32_t status = RequestWithServerFallback(
        servers,
        [&](const std::string& url, std::int32_t& errcode, std::string& msg) {
            std::int32_t profileUpdate = 0;
            return static_cast<std::int32_t>(RequestServerStatus(url, account, profileUpdate, errcode, msg));
        },
        code, message);

    // When the status request fails on both servers, only the outdoor button shows and it is
    // selected.
    if (status != 0) {
        curLoginType_ = kTypeOutdoor;
        visible_[ButtonIndexOf(kTypeOutdoor)] = true;
    } else {
        std::int32_t authId = 0;
        const std::int32_t enabled = RequestWithServerFallback(
            servers,
            [&](const std::string& url, std::int32_t& errcode, std::string& msg) {
                return static_cast<std::int32_t>(RequestEnableUser(url, account, authId, errcode, msg));
            },
            code, message);
        int types = servers.LoginTypes;
        // The enable reply's authId is the bitmask of allowed sign-in types, and it replaces the
        // stored types both in memory and in the registry. On failure the stored types are kept
        // and the refusal is logged.
        if (enabled == 0) {
            types = authId;
            data_.SetLoginTypes(types);
            SetLoginTypes(account, types);
        } else {
            WriteErrorLog("[ERROR] %s, %s(%d), msg=[%d]%s", kProgramVersion, "CLoginDlg::SetButtons",
                          kEnableFailureLine, code, message.c_str());
        }
        // The selection is the last type used, even when that type's button is hidden.
        curLoginType_ = servers.LastLoginType;
        for (int type : {kTypePassword, kTypeOtp, kTypeCertificate, kTypeSmartCard})
            if (types & type) visible_[ButtonIndexOf(type)] = true;
    }
    Select(curLoginType_);
}

void LoginForm::Select(int type) { curLoginType_ = type; }

bool LoginForm::Login(const std::wstring& fieldText)
{
    WaitCursor wait(host_);
    if (curLoginType_ == kTypeOutdoor) {
        DebugPrintA("OfflineLogin\n");
        return OfflineLogin(fieldText);
    }
    DebugPrintA("OnlineLogin\n");
    return OnlineLogin(fieldText);
}

void LoginForm::ShowRequestFailure(std::int32_t result, std::int32_t code, const std::string& message)
{
    std::wstring text;
    bool withMessage = true;
    switch (result) {
    case SERVER_NO_RESPONSE: text = FormatUiText(26, code); break;
    case SERVER_BAD_RESPONSE: text = LoadUiText(27); break;
    case SERVER_REPORTED_ERROR:
        // A reported error shows text 29 without the server's message.
        text = LoadUiText(29);
        withMessage = false;
        break;
    default: text = FormatUiText(420, code); break;
    }
    // The server's message is decoded from the ANSI code page, with UTF-8 as the fallback.
    if (withMessage && !message.empty()) text += L"\n" + AnsiToWide(message);
    host_.MessageBox(text, false);
}

bool LoginForm::OnlineLogin(const std::wstring& fieldText)
{
    const int type = curLoginType_;
    std::string secret;
    switch (type) {
    case kTypePassword:
        secret = FieldText(fieldText, kPasswordLimit);
        if (secret.empty()) {
            host_.MessageBox(LoadUiText(419), false);
            return false;
        }
        break;
    case kTypeOtp:
        // The whole field: a one-time password cut short would be another credential than the one typed.
        secret = FieldText(fieldText, kOtpLimit);
        if (secret.empty()) {
            host_.MessageBox(LoadUiText(421), false);
            return false;
        }
        break;
    // Certificate and smart card sign-in only show their message; no request is sent.
    case kTypeCertificate: host_.MessageBox(LoadUiText(427), false); return false;
    case kTypeSmartCard: host_.MessageBox(LoadUiText(434), false); return false;
    default: host_.MessageBox(LoadUiText(400), true); return false;
    }

    const std::shared_ptr<const LoginInfo> info = data_.loginInfo();
    const LoginInfo servers = info ? *info : LoginInfo{};
    UserProfile profile;
    std::int32_t code = 0;
    std::string message;
    const std::int32_t result = RequestWithServerFallback(
        servers,
        [&](const std::string& url, std::int32_t& errcode, std::string& msg) {
            UserProfile fresh;
            const ServerResult r = RequestAuthAccount(url, servers.account, secret, type, fresh, errcode, msg);
            // The profile is kept only from an attempt that succeeded, so a failed first server
            // leaves nothing in it.
            if (r == SERVER_OK) profile = std::move(fresh);
            return static_cast<std::int32_t>(r);
        },
        code, message);
    if (result != 0) {
        ShowRequestFailure(result, code, message);
        return false;
    }

    // The login type and the profile's proxy URL are stored only after success, so the next
    // outdoor sign-in can fetch its profile through that proxy.
    SetLastLoginType(servers.account, type);
    SetProxyUrl(servers.account, profile.ProxyUrl);
    data_.SetUserProfile(&profile, false);
    host_.PostToMain(console::kMsgOnlineLoginDone);
    return true;
}

bool LoginForm::OfflineLogin(const std::wstring& fieldText)
{
    const std::string password = FieldText(fieldText, kPasswordLimit);
    if (password.empty()) {
        host_.MessageBox(LoadUiText(419), false);
        return false;
    }
    const std::string account = Account();

    std::string protectedText;
    std::string proxy;
    // With a stored proxy URL the protected profile is fetched from the proxy; otherwise the
    // locally stored copy is used.
    if (GetProxyUrl(account, proxy) && !proxy.empty()) {
        int lastType = 0;
        // A missing last login type is sent as 0.
        if (!GetLastLoginType(account, lastType)) lastType = 0;
        std::int32_t code = 0;
        const ServerResult result = RequestOfflineProfile(proxy, account, password, lastType, protectedText, code);
        if (result != SERVER_OK) {
            // The request failed before any password was checked: only the connection's box.
            ShowRequestFailure(result, code, std::string());
            return false;
        }
    } else if (!GetOfflineUserProfile(account, protectedText)) {
        host_.MessageBox(LoadUiText(417), false);
        return false;
    }

    std::string clear;
    UserProfile profile;
    std::int32_t code = 0;
    std::string message;
    // A wrong key passes the padding check now and then; only a text that reads as a profile
    // proves the password.
    if (!DecryptOfflineUserProfile(password.c_str(), protectedText.c_str(), clear) ||
        ParseUserProfile(clear.c_str(), profile, code, message, true) != SERVER_OK) {
        host_.MessageBox(LoadUiText(433), false);
        return false;
    }
    data_.SetUserProfile(&profile, true);
    host_.PostToMain(console::kMsgOfflineLoginDone);
    return true;
}

} // namespace loginform
