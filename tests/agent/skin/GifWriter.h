#pragma once
// GIFs written and read with giflib, an implementation independent of the walker under test.

#include <cstdint>
#include <string>
#include <vector>

namespace skin::test {

struct TestFrame {
    int left = 0, top = 0, width = 1, height = 1;
    std::vector<std::uint8_t> indexes; // width × height colour indexes
    bool graphicControl = true;
    int delay = 0, disposal = 0;
    int transparentIndex = -1;
    std::string commentAfterControl; // a comment extension between the control and the image
    std::vector<std::uint32_t> localColours; // 0xRRGGBB; empty: the global table
};

struct TestGif {
    int width = 1, height = 1;
    std::vector<std::uint32_t> globalColours{0x000000, 0xFFFFFF};
    std::string leadingComment;   // a comment before the first frame
    bool loopExtension = false;   // an application extension before the first frame
    std::vector<TestFrame> frames;
};

std::vector<std::uint8_t> WriteGif(const TestGif& gif);

struct ReadFrame {
    int left, top, width, height;
    int delay, disposal; // -1, 0 without a graphic control block
    int transparentIndex;
    std::vector<std::uint8_t> indexes;
    std::vector<std::uint32_t> colours; // the frame's colour map, local or global
};

// Every image of the GIF as giflib reads it; empty when giflib refuses the data.
std::vector<ReadFrame> ReadGif(const std::vector<std::uint8_t>& bytes, int* width = nullptr, int* height = nullptr);

} // namespace skin::test
