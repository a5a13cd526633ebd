#pragma once
// Which way FUSE requests reach the drive's host in a test binary: over the device, or over
// io_uring (the kernel offers it only while the fuse module's enable_uring is on). Mount tests
// are built twice, once for each, and every mount in a binary takes its binary's transport.

#include <string>
#include <vector>

namespace tarvel::test {

// Whether this kernel can carry FUSE requests over io_uring at all.
bool KernelHasFuseRing();

// Keeps the kernel offering FUSE over io_uring while any holder, in any process, lives; the last
// one to go puts the setting back as it found it.
class KernelFuseRingHold {
public:
    KernelFuseRingHold();
    ~KernelFuseRingHold();
    KernelFuseRingHold(const KernelFuseRingHold&) = delete;
    KernelFuseRingHold& operator=(const KernelFuseRingHold&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The io_uring instances a process holds (entries of /proc/PID/fd), and the completions they have
// posted so far, read from /proc/PID/fdinfo.
struct RingUse {
    int rings = 0;
    unsigned long long completions = 0;
    std::vector<unsigned long long> perRing; // completions of each ring
};
RingUse RingsOf(int pid);

// True in the binaries built to run their mounts over io_uring.
bool RingTransportBuild();

} // namespace tarvel::test
