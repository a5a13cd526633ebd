#pragma once
// The session's INIT: what the kernel offers, and what the server asks for in its reply beyond what
// libfuse asks (requests over io_uring, a time-out for requests). libfuse writes the reply; the
// session's writev (FuseRing::Writev) amends it on its way to the kernel.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvel::platform {

// What an INIT request offers (flags of both words).
struct FuseInitOffer {
    std::uint64_t unique = 0;
    std::uint32_t minor = 0;
    std::uint64_t flags = 0;
    bool offersRing() const;
    bool offersRequestTimeout() const;
};
// nullopt when the bytes (as read from the device) are not an INIT request of protocol 7.
std::optional<FuseInitOffer> ReadFuseInit(const void* request, std::size_t size);

struct FuseInitWish {
    bool ring = false;
    std::uint16_t requestTimeout = 0; // seconds; 0 asks for none
};

// What a reply asks for, as it went to the kernel.
struct FuseInitAnswer {
    bool ring = false;
    std::uint16_t requestTimeout = 0;
    std::uint32_t maxWrite = 0;
    std::uint16_t maxPages = 0; // 0 when the reply does not set it
};

// Amends an INIT reply (fuse_out_header, then the INIT reply) in place: asks for each wish the
// offer holds, and leaves every byte as it was when it asks for nothing. nullopt, and the bytes
// untouched, when they are not a successful reply to that request.
std::optional<FuseInitAnswer> AmendFuseInitReply(unsigned char* reply, std::size_t size, const FuseInitOffer& offer,
                                                 const FuseInitWish& wish);

// The request time-out asked for a volume whose options give `milliseconds`: rounded up to whole
// seconds; 0 stands for the default of 10 minutes, long enough for any backing store to answer.
std::uint16_t FuseRequestTimeoutSeconds(unsigned long milliseconds);
constexpr std::uint16_t kDefaultFuseRequestTimeout = 600;

// While one lives on a thread, the INIT reply that thread writes through FuseRing::Writev is
// amended as wished.
class FuseInitReply {
public:
    FuseInitReply(const FuseInitOffer& offer, const FuseInitWish& wish);
    ~FuseInitReply();
    FuseInitReply(const FuseInitReply&) = delete;
    FuseInitReply& operator=(const FuseInitReply&) = delete;

    // What the reply asked for, once it reached the kernel whole.
    const std::optional<FuseInitAnswer>& sent() const { return sent_; }

    // For the session's writev: the reply expected on this thread, if any.
    static FuseInitReply* Pending();
    const FuseInitOffer& offer() const { return offer_; }
    const FuseInitWish& wish() const { return wish_; }
    void Sent(const FuseInitAnswer& answer) { sent_ = answer; }

private:
    FuseInitOffer offer_;
    FuseInitWish wish_;
    std::optional<FuseInitAnswer> sent_;
    FuseInitReply* outer_;
};

} // namespace tarvel::platform
