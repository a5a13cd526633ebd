#include "platform/netshare/NetShare.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/mounttable/MountTable.h"
#include "platform/process/HelperProcess.h"

namespace tarvel::platform::netshare {

namespace proc = tarvel::platform;

namespace {

bool HasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::vector<std::string> SplitNames(const std::string& text, bool& trailing)
{
    std::vector<std::string> names;
    std::string current;
    trailing = false;
    for (char c : text) {
        if (c == '\\' || c == '/') {
            names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    names.push_back(current);
    if (names.size() > 1 && names.back().empty()) {
        names.pop_back();
        trailing = true;
    }
    return names;
}

bool BadName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

std::string StripLeadingSeparators(const std::string& text)
{
    // "\\\\server" or "server": a third separator leaves an empty server name, which is refused.
    std::size_t i = 0;
    while (i < 2 && i < text.size() && (text[i] == '\\' || text[i] == '/')) ++i;
    return text.substr(i);
}

// Takes what a helper that was killed left mounted at the folder out of view.
void DetachMount(const std::string& folder)
{
    if (IsMountPoint(folder)) DetachMountLazily(folder);
}

// How long the helper has to end once its socket has closed: a request it is in may take up to the
// client's time-out.
constexpr std::chrono::seconds kHelperEndBound{30};

constexpr std::size_t kMaxMessage = 64 * 1024;

// Whether a fusermount3 that watches a mount at `folder` for libfuse's auto_unmount is running.
// Such a watcher outlives a killed helper for a moment and then unmounts by path: a new mount made
// at the folder before it ends would be the one it takes away.
bool UnmountWatcherRunning(const std::string& folder)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text(8192, '\0');
        const ssize_t n = read(fd, text.data(), text.size());
        close(fd);
        if (n <= 0) continue;
        text.resize(static_cast<std::size_t>(n));
        std::vector<std::string> args;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\0', start);
            args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (args.size() < 2) continue;
        const std::string program = std::filesystem::path(args[0]).filename().string();
        if (program != "fusermount3" || args.back() != folder) continue;
        for (const auto& arg : args)
            if (arg.find("auto_unmount") != std::string::npos) return true;
    }
    return false;
}

void WaitForUnmountWatchers(const std::string& folder, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (UnmountWatcherRunning(folder) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

bool ParseHostText(const std::string& text, std::string& server, std::string& share)
{
    if (HasControl(text)) return false;
    bool trailing = false;
    const auto names = SplitNames(StripLeadingSeparators(text), trailing);
    if (names.empty() || names.size() > 2 || BadName(names[0])) return false;
    if (names.size() == 2 && BadName(names[1])) return false;
    if (names[0].find(':') != std::string::npos) return false;
    server = names[0];
    share = names.size() == 2 ? names[1] : std::string();
    return true;
}

void SplitUserText(const std::string& text, std::string& domain, std::string& user)
{
    const auto slash = text.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        user = text;
    } else {
        domain = text.substr(0, slash);
        user = text.substr(slash + 1);
    }
}

bool ResolveUncPath(const std::string& mountFolder, const std::string& unc, std::string& out)
{
    if (HasControl(unc) || unc.size() < 2) return false;
    if (!((unc[0] == '\\' || unc[0] == '/') && (unc[1] == '\\' || unc[1] == '/'))) return false;
    bool trailing = false;
    const auto names = SplitNames(unc.substr(2), trailing);
    if (names.size() < 2) return false;
    for (const auto& name : names)
        if (BadName(name)) return false;
    std::string path = mountFolder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const auto& name : names) path += "/" + name;
    if (trailing) path += "/";
    out = path;
    return true;
}

DWORD ConnectErrorCode(int error, bool shareNamed)
{
    switch (error) {
    case 0: return 0;
    case EACCES:
    case EPERM: return kErrorLogonFailure;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENOTCONN:
    case ENXIO: return kErrorBadNetPath;
    case ENOENT:
    case ENODEV: return shareNamed ? kErrorBadNetName : kErrorBadNetPath;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorUnexpectedNetwork;
    }
}

std::string PackFields(const std::vector<std::string>& fields)
{
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back('\0');
        out += fields[i];
    }
    return out;
}

std::vector<std::string> UnpackFields(const char* data, std::size_t length)
{
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == '\0')
            fields.emplace_back();
        else
            fields.back().push_back(data[i]);
    }
    return fields;
}

void WipeString(std::string& text)
{
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

ShareMount::ShareMount(std::string helper, std::string mountFolder)
    : helper_(std::move(helper)), folder_(std::move(mountFolder))
{
}

ShareMount::~ShareMount() { Stop(); }

bool ShareMount::Running() const
{
    std::lock_guard lock(mutex_);
    return pid_ > 0;
}

int ShareMount::helperPid() const
{
    std::lock_guard lock(mutex_);
    return pid_;
}

bool ShareMount::StartLocked(DWORD& error)
{
    if (pid_ > 0) return true;
    error = kErrorUnexpectedNetwork;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    struct stat st{};
    if (lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DetachMount(folder_); // left by a helper that was killed

    proc::HelperProcess helper;
    std::string why;
    if (!proc::StartHelper(helper_, {helper_, folder_}, helper, why)) return false;
    pid_ = helper.pid;
    socket_ = helper.socket;
    // Every request ends within the client's time-out of a few seconds (plus a wait for the lock
    // behind one other request); a helper silent for far longer is stuck and is stopped.
    const timeval limit{120, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The helper answers "ready" once the folder is mounted, or the errno of the failed mount.
    std::string reply;
    if (!RequestLocked({}, reply) || reply != "ready") {
        StopLocked();
        return false;
    }
    return true;
}

bool ShareMount::RequestLocked(const std::vector<std::string>& fields, std::string& reply)
{
    if (socket_ < 0) return false;
    if (!fields.empty()) {
        std::string message = PackFields(fields);
        const bool sent = proc::SendPacket(socket_, message.data(), message.size());
        WipeString(message); // it held the password
        if (!sent) return false;
    }
    std::vector<unsigned char> packet;
    if (proc::ReceivePacket(socket_, packet, kMaxMessage) != proc::PacketResult::Message) return false;
    reply.assign(packet.begin(), packet.end());
    return true;
}

DWORD ShareMount::CommandLocked(const std::vector<std::string>& fields)
{
    std::string reply;
    if (!RequestLocked(fields, reply)) {
        StopLocked();
        return kErrorUnexpectedNetwork;
    }
    // The helper answers its code and how many servers it still holds; it is not kept for none.
    const auto answer = UnpackFields(reply.data(), reply.size());
    const DWORD code = static_cast<DWORD>(std::strtoul(answer[0].c_str(), nullptr, 10));
    connected_ = answer.size() > 1 ? std::atoi(answer[1].c_str()) : connected_;
    if (connected_ == 0) StopLocked();
    return code;
}

DWORD ShareMount::Connect(const std::string& host, const std::string& user, const std::string& password)
{
    std::string server, share;
    if (!ParseHostText(host, server, share) || HasControl(user) || user.size() > 1024 || password.size() > 1024)
        return kErrorInvalidParameter;
    std::lock_guard lock(mutex_);
    DWORD error = 0;
    if (!StartLocked(error)) return error;
    return CommandLocked({"connect", server, share, user, password});
}

DWORD ShareMount::Cancel(const std::string& host, bool force)
{
    std::string server, share;
    if (!ParseHostText(host, server, share)) return kErrorInvalidParameter;
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return kErrorNotConnected;
    return CommandLocked({"cancel", server, force ? "1" : "0"});
}

void ShareMount::Stop()
{
    std::lock_guard lock(mutex_);
    StopLocked();
}

void ShareMount::StopLocked()
{
    if (socket_ >= 0) {
        proc::CloseDescriptor(socket_); // the helper's cue to unmount and end
        socket_ = -1;
    }
    if (pid_ > 0) {
        if (!proc::WaitForProcess(pid_, kHelperEndBound)) {
            proc::KillProcess(pid_);
            proc::WaitForProcess(pid_, kHelperEndBound);
        }
        pid_ = -1;
        WaitForUnmountWatchers(folder_, std::chrono::seconds(30));
    }
    connected_ = 0;
    DetachMount(folder_);
}

} // namespace tarvel::platform::netshare
