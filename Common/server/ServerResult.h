#pragma once
// What every request to the company server ends in, and the session credential the signed-in
// requests carry.

#include <cstdint>
#include <string>

// 0 or one of three failure classes; the out errcode of each request says more (the transport's
// error for 31101, the server's errcode for 31301).
enum ServerResult : std::int32_t {
    SERVER_OK = 0,
    SERVER_NO_RESPONSE = 31101,    // no response body (errcode := the HTTP client's lastError)
    SERVER_BAD_RESPONSE = 31201,   // the body is not JSON, or not of the shape the request reads
    SERVER_REPORTED_ERROR = 31301  // the reply's "errcode" is not 0 or is missing
};

struct SessionToken {
    std::int64_t lifetime = 0;  // as the server states it: due date at sign-in, remaining time at renewal
    std::string token;          // sent as the form field "quorvtkn"
};
