// Composition of frames on the canvas, pixel by pixel, and the player's thread: it ends cleanly
// however it is stopped.

#include "agent/skin/GifPlayer.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

using namespace skin;

namespace {

constexpr std::uint32_t kClear = 0;

// A frame filled with one opaque colour (0xRRGGBB).
GifPlayerFrame Solid(int left, int top, int width, int height, std::uint32_t rgb, int disposal = 1, int delay = 0)
{
    GifPlayerFrame f;
    f.left = left;
    f.top = top;
    f.width = width;
    f.height = height;
    f.disposal = disposal;
    f.delay = delay;
    // A frame of many millions of pixels only ever lies wholly outside these tests' small
    // canvases, where none of its pixels is read: it gets none.
    const std::int64_t pixels = std::int64_t(width) * height;
    if (pixels > (std::int64_t(1) << 22)) return f;
    for (std::int64_t i = 0; i < pixels; ++i)
        f.rgba.insert(f.rgba.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255});
    return f;
}

// The pixel as 0xRRGGBB with full alpha, or kClear when it is transparent.
std::uint32_t At(const std::vector<std::uint8_t>& px, int width, int x, int y)
{
    const std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
    if (p[3] == 0) return kClear;
    return (std::uint32_t(p[0]) << 16) | (p[1] << 8) | p[2];
}

// Every pixel of the canvas: inside [x0,x1)×[y0,y1) it must be `inside`, elsewhere `outside`.
void ExpectRect(const GifCanvas& c, int x0, int y0, int x1, int y1, std::uint32_t inside, std::uint32_t outside)
{
    for (int y = 0; y < c.Height(); ++y)
        for (int x = 0; x < c.Width(); ++x) {
            const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
            ASSERT_EQ(At(c.Pixels(), c.Width(), x, y), in ? inside : outside) << x << "," << y;
        }
}

} // namespace

TEST(GifCanvas, DisposalSteps)
{
    const std::uint32_t red = 0xFF0000, blue = 0x0000FF;
    GifCanvas canvas(8, 6);
    const auto background = Solid(0, 0, 8, 6, red);
    canvas.DrawFrame(background);

    // Disposal 2: the frame's rectangle is clear afterwards, the rest untouched.
    const auto cleared = Solid(2, 1, 3, 2, blue, 2);
    canvas.DrawFrame(cleared);
    ExpectRect(canvas, 2, 1, 5, 3, blue, red);
    canvas.Dispose(cleared);
    ExpectRect(canvas, 2, 1, 5, 3, kClear, red);

    // Disposal 3: what was under the frame comes back, clear parts included.
    const auto restored = Solid(1, 0, 3, 4, blue, 3);
    canvas.DrawFrame(restored);
    for (int y = 0; y < 4; ++y)
        for (int x = 1; x < 4; ++x) ASSERT_EQ(At(canvas.Pixels(), 8, x, y), blue) << x << "," << y;
    EXPECT_EQ(At(canvas.Pixels(), 8, 4, 1), kClear);
    canvas.Dispose(restored);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool wasCleared = x >= 2 && x < 5 && y >= 1 && y < 3;
            ASSERT_EQ(At(canvas.Pixels(), 8, x, y), wasCleared ? kClear : red) << x << "," << y;
        }

    // Disposal 1 (and 0) leave the frame in place.
    const auto kept = Solid(0, 0, 2, 2, blue, 1);
    canvas.DrawFrame(kept);
    canvas.Dispose(kept);
    EXPECT_EQ(At(canvas.Pixels(), 8, 1, 1), blue);

    canvas.Clear();
    ExpectRect(canvas, 0, 0, 0, 0, kClear, kClear);
}

TEST(GifCanvas, TransparentPixelsLeaveTheCanvas)
{
    GifCanvas canvas(2, 1);
    canvas.DrawFrame(Solid(0, 0, 2, 1, 0x00FF00));
    auto f = Solid(0, 0, 2, 1, 0xFF0000);
    f.rgba[3] = 0; // the left pixel is transparent
    canvas.DrawFrame(f);
    EXPECT_EQ(At(canvas.Pixels(), 2, 0, 0), 0x00FF00u);
    EXPECT_EQ(At(canvas.Pixels(), 2, 1, 0), 0xFF0000u);
}

TEST(GifCanvas, FramesAreClippedToTheScreen)
{
    const std::uint32_t red = 0xFF0000, blue = 0x0000FF;
    struct Case {
        const char* name;
        int left, top, width, height;
        int x0, y0, x1, y1; // what shows on the 6 × 4 canvas
    };
    const Case cases[] = {
        {"past the right and bottom", 4, 2, 5, 5, 4, 2, 6, 4},
        {"wider than the screen", 0, 1, 100, 1, 0, 1, 6, 2},
        {"wholly outside", 9, 9, 3, 3, 0, 0, 0, 0},
        {"huge position", 65535, 65535, 65535, 65535, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int disposal : {2, 3}) {
            GifCanvas canvas(6, 4);
            canvas.DrawFrame(Solid(0, 0, 6, 4, red));
            const auto f = Solid(c.left, c.top, c.width, c.height, blue, disposal);
            canvas.DrawFrame(f);
            ExpectRect(canvas, c.x0, c.y0, c.x1, c.y1, blue, red);
            canvas.Dispose(f);
            ExpectRect(canvas, c.x0, c.y0, c.x1, c.y1, disposal == 2 ? kClear : red, red);
        }
    }
}

namespace {

// Waits (bounded) until the predicate holds; the player runs on its own clock.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

// A cycle's first frame sees a clear canvas: frame 0 covers the left half, frame 1 (disposal 1,
// kept) the right half; when frame 0 shows again the right half must be clear.
TEST(GifPlayer, EachCycleStartsOnAClearCanvas)
{
    std::vector<GifPlayerFrame> frames = {Solid(0, 0, 2, 2, 0xFF0000, 1), Solid(2, 0, 2, 2, 0x00FF00, 1)};
    GifPlayer player(4, 2, frames);
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> seen;
    ASSERT_TRUE(player.Start([&] {
        std::vector<std::uint8_t> px;
        player.CopyCanvas(px);
        std::lock_guard lock(m);
        seen.push_back(std::move(px));
    }));
    ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(m); return seen.size() >= 3; }));
    player.Stop();
    EXPECT_FALSE(player.Playing());
    std::lock_guard lock(m);
    EXPECT_EQ(At(seen[0], 4, 0, 0), 0xFF0000u);
    EXPECT_EQ(At(seen[0], 4, 3, 0), kClear);
    EXPECT_EQ(At(seen[1], 4, 0, 0), 0xFF0000u);
    EXPECT_EQ(At(seen[1], 4, 3, 0), 0x00FF00u);
    EXPECT_EQ(At(seen[2], 4, 0, 0), 0xFF0000u);
    EXPECT_EQ(At(seen[2], 4, 3, 0), kClear);
}

TEST(GifPlayer, StillPictureStartsNoThread)
{
    GifPlayer player(2, 2, {Solid(0, 0, 2, 2, 0xFF0000)});
    EXPECT_FALSE(player.Start([] {}));
    EXPECT_FALSE(player.Playing());
}

// Frames of 10 minutes: the thread is always waiting when it is stopped or destroyed, and must end
// at once rather than at the end of the frame.
TEST(GifPlayer, StopAndDestroyWhileWaiting)
{
    const std::vector<GifPlayerFrame> slow = {Solid(0, 0, 1, 1, 0xFF0000, 1, 60000), Solid(0, 0, 1, 1, 0x00FF00, 1, 60000)};
    std::atomic<int> drawn{0};
    {
        GifPlayer player(1, 1, slow);
        ASSERT_TRUE(player.Start([&] { ++drawn; }));
        ASSERT_TRUE(player.Start([&] { ++drawn; })); // already playing: no second thread
        ASSERT_TRUE(WaitFor([&] { return drawn.load() == 1; }));
        auto stopped = std::async(std::launch::async, [&] { player.Stop(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(player.Playing());
        // Played again after a stop, then destroyed while it waits.
        ASSERT_TRUE(player.Start([&] { ++drawn; }));
        ASSERT_TRUE(WaitFor([&] { return drawn.load() == 2; }));
    }
    EXPECT_EQ(drawn.load(), 2);
}
