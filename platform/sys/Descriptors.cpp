/*
 * Loops read and write until the whole length is moved, retrying calls a signal cut short;
 * ReadUpTo stops early only at end of file, WriteAll only on failure.
 */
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
            // Any other error gives nullopt, even when some bytes already came in.
            return std::nullopt;
        }
        // End of file: a 10-byte file asked for 16 returns 10.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, in + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // Sets errno so the caller has a reason to report.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace tarvel::platform::sys
