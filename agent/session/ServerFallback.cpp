/*
 * Tries Server1, then Server2, stopping at the first result of 0. A host whose address cannot be
 * built gets no request, and the code and message reported are those of the last request made.
 */
#include "agent/session/ServerFallback.h"

#include "Common/util/Utils.h"

std::int32_t RequestWithServerFallback(const LoginInfo& servers, const ServerRequest& request,
                                       std::int32_t& errcode, std::string& msg)
{
    errcode = 0;
    msg.clear();
    std::int32_t result = kNoServerAddress;
    for (const std::string* host : {&servers.Server1, &servers.Server2}) {
        std::string url;
        if (!BuildServerUrl(url, host->c_str())) continue;
        std::int32_t code = 0;
        std::string text;
        result = request(url, code, text);
        errcode = code;
        msg = std::move(text);
        if (result == 0) return 0;
    }
    return result;
}
