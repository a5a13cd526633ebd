// drive_fs_bench FOLDER [STREAM-MIB] [FILES]
// drive_fs_bench --parallel FOLDER PROCESSES MIB
// drive_fs_bench --many FOLDER FILES
//
// Measures, in FOLDER: a streaming write (STREAM-MIB MiB in 1 MiB blocks, then fsync), a streaming
// read of it with the page cache dropped first, and FILES files of 4 KiB created, read (caches
// dropped first), stat-walked and deleted, after a pause of one second that lets the machine settle
// from the streams. Every byte read back is compared with what was written,
// so a file system that loses data cannot post a figure. Prints one line:
//   RESULT <write MiB/s> <read MiB/s> <create files/s> <read files/s> <stat files/s> <delete files/s>
// Dropping caches needs root; without it the reads are noted as cached.
//
// --parallel: PROCESSES processes at once each write a file of MIB MiB (1 MiB blocks, fsync), then,
// caches dropped, each reads its file back and compares it. Prints the aggregate rates (all bytes
// over the time from the common start to the last one done):
//   PARALLEL <write MiB/s> <read MiB/s>
// --many: makes FOLDER/many holding FILES empty files (for timing a listing of one large folder).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "drive_fs_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool DropCaches()
{
    ::sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    return ok;
}

void WriteAll(int fd, const unsigned char* data, size_t size, const std::string& what)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("write " + what);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

size_t ReadAll(int fd, unsigned char* data, size_t size, const std::string& what)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("read " + what);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void FillBlock(std::vector<unsigned char>& block, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
    }
}

// Runs `work(k)` in `count` child processes that start together; returns the seconds from the
// start to the last one's end, or a negative number when one failed.
template <typename Work>
double InParallel(size_t count, Work work)
{
    int go[2];
    if (::pipe(go) != 0) Die("pipe");
    std::vector<pid_t> children;
    for (size_t k = 0; k < count; ++k) {
        const pid_t pid = ::fork();
        if (pid < 0) Die("fork");
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(3);
            ::_exit(work(k) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    const auto start = Clock::now();
    const std::string bytes(count, 'g');
    if (::write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die("start");
    ::close(go[1]);
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    const double seconds = Seconds(start);
    return ok ? seconds : -1;
}

int Parallel(const std::string& dir, size_t procs, size_t mib)
{
    constexpr size_t kBlock = 1 << 20;
    auto path = [&](size_t k) { return dir + "/par" + std::to_string(k) + ".bin"; };
    const double writeSeconds = InParallel(procs, [&](size_t k) {
        std::vector<unsigned char> block(kBlock);
        FillBlock(block, 1000 + k);
        const int fd = ::open(path(k).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Die("create " + path(k));
        for (size_t i = 0; i < mib; ++i) {
            std::memcpy(block.data(), &i, sizeof i); // every block differs
            WriteAll(fd, block.data(), kBlock, path(k));
        }
        if (::fsync(fd) != 0) Die("fsync " + path(k));
        return ::close(fd) == 0;
    });
    if (writeSeconds < 0) return 1;
    if (!DropCaches()) std::fprintf(stderr, "drive_fs_bench: caches could not be dropped (not root?)\n");
    const double readSeconds = InParallel(procs, [&](size_t k) {
        std::vector<unsigned char> block(kBlock), back(kBlock);
        FillBlock(block, 1000 + k);
        const int fd = ::open(path(k).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Die("open " + path(k));
        for (size_t i = 0; i < mib; ++i) {
            std::memcpy(block.data(), &i, sizeof i);
            if (ReadAll(fd, back.data(), kBlock, path(k)) != kBlock ||
                std::memcmp(back.data(), block.data(), kBlock) != 0) {
                std::fprintf(stderr, "drive_fs_bench: block %zu of %s reads back wrong\n", i, path(k).c_str());
                return false;
            }
        }
        ::close(fd);
        return true;
    });
    if (readSeconds < 0) return 1;
    for (size_t k = 0; k < procs; ++k) ::unlink(path(k).c_str());
    const double total = static_cast<double>(procs * mib);
    std::printf("PARALLEL %.0f %.0f\n", total / writeSeconds, total / readSeconds);
    return 0;
}

int Many(const std::string& dir, size_t files)
{
    const std::string many = dir + "/many";
    if (::mkdir(many.c_str(), 0755) != 0) Die("mkdir " + many);
    for (size_t i = 0; i < files; ++i) {
        const std::string path = many + "/entry-" + std::to_string(i) + ".txt";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::close(fd) != 0) Die("create " + path);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--parallel") == 0)
        return Parallel(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "--many") == 0) return Many(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (argc < 2) {
        std::fprintf(stderr, "usage: drive_fs_bench FOLDER [STREAM-MIB] [FILES]\n"
                             "       drive_fs_bench --parallel FOLDER PROCESSES MIB\n"
                             "       drive_fs_bench --many FOLDER FILES\n");
        return 2;
    }
    const std::string dir = argv[1];
    const size_t streamMib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
    const size_t files = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
    constexpr size_t kBlock = 1 << 20;
    constexpr size_t kSmall = 4096;

    // Random content: nothing on the way can compress or deduplicate it.
    std::vector<unsigned char> block(kBlock), back(kBlock);
    std::mt19937_64 rng(12345);
    for (size_t i = 0; i < kBlock; i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
    }

    const std::string stream = dir + "/stream.bin";
    auto start = Clock::now();
    int fd = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + stream);
    for (size_t i = 0; i < streamMib; ++i) {
        block[0] = static_cast<unsigned char>(i); // every block differs
        WriteAll(fd, block.data(), kBlock, stream);
    }
    if (::fsync(fd) != 0) Die("fsync " + stream);
    ::close(fd);
    const double writeMibs = static_cast<double>(streamMib) / Seconds(start);

    bool dropped = DropCaches();
    start = Clock::now();
    fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open " + stream);
    for (size_t i = 0; i < streamMib; ++i) {
        if (ReadAll(fd, back.data(), kBlock, stream) != kBlock) Die("short read " + stream);
        block[0] = static_cast<unsigned char>(i);
        if (std::memcmp(back.data(), block.data(), kBlock) != 0) {
            std::fprintf(stderr, "drive_fs_bench: block %zu of %s reads back wrong\n", i, stream.c_str());
            return 1;
        }
    }
    ::close(fd);
    const double readMibs = static_cast<double>(streamMib) / Seconds(start);
    ::unlink(stream.c_str());
    // The small files start on a settled machine: for a while after streaming, the scheduler still
    // treats this process as a heavy one and moves it to another processor at nearly every wake-up
    // (thousands of migrations in the first few hundred milliseconds, against a few hundred when
    // settled), which measures the stream's aftermath instead of the small files.
    ::usleep(1000 * 1000);

    const std::string small = dir + "/small";
    if (::mkdir(small.c_str(), 0755) != 0) Die("mkdir " + small);
    auto name = [&](size_t i) { return small + "/f" + std::to_string(i) + ".dat"; };
    start = Clock::now();
    for (size_t i = 0; i < files; ++i) {
        std::string path = name(i);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Die("create " + path);
        std::memcpy(block.data(), &i, sizeof i);
        WriteAll(fd, block.data(), kSmall, path);
        if (::close(fd) != 0) Die("close " + path);
    }
    const double createFps = static_cast<double>(files) / Seconds(start);

    dropped = DropCaches() && dropped;
    start = Clock::now();
    for (size_t i = 0; i < files; ++i) {
        std::string path = name(i);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Die("open " + path);
        std::memcpy(block.data(), &i, sizeof i);
        if (ReadAll(fd, back.data(), kSmall + 1, path) != kSmall ||
            std::memcmp(back.data(), block.data(), kSmall) != 0) {
            std::fprintf(stderr, "drive_fs_bench: %s reads back wrong\n", path.c_str());
            return 1;
        }
        ::close(fd);
    }
    const double readFps = static_cast<double>(files) / Seconds(start);

    start = Clock::now();
    size_t seen = 0;
    DIR* d = ::opendir(small.c_str());
    if (!d) Die("opendir " + small);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        if (::lstat((small + "/" + e->d_name).c_str(), &st) != 0) Die(std::string("stat ") + e->d_name);
        if (st.st_size != static_cast<off_t>(kSmall)) {
            std::fprintf(stderr, "drive_fs_bench: %s has size %lld\n", e->d_name,
                         static_cast<long long>(st.st_size));
            return 1;
        }
        ++seen;
    }
    ::closedir(d);
    const double statFps = static_cast<double>(seen) / Seconds(start);
    if (seen != files) {
        std::fprintf(stderr, "drive_fs_bench: listed %zu of %zu files\n", seen, files);
        return 1;
    }

    start = Clock::now();
    for (size_t i = 0; i < files; ++i) {
        if (::unlink(name(i).c_str()) != 0) Die("unlink " + name(i));
    }
    const double deleteFps = static_cast<double>(files) / Seconds(start);
    ::rmdir(small.c_str());

    if (!dropped) std::fprintf(stderr, "drive_fs_bench: caches could not be dropped (not root?)\n");
    std::printf("RESULT %.0f %.0f %.0f %.0f %.0f %.0f\n", writeMibs, readMibs, createFps, readFps, statFps,
                deleteFps);
    return 0;
}
