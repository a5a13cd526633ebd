/*
 * Reads the kernel's FUSE INIT request into an offer, amends the server's INIT reply in place so
 * that it asks for io_uring and a request time-out where both the wish and the offer allow, and
 * reports what the finished reply asks for. A FuseInitReply sets itself as its thread's pending
 * reply through a thread-local pointer, stacked over any outer one, so the session's writev can
 * find the offer and wish while the reply goes out.
 */
#include "platform/fusering/FuseInit.h"

#include <cstring>
#include <limits>

#include "platform/fusering/FuseProtocol.h"

namespace tarvel::platform {
namespace {
// The innermost FuseInitReply alive on this thread; each one keeps the one it replaced.
thread_local FuseInitReply* tPending = nullptr;
} // namespace

using namespace fuseproto;

bool FuseInitOffer::offersRing() const
{
    // Both bits sit in the upper word, which ReadFuseInit merges only under FUSE_INIT_EXT.
    return (flags & FUSE_INIT_EXT) && (flags & kOverIoUring);
}

bool FuseInitOffer::offersRequestTimeout() const
{
    return (flags & FUSE_INIT_EXT) && (flags & kRequestTimeout);
}

std::optional<FuseInitOffer> ReadFuseInit(const void* request, std::size_t size)
{
    // Both headers must be whole; memcpy copies them out, so the buffer needs no alignment.
    if (!request || size < sizeof(fuse_in_header) + sizeof(fuse_init_in)) return std::nullopt;
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    if (in.opcode != FUSE_INIT) return std::nullopt;
    fuse_init_in init;
    std::memcpy(&init, static_cast<const char*>(request) + sizeof in, sizeof init);
    if (init.major != 7) return std::nullopt;
    FuseInitOffer offer;
    offer.unique = in.unique;
    offer.minor = init.minor;
    offer.flags = init.flags;
    // The upper word counts only when the kernel says it sent one.
    if (init.flags & FUSE_INIT_EXT) offer.flags |= static_cast<std::uint64_t>(init.flags2) << 32;
    return offer;
}

std::optional<FuseInitAnswer> AmendFuseInitReply(unsigned char* reply, std::size_t size, const FuseInitOffer& offer,
                                                 const FuseInitWish& wish)
{
    if (!reply || size < sizeof(fuse_out_header) + sizeof(InitOut)) return std::nullopt;
    fuse_out_header out;
    std::memcpy(&out, reply, sizeof out);
    // The header's length must equal the buffer's size exactly, so a partial or padded buffer is
    // left untouched.
    if (out.unique != offer.unique || out.error != 0 || out.len != size) return std::nullopt;
    InitOut init;
    std::memcpy(&init, reply + sizeof out, sizeof init);
    const bool ring = wish.ring && offer.offersRing();
    const bool timeout = wish.requestTimeout > 0 && offer.offersRequestTimeout();
    if (ring || timeout) {
        init.flags |= FUSE_INIT_EXT;
        if (ring) init.flags2 |= static_cast<std::uint32_t>(kOverIoUring >> 32);
        if (timeout) {
            init.flags2 |= static_cast<std::uint32_t>(kRequestTimeout >> 32);
            init.requestTimeout = wish.requestTimeout;
        }
        std::memcpy(reply + sizeof out, &init, sizeof init);
    }
    // Read back from the reply as it now stands, so a bit already in the reply counts even when no
    // wish added it.
    const std::uint64_t flags = init.flags | ((init.flags & FUSE_INIT_EXT) ? std::uint64_t{init.flags2} << 32 : 0);
    FuseInitAnswer answer;
    answer.ring = (flags & kOverIoUring) != 0;
    answer.requestTimeout = (flags & kRequestTimeout) ? init.requestTimeout : 0;
    answer.maxWrite = init.maxWrite;
    answer.maxPages = (init.flags & FUSE_MAX_PAGES) ? init.maxPages : 0;
    return answer;
}

std::uint16_t FuseRequestTimeoutSeconds(unsigned long milliseconds)
{
    if (milliseconds == 0) return kDefaultFuseRequestTimeout;
    // Rounds up: 1500 ms gives 1 + 1 = 2 seconds, 1000 ms gives 1.
    const unsigned long seconds = milliseconds / 1000 + (milliseconds % 1000 != 0);
    constexpr unsigned long most = std::numeric_limits<std::uint16_t>::max();
    // Clamps: 70,000,000 ms is 70000 seconds, which becomes 65535.
    return static_cast<std::uint16_t>(seconds < most ? seconds : most);
}

FuseInitReply::FuseInitReply(const FuseInitOffer& offer, const FuseInitWish& wish)
    : offer_(offer), wish_(wish), outer_(tPending)
{
    // Objects must end in reverse order of creation on the same thread, since the destructor
    // restores outer_.
    tPending = this;
}

FuseInitReply::~FuseInitReply()
{
    tPending = outer_;
}

FuseInitReply* FuseInitReply::Pending()
{
    return tPending;
}

} // namespace tarvel::platform
