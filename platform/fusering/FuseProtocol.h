#pragma once
// The parts of the FUSE protocol that the server's own code reads and writes, beyond what libfuse
// does: the INIT reply's newer fields, and the structures of requests over io_uring. The system's
// <linux/fuse.h> may be older than the running kernel, so they are restated here, and checked
// against that header wherever it has them.

#include <cstddef>
#include <cstdint>

#include <linux/fuse.h>

namespace tarvel::platform::fuseproto {

// INIT flags of the upper word (the reply sets FUSE_INIT_EXT to send it).
constexpr std::uint64_t kOverIoUring = 1ULL << 41;    // requests come over io_uring (7.42)
constexpr std::uint64_t kRequestTimeout = 1ULL << 42; // the kernel times requests out (7.43)

// The INIT reply as of 7.43. Up to flags2 it is the layout every header since 7.36 has.
struct InitOut {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t maxReadahead;
    std::uint32_t flags;
    std::uint16_t maxBackground;
    std::uint16_t congestionThreshold;
    std::uint32_t maxWrite;
    std::uint32_t timeGran;
    std::uint16_t maxPages;
    std::uint16_t mapAlignment;
    std::uint32_t flags2;
    std::uint32_t maxStackDepth;
    std::uint16_t requestTimeout; // seconds; read only with kRequestTimeout
    std::uint16_t unused[11];
};

// Ring commands (the cmd_op of an IORING_OP_URING_CMD).
constexpr std::uint32_t kCmdRegister = 1;       // hand an entry's buffers to the kernel
constexpr std::uint32_t kCmdCommitAndFetch = 2; // reply, and take the next request
constexpr std::size_t kHeaderArea = 128;        // fuse_in_header / fuse_out_header
constexpr std::size_t kOpArea = 128;            // the request's own header

struct RingEntryInOut {
    std::uint64_t flags;
    std::uint64_t commitId;    // the request's unique, to name it in the commit
    std::uint32_t payloadSize; // bytes in the payload buffer, either way
    std::uint32_t padding;
    std::uint64_t reserved;
};

// The header buffer of a ring entry.
struct RingHeaders {
    unsigned char inOut[kHeaderArea];
    unsigned char opIn[kOpArea];
    RingEntryInOut entry;
};

// The command area of a 128-byte submission.
struct RingCommand {
    std::uint64_t flags;
    std::uint64_t commitId;
    std::uint16_t qid;
    std::uint8_t padding[6];
};

// What the kernel's ABI fixes, whatever header is installed.
static_assert(sizeof(InitOut) == 64 && offsetof(InitOut, flags2) == 32 && offsetof(InitOut, requestTimeout) == 40);
static_assert(sizeof(RingEntryInOut) == 32 && offsetof(RingEntryInOut, payloadSize) == 16);
static_assert(sizeof(RingHeaders) == 288 && offsetof(RingHeaders, entry) == 256);
static_assert(sizeof(RingCommand) == 24 && offsetof(RingCommand, qid) == 16);
static_assert(sizeof(RingCommand) <= 80, "fits the command area of a 128-byte submission");

// Against the installed header, as far as it goes.
static_assert(sizeof(InitOut) == sizeof(fuse_init_out));
static_assert(offsetof(InitOut, major) == offsetof(fuse_init_out, major));
static_assert(offsetof(InitOut, minor) == offsetof(fuse_init_out, minor));
static_assert(offsetof(InitOut, maxReadahead) == offsetof(fuse_init_out, max_readahead));
static_assert(offsetof(InitOut, flags) == offsetof(fuse_init_out, flags));
static_assert(offsetof(InitOut, maxBackground) == offsetof(fuse_init_out, max_background));
static_assert(offsetof(InitOut, congestionThreshold) == offsetof(fuse_init_out, congestion_threshold));
static_assert(offsetof(InitOut, maxWrite) == offsetof(fuse_init_out, max_write));
static_assert(offsetof(InitOut, timeGran) == offsetof(fuse_init_out, time_gran));
static_assert(offsetof(InitOut, maxPages) == offsetof(fuse_init_out, max_pages));
static_assert(offsetof(InitOut, mapAlignment) == offsetof(fuse_init_out, map_alignment));
static_assert(offsetof(InitOut, flags2) == offsetof(fuse_init_out, flags2));
static_assert(kHeaderArea >= sizeof(fuse_in_header) && kHeaderArea >= sizeof(fuse_out_header));
#if FUSE_KERNEL_MINOR_VERSION >= 40
static_assert(offsetof(InitOut, maxStackDepth) == offsetof(fuse_init_out, max_stack_depth));
#endif
#if FUSE_KERNEL_MINOR_VERSION >= 42
static_assert(kOverIoUring == FUSE_OVER_IO_URING);
static_assert(kCmdRegister == FUSE_IO_URING_CMD_REGISTER && kCmdCommitAndFetch == FUSE_IO_URING_CMD_COMMIT_AND_FETCH);
static_assert(kHeaderArea == FUSE_URING_IN_OUT_HEADER_SZ && kOpArea == FUSE_URING_OP_IN_OUT_SZ);
static_assert(sizeof(RingEntryInOut) == sizeof(fuse_uring_ent_in_out));
static_assert(offsetof(RingEntryInOut, flags) == offsetof(fuse_uring_ent_in_out, flags));
static_assert(offsetof(RingEntryInOut, commitId) == offsetof(fuse_uring_ent_in_out, commit_id));
static_assert(offsetof(RingEntryInOut, payloadSize) == offsetof(fuse_uring_ent_in_out, payload_sz));
static_assert(offsetof(RingEntryInOut, reserved) == offsetof(fuse_uring_ent_in_out, reserved));
static_assert(sizeof(RingHeaders) == sizeof(fuse_uring_req_header));
static_assert(offsetof(RingHeaders, inOut) == offsetof(fuse_uring_req_header, in_out));
static_assert(offsetof(RingHeaders, opIn) == offsetof(fuse_uring_req_header, op_in));
static_assert(offsetof(RingHeaders, entry) == offsetof(fuse_uring_req_header, ring_ent_in_out));
static_assert(sizeof(RingCommand) == sizeof(fuse_uring_cmd_req));
static_assert(offsetof(RingCommand, flags) == offsetof(fuse_uring_cmd_req, flags));
static_assert(offsetof(RingCommand, commitId) == offsetof(fuse_uring_cmd_req, commit_id));
static_assert(offsetof(RingCommand, qid) == offsetof(fuse_uring_cmd_req, qid));
#endif
#if FUSE_KERNEL_MINOR_VERSION >= 43
static_assert(kRequestTimeout == FUSE_REQUEST_TIMEOUT);
static_assert(offsetof(InitOut, requestTimeout) == offsetof(fuse_init_out, request_timeout));
#endif

} // namespace tarvel::platform::fuseproto
