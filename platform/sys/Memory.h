#pragma once
// Memory with properties the kernel gives.

#include <cstddef>

namespace tarvel::platform::sys {

// Private memory of `size` bytes that a forked child finds zeroed and that is left out of core
// dumps: for secrets a child must never repeat. Null when the kernel cannot give such memory.
void* AllocateForkWipedMemory(std::size_t size);
void FreeForkWipedMemory(void* memory, std::size_t size);

// Overwrites secret bytes with zeros in a way the compiler keeps. No bytes, also at a null pointer
// (an empty vector's data()), is nothing to do.
void WipeSecret(void* memory, std::size_t length);

} // namespace tarvel::platform::sys
