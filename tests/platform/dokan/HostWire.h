#pragma once
// The conversation between a test and the tarvel-passthrough-host serving its volume, over a
// stream socket the host inherits as descriptor 3. Every message is a frame: a 4-byte length,
// then a kind byte and its fields. The host sends kMounted and kEnded when they happen, and one
// kReply for every request, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/dokan/PassThroughVolume.h"

namespace tarvel::test::wire {

constexpr int kHostSocket = 3;

enum Kind : std::uint8_t {
    // test → host
    kCalls = 'C',  // reply: every recorded call
    kClear = 'X',  // forget the recorded calls
    kInject = 'I', // op, path, status
    kThrow = 'T',  // path
    kHold = 'H',   // 0 or 1
    kMost = 'A',   // reply: most callbacks at once, callbacks out of order, reads that met theirs
    kMeet = 'W',   // waiting path, path waited for, limit in ms
    kRemove = 'D', // mount point; reply: what DokanRemoveMountPoint gave, called in the host
    // host → test
    kReply = 'R',
    kMounted = 'M',
    kEnded = 'E', // DokanMain's result
};

class Writer {
public:
    explicit Writer(Kind kind) { bytes_.push_back(kind); }
    Writer& u32(std::uint32_t v);
    Writer& i64(std::int64_t v);
    Writer& str(const std::string& s);
    Writer& wstr(const std::wstring& s);
    Writer& call(const RecordedCall& c);
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// Reads fields in the order they were written; ok() turns false on a short or malformed frame.
class Reader {
public:
    explicit Reader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    Kind kind();
    std::uint32_t u32();
    std::int64_t i64();
    std::string str();
    std::wstring wstr();
    RecordedCall call();
    bool ok() const { return ok_; }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    bool take(void* out, std::size_t n);
    std::vector<unsigned char> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Whole frames over a stream socket; false when the peer is gone or the frame is broken.
bool SendFrame(int fd, const std::vector<unsigned char>& payload);
// Waits at most timeoutMs (-1: without end) for a frame; nullopt on time-out, end or error, and
// `closed` says which.
std::optional<std::vector<unsigned char>> ReceiveFrame(int fd, int timeoutMs, bool* closed);

} // namespace tarvel::test::wire
