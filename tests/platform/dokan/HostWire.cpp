/*
 * Encodes and decodes the fields of test-to-host messages, least significant byte first, and moves
 * whole length-prefixed frames over the socket. Writer appends fields to a byte vector that starts
 * with the kind byte, and Reader consumes them in the same order. On any shortfall, Reader latches
 * ok_ false, after which every read yields zero or empty. SendFrame puts the payload's 4-byte
 * length in front of it. ReceiveFrame waits with poll, reads the length, rejects a zero or
 * oversized length as a broken stream, then reads exactly that many bytes.
 */
#include "tests/platform/dokan/HostWire.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvel::test::wire {
namespace {

// A frame never holds more than the calls of one test; anything larger is a broken stream.
constexpr std::uint32_t kLargestFrame = 256u << 20;

// Recomputes the time left on each pass, so a retry after EINTR does not restart the whole
// timeout: with 500 ms and an interruption after 300 ms, the next poll waits about 200 ms. A
// negative timeout polls without end.
bool WaitReadable(int fd, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // A deadline already passed still polls once with 0, so a frame already queued is
            // picked up without blocking.
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, wait);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true; // the read that follows reports it
    }
}

// Loops because a stream read can return fewer bytes than asked. End of stream and any error other
// than EINTR both set closed, so the caller treats the peer as gone.
bool ReadExactly(int fd, void* out, std::size_t n, bool* closed)
{
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            *closed = true;
            return false;
        } else if (errno != EINTR) {
            *closed = true;
            return false;
        }
    }
    return true;
}

} // namespace

// Least significant byte first: 0x01020304 appends 04 03 02 01.
Writer& Writer::u32(std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
}

Writer& Writer::i64(std::int64_t v)
{
    // Shifting the unsigned copy keeps negative values well defined; -1 becomes eight 0xFF bytes.
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(u >> (8 * i)));
    return *this;
}

Writer& Writer::str(const std::string& s)
{
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
}

Writer& Writer::wstr(const std::wstring& s)
{
    // The count is in characters, and each character takes a full 4 bytes whatever the width of
    // wchar_t.
    u32(static_cast<std::uint32_t>(s.size()));
    for (wchar_t c : s) u32(static_cast<std::uint32_t>(c));
    return *this;
}

Writer& Writer::call(const RecordedCall& c)
{
    // Frames carry no field tags, so this order must match Reader::call exactly.
    str(c.op).wstr(c.path).i64(c.openId).u32(c.processId).u32(c.disposition).u32(c.access).u32(c.options);
    // Four booleans packed into one u32 as bits 1, 2, 4 and 8.
    u32((c.hostSaidDirectory ? 1u : 0u) | (c.deleteOnClose ? 2u : 0u) | (c.writeToEnd ? 4u : 0u) |
        (c.replace ? 8u : 0u));
    return i64(c.offset).u32(c.length).wstr(c.newPath).u32(static_cast<std::uint32_t>(c.status));
}

bool Reader::take(void* out, std::size_t n)
{
    // at_ only advances after this check, so it never passes size() and the subtraction cannot
    // wrap. Once ok_ is false, every later take fails and zeroes its output, so a caller can read
    // a whole record and check ok() once.
    if (!ok_ || bytes_.size() - at_ < n) {
        ok_ = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
}

Kind Reader::kind()
{
    std::uint8_t k = 0;
    take(&k, 1);
    return static_cast<Kind>(k);
}

std::uint32_t Reader::u32()
{
    unsigned char b[4];
    if (!take(b, 4)) return 0;
    // b[3] is widened before the shift so the top byte never lands in the sign bit of an int.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::int64_t Reader::i64()
{
    unsigned char b[8];
    if (!take(b, 8)) return 0;
    std::uint64_t u = 0;
    // Rebuilds the value from the last byte down, the inverse of Writer::i64.
    for (int i = 7; i >= 0; --i) u = (u << 8) | b[i];
    return static_cast<std::int64_t>(u);
}

std::string Reader::str()
{
    const std::uint32_t n = u32();
    // The length is checked against the bytes that remain before the string is built, so a corrupt
    // length cannot ask for more than the frame holds.
    if (!ok_ || bytes_.size() - at_ < n) {
        ok_ = false;
        return {};
    }
    std::string s(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return s;
}

std::wstring Reader::wstr()
{
    const std::uint32_t n = u32();
    // Dividing what remains by 4, rather than multiplying n by 4, keeps the comparison free of
    // overflow, and it bounds the reserve below.
    if (!ok_ || (bytes_.size() - at_) / 4 < n) {
        ok_ = false;
        return {};
    }
    std::wstring s;
    s.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) s.push_back(static_cast<wchar_t>(u32()));
    return s;
}

RecordedCall Reader::call()
{
    RecordedCall c;
    c.op = str();
    c.path = wstr();
    c.openId = static_cast<int>(i64());
    c.processId = u32();
    c.disposition = u32();
    c.access = u32();
    c.options = u32();
    const std::uint32_t flags = u32();
    c.hostSaidDirectory = flags & 1u;
    c.deleteOnClose = flags & 2u;
    c.writeToEnd = flags & 4u;
    c.replace = (flags & 8u) ? TRUE : FALSE;
    c.offset = i64();
    c.length = u32();
    c.newPath = wstr();
    c.status = static_cast<NTSTATUS>(u32());
    return c;
}

// MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE in the test process.
// The loop resends whatever a partial send left over.
bool SendFrame(int fd, const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> frame(4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<unsigned char>(n >> (8 * i));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const unsigned char* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        const ssize_t sent = send(fd, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<std::vector<unsigned char>> ReceiveFrame(int fd, int timeoutMs, bool* closed)
{
    *closed = false;
    if (!WaitReadable(fd, timeoutMs)) return std::nullopt;
    unsigned char head[4];
    if (!ReadExactly(fd, head, 4, closed)) return std::nullopt;
    const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    // Every message holds at least a kind byte, so a zero length is as broken as one over the
    // limit. Both are reported as an ended stream, so the caller stops using the socket.
    if (n == 0 || n > kLargestFrame) {
        *closed = true;
        return std::nullopt;
    }
    std::vector<unsigned char> payload(n);
    if (!ReadExactly(fd, payload.data(), n, closed)) return std::nullopt;
    return payload;
}

} // namespace tarvel::test::wire
