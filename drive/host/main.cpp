// tarvel-drive: serves one volume for the mount manager that started it.
//
// The manager hands over everything on descriptor 3 (docs/drive-platform.md): the drive's parameters,
// level keys and boxes, then "mount". The helper answers "mounted" once the volume shows in the mount
// table and "ended" when it has gone. It ends its volume (storing the access records first) and exits
// when the manager asks, when the manager's end of the socket closes (the manager died), on SIGTERM,
// and when the thread that started it dies. Exit status: 0 after a clean end, 1 when the drive could
// not be mounted or ended with an error, 2 when it was not started by the manager or was sent a
// malformed message.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/util/Utils.h"
#include "drive/host/DriveProtocol.h"
#include "drive/mount/DokanMount.h"
#include "platform/dokan/DokanHost.h"
#include "platform/process/HelperProcess.h"
#include "platform/process/ProcessMemory.h"

namespace fs = std::filesystem;
namespace proc = tarvel::platform;
using namespace tarvel::drivehost;
using namespace std::chrono_literals;

namespace {

constexpr int kExitClean = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;

// How long the volume may take to end after ZQDokanUnMount gave up waiting for it; after that the
// helper exits anyway and its unmount watcher detaches the volume.
constexpr auto kLateEndBound = 15s;

// Memory of the serving process (docs/drive-platform.md, "Memory of the serving process").
// glibc gives each thread that allocates an arena of its own, up to eight per processor, and each
// arena keeps what was freed in it: with a ring thread and its partner per processor serving, the
// arenas held most of the process's memory after a burst, and each one more raised the peak by
// megabytes. One is shared: small blocks still come from each thread's own cache without a lock,
// and a request allocates few large ones.
//
// Blocks from 1 MiB + 64 KiB on get a mapping of their own, which goes back to the system when
// freed. Just above the largest request (1 MiB): a request's buffer (a read's over the FUSE device)
// comes from the heap and is used again, where a mapping of its own would cost a page fault per
// page on every request (reads over the device ran at half speed); a large folder's listing, which
// grows through blocks of several MiB, gives them back as it goes. Fixed: glibc otherwise raises
// the threshold to each large block freed, and every block after it stays in the heap, where the
// holes they leave are held.
//
// 4 MiB free kept at the top of the heap instead of being given back at once: above a few request
// buffers, which are freed and taken again right away while requests stream. What stays after
// work is given back by IdleTrim.
constexpr proc::AllocatorSetup kAllocator{1, (1 << 20) + (64 << 10), 4 << 20};

void Say(const std::string& text)
{
    std::fprintf(stderr, "tarvel-drive: %s\n", text.c_str());
    std::fflush(stderr);
}

class Helper {
public:
    explicit Helper(int signalFd) : signals_(signalFd) {}

    int Run()
    {
        if (!ReceiveSetup()) return exit_;
        Serve();
        return exit_;
    }

private:
    // Sends to the manager while it is there; a manager that has gone only makes the helper end.
    void Send(Packet packet)
    {
        if (socket_ >= 0 && !proc::SendPacket(socket_, packet.data(), packet.size())) Disconnect();
        WipePacket(packet);
    }

    void Disconnect()
    {
        if (socket_ >= 0) proc::CloseDescriptor(socket_);
        socket_ = -1;
    }

    void Refuse(const std::string& why)
    {
        Say("refused: " + why);
        Send(EncodeEnded(DOKAN_ERROR, "the drive helper refused a message: " + why));
        exit_ = kExitRefused;
    }

    // One message from the manager, waiting also for SIGTERM (and, once given, the volume's end).
    // nullopt when the socket has closed, a signal came or the volume ended (see the flags).
    std::optional<Message> Next(int endFd, std::chrono::milliseconds timeout, bool& timedOut)
    {
        timedOut = false;
        const auto ready = proc::WaitReadable({socket_, signals_, endFd}, timeout);
        if (ready[1] && proc::TakeSignal(signals_) != 0) {
            signalled_ = true;
            return std::nullopt;
        }
        if (ready[2]) {
            volumeEnded_ = true;
            return std::nullopt;
        }
        if (!ready[0]) {
            timedOut = true;
            return std::nullopt;
        }
        const auto got = proc::ReceivePacket(socket_, buffer_, kMaxMessageSize);
        std::optional<Message> message;
        if (got == proc::PacketResult::Message) {
            message.emplace();
            std::string error;
            if (!DecodeMessage(buffer_, *message, error)) {
                message.reset();
                malformed_ = error;
            }
        } else if (got == proc::PacketResult::TooLarge) {
            malformed_ = "a message larger than " + std::to_string(kMaxMessageSize) + " bytes";
        } else {
            Disconnect();
        }
        WipePacket(buffer_);
        return message;
    }

    // Parameters, level keys, boxes, mount: in that order, each once (boxes any number of times).
    bool ReceiveSetup()
    {
        int step = 0; // 0 parameters due, 1 level keys due, 2 boxes or mount
        for (;;) {
            bool timedOut = false;
            auto m = Next(-1, 1h, timedOut);
            if (timedOut) continue;
            if (!m) {
                if (!malformed_.empty()) Refuse(malformed_);
                // A manager that went away or a SIGTERM before the mount: nothing to end.
                return false;
            }
            switch (m->type) {
            case MessageType::Parameters:
                if (step != 0) return Refuse("the parameters came twice"), false;
                mountPoint_ = m->mountPoint;
                para_ = m->para;
                step = 1;
                break;
            case MessageType::LevelKeys:
                if (step != 1) return Refuse("level keys out of order"), false;
                para_.levelKeys.Replace(std::move(m->levelKeys));
                step = 2;
                break;
            case MessageType::Box:
                if (step != 2) return Refuse("a box out of order"), false;
                boxes_.push_back(m->box);
                break;
            case MessageType::Mount:
                if (step != 2) return Refuse("mount before the parameters and keys"), false;
                return true;
            case MessageType::Unmount:
                Send(EncodeEnded(DOKAN_SUCCESS, "unmounted before the volume was mounted"));
                return false;
            default: return Refuse("a message only the helper sends"), false;
            }
        }
    }

    void Serve()
    {
        const fs::path folder = GetMountFolder(mountPoint_);
        std::string folderText = folder.lexically_normal().string();
        if (folderText.size() > 1 && folderText.back() == '/') folderText.pop_back();
        if (const size_t refused = AddSafeboxes(boxes_)) Say(std::to_string(refused) + " boxes refused");

        // Announced before the thread starts, so that an unmount that comes first waits for it.
        ReserveDriveStart();
        int result = DOKAN_ERROR;
        bool mountReturned = false;
        proc::EventFlag loopEnded;
        std::thread drive([&] {
            mountReturned = ZQDokanMount(mountPoint_, boxes_, &para_, true, &result);
            loopEnded.Set();
        });

        bool up = false;
        std::string why;
        bool stopping = false;
        auto stop = [&](const std::string& reason) {
            if (stopping) return;
            stopping = true;
            why = reason;
            // Waits for the volume's end; it stores the access records before it returns.
            if (!ZQDokanUnMount(mountPoint_)) Say("the volume did not end within the bound");
            stopStart_ = std::chrono::steady_clock::now();
        };
        while (!volumeEnded_) {
            bool timedOut = false;
            auto m = Next(loopEnded.fd(), up || stopping ? 1s : 20ms, timedOut);
            // The helper learns of its own volume only from the mount table, never by looking into
            // the folder it serves.
            if (!up && !volumeEnded_ && !stopping && proc::IsMountPoint(folderText)) {
                up = true;
                Send(EncodeMounted());
            }
            if (volumeEnded_) break;
            if (stopping) {
                if (std::chrono::steady_clock::now() - stopStart_ > kLateEndBound) break;
                continue;
            }
            if (signalled_) {
                stop("stopped by SIGTERM");
            } else if (!malformed_.empty()) {
                Say("refused: " + malformed_);
                exit_ = kExitRefused;
                stop("the drive helper refused a message: " + malformed_);
            } else if (socket_ < 0) {
                stop("the mount manager has gone");
            } else if (m) {
                if (m->type == MessageType::LevelKeys) {
                    para_.levelKeys.Replace(std::move(m->levelKeys));
                    Send(EncodeKeysTaken(m->sequence));
                } else if (m->type == MessageType::Unmount) {
                    stop("unmounted on request");
                } else {
                    malformed_ = "a message out of order while mounted";
                }
            }
        }

        if (!volumeEnded_) {
            // A callback is stuck: leave it; the watcher detaches the volume once this process is gone.
            Send(EncodeEnded(DOKAN_ERROR, why + "; the volume did not end in time"));
            std::fflush(stdout);
            std::_Exit(kExitFailed);
        }
        drive.join();
        if (!stopping) {
            // The volume ended by itself (removed from outside, or the session failed): the writer
            // still stores what is queued.
            ZQDokanUnMount(mountPoint_);
            why = result == DOKAN_SUCCESS ? "the volume was removed from outside"
                                          : "the drive ended: " + Trimmed(DokanErrorText(result));
        } else if (result != DOKAN_SUCCESS) {
            why = Trimmed(DokanErrorText(result)) + " (" + why + ")";
        }
        if (exit_ == kExitClean && !(mountReturned && result == DOKAN_SUCCESS)) exit_ = kExitFailed;
        Send(EncodeEnded(result, why));
    }

    static std::string Trimmed(std::string text)
    {
        std::string out;
        for (char c : text)
            if (c != '\n' && c != '=') out += c;
        return out;
    }

    int signals_;
    int socket_ = proc::kHelperSocketFd;
    Packet buffer_;
    std::wstring mountPoint_;
    MappingDiskPara para_;
    std::vector<SafeboxData> boxes_;
    bool signalled_ = false;
    bool volumeEnded_ = false;
    std::string malformed_;
    std::chrono::steady_clock::time_point stopStart_;
    int exit_ = kExitClean;
};

} // namespace

int main(int argc, char**)
{
    // First thing, before any thread exists: every thread inherits the blocked SIGTERM, and no
    // thread has made an arena beyond the limit.
    proc::SetUpAllocator(kAllocator);
    const int signalFd = proc::PrepareHelperSignals();
    if (!proc::HasHelperSocket() || argc != 1) {
        Say("serves the drive for the mount manager, which starts it; it takes no arguments");
        return kExitRefused;
    }
    if (signalFd < 0) {
        Say("cannot watch for SIGTERM");
        return kExitFailed;
    }
    Helper helper(signalFd);
    int status = kExitClean;
    {
        const proc::IdleTrim trim(proc::IdleTrim::Timing{});
        status = helper.Run();
    }
    std::fflush(stdout);
    return status;
}
