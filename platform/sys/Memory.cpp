/*
 * Maps private anonymous pages that a forked child finds zeroed and that stay out of core dumps,
 * and zeroes secrets in place.
 */
#include "platform/sys/Memory.h"

#include <sys/mman.h>

#include <cstring>

namespace tarvel::platform::sys {

void* AllocateForkWipedMemory(std::size_t size)
{
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // If either mark is refused the mapping is undone, so callers only ever get memory with both
    // properties.
    if (madvise(memory, size, MADV_WIPEONFORK) != 0 || madvise(memory, size, MADV_DONTDUMP) != 0) {
        munmap(memory, size);
        return nullptr;
    }
    return memory;
}

void FreeForkWipedMemory(void* memory, std::size_t size)
{
    if (memory) munmap(memory, size);
}

void WipeSecret(void* memory, std::size_t length)
{
    if (memory != nullptr && length > 0) explicit_bzero(memory, length);
}

} // namespace tarvel::platform::sys
