/*
 * Starts a private smbd and gives tests its port, user and share folders. The constructor lays out
 * the folder tree under a TempDir and calls Start up to five times. Each Start takes a fresh
 * loopback port, rewrites smb.conf for it, registers the user with smbpasswd, launches smbd under
 * unshare and polls the port until it answers. Start returns false only when no port was found or
 * smbd stopped running before it answered, and the constructor then tries again; an smbpasswd
 * failure or a time-out throws at once. Log gathers three output files for error messages, and the
 * destructor kills the unshare process.
 */
#include "tests/support/SambaServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvel::test {

namespace fs = std::filesystem;

namespace {

// Binds port 0 on loopback so the kernel picks a free ephemeral port, reads it back with
// getsockname and closes the socket. Returns 0 when either call fails, and the port is known to be
// free only at that moment.
std::uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool PortAnswers(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Runs a program with its standard input from `input`; true when it exits 0.
bool RunWithInput(const std::vector<std::string>& argv, const std::string& input, const fs::path& log)
{
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    // The argument array is built before fork, so the child only calls dup2, open, execvp and
    // _exit.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe ends carry O_CLOEXEC, but dup2 clears that flag on descriptor 0, so only this
        // copy survives exec.
        dup2(in[0], 0);
        // Opened for appending, so the output of every attempt stays in the file that Log() reads.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(args[0], args.data());
        // Reached only when execvp fails; 127 makes the caller see a non-zero exit.
        _exit(127);
    }
    close(in[0]);
    if (pid > 0) {
        const char* p = input.data();
        std::size_t left = input.size();
        // Loops over partial writes; a failing write stops early, and the child then sees a short
        // input.
        while (left > 0) {
            const ssize_t n = write(in[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Closing the write end gives the child end-of-file. This also runs when fork failed, so no
    // descriptor is left open.
    close(in[1]);
    if (pid < 0) return false;
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

SambaServer::SambaServer(const std::vector<std::string>& shares, const std::string& password,
                         std::chrono::milliseconds limit)
    : shares_(shares), password_(password)
{
    const fs::path d = dir_.path();
    for (const char* sub : {"private", "lock", "state", "cache", "ncalrpc", "shares"})
        fs::create_directories(d / sub);
    for (const auto& share : shares_) fs::create_directories(ShareFolder(share));
    config_ = d / "smb.conf";
    // A port taken by somebody else between the look-up and smbd's bind makes smbd end; another
    // free port is then tried.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (Start(limit)) return;
    throw std::runtime_error("smbd did not start:\n" + Log());
}

bool SambaServer::Start(std::chrono::milliseconds limit)
{
    const fs::path d = dir_.path();
    // Each attempt takes a new port; 0 ends this attempt as a failure.
    port_ = FreeLoopbackPort();
    if (port_ == 0) return false;
    std::ostringstream conf;
    conf << "[global]\n"
         << "  interfaces = 127.0.0.1\n"
         << "  bind interfaces only = yes\n"
         << "  smb ports = " << port_ << "\n"
         << "  disable netbios = yes\n"
         << "  multicast dns register = no\n"
         << "  server role = standalone server\n"
         << "  server min protocol = SMB2_02\n"
         << "  map to guest = never\n"
         << "  passdb backend = tdbsam:" << (d / "private" / "passdb.tdb").string() << "\n"
         << "  private dir = " << (d / "private").string() << "\n"
         << "  lock directory = " << (d / "lock").string() << "\n"
         << "  state directory = " << (d / "state").string() << "\n"
         << "  cache directory = " << (d / "cache").string() << "\n"
         << "  pid directory = " << d.string() << "\n"
         << "  ncalrpc dir = " << (d / "ncalrpc").string() << "\n"
         << "  log file = " << (d / "log.smbd").string() << "\n"
         << "  log level = 1\n"
         << "  load printers = no\n"
         << "  printing = bsd\n"
         << "  printcap name = /dev/null\n"
         << "  disable spoolss = yes\n";
    for (const auto& share : shares_)
        conf << "[" << share << "]\n"
             << "  path = " << ShareFolder(share).string() << "\n"
             << "  read only = no\n"
             << "  force user = root\n";
    {
        // Truncated, so each attempt replaces the configuration written for the previous port.
        std::ofstream out(config_, std::ios::trunc);
        out << conf.str();
    }
    // With -s, smbpasswd reads the new password and its repetition from standard input, so the
    // password is sent twice. A failure here throws instead of starting another attempt.
    if (!RunWithInput({"smbpasswd", "-c", config_.string(), "-s", "-a", user_},
                      password_ + "\n" + password_ + "\n", d / "smbpasswd.log"))
        throw std::runtime_error("smbpasswd failed:\n" + Log());

    smbd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"unshare", "--pid", "--fork", "--kill-child", "smbd", "--foreground",
                                 "--no-process-group", "-s", config_.string()},
        d / "smbd.out");
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polled every 50 ms: with the default limit of 60 s, that is about 1200 checks.
    while (std::chrono::steady_clock::now() < end) {
        if (!smbd_->Running()) {
            smbd_.reset();
            return false;
        }
        if (PortAnswers(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    smbd_.reset();
    throw std::runtime_error("smbd did not answer in time:\n" + Log());
}

SambaServer::~SambaServer()
{
    // SIGKILL of unshare: the namespace's first process goes, and the kernel ends all in it.
    if (smbd_) smbd_->Signal(SIGKILL);
    smbd_.reset();
}

fs::path SambaServer::ShareFolder(const std::string& share) const { return dir_.path() / "shares" / share; }

std::string SambaServer::ListSharesWithSmbclient()
{
    const fs::path auth = dir_.path() / "smbclient.auth";
    {
        std::ofstream out(auth, std::ios::trunc);
        out << "username = " << user_ << "\npassword = " << password_ << "\n";
    }
    const fs::path output = dir_.path() / "smbclient-list.out";
    ChildProcess client({"smbclient", "-L", "127.0.0.1", "-p", std::to_string(port_), "-A", auth.string(), "-t",
                         "60", "-s", config_.string()},
                        output);
    client.Wait(std::chrono::seconds(120));
    std::ifstream in(output);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing files are skipped; each file that exists is added after a "--- name" header.
std::string SambaServer::Log() const
{
    std::string text;
    for (const char* name : {"smbd.out", "log.smbd", "smbpasswd.log"}) {
        std::ifstream in(dir_.path() / name);
        if (!in) continue;
        std::ostringstream s;
        s << in.rdbuf();
        text += std::string("--- ") + name + "\n" + s.str();
    }
    return text;
}

} // namespace tarvel::test
