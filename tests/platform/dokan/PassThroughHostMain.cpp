// tarvel-passthrough-host: serves one PassThroughVolume for a test in another process, so that no
// test ever makes requests to a volume its own process serves (such a process cannot finish dying
// while a request of its own waits on a serving thread that is gone).
//
//   tarvel-passthrough-host BACKING MOUNT_POINT FOLDER OPTIONS
//
// Talks to the test over descriptor 3 (HostWire.h). Ends its volume and exits when the test closes
// the socket: 0 when everything ended as it should, 3 when the volume had to be torn down by force.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/dokan/Dokan.h"
#include "tests/platform/dokan/HostWire.h"
#include "tests/platform/dokan/PassThroughVolume.h"

namespace {

using namespace tarvel::test;
using namespace std::chrono_literals;

std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

class Channel {
public:
    bool send(const wire::Writer& w)
    {
        std::lock_guard lock(mutex_);
        return wire::SendFrame(wire::kHostSocket, w.bytes());
    }

private:
    std::mutex mutex_;
};

void Answer(Channel& channel, PassThroughVolume& volume, wire::Reader& in)
{
    wire::Writer reply(wire::kReply);
    switch (in.kind()) {
    case wire::kCalls: {
        const auto calls = volume.calls();
        reply.u32(static_cast<std::uint32_t>(calls.size()));
        for (const auto& c : calls) reply.call(c);
        break;
    }
    case wire::kClear:
        volume.clearCalls();
        break;
    case wire::kInject: {
        const std::string op = in.str();
        const std::wstring path = in.wstr();
        const auto status = static_cast<NTSTATUS>(in.u32());
        if (in.ok()) volume.inject(op, path, status);
        break;
    }
    case wire::kThrow: {
        const std::wstring path = in.wstr();
        if (in.ok()) volume.injectThrow(path);
        break;
    }
    case wire::kHold:
        volume.holdCallbacks(in.u32() != 0);
        break;
    case wire::kRemove: {
        const std::wstring mountPoint = in.wstr();
        if (in.ok()) reply.u32(DokanRemoveMountPoint(mountPoint.c_str()) ? 1 : 0);
        break;
    }
    case wire::kMost:
        reply.u32(static_cast<std::uint32_t>(volume.mostAtOnce()));
        reply.u32(static_cast<std::uint32_t>(volume.outOfOrder()));
        reply.u32(static_cast<std::uint32_t>(volume.met()));
        break;
    case wire::kMeet: {
        const std::wstring waiting = in.wstr();
        const std::wstring forPath = in.wstr();
        const std::uint32_t limitMs = in.u32();
        if (in.ok()) volume.meet(waiting, forPath, std::chrono::milliseconds(limitMs));
        break;
    }
    default:
        std::fprintf(stderr, "tarvel-passthrough-host: unknown request\n");
        std::_Exit(2);
    }
    if (!in.ok()) {
        std::fprintf(stderr, "tarvel-passthrough-host: malformed request\n");
        std::_Exit(2);
    }
    channel.send(reply);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tarvel-passthrough-host BACKING MOUNT_POINT FOLDER OPTIONS\n");
        return 2;
    }
    // A test killed by its time-out closes the socket too; this is the second line.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);

    PassThroughVolume volume(argv[1]);
    Channel channel;
    const std::string folder = argv[3];
    VolumeThread mount(volume, Wide(argv[2]), folder, static_cast<ULONG>(std::strtoul(argv[4], nullptr, 0)));

    // Tells the test when the volume is up and when DokanMain returned.
    std::atomic<bool> stopping{false};
    std::thread events([&] {
        bool mounted = false;
        while (!stopping) {
            if (!mounted && mount.waitMounted(20ms)) {
                mounted = true;
                channel.send(wire::Writer(wire::kMounted));
            }
            if (mount.waitEnded(mounted ? 20ms : 0ms)) {
                channel.send(wire::Writer(wire::kEnded).u32(static_cast<std::uint32_t>(mount.result())));
                return;
            }
        }
    });

    for (;;) {
        bool closed = false;
        auto frame = wire::ReceiveFrame(wire::kHostSocket, -1, &closed);
        if (!frame) break; // the test is done, or gone
        wire::Reader in(std::move(*frame));
        Answer(channel, volume, in);
    }

    int status = 0;
    if (!mount.waitEnded(0ms)) DokanRemoveMountPoint(Wide(argv[2]).c_str());
    if (!mount.waitEnded(30s)) {
        std::fprintf(stderr, "tarvel-passthrough-host: the volume did not end; detaching it\n");
        ForceUnmount(folder);
        if (!mount.waitEnded(30s)) std::_Exit(3);
        status = 3;
    }
    stopping = true;
    events.join();
    return status;
}
