// The committed busy animation, read by giflib from the source tree, is what the picture control
// and its owners expect.

#include "tests/agent/skin/GifWriter.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

TEST(Artwork, BusyAnimationShape)
{
    std::ifstream in(TARVEL_RESOURCES_DIR "/images/200-busy.gif", std::ios::binary);
    ASSERT_TRUE(in) << "no 200-busy.gif";
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    int width = 0, height = 0;
    const auto frames = skin::test::ReadGif(bytes, &width, &height);
    EXPECT_EQ(width, 50);
    EXPECT_EQ(height, 50);
    ASSERT_EQ(frames.size(), 12u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].delay, 0) << i; // -1 would mean no graphic control extension
        EXPECT_EQ(frames[i].disposal, i + 1 == frames.size() ? 2 : 1) << i;
    }
}
