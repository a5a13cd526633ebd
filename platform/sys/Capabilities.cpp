/*
 * Asks the kernel for this process's capability sets with the raw capget call and tests one bit of
 * the effective set.
 */
#include "platform/sys/Capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvel::platform::sys {

bool HasEffectiveCapability(Capability capability)
{
    unsigned bit = 0;
    switch (capability) {
    case Capability::AuditControl: bit = CAP_AUDIT_CONTROL; break;
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 data is two 32-bit words, so bit n sits in word n / 32 at position n % 32; pid 0
    // asks about the calling thread.
    return (data[bit / 32].effective & (1u << (bit % 32))) != 0;
}

} // namespace tarvel::platform::sys
