#pragma once
// Which company server a request of the agent goes to: Server1 when an address can be built from
// it, and Server2 when that address cannot be built or the request to Server1 failed. One function
// serves every signed-in operation so that they all agree on the order and on what is reported.

#include "agent/core/ConsoleAppData.h"
#include "Common/server/ServerResult.h"

#include <cstdint>
#include <functional>
#include <string>

// What the caller reports when no request could be made at all.
inline constexpr std::int32_t kNoServerAddress = -1;

// One request to the given address; fills the server's code and message; 0 on success.
using ServerRequest = std::function<std::int32_t(const std::string& url, std::int32_t& errcode, std::string& msg)>;

// 0 when a request succeeded. Otherwise the last request's result with its code and message, or
// kNoServerAddress with code 0 and an empty message when neither server gives an address.
std::int32_t RequestWithServerFallback(const LoginInfo& servers, const ServerRequest& request,
                                       std::int32_t& errcode, std::string& msg);
