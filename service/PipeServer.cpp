#include "service/PipeServer.h"

#include "Common/pipeclient/PipeMessage.h"
#include "platform/win/Win32Error.h"
#include "service/ServiceTrace.h"

#include <poll.h>
#include <unistd.h>

namespace tarvel::service {

namespace {

// Sleeps for `ms` or until stop is set.
void Pause(int ms, const platform::CancelEvent& stop)
{
    pollfd p{stop.Fd(), POLLIN, 0};
    ::poll(&p, 1, ms);
}

} // namespace

std::unique_ptr<platform::PipeListener> CreatePipe(const PipeServerOptions& options)
{
    auto listener = platform::PipeListener::Create(options.path, options.access);
    if (!listener)
        ServiceDebugPrint("Kestrand: Create the message pipe failed. (%d)", static_cast<int>(GetLastError()));
    return listener;
}

void RunPipeServer(const PipeServerOptions& options, std::unique_ptr<platform::PipeListener> listener,
                   RequestHandlers& handlers, const platform::CancelEvent& stop)
{
    while (!listener && !stop.IsSet()) {
        Pause(1000, stop);
        listener = CreatePipe(options);
    }

    pipe::PipeMessage request;
    pipe::PipeMessage reply;
    while (listener && !stop.IsSet()) {
        request.Clear();
        platform::PipeConnection connection = listener->Accept(-1, &stop);
        if (!connection.Valid()) {
            if (stop.IsSet()) break;
            ServiceDebugPrint("Kestrand: Wait message failed. (%d)", static_cast<int>(GetLastError()));
            Pause(100, stop); // a lasting failure (out of descriptors) must not spin
            continue;
        }
        long n = connection.Receive(request.bytes, sizeof request.bytes, options.ioTimeoutMs, &stop);
        if (n <= 0) {
            ServiceDebugPrint("Kestrand: Read message failed. (%d)", static_cast<int>(GetLastError()));
            continue;
        }
        reply.Clear();
        reply.SetFunction(request.Function());
        ServiceDebugPrint("[%d]In bound message: function = %d", static_cast<int>(::gettid()),
                          static_cast<int>(request.Function()));
        reply.SetResult(handlers.Handle(request, connection.Peer()));
        connection.Send(reply.bytes, sizeof reply.bytes, options.ioTimeoutMs, &stop);
    }
}

} // namespace tarvel::service
