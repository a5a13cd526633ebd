#pragma once
// Reading from and writing to a descriptor a caller already holds.

#include <cstddef>
#include <optional>

namespace tarvel::platform::sys {

// Reads until `length` bytes are in or the end comes; how many came, or nullopt on an error.
std::optional<std::size_t> ReadUpTo(int fd, void* buffer, std::size_t length);

// Writes all `length` bytes, going on after a signal. False with errno set when a write fails (EIO
// for one that took nothing, which would otherwise never end).
bool WriteAll(int fd, const void* data, std::size_t length);

} // namespace tarvel::platform::sys
