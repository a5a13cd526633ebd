#include "platform/sys/Descriptors.h"

#include <unistd.h>

#include <cerrno>

namespace tarvel::platform::sys {

std::optional<std::size_t> ReadUpTo(int fd, void* buffer, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, out + got, length - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace tarvel::platform::sys
