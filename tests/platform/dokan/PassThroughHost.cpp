/*
 * Starts a pass-through host process for a test volume and talks to it over a socketpair;
 * RemoteVolume turns each test action into a frame sent through its TestMount. TestMount spawns
 * the host with its end of the pair on descriptor 3. pump then reads frames, recording kMounted
 * and kEnded as they arrive and handing the next kReply back to request. One mutex serialises
 * request, waitMounted, waitEnded, waitExit and result, so only one request at a time awaits a
 * reply. The destructor closes the socket, waits up to a minute for the host to exit, kills it if
 * it has not, and unmounts any mount left behind.
 */
#include "tests/platform/dokan/PassThroughHost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "tests/platform/dokan/HostWire.h"

extern char** environ;

namespace tarvel::test {
namespace {

using namespace std::chrono_literals;

// Keeps only the low 8 bits of each wide character.
std::string Narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

int StatusOf(int status)
{
    // Follows the shell convention for a death by signal: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TestMount& MountOf(const RemoteVolume& v, TestMount* mount)
{
    // Throws rather than dereferencing null when no TestMount currently serves the volume.
    if (!mount) throw std::logic_error("the volume is not served by any host");
    (void)v;
    return *mount;
}

} // namespace

std::vector<RecordedCall> RemoteVolume::calls() const
{
    std::vector<RecordedCall> out;
    auto reply = MountOf(*this, mount_).request(wire::Writer(wire::kCalls).bytes());
    if (!reply) return out;
    wire::Reader in(std::move(*reply));
    // The kind byte is skipped; request hands back only kReply frames.
    in.kind();
    const std::uint32_t n = in.u32();
    // Stops at the first malformed call, so a corrupt count does not loop through billions of
    // zeroed records.
    for (std::uint32_t i = 0; i < n && in.ok(); ++i) out.push_back(in.call());
    // atEnd also catches trailing bytes, which mean the count and the calls disagree.
    if (!in.ok() || !in.atEnd()) ADD_FAILURE() << "a malformed list of calls from the host";
    return out;
}

void RemoteVolume::clearCalls()
{
    MountOf(*this, mount_).request(wire::Writer(wire::kClear).bytes());
}

void RemoteVolume::inject(const std::string& op, const std::wstring& path, NTSTATUS status)
{
    MountOf(*this, mount_).request(
        wire::Writer(wire::kInject).str(op).wstr(path).u32(static_cast<std::uint32_t>(status)).bytes());
}

void RemoteVolume::injectThrow(const std::wstring& path)
{
    MountOf(*this, mount_).request(wire::Writer(wire::kThrow).wstr(path).bytes());
}

RemoteVolume::Overlap RemoteVolume::overlap() const
{
    Overlap o;
    auto reply = MountOf(*this, mount_).request(wire::Writer(wire::kMost).bytes());
    // Returns zeros when there is no reply; request has already reported the failure.
    if (!reply) return o;
    wire::Reader in(std::move(*reply));
    in.kind();
    o.most = static_cast<int>(in.u32());
    o.outOfOrder = static_cast<int>(in.u32());
    o.met = static_cast<int>(in.u32());
    return o;
}

void RemoteVolume::meet(const std::wstring& waiting, const std::wstring& forPath, std::chrono::milliseconds limit)
{
    MountOf(*this, mount_).request(
        wire::Writer(wire::kMeet).wstr(waiting).wstr(forPath).u32(static_cast<std::uint32_t>(limit.count())).bytes());
}

void RemoteVolume::holdCallbacks(bool on)
{
    MountOf(*this, mount_).request(wire::Writer(wire::kHold).u32(on ? 1 : 0).bytes());
}

TestMount::TestMount(RemoteVolume& volume, std::wstring mountPoint, std::string folder, ULONG options)
    : volume_(volume), folder_(std::move(folder))
{
    // Registered before anything can fail, so after a failed start the volume's requests reach
    // this mount and fail on gone_.
    volume_.mount_ = this;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        // Setting both flags makes waitMounted and waitEnded return at once.
        gone_ = ended_ = true;
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves descriptor 3 without close-on-exec, while SOCK_CLOEXEC keeps both original ends
    // out of the host, so the host inherits the socket only as descriptor 3.
    posix_spawn_file_actions_adddup2(&actions, pair[1], wire::kHostSocket);
    const std::string mountText = Narrow(mountPoint);
    const std::string optionText = std::to_string(options);
    const char* argv[] = {TARVEL_PASSTHROUGH_HOST, volume_.backing().c_str(), mountText.c_str(),
                          folder_.c_str(), optionText.c_str(), nullptr};
    const int err = posix_spawn(&pid_, TARVEL_PASSTHROUGH_HOST, &actions, nullptr, const_cast<char**>(argv),
                                environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the host's end, so the host's exit shows up here as end of stream.
    close(pair[1]);
    socket_ = pair[0];
    if (err != 0) {
        ADD_FAILURE() << "cannot start " << TARVEL_PASSTHROUGH_HOST << ": " << std::strerror(err);
        // pid_ -1 keeps the destructor and waitExit from waiting on a process that was never
        // started.
        pid_ = -1;
        gone_ = ended_ = true;
    }
}

TestMount::~TestMount()
{
    if (volume_.mount_ == this) volume_.mount_ = nullptr;
    // Closing the socket asks the host to end its volume and exit.
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    // Skipped if waitExit has already collected the status.
    if (pid_ > 0 && !exit_) {
        const int status = waitExit(60s);
        if (status < 0) {
            kill(pid_, SIGKILL);
            int raw = 0;
            // Reaps the killed host so it does not stay behind as a zombie.
            waitpid(pid_, &raw, 0);
            ADD_FAILURE() << "the pass-through host did not end within a minute; killed";
        } else if (status != 0) {
            ADD_FAILURE() << "the pass-through host ended with status " << status;
        }
    }
    // Checked even after a clean exit, and the mount is forced off so later tests start clean.
    if (platform::IsMountPoint(folder_)) {
        ADD_FAILURE() << "a mount was left at " << folder_;
        ForceUnmount(folder_);
    }
}

// Polls waitpid with WNOHANG every 10 ms until the limit. The status is cached in exit_ because a
// child can be reaped only once, and later calls and the destructor reuse it. Returns -1 on
// time-out or error.
int TestMount::waitExit(std::chrono::milliseconds limit)
{
    std::lock_guard lock(mutex_);
    if (exit_) return *exit_;
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t got = waitpid(pid_, &raw, WNOHANG);
        if (got == pid_) {
            exit_ = StatusOf(raw);
            return *exit_;
        }
        if (got < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// With no reply buffer, handles a single frame and returns true, so the caller can recheck its own
// condition. With one, it keeps reading until a kReply. Returns false on time-out or a lost
// stream, and sets gone_ only in the second case.
bool TestMount::pump(std::chrono::steady_clock::time_point until, std::vector<unsigned char>* reply)
{
    for (;;) {
        if (gone_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        bool closed = false;
        // A deadline already passed becomes 0, which still takes a frame that is already waiting.
        auto frame = wire::ReceiveFrame(socket_, static_cast<int>(std::max<long long>(0, left.count())), &closed);
        if (!frame) {
            if (closed) gone_ = true;
            return false;
        }
        wire::Reader in(*frame);
        switch (in.kind()) {
        case wire::kMounted:
            mounted_ = true;
            break;
        case wire::kEnded:
            result_ = static_cast<int>(in.u32());
            ended_ = true;
            break;
        case wire::kReply:
            if (reply) {
                *reply = std::move(*frame);
                return true;
            }
            // A stray reply is reported but does not end the conversation.
            ADD_FAILURE() << "a reply from the host that nobody asked for";
            break;
        default:
            ADD_FAILURE() << "a message of unknown kind from the host";
            // A kind this code does not know means the stream is out of step, so no later frame
            // can be trusted.
            gone_ = true;
            return false;
        }
        if (!reply) return true;
    }
}

std::optional<std::vector<unsigned char>> TestMount::request(const std::vector<unsigned char>& message)
{
    std::lock_guard lock(mutex_);
    if (gone_ || !wire::SendFrame(socket_, message)) {
        gone_ = true;
        ADD_FAILURE() << "the pass-through host is gone";
        return std::nullopt;
    }
    std::vector<unsigned char> reply;
    // The host gets a minute to answer each request.
    if (!pump(std::chrono::steady_clock::now() + 60s, &reply)) {
        ADD_FAILURE() << "the pass-through host did not answer";
        return std::nullopt;
    }
    return reply;
}

bool TestMount::remove(const std::wstring& mountPoint)
{
    auto reply = request(wire::Writer(wire::kRemove).wstr(mountPoint).bytes());
    if (!reply) return false;
    wire::Reader in(std::move(*reply));
    in.kind();
    // A missing field reads as 0, so a short reply counts as failure.
    return in.u32() == 1;
}

bool TestMount::waitMounted(std::chrono::milliseconds limit)
{
    std::lock_guard lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!mounted_ && !ended_ && !gone_ && pump(end, nullptr)) {}
    // A host that mounted and then already ended counts as not mounted.
    return mounted_ && !ended_;
}

bool TestMount::waitEnded(std::chrono::milliseconds limit)
{
    std::lock_guard lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + limit;
    // Whatever the host already said counts, also with no time to wait.
    while (!ended_ && !gone_ && pump(end, nullptr)) {}
    return ended_;
}

int TestMount::result()
{
    std::lock_guard lock(mutex_);
    return result_;
}

} // namespace tarvel::test
