#pragma once
// Which way FUSE requests reach the drive's host in a test binary: over the device, or over
// io_uring (the kernel offers it only while the fuse module's enable_uring is on). Mount tests
// are built twice, once for each, and every mount in a binary takes its binary's transport.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/SettingHold.h"

namespace tarvel::test {

// Whether this kernel can carry FUSE requests over io_uring at all.
bool KernelHasFuseRing();

// Keeps the kernel offering FUSE over io_uring while any holder, in any process, lives; once the
// last one is gone, even killed, a restorer process puts the setting back as it was found
// (SettingHold). Binaries of the device transport never need it: their mounts turn the rings down.
class KernelFuseRingHold {
public:
    KernelFuseRingHold();
    ~KernelFuseRingHold();
    KernelFuseRingHold(const KernelFuseRingHold&) = delete;
    KernelFuseRingHold& operator=(const KernelFuseRingHold&) = delete;
    bool held() const;

private:
    std::unique_ptr<SettingHold> hold_;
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
