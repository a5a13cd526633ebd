#pragma once
// The agent's requests to the company server: each one HTTPS POST of form fields to a URL the caller
// builds (BuildServerUrl), answered by a JSON object. Every request owns its HTTP client and JSON
// reader, keeps no state and may run on any thread; each blocks its thread for the request's time.
//
// Results: SERVER_OK; SERVER_NO_RESPONSE with errcode := the HTTP client's lastError;
// SERVER_BAD_RESPONSE (errcode 31201) for a body that is not a JSON object or whose members have
// types the request cannot read; SERVER_REPORTED_ERROR with the reply's errcode (31201 when it is
// missing) and msg. msg is the reply's "msg" (a number as its decimal text, empty when missing).

#include <cstdint>
#include <string>

#include "Common/server/ServerResult.h"
#include "Common/server/UserProfile.h"

// Appends name=value to an application/x-www-form-urlencoded body, "&" first when the body is not
// empty. Both are percent-encoded (every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX), so that an
// "&", "=" or "+" in a password or a file name reaches the server as that character instead of
// ending the field or forging another.
void AppendFormField(const std::string& name, const std::string& value, std::string& body);

// Heartbeat. profile_update := "profile_update".
ServerResult RequestServerStatus(const std::string& url, const std::string& user_name, std::int32_t& profile_update,
                                 std::int32_t& errcode, std::string& msg);

// Enrolment. auth_id := "auth_id".
ServerResult RequestEnableUser(const std::string& url, const std::string& user_name, std::int32_t& auth_id,
                               std::int32_t& errcode, std::string& msg);

// Sign-in; the reply becomes the profile (ParseUserProfile's result is returned).
ServerResult RequestAuthAccount(const std::string& url, const std::string& user_name, const std::string& user_authstr,
                                std::int32_t user_authid, UserProfile& profile, std::int32_t& errcode,
                                std::string& msg);

ServerResult RequestLogout(const std::string& url, const std::string& user_name, const SessionToken& token,
                           std::int32_t& errcode, std::string& msg);

// The outdoor-mode profile text. The reply's errcode is not looked at: any JSON object gives
// SERVER_OK with "offline_user_profile" (empty when the server sent an error instead). errcode is
// written only for SERVER_NO_RESPONSE and SERVER_BAD_RESPONSE. A URL that is not https sends nothing:
// SERVER_NO_RESPONSE with ERROR_WINHTTP_UNRECOGNIZED_SCHEME.
ServerResult RequestOfflineProfile(const std::string& url, const std::string& user_name,
                                   const std::string& user_authstr, std::int32_t user_authid,
                                   std::string& offline_profile, std::int32_t& errcode);

ServerResult RequestRenewToken(const std::string& url, const std::string& user_name, bool& userprofile_update,
                               bool& offline_userprofile_update, const SessionToken& current, SessionToken& renewed,
                               std::int32_t& errcode, std::string& msg);

// Profile refresh; the reply becomes the profile.
ServerResult RequestUserProfile(const std::string& url, const std::string& user_name, const SessionToken& token,
                                UserProfile& profile, std::int32_t& errcode, std::string& msg);

// One access record. The names and the path are sent in UTF-8; log_rename_name only when it is
// given and not empty. log_accesstime is milliseconds since 1970.
ServerResult RequestWriteLog(const std::string& url, const std::string& user_name, const SessionToken& token,
                             const std::wstring& log_filename, const wchar_t* log_rename_name,
                             const std::wstring& log_filepath, std::int32_t log_action, std::uint64_t log_accesstime,
                             bool log_is_file, std::int32_t& errcode, std::string& msg);
