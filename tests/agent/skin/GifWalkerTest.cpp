// The GIF walker against GIFs written by giflib, with giflib's own reading as the oracle, and
// against cut and broken data (run under AddressSanitizer, every read past the end would show).

#include "agent/skin/GifWalker.h"
#include "tests/agent/skin/GifWriter.h"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

using namespace skin;
using namespace skin::test;

namespace {

std::vector<std::uint8_t> Pattern(int width, int height, int colours)
{
    std::vector<std::uint8_t> v(std::size_t(width) * height);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t((i * 7 + i / 3) % colours);
    return v;
}

// Frames of every shape the walker must handle: a comment between a control and its image, a
// frame without control, a local colour table, offsets, disposals 1 to 3.
TestGif MixedGif()
{
    TestGif gif;
    gif.width = 24;
    gif.height = 16;
    gif.globalColours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    gif.loopExtension = true;
    gif.leadingComment = "made for the walker";
    TestFrame a{0, 0, 24, 16, Pattern(24, 16, 4), true, 25, 1, -1, "between control and image", {}};
    TestFrame b{3, 2, 10, 7, Pattern(10, 7, 8), false, 0, 0, -1, "", {0x111111, 0x222222, 0x333333, 0x444444,
                                                                       0x555555, 0x666666, 0x777777, 0x888888}};
    TestFrame c{5, 4, 6, 5, Pattern(6, 5, 4), true, 0, 2, 3, "", {}};
    TestFrame d{20, 10, 4, 6, Pattern(4, 6, 4), true, 300, 3, -1, "", {}};
    gif.frames = {a, b, c, d};
    return gif;
}

std::vector<GifFrameData> ExtractAll(const std::vector<std::uint8_t>& bytes, bool* opened = nullptr)
{
    GifWalker walker;
    std::vector<GifFrameData> frames;
    const bool ok = walker.Open(bytes);
    if (opened) *opened = ok;
    if (!ok) return frames;
    while (auto frame = walker.ExtractFrame()) frames.push_back(std::move(*frame));
    return frames;
}

} // namespace

TEST(GifWalker, FramesMatchGiflib)
{
    const auto bytes = WriteGif(MixedGif());
    int width = 0, height = 0;
    const auto oracle = ReadGif(bytes, &width, &height);
    ASSERT_EQ(oracle.size(), 4u);

    GifWalker walker;
    ASSERT_TRUE(walker.Open(bytes));
    EXPECT_EQ(walker.ScreenWidth(), width);
    EXPECT_EQ(walker.ScreenHeight(), height);
    EXPECT_EQ(walker.ColourTableSize(), 12u);
    int counted = 0;
    while (walker.SkipFrame()) ++counted;
    EXPECT_EQ(counted, 4);
    EXPECT_EQ(walker.BlockAt(walker.Position()), GifBlock::Trailer);

    const auto frames = ExtractAll(bytes);
    ASSERT_EQ(frames.size(), oracle.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        const auto& o = oracle[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(f.left, o.left);
        EXPECT_EQ(f.top, o.top);
        EXPECT_EQ(f.width, o.width);
        EXPECT_EQ(f.height, o.height);
        EXPECT_EQ(f.delay, o.delay);
        EXPECT_EQ(f.disposal, o.disposal);
        EXPECT_EQ(f.codeSize, i == 1 ? 3 : 2); // 8 local colours, else the 4 global ones
        // The cut-out GIF is a GIF of its own that holds exactly this frame, pixels and colours.
        const auto alone = ReadGif(f.gif);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone[0].indexes, o.indexes);
        EXPECT_EQ(alone[0].colours, o.colours);
        EXPECT_EQ(alone[0].transparentIndex, o.transparentIndex);
        EXPECT_EQ(alone[0].left, o.left);
        EXPECT_EQ(alone[0].top, o.top);
    }
    // The comment between the first frame's control and its image travels with the frame.
    const std::string comment = "between control and image";
    const std::string first(frames[0].gif.begin(), frames[0].gif.end());
    EXPECT_NE(first.find(comment), std::string::npos);
}

TEST(GifWalker, BlockLengths)
{
    // A GIF with no colour table, then by hand: application extension with one sub-block of 3,
    // comment with sub-blocks of 2 and 1, control, an image with a local table of 2 entries.
    std::vector<std::uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x00, 0, 0};
    const std::size_t app = b.size();
    b.insert(b.end(), {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
    const std::size_t comment = b.size();
    b.insert(b.end(), {0x21, 0xFE, 2, 'h', 'i', 1, '!', 0});
    const std::size_t control = b.size();
    b.insert(b.end(), {0x21, 0xF9, 4, 0x08, 7, 0, 0, 0});
    const std::size_t image = b.size();
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x80, 0, 0, 0, 255, 255, 255, 2, 2, 0x44, 0x01, 0});
    const std::size_t trailer = b.size();
    b.push_back(0x3B);
    b.push_back(0x99);

    GifWalker w;
    ASSERT_TRUE(w.Open(b));
    struct Case {
        std::size_t pos;
        GifBlock kind;
        long length;
    };
    const Case cases[] = {
        {app, GifBlock::Application, 14 + 5},  {comment, GifBlock::Comment, 2 + 6},
        {control, GifBlock::GraphicControl, 8}, {image, GifBlock::Image, 11 + 6 + 4},
        {trailer, GifBlock::Trailer, 1},       {trailer + 1, GifBlock::Unknown, -1},
        {b.size(), GifBlock::Unknown, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w.BlockAt(c.pos), c.kind) << c.pos;
        EXPECT_EQ(w.BlockLength(c.pos), c.length) << c.pos;
    }
    auto frames = ExtractAll(b);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].delay, 7);
    EXPECT_EQ(frames[0].disposal, 2);
    EXPECT_EQ(frames[0].gif.size(), 13 + (trailer - control) + 1);
}

// Every prefix of a valid GIF, in a buffer of exactly its size: the walker opens or refuses it and
// extracts at most the frames that lie wholly inside it.
TEST(GifWalker, EveryPrefixStaysInside)
{
    const auto full = WriteGif(MixedGif());
    const std::size_t all = ExtractAll(full).size();
    std::size_t lastCount = 0;
    for (std::size_t n = 0; n <= full.size(); ++n) {
        std::vector<std::uint8_t> prefix(full.begin(), full.begin() + long(n));
        prefix.shrink_to_fit();
        bool opened = false;
        const auto frames = ExtractAll(prefix, &opened);
        EXPECT_EQ(opened, n >= 13 + 12) << n;
        EXPECT_LE(frames.size(), all) << n;
        EXPECT_GE(frames.size(), lastCount) << n; // a longer prefix never loses a frame
        lastCount = frames.size();
        for (const auto& f : frames) EXPECT_EQ(ReadGif(f.gif).size(), 1u) << n;
    }
    EXPECT_EQ(lastCount, all);
}

TEST(GifWalker, BrokenDataEndsTheWalk)
{
    auto gifOf = [](std::vector<std::uint8_t> tail, std::uint8_t packed = 0) {
        const std::uint8_t header[13] = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, packed, 0, 0};
        std::vector<std::uint8_t> b(sizeof header + tail.size());
        std::copy(std::begin(header), std::end(header), b.begin());
        std::copy(tail.begin(), tail.end(), b.begin() + sizeof header);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool opens;
        std::size_t frames;
    };
    const Case cases[] = {
        {"GIF and garbage", {'G', 'I', 'F', 'x', 'y', 'z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true, 0},
        {"too short", {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0, 0}, false, 0},
        {"not a GIF", {'P', 'N', 'G', '8', '9', 'a', 4, 0, 4, 0, 0, 0, 0}, false, 0},
        {"colour table past the end", gifOf({1, 2, 3}, 0x81), false, 0},
        {"screen too wide", {'G', 'I', 'F', '8', '9', 'a', 0x01, 0x10, 4, 0, 0, 0, 0}, false, 0},
        {"screen of 4096 is taken", {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x10, 0x00, 0x10, 0, 0, 0, 0x3B}, true, 0},
        {"cut image descriptor", gifOf({0x2C, 0, 0, 0, 0, 4, 0}), true, 0},
        {"cut control", gifOf({0x21, 0xF9, 4, 0}), true, 0},
        {"sub-blocks without terminator", gifOf({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01}), true, 0},
        {"sub-block longer than the data", gifOf({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 200, 1, 2}), true, 0},
        {"local table past the end", gifOf({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x87, 2, 0}), true, 0},
        {"control then trailer", gifOf({0x21, 0xF9, 4, 0, 0, 0, 0, 0, 0x3B}), true, 0},
        {"unknown extension", gifOf({0x21, 0x42, 0}), true, 0},
        {"one frame then garbage",
         gifOf({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x77, 0x77}), true, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = c.bytes;
        bytes.shrink_to_fit();
        bool opened = false;
        EXPECT_EQ(ExtractAll(bytes, &opened).size(), c.frames) << c.name;
        EXPECT_EQ(opened, c.opens) << c.name;
    }
}

TEST(GifWalker, FrameDelayTable)
{
    const std::pair<int, int> cases[] = {{-1, 100}, {0, 100}, {1, 100}, {4, 100}, {5, 50},
                                         {10, 100}, {25, 250}, {65535, 655350}};
    for (auto [delay, ms] : cases) EXPECT_EQ(FrameDelayMs(delay), ms) << delay;
}
