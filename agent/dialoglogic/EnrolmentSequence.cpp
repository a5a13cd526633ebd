/*
 * Runs the dialog's "Enable" step. It checks the account name and sends the enable request to the
 * first server, and to the second one on failure. A failure becomes a message; a success stores
 * the servers, sign-in types, personal key and last account. EnableAccount drives the whole
 * sequence, and RequestEnableOnServers and EnableFailureText are its request and message steps.
 * The request function can be replaced, so the sequence runs without a server.
 */
#include "agent/dialoglogic/EnrolmentSequence.h"

#include "Common/crypto/CryptoBuffers.h"
#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "platform/win/Win32Error.h"

#include <openssl/crypto.h>

#include <exception>

namespace forms {

std::int32_t RequestEnableOnServers(const std::string& first, const std::string& second, const std::string& account,
                                    const EnableRequest& request, std::int32_t& authId, std::int32_t& errcode,
                                    std::string& msg)
{
    std::int32_t result = -1;
    std::string url;
    if (BuildServerUrl(url, first.c_str())) {
        result = request(url, account, authId, errcode, msg);
        // Only SERVER_OK stops here; any other result from the first server moves on to the
        // second.
        if (result == SERVER_OK) return result;
    }
    url.clear();
    if (BuildServerUrl(url, second.c_str())) {
        // The first attempt's code and message are cleared, so a failure report describes the
        // second server only. If the second URL cannot be built, the first result is returned
        // unchanged.
        errcode = 0;
        msg.clear();
        result = request(url, account, authId, errcode, msg);
    }
    return result;
}

std::wstring EnableFailureText(std::int32_t result, std::int32_t errcode, const std::string& msg)
{
    std::wstring text;
    bool withMessage = true;
    switch (result) {
    case SERVER_NO_RESPONSE: text = FormatUiText(kTextNoConnection, errcode); break;
    case SERVER_BAD_RESPONSE: text = LoadUiText(kTextBadReply); break;
    case SERVER_REPORTED_ERROR:
        text = LoadUiText(kTextNoAccount);
        // The server's own message is dropped in this case only.
        withMessage = false;
        break;
    default: text = FormatUiText(kTextEnableFailed, errcode); break;
    }
    if (withMessage && !msg.empty()) text += L"\n" + Utf8ToWide(msg);
    return text;
}

namespace {

EnableOutcome Failed(std::wstring message)
{
    return {EnableOutcome::Step::Failed, std::move(message)};
}

// Text 306 with the code the failed store left as the thread's last error.
EnableOutcome StoreFailed()
{
    // GetLastError is read as the argument, before anything else runs that could overwrite it.
    return Failed(FormatUiText(kTextEnableFailed, static_cast<std::int32_t>(GetLastError())));
}

struct WipedKey {
    unsigned char bytes[settings::kPersonalKeyBytes] = {};
    // The key bytes are wiped on every exit from EnableAccount, including the early failures after
    // the key is filled.
    ~WipedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

} // namespace

EnableOutcome EnableAccount(const std::wstring& account, const std::optional<ChosenServers>& servers,
                            const EnableRequest& request)
{
    if (account.empty()) return {EnableOutcome::Step::AccountMissing, LoadUiText(kTextInputAccount)};
    const std::string user = WideToUtf8(account);
    // The name becomes a registry key and a folder of the personal safe.
    if (!IsUsableAccountName(user)) return {EnableOutcome::Step::AccountUnusable, LoadUiText(kTextUnusableAccount)};
    if (!servers) return {EnableOutcome::Step::NoServer, {}};

    const std::string first = WideToUtf8(servers->first), second = WideToUtf8(servers->second);
    std::int32_t authId = 0, errcode = 0;
    std::string msg;
    // An empty request function falls back to RequestEnableUser.
    const EnableRequest send = request ? request : EnableRequest(RequestEnableUser);
    const std::int32_t result = RequestEnableOnServers(first, second, user, send, authId, errcode, msg);
    if (result != SERVER_OK) return Failed(EnableFailureText(result, errcode, msg));

    // The second server is written even when empty, so that an old one is cleared.
    if (!SetServerUrl(user, first.c_str(), second.c_str())) return StoreFailed();
    if (!SetLoginTypes(user, authId)) return StoreFailed();

    EnableOutcome done{EnableOutcome::Step::Enabled, {}};
    WipedKey key;
    switch (ReadUserPersonalKey(user, key.bytes)) {
    case PersonalKeyRead::Read: break;
    // A key that exists but cannot be read is neither replaced nor treated as a failure, and the
    // enrolment still completes.
    case PersonalKeyRead::Unreadable: done.message = LoadUiText(kTextKeyLeft); break;
    case PersonalKeyRead::Absent:
        try {
            FillRandomBytes(key.bytes, sizeof key.bytes);
        } catch (const std::exception&) {
            // A failure of the random source reports text 306 with code 0.
            return Failed(FormatUiText(kTextEnableFailed, 0));
        }
        if (!SetUserPersonalKey(user, key.bytes)) return StoreFailed();
        break;
    }
    if (!SetLastAccount(user)) return StoreFailed();
    return done;
}

} // namespace forms
