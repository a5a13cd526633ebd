#pragma once
// The service's pipe server: one connection at a time, one request and one reply each.

#include "platform/pipe/PipeSocket.h"
#include "service/ServiceRequests.h"

#include <string>

namespace tarvel::service {

struct PipeServerOptions {
    std::string path = platform::PipeSocketPath();
    platform::PipeAccess access;
    // Limit for reading the request and for writing the reply: a client that sends nothing, or
    // stops reading, holds the server no longer than this.
    int ioTimeoutMs = platform::kPipeTimeoutMs;
};

// Creates the socket; on failure traces it and returns null.
std::unique_ptr<platform::PipeListener> CreatePipe(const PipeServerOptions& options);

// Serves clients on `listener` until `stop` is set; without a listener, creates the socket first,
// retrying every second while that fails. A request shorter than a whole message is read as if
// the missing bytes were zero.
void RunPipeServer(const PipeServerOptions& options, std::unique_ptr<platform::PipeListener> listener,
                   RequestHandlers& handlers, const platform::CancelEvent& stop);

} // namespace tarvel::service
