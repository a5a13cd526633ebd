#include "tests/platform/dokan/FuseTransport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvel::test {
namespace {

constexpr const char* kParameter = "/sys/module/fuse/parameters/enable_uring";
// Every holder on the machine holds kHolders shared; a change of the setting (turning it on, or
// the last holder putting it back) is made under kChange alone. The setting found before the first
// holder is kept in kSaved.
constexpr const char* kChange = "/tmp/tarvel-test-fuse-uring.lock";
constexpr const char* kHolders = "/tmp/tarvel-test-fuse-uring.holders";
constexpr const char* kSaved = "/tmp/tarvel-test-fuse-uring.saved";

// Holds an exclusive lock on a file for its life.
class ChangeLock {
public:
    ChangeLock() : fd_(open(kChange, O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ChangeLock()
    {
        if (fd_ >= 0) close(fd_);
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

std::string ReadLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool WriteLine(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text << "\n";
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

bool KernelHasFuseRing()
{
    return access(kParameter, W_OK) == 0 && ReadLine("/proc/sys/kernel/io_uring_disabled") != "2";
}

KernelFuseRingHold::KernelFuseRingHold()
{
    if (!KernelHasFuseRing()) return;
    ChangeLock change;
    if (!change.held()) return;
    fd_ = open(kHolders, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    if (access(kSaved, F_OK) != 0) WriteLine(kSaved, ReadLine(kParameter));
    if (!WriteLine(kParameter, "Y") || ReadLine(kParameter) != "Y" || flock(fd_, LOCK_SH) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

KernelFuseRingHold::~KernelFuseRingHold()
{
    if (fd_ < 0) return;
    ChangeLock change;
    flock(fd_, LOCK_UN);
    // The last holder (no one else holds it shared) puts the setting back.
    if (change.held() && flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        const std::string saved = ReadLine(kSaved);
        if (!saved.empty()) WriteLine(kParameter, saved);
        unlink(kSaved);
    }
    close(fd_);
}

RingUse RingsOf(int pid)
{
    RingUse use;
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(e.path(), linkError);
        if (linkError || target.string() != "anon_inode:[io_uring]") continue;
        ++use.rings;
        std::ifstream info(base + "/fdinfo/" + e.path().filename().string());
        std::string line;
        unsigned long long tail = 0;
        while (std::getline(info, line))
            if (line.rfind("CqTail:", 0) == 0) tail = std::stoull(line.substr(7));
        use.completions += tail;
        use.perRing.push_back(tail);
    }
    return use;
}

bool RingTransportBuild()
{
#if defined(TARVEL_TEST_FUSE_RING) && TARVEL_TEST_FUSE_RING
    return true;
#else
    return false;
#endif
}

namespace {

// Set up before any test of the binary runs, so every mount takes the binary's transport.
class TransportEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!RingTransportBuild()) {
            // The host would take the rings whenever the kernel offers them (another test binary
            // may be holding the setting on): this binary's mounts keep to the device.
            setenv("TARVEL_FUSE_URING", "0", 1);
            return;
        }
        unsetenv("TARVEL_FUSE_URING");
        hold_ = std::make_unique<KernelFuseRingHold>();
        if (!hold_->held()) GTEST_SKIP() << "this kernel does not carry FUSE requests over io_uring";
    }
    void TearDown() override { hold_.reset(); }

private:
    std::unique_ptr<KernelFuseRingHold> hold_;
};

[[maybe_unused]] ::testing::Environment* const kTransport =
    ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

} // namespace
} // namespace tarvel::test
