#pragma once
// "Enable" of the enrolment dialog without the windowing library: the account check, the "enable"
// request to the first and then the second server, the message of a failure, and the stores of a
// success (servers, sign-in types, the personal key, the last account, in this order). The dialog
// shows the message and, on success, asks the main window for the sign-in dialog.

#include "Common/server/ServerResult.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace forms {

inline constexpr int kTextNoConnection = 26;
inline constexpr int kTextBadReply = 27;
inline constexpr int kTextNoAccount = 28;
inline constexpr int kTextInputAccount = 305;
inline constexpr int kTextEnableFailed = 306;
inline constexpr int kTextUnusableAccount = 309;
inline constexpr int kTextKeyLeft = 314;

// The request: RequestEnableUser (Common/server) unless a test puts another one.
using EnableRequest = std::function<ServerResult(const std::string& url, const std::string& userName,
                                                 std::int32_t& authId, std::int32_t& errcode, std::string& msg)>;

struct ChosenServers {
    std::wstring first, second;
};

struct EnableOutcome {
    enum class Step {
        AccountMissing,  // text 305; the account field takes the focus
        AccountUnusable, // text 309, nothing asked
        NoServer,        // nothing selected or "Customize": nothing happens, no message
        Failed,          // the message; nothing more is stored
        Enabled          // stored; the message is text 314 when the personal key was left alone, else empty
    };
    Step step = Step::NoServer;
    std::wstring message;
};

// The result of the "enable" request: to the first server, then (on failure, or when the first
// gives no URL) to the second; -1 when neither gives a URL.
std::int32_t RequestEnableOnServers(const std::string& first, const std::string& second, const std::string& account,
                                    const EnableRequest& request, std::int32_t& authId, std::int32_t& errcode,
                                    std::string& msg);

// The message of a failed request: text 26 with the transport's number, 27, 28 (the server's message
// dropped), or 306 with the code; the server's message, when one remains, after a line break.
std::wstring EnableFailureText(std::int32_t result, std::int32_t errcode, const std::string& msg);

// The whole of "Enable". The stores go through the service; the first that fails ends the sequence
// with text 306 and the service's code, so nothing is reported as enrolled that was not, and the
// last account is written last, so that a half-done enrolment never switches the agent to an
// account without its servers or key.
EnableOutcome EnableAccount(const std::wstring& account, const std::optional<ChosenServers>& servers,
                            const EnableRequest& request = {});

} // namespace forms
