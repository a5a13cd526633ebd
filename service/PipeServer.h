#pragma once
// The service's pipe server: one request and one reply per connection, many connections at once.
//
// One thread (the caller's) waits on the listening socket and on every connection whose request
// has not fully arrived; a few workers serve the requests. Requests are served per user (the
// peer's uid): one request of a user at a time, in the order they arrived, users taking turns. So
// one user's idle or slow connections never delay another user's request by more than the time a
// request itself takes, and each user's requests keep their order.

#include "platform/pipe/PipeSocket.h"
#include "service/ServiceRequests.h"

#include <string>

namespace tarvel::service {

struct PipeServerOptions {
    std::string path = platform::PipeSocketPath();
    platform::PipeAccess access;
    // Limit for receiving the request and for sending the reply: a client that sends nothing, or
    // stops reading, is dropped after it.
    int ioTimeoutMs = platform::kPipeTimeoutMs;
    int workers = 4;
    // Connections open at once, of one user and of all; more are closed as soon as accepted.
    int connectionsPerUser = 8;
    int connectionsInAll = 512;
};

// Creates the socket; on failure traces it and returns null.
std::unique_ptr<platform::PipeListener> CreatePipe(const PipeServerOptions& options);

// Serves clients on `listener` until `stop` is set; without a listener, creates the socket first,
// retrying every second while that fails. A request shorter than a whole message is read as if
// the missing bytes were zero. Returns once every worker has finished its request.
void RunPipeServer(const PipeServerOptions& options, std::unique_ptr<platform::PipeListener> listener,
                   RequestHandlers& handlers, const platform::CancelEvent& stop);

} // namespace tarvel::service
