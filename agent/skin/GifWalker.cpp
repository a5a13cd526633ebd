/*
 * Walks a GIF's blocks by offset over borrowed data, checking each length with Fits before any
 * byte is read. BlockAt names the block at an offset, BlockLength sizes it from its fixed part
 * plus any sub-block run, and WalkFrame groups blocks into one frame on a local cursor so pos_
 * moves only when a whole frame was found. ExtractFrame then copies the header and global colour
 * table, that frame's bytes and a trailer into a standalone GIF.
 */
#include "agent/skin/GifWalker.h"

namespace skin {

bool GifWalker::Open(std::span<const std::uint8_t> data)
{
    // State is reset first, so a failed Open leaves an empty walker that SkipFrame and
    // ExtractFrame refuse.
    data_ = {};
    pos_ = 0;
    colourTable_ = 0;
    width_ = height_ = 0;
    if (data.size() < 13 || data[0] != 'G' || data[1] != 'I' || data[2] != 'F') return false;
    std::size_t table = 0;
    const std::uint8_t packed = data[10];
    // The low three bits give the table's size: a value of 7 gives 3 << 8, 768 bytes.
    if (packed & 0x80) table = 3u << ((packed & 7) + 1);
    // data.size() is at least 13 here, so the subtraction cannot wrap.
    if (table > data.size() - 13) return false;
    const int width = data[6] | (data[7] << 8);
    const int height = data[8] | (data[9] << 8);
    if (width == 0 || height == 0 || width > kMaxGifSide || height > kMaxGifSide) return false;
    data_ = data;
    colourTable_ = table;
    width_ = width;
    height_ = height;
    Rewind();
    return true;
}

GifBlock GifWalker::BlockAt(std::size_t pos) const
{
    if (pos >= data_.size()) return GifBlock::Unknown;
    switch (data_[pos]) {
    case 0x2C: return GifBlock::Image;
    case 0x3B: return GifBlock::Trailer;
    case 0x21:
        if (pos + 1 >= data_.size()) return GifBlock::Unknown;
        switch (data_[pos + 1]) {
        case 0xFF: return GifBlock::Application;
        case 0xFE: return GifBlock::Comment;
        case 0xF9: return GifBlock::GraphicControl;
        case 0x01: return GifBlock::PlainText;
        default: return GifBlock::Unknown;
        }
    default: return GifBlock::Unknown;
    }
}

long GifWalker::SubBlocksLength(std::size_t pos) const
{
    std::size_t p = pos;
    while (p < data_.size()) {
        const std::size_t size = data_[p];
        // The count includes the terminator: size 3, three bytes, then 0 gives 5.
        if (size == 0) return long(p + 1 - pos);
        if (!Fits(p + 1, size)) return -1;
        p += size + 1;
    }
    return -1;
}

long GifWalker::BlockLength(std::size_t pos) const
{
    // Fixed part of the block, then (where the block has them) its sub-blocks.
    std::size_t fixed = 0;
    bool subBlocks = true;
    switch (BlockAt(pos)) {
    case GifBlock::Application: fixed = 14; break;
    case GifBlock::Comment: fixed = 2; break;
    case GifBlock::GraphicControl: fixed = 8; subBlocks = false; break;
    case GifBlock::PlainText: fixed = 15; break;
    case GifBlock::Trailer: fixed = 1; subBlocks = false; break;
    case GifBlock::Image:
        // Byte 9 of the descriptor is read below, so ten bytes must fit before it.
        if (!Fits(pos, 10)) return -1;
        fixed = 11;
        // A local colour table sits between the descriptor and the image data and is counted in
        // the fixed part.
        if (data_[pos + 9] & 0x80) fixed += 3u << ((data_[pos + 9] & 7) + 1);
        break;
    case GifBlock::Unknown: return -1;
    }
    if (!Fits(pos, fixed)) return -1;
    if (!subBlocks) return long(fixed);
    const long rest = SubBlocksLength(pos + fixed);
    if (rest < 0) return -1;
    return long(fixed) + rest;
}

bool GifWalker::SkipBlock()
{
    const long length = BlockLength(pos_);
    // On an unknown or cut block pos_ stays put, so the caller can still inspect it.
    if (length <= 0) return false;
    pos_ += std::size_t(length);
    return true;
}

std::optional<GifWalker::Span> GifWalker::WalkFrame()
{
    std::size_t p = pos_;
    auto skip = [&](std::size_t& at) {
        const long length = BlockLength(at);
        if (length <= 0) return false;
        at += std::size_t(length);
        return true;
    };
    for (;;) {
        const GifBlock kind = BlockAt(p);
        // Application and comment extensions before a frame are passed over and not copied into
        // it.
        if (kind == GifBlock::Application || kind == GifBlock::Comment) {
            if (!skip(p)) return std::nullopt;
            continue;
        }
        if (kind == GifBlock::Trailer || kind == GifBlock::Unknown) return std::nullopt;
        break;
    }
    Span span;
    span.begin = p;
    if (BlockAt(p) == GifBlock::GraphicControl) {
        span.hasGraphicControl = true;
        span.graphicControl = p;
        if (!skip(p)) return std::nullopt;
        // Up to and including the image (or plain text) it controls; extensions in between belong
        // to the frame.
        for (;;) {
            const GifBlock kind = BlockAt(p);
            if (kind == GifBlock::Trailer || kind == GifBlock::Unknown) return std::nullopt;
            const std::size_t at = p;
            if (!skip(p)) return std::nullopt;
            if (kind == GifBlock::Image) {
                span.hasImage = true;
                span.image = at;
                break;
            }
            // A plain text block ends the frame like an image but leaves hasImage false, so the
            // frame's position, size and code size stay at their defaults.
            if (kind == GifBlock::PlainText) break;
        }
    } else {
        if (BlockAt(p) == GifBlock::Image) {
            span.hasImage = true;
            span.image = p;
        }
        // With no graphic control, the frame is the single image or plain-text block at p.
        if (!skip(p)) return std::nullopt;
    }
    span.end = p;
    return span;
}

bool GifWalker::SkipFrame()
{
    if (data_.empty()) return false;
    const auto span = WalkFrame();
    if (!span) return false;
    pos_ = span->end;
    return true;
}

std::optional<GifFrameData> GifWalker::ExtractFrame()
{
    if (data_.empty()) return std::nullopt;
    const auto span = WalkFrame();
    if (!span) return std::nullopt;
    GifFrameData frame;
    if (span->hasGraphicControl) {
        const std::size_t g = span->graphicControl;
        // The delay word and disposal bits come from fixed offsets in the extension, whose eight
        // bytes BlockLength already checked.
        frame.delay = int(Word(g + 4));
        frame.disposal = (data_[g + 3] >> 2) & 7;
    }
    if (span->hasImage) {
        const std::size_t i = span->image;
        frame.left = int(Word(i + 1));
        frame.top = int(Word(i + 3));
        frame.width = int(Word(i + 5));
        frame.height = int(Word(i + 7));
        std::size_t codeSizeAt = i + 10;
        if (data_[i + 9] & 0x80) codeSizeAt += 3u << ((data_[i + 9] & 7) + 1);
        frame.codeSize = data_[codeSizeAt]; // inside the block: its length was checked
    }
    // The header and logical screen take 13 bytes, followed by the global colour table.
    const std::size_t head = 13 + colourTable_;
    frame.gif.reserve(head + (span->end - span->begin) + 1);
    frame.gif.assign(data_.begin(), data_.begin() + long(head));
    frame.gif.insert(frame.gif.end(), data_.begin() + long(span->begin), data_.begin() + long(span->end));
    frame.gif.push_back(0x3B);
    pos_ = span->end;
    return frame;
}

int FrameDelayMs(int delay)
{
    // Example: delays 0 to 4 and -1 give 100 ms; 5 gives 50 ms.
    if (delay <= 4) return 100;
    return delay * 10;
}

} // namespace skin
