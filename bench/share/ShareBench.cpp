// Streaming write and read of one large file through the share mount (<net>), through the drive on
// top of it, and with smbclient put and get, all against one smbd on 127.0.0.1. Prints seconds and
// MiB/s; never fails on a figure.
//
//   share_bench [MiB]        (default 128)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/netshare/NetShare.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/SambaServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 1 << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `mib` blocks of 1 MiB and syncs; seconds, or -1 on a failure.
double StreamWrite(const fs::path& file, std::size_t mib)
{
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    for (std::size_t i = 0; i < mib; ++i)
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return -1;
        }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok ? Seconds(start) : -1;
}

// Reads the whole file in 1 MiB blocks, the page cache's copy dropped first; seconds, or -1.
double StreamRead(const fs::path& file, std::size_t expected)
{
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> block(kBlock);
    std::size_t total = 0;
    const auto start = Clock::now();
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total == expected ? Seconds(start) : -1;
}

void Row(const char* name, double write, double read, std::size_t mib)
{
    auto rate = [mib](double s) { return s > 0 ? static_cast<double>(mib) / s : 0.0; };
    std::printf("%-22s write %7.2f s %8.1f MiB/s   read %7.2f s %8.1f MiB/s\n", name, write, rate(write), read,
                rate(read));
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    using namespace tarvel::test;
    SambaServer server{{"bench"}};
    ScopedEnv port{"TARVEL_SMB_PORT", std::to_string(server.port())};
    TempDir dir{"sharebench"};
    const fs::path net = dir / "net";
    tarvel::platform::netshare::ShareMount shares{TARVEL_NETSHARE_HELPER, net.string()};
    if (shares.Connect("\\\\127.0.0.1\\bench", server.user(), server.password()) != 0) {
        std::fprintf(stderr, "share_bench: cannot connect\n%s", server.Log().c_str());
        return 1;
    }
    const fs::path share = net / "127.0.0.1" / "bench";
    std::printf("%zu MiB, 1 MiB blocks, smbd on 127.0.0.1:%u\n", mib, server.port());

    const double netWrite = StreamWrite(share / "stream.bin", mib);
    const double netRead = StreamRead(share / "stream.bin", mib * kBlock);
    Row("share mount", netWrite, netRead, mib);

    // The drive on top: a level box with encrypted names whose backing folder is on the share.
    fs::create_directory(share / "box");
    tarvel::test::mount::DriveKeys keys;
    const fs::path config = dir / "drive.json", home = dir / "config", mnt = dir / "mnt";
    fs::create_directories(home);
    std::ofstream(config) << tarvel::test::mount::MakeConfig(keys, dir / "_ZQPARecord.db",
                                                             {{"Box", share / "box", 3, true, false}});
    {
        tarvel::test::mount::ToolMount tool(config, mnt, home, dir / "tool.log");
        if (!tool.WaitMounted()) {
            std::fprintf(stderr, "share_bench: the drive did not mount\n%s", tool.Log().c_str());
            return 1;
        }
        const double driveWrite = StreamWrite(mnt / "Box" / "stream.bin", mib);
        const double driveRead = StreamRead(mnt / "Box" / "stream.bin", mib * kBlock);
        Row("drive on share mount", driveWrite, driveRead, mib);
        tool.Stop();
    }

    // smbclient on the same server: put the local file, get it back (both in the temporary folder).
    const fs::path local = dir / "local.bin", back = dir / "back.bin", auth = dir / "auth";
    StreamWrite(local, mib);
    std::ofstream(auth) << "username = " << server.user() << "\npassword = " << server.password() << "\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
    const std::string target = "//127.0.0.1/bench";
    const std::string portText = std::to_string(server.port());
    auto smbclient = [&](const std::string& command) {
        const auto start = Clock::now();
        const auto status = tarvel::test::mount::RunProgram(
            {"smbclient", target, "-p", portText, "-A", auth.string(), "-c", command}, std::chrono::minutes(10),
            dir / "smbclient.log");
        return status && *status == 0 ? Seconds(start) : -1.0;
    };
    const double put = smbclient("put " + local.string() + " put.bin");
    const double get = smbclient("get put.bin " + back.string());
    Row("smbclient put/get", put, get, mib);
    shares.Stop();
    return 0;
}
