#pragma once
// Splits a GIF into one-frame GIFs by walking its blocks. Every read is checked against the end of
// the data: a block that would end beyond it, a run of sub-blocks without its terminator or a cut
// descriptor ends the walk instead of being read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace skin {

enum class GifBlock { Application, Comment, GraphicControl, PlainText, Image, Trailer, Unknown };

// A frame cut out of the data: a complete GIF of its own (the source's header, logical screen and
// global colour table, the frame's blocks, a trailer) and what the frame's blocks say about it.
struct GifFrameData {
    std::vector<std::uint8_t> gif;
    int delay = -1; // hundredths of a second; -1 when the frame has no graphic control extension
    int disposal = 0;
    int left = 0, top = 0, width = 0, height = 0;
    int codeSize = 0; // the image's LZW minimum code size; 0 when the frame has no image
};

// Larger logical screens are refused: the canvas is made at that size.
inline constexpr int kMaxGifSide = 4096;

class GifWalker {
public:
    // False when the data is not a GIF this walker can read: shorter than its header and logical
    // screen, not starting with "GIF", a global colour table beyond the end, or a screen side of 0
    // or above kMaxGifSide. The data must outlive the walker.
    bool Open(std::span<const std::uint8_t> data);

    int ScreenWidth() const { return width_; }
    int ScreenHeight() const { return height_; }
    std::size_t ColourTableSize() const { return colourTable_; }

    // Back to the first block after the global colour table.
    void Rewind() { pos_ = 13 + colourTable_; }
    std::size_t Position() const { return pos_; }

    GifBlock BlockAt(std::size_t pos) const;
    // The length of the block at pos, -1 when it is unknown or does not fit in the data.
    long BlockLength(std::size_t pos) const;
    // Moves past the block at the read position; false (and no move) when it cannot.
    bool SkipBlock();
    // Moves past one frame (a graphic control extension with what follows up to its image or plain
    // text, or an image or plain text alone), skipping application and comment extensions before
    // it. False at the trailer, an unknown block or the end of the data.
    bool SkipFrame();
    // Like SkipFrame, and returns the frame as a GIF of its own.
    std::optional<GifFrameData> ExtractFrame();

private:
    // Length of the run of sub-blocks at pos up to and including its terminator, -1 when it runs
    // past the end.
    long SubBlocksLength(std::size_t pos) const;
    bool Fits(std::size_t pos, std::size_t length) const { return pos <= data_.size() && length <= data_.size() - pos; }
    unsigned Word(std::size_t pos) const { return data_[pos] | (unsigned(data_[pos + 1]) << 8); }

    struct Span {
        std::size_t begin = 0, end = 0, graphicControl = 0, image = 0;
        bool hasGraphicControl = false, hasImage = false;
    };
    std::optional<Span> WalkFrame();

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::size_t colourTable_ = 0;
    int width_ = 0, height_ = 0;
};

// How long a frame stays: its delay in hundredths of a second, with delays up to 4 (browsers treat
// them as "as fast as possible") and a missing graphic control extension (-1) shown for 100 ms.
int FrameDelayMs(int delay);

} // namespace skin
