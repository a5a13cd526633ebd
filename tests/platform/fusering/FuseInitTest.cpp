// The INIT exchange, on bytes laid out by hand as the kernel's protocol fixes them: what the
// server reads from the kernel's offer, and how its reply is amended (and when it is left alone).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/fusering/FuseInit.h"

namespace {

using namespace tarvel::platform;
using Bytes = std::vector<unsigned char>;

// Stores value little-endian, low byte first, in width bytes; nothing checks that at + width fits
// in b. For example, Put(b, 0, 104, 4) writes 68 00 00 00.
void Put(Bytes& b, std::size_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reads back what Put stores: width bytes from at, lowest address as the lowest byte.
std::uint64_t Get(const Bytes& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

// Request: in-header (len 0, opcode 4, unique 8, nodeid 16, uid, gid, pid, total_extlen, padding:
// 40 bytes), then major, minor, max_readahead, flags, flags2, unused[11] (64 bytes).
Bytes InitRequest(std::uint64_t unique, std::uint32_t flags, std::uint32_t flags2, std::uint32_t major = 7)
{
    // The 40-byte in-header plus the 64-byte body gives 104, the length the tests pass to
    // ReadFuseInit.
    Bytes b(40 + 64, 0);
    // The length field holds the whole request's size, so it reads 104.
    Put(b, 0, b.size(), 4);
    Put(b, 4, 26, 4); // FUSE_INIT
    Put(b, 8, unique, 8);
    // The major version defaults to 7; one test passes 8 to show that ReadFuseInit refuses it.
    Put(b, 40, major, 4);
    Put(b, 44, 45, 4);
    Put(b, 52, flags, 4);
    Put(b, 56, flags2, 4);
    return b;
}

// Reply: out-header (len 0, error 4, unique 8: 16 bytes), then the reply as libfuse fills it: flags
// at 12, max_write at 20, max_pages at 28, flags2 at 32, request_timeout at 40 (64 bytes).
Bytes InitReply(std::uint64_t unique, std::int32_t error = 0)
{
    // The 16-byte out-header plus the 64-byte body gives 80 bytes, and the length field at 0 says
    // so.
    Bytes b(16 + 64, 0);
    Put(b, 0, b.size(), 4);
    Put(b, 4, static_cast<std::uint32_t>(error), 4);
    Put(b, 8, unique, 8);
    Put(b, 16, 7, 4);
    Put(b, 20, 38, 4);
    // These flags lack FUSE_INIT_EXT; an amended reply must gain that bit, and the test checks it
    // alongside these two.
    Put(b, 16 + 12, 0x00400000 /* FUSE_MAX_PAGES */ | 0x1, 4);
    Put(b, 16 + 20, 1 << 20, 4);
    Put(b, 16 + 28, 256, 2);
    return b;
}

// The flags2 word carries bits 32 to 63 of the flag set, so bit 41 is 1 << (41 - 32) = 1 << 9.
constexpr std::uint32_t kExt = 1u << 30;       // FUSE_INIT_EXT
constexpr std::uint32_t kRing2 = 1u << 9;      // bit 41, in the upper word
constexpr std::uint32_t kTimeout2 = 1u << 10;  // bit 42, in the upper word

TEST(FuseInit, ReadsWhatTheKernelOffers)
{
    auto both = ReadFuseInit(InitRequest(77, kExt, kRing2 | kTimeout2).data(), 104);
    ASSERT_TRUE(both);
    EXPECT_EQ(77u, both->unique);
    EXPECT_EQ(45u, both->minor);
    EXPECT_TRUE(both->offersRing());
    // Both the ring and the time-out bits count as offered only because FUSE_INIT_EXT is set in
    // flags.
    EXPECT_TRUE(both->offersRequestTimeout());
    // Without FUSE_INIT_EXT the upper word means nothing.
    auto noExt = ReadFuseInit(InitRequest(77, 0, kRing2 | kTimeout2).data(), 104);
    ASSERT_TRUE(noExt);
    EXPECT_FALSE(noExt->offersRing());
    EXPECT_FALSE(noExt->offersRequestTimeout());

    Bytes notInit = InitRequest(77, kExt, kTimeout2);
    Put(notInit, 4, 1, 4); // FUSE_LOOKUP
    EXPECT_FALSE(ReadFuseInit(notInit.data(), notInit.size()));
    EXPECT_FALSE(ReadFuseInit(InitRequest(77, kExt, kTimeout2, 8).data(), 104));
    // 60 bytes reach exactly the end of flags2 (56 + 4), yet the read still fails, so the whole
    // 64-byte body is required.
    EXPECT_FALSE(ReadFuseInit(InitRequest(77, kExt, kTimeout2).data(), 60));
    EXPECT_FALSE(ReadFuseInit(nullptr, 104));
}

TEST(FuseInit, TheReplyAsksOnlyForWhatIsOfferedAndWished)
{
    struct Case {
        const char* what;
        std::uint32_t offerFlags2;
        FuseInitWish wish;
        bool changed;
        std::uint32_t flags2;
        std::uint16_t timeout;
        bool ring;
    };
    // In "ring alone offered", a 30-second time-out is wished but not offered, so requestTimeout
    // stays 0 and flags2 holds only kRing2. In the last case, the time-out is offered but its wish
    // is 0, and the ring is not offered, so nothing is asked and the reply is left unchanged.
    const Case cases[] = {
        {"time-out offered and wished", kTimeout2, {false, 600}, true, kTimeout2, 600, false},
        {"time-out not offered (older kernel)", 0, {false, 600}, false, 0, 0, false},
        {"time-out not wished", kTimeout2, {false, 0}, false, 0, 0, false},
        {"ring and time-out", kRing2 | kTimeout2, {true, 1}, true, kRing2 | kTimeout2, 1, true},
        {"ring alone offered", kRing2, {true, 30}, true, kRing2, 0, true},
        {"ring wished, not offered", kTimeout2, {true, 0}, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto offer = ReadFuseInit(InitRequest(9, kExt, c.offerFlags2).data(), 104);
        ASSERT_TRUE(offer);
        const Bytes before = InitReply(9);
        Bytes reply = before;
        const auto answer = AmendFuseInitReply(reply.data(), reply.size(), *offer, c.wish);
        ASSERT_TRUE(answer);
        EXPECT_EQ(c.ring, answer->ring);
        EXPECT_EQ(c.timeout, answer->requestTimeout);
        // maxWrite and maxPages come from the reply (1 << 20 at body offset 20, 256 at 28),
        // whether the reply is amended or not.
        EXPECT_EQ(1u << 20, answer->maxWrite);
        EXPECT_EQ(256u, answer->maxPages);
        if (!c.changed) {
            EXPECT_EQ(before, reply);
            continue;
        }
        EXPECT_EQ(kExt | 0x00400000u | 0x1u, Get(reply, 16 + 12, 4));
        EXPECT_EQ(c.flags2, Get(reply, 16 + 32, 4));
        EXPECT_EQ(c.timeout, Get(reply, 16 + 40, 2));
        // Nothing else moved.
        Bytes rest = reply;
        Put(rest, 16 + 12, Get(before, 16 + 12, 4), 4);
        Put(rest, 16 + 32, 0, 4);
        Put(rest, 16 + 40, 0, 2);
        EXPECT_EQ(before, rest);
    }
}

TEST(FuseInit, LeavesAloneWhatIsNotASuccessfulReplyToTheOffer)
{
    const auto offer = ReadFuseInit(InitRequest(9, kExt, kRing2 | kTimeout2).data(), 104);
    ASSERT_TRUE(offer);
    const FuseInitWish wish{true, 600};
    // The offer carries unique 9, so each reply here fails on one count: a unique of 10, an error
    // of -38, a body cut to 24 bytes with a matching length, or a length field of 200 over 80
    // bytes.
    Bytes otherUnique = InitReply(10), failed = InitReply(9, -38), whole = InitReply(9);
    Bytes shortReply(whole.begin(), whole.begin() + 16 + 24);
    Put(shortReply, 0, shortReply.size(), 4);
    Bytes wrongLength = InitReply(9);
    Put(wrongLength, 0, 200, 4);
    for (Bytes* reply : {&otherUnique, &failed, &shortReply, &wrongLength}) {
        const Bytes before = *reply;
        EXPECT_FALSE(AmendFuseInitReply(reply->data(), reply->size(), *offer, wish));
        EXPECT_EQ(before, *reply);
    }
}

TEST(FuseInit, RequestTimeOutIsTheVolumeTimeOutInWholeSeconds)
{
    // Milliseconds round up to whole seconds (1001 gives 2) and clamp at 65535, the uint16 limit.
    // Zero gives 600.
    const std::pair<unsigned long, std::uint16_t> cases[] = {
        {0, 600}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {90000, 90}, {65535000, 65535}, {4000000000UL, 65535},
    };
    for (const auto& [ms, seconds] : cases) EXPECT_EQ(seconds, FuseRequestTimeoutSeconds(ms)) << ms << " ms";
}

} // namespace
