/*
 * Builds GIF bytes from a TestGif description and parses GIF bytes back into frames with giflib,
 * both through in-memory callbacks on a byte vector. WriteGif emits the screen with its global
 * table, an optional NETSCAPE loop extension and leading comment, then per frame an optional
 * graphic control extension, an optional comment, the image descriptor with any local table, and
 * its rows of indexes. ReadGif loads the whole stream and reports per image its position, size,
 * control values, indexes and effective colour table. Write errors throw std::runtime_error; a
 * read that fails yields no frames.
 */
#include "tests/agent/skin/GifWriter.h"

#include <gif_lib.h>

#include <cstring>
#include <stdexcept>

namespace skin::test {
namespace {

// giflib's output callback: appends to the vector passed as UserData and returns the full length,
// so giflib treats every byte as written.
int Write(GifFileType* file, const GifByteType* bytes, int length)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(file->UserData);
    out->insert(out->end(), bytes, bytes + length);
    return length;
}

// Read cursor over a borrowed byte vector; pos only grows and stays at most its size.
struct Input {
    const std::vector<std::uint8_t>* bytes;
    std::size_t pos = 0;
};

int Read(GifFileType* file, GifByteType* bytes, int length)
{
    auto* in = static_cast<Input*>(file->UserData);
    // Clamps the request to what remains, so a cut buffer gives short reads and never a read past
    // its end.
    const std::size_t n = std::min<std::size_t>(std::size_t(length), in->bytes->size() - in->pos);
    std::memcpy(bytes, in->bytes->data() + in->pos, n);
    in->pos += n;
    return int(n);
}

// Unpacks each 0xRRGGBB into giflib's red, green and blue bytes.
ColorMapObject* MakeMap(const std::vector<std::uint32_t>& colours)
{
    std::vector<GifColorType> entries;
    for (auto c : colours) entries.push_back({GifByteType(c >> 16), GifByteType(c >> 8), GifByteType(c)});
    return GifMakeMapObject(int(entries.size()), entries.data());
}

void Check(int result, const char* what)
{
    if (result != GIF_OK) throw std::runtime_error(what);
}

} // namespace

std::vector<std::uint8_t> WriteGif(const TestGif& gif)
{
    std::vector<std::uint8_t> out;
    int error = 0;
    GifFileType* file = EGifOpen(&out, Write, &error);
    if (!file) throw std::runtime_error("EGifOpen");
    // true selects GIF89a, which the extensions below need.
    EGifSetGifVersion(file, true);
    ColorMapObject* global = MakeMap(gif.globalColours);
    // 8 is the colour resolution and 0 the background index.
    Check(EGifPutScreenDesc(file, gif.width, gif.height, 8, 0, global), "screen");
    GifFreeMapObject(global);
    if (gif.loopExtension) {
        const char app[] = "NETSCAPE2.0";
        // Sub-block id 1, then a loop count of 0 as two little-endian bytes, which asks for
        // endless looping.
        const unsigned char loop[] = {1, 0, 0};
        Check(EGifPutExtensionLeader(file, APPLICATION_EXT_FUNC_CODE), "app");
        Check(EGifPutExtensionBlock(file, 11, app), "app");
        Check(EGifPutExtensionBlock(file, 3, loop), "app");
        Check(EGifPutExtensionTrailer(file), "app");
    }
    if (!gif.leadingComment.empty()) Check(EGifPutComment(file, gif.leadingComment.c_str()), "comment");
    for (const auto& f : gif.frames) {
        if (f.graphicControl) {
            // Disposal sits in bits 2 to 4 with bit 0 flagging transparency, and the delay is
            // little-endian; disposal 2 with transparent index 3 packs to 0x09, and index 0 is
            // written when there is none.
            const unsigned char block[4] = {
                GifByteType((f.disposal << 2) | (f.transparentIndex >= 0 ? 1 : 0)), GifByteType(f.delay & 0xFF),
                GifByteType(f.delay >> 8), GifByteType(f.transparentIndex >= 0 ? f.transparentIndex : 0)};
            Check(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, block), "control");
        }
        if (!f.commentAfterControl.empty()) Check(EGifPutComment(file, f.commentAfterControl.c_str()), "comment");
        ColorMapObject* local = f.localColours.empty() ? nullptr : MakeMap(f.localColours);
        // false writes the frame non-interlaced.
        Check(EGifPutImageDesc(file, f.left, f.top, f.width, f.height, false, local), "image");
        if (local) GifFreeMapObject(local);
        std::vector<GifPixelType> row(std::size_t(f.width));
        for (int y = 0; y < f.height; ++y) {
            // indexes is row-major, width × height, one byte per pixel; each row is copied out in
            // turn.
            std::memcpy(row.data(), f.indexes.data() + std::size_t(y) * f.width, row.size());
            Check(EGifPutLine(file, row.data(), f.width), "line");
        }
        // giflib keeps its copy of a local colour table until the next image replaces it, and
        // loses it when that image has none: freed here once the image is written.
        if (file->Image.ColorMap) {
            GifFreeMapObject(file->Image.ColorMap);
            file->Image.ColorMap = nullptr;
        }
    }
    // Closing writes the trailer; a failure there still throws.
    if (EGifCloseFile(file, &error) != GIF_OK) throw std::runtime_error("EGifCloseFile");
    return out;
}

std::vector<ReadFrame> ReadGif(const std::vector<std::uint8_t>& bytes, int* width, int* height)
{
    Input in{&bytes};
    int error = 0;
    GifFileType* file = DGifOpen(&in, Read, &error);
    // A stream giflib cannot open gives an empty list.
    if (!file) return {};
    std::vector<ReadFrame> frames;
    // On a failed load no frames are reported and width and height stay as passed in.
    if (DGifSlurp(file) == GIF_OK) {
        if (width) *width = file->SWidth;
        if (height) *height = file->SHeight;
        for (int i = 0; i < file->ImageCount; ++i) {
            const SavedImage& image = file->SavedImages[i];
            const GifImageDesc& d = image.ImageDesc;
            // Delay -1, disposal 0 and transparent index -1 stand for a frame without a graphic
            // control extension.
            ReadFrame f{d.Left, d.Top, d.Width, d.Height, -1, 0, -1, {}, {}};
            GraphicsControlBlock gcb;
            // The control values are kept only when one of this image's own extension blocks is a
            // graphic control.
            if (DGifSavedExtensionToGCB(file, i, &gcb) == GIF_OK) {
                bool has = false;
                for (int e = 0; e < image.ExtensionBlockCount; ++e)
                    has |= image.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE;
                if (has) {
                    f.delay = gcb.DelayTime;
                    f.disposal = gcb.DisposalMode;
                    f.transparentIndex = gcb.TransparentColor;
                }
            }
            f.indexes.assign(image.RasterBits, image.RasterBits + std::size_t(d.Width) * d.Height);
            // The image's local table if it has one, else the global table; with neither, colours
            // stays empty.
            const ColorMapObject* map = d.ColorMap ? d.ColorMap : file->SColorMap;
            for (int c = 0; map && c < map->ColorCount; ++c)
                f.colours.push_back((std::uint32_t(map->Colors[c].Red) << 16) | (map->Colors[c].Green << 8) | map->Colors[c].Blue);
            frames.push_back(std::move(f));
        }
    }
    // Closed on both paths, whether or not the load succeeded.
    DGifCloseFile(file, &error);
    return frames;
}

} // namespace skin::test
