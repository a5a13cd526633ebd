#pragma once
// The capabilities this process holds.

namespace tarvel::platform::sys {

// The capability the drive takes as the right to read and change audit and security settings
// (CAP_AUDIT_CONTROL).
enum class Capability { AuditControl };

// Whether the capability is in this process's effective set; false with errno set when the kernel
// would not say.
bool HasEffectiveCapability(Capability capability);

} // namespace tarvel::platform::sys
