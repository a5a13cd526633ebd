#include "tests/platform/dokan/FuseTransport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace tarvel::test {
namespace {

constexpr const char* kParameter = "/sys/module/fuse/parameters/enable_uring";
// Shared by every test process on the machine that holds the setting on.
constexpr const char* kState = "/tmp/tarvel-test-fuse-uring";

std::string ReadLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

bool KernelHasFuseRing()
{
    return access(kParameter, W_OK) == 0 && ReadLine("/proc/sys/kernel/io_uring_disabled") != "2";
}

KernelFuseRingHold::KernelFuseRingHold()
{
    if (KernelHasFuseRing()) hold_ = std::make_unique<SettingHold>(kParameter, "Y", kState);
}

KernelFuseRingHold::~KernelFuseRingHold() = default;

bool KernelFuseRingHold::held() const
{
    return hold_ && hold_->held();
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
