#pragma once
// Reading from a descriptor a caller already holds.

#include <cstddef>
#include <optional>

namespace tarvel::platform::sys {

// Reads until `length` bytes are in or the end comes; how many came, or nullopt on an error.
std::optional<std::size_t> ReadUpTo(int fd, void* buffer, std::size_t length);

} // namespace tarvel::platform::sys
