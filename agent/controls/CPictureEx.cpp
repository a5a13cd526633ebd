/*
 * Loads a picture from memory and shows it as an animation or a still. A GIF with two or more
 * frames is walked frame by frame, and each frame is decoded to RGBA and handed to a GifPlayer
 * sized to the GIF's logical screen; anything else becomes a wxImage. SetupCanvas fixes the
 * control's size to the canvas, and Draw starts the player or marks the still as shown. The
 * player's thread only queues wxThreadEvents; the UI thread repaints, and OnPaint lays the skin or
 * background under CanvasImage. FreePictures, destruction and the destroy event stop the thread
 * before the player goes.
 */
#include "agent/controls/CPictureEx.h"

#include "agent/core/Resources.h"
#include "agent/controls/ResourceImage.h"
#include "agent/controls/SkinSource.h"
#include "agent/skin/GifWalker.h"

#include <wx/dcbuffer.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <algorithm>
#include <cstring>
#include <span>

namespace {

constexpr int kBusyAnimationId = 200;

// GIF allows code sizes 2 to 8; the toolkit's decoder stops on an assertion with others instead
// of failing, so such a frame is never handed to it.
bool Decodable(const skin::GifFrameData& frame)
{
    return frame.codeSize >= 2 && frame.codeSize <= 8;
}

// The frame's pixels as RGBA, transparent where the GIF says so. wx gives a one-frame GIF either
// at the frame's size or at the screen's with the frame in place; both come out at the frame's.
bool DecodeFrame(const skin::GifFrameData& data, skin::GifPlayerFrame& out)
{
    if (!Decodable(data)) return false;
    wxImage image = ImageFromBytes(data.gif.data(), data.gif.size());
    if (!image.IsOk() || data.width <= 0 || data.height <= 0) return false;
    // When wx returns the whole screen, the frame's rectangle is cut out of it: for example a 10x8
    // frame at (4,2) from a 32x32 image. A rectangle reaching past the image rejects the frame.
    if (image.GetWidth() != data.width || image.GetHeight() != data.height) {
        const wxRect frame(data.left, data.top, data.width, data.height);
        if (!wxRect(image.GetSize()).Contains(frame)) return false;
        image = image.GetSubImage(frame);
    }
    if (!image.HasAlpha()) image.InitAlpha(); // the mask (the transparent index) becomes alpha 0
    const unsigned char* rgb = image.GetData();
    const unsigned char* alpha = image.GetAlpha();
    // n counts pixels; each RGB triple gets the alpha plane's byte as its fourth, so rgba ends up
    // width*height*4 bytes long.
    const std::size_t n = std::size_t(data.width) * data.height;
    out.rgba.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&out.rgba[i * 4], rgb + i * 3, 3);
        out.rgba[i * 4 + 3] = alpha[i];
    }
    out.left = data.left;
    out.top = data.top;
    out.width = data.width;
    out.height = data.height;
    out.delay = data.delay;
    out.disposal = data.disposal;
    return true;
}

} // namespace

CPictureEx::CPictureEx(wxWindow* parent, wxWindowID id, const wxPoint& pos)
    : wxControl(parent, id, pos, wxSize(1, 1), wxBORDER_NONE)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CPictureEx::OnPaint, this);
    Bind(wxEVT_DESTROY, &CPictureEx::OnDestroy, this);
    Bind(wxEVT_THREAD, &CPictureEx::OnFrame, this);
}

CPictureEx::~CPictureEx()
{
    FreePictures();
}

bool CPictureEx::LoadGifResource()
{
    const EmbeddedResource* r = FindResourceById(kBusyAnimationId);
    return r && LoadFromMemory(r->data, r->size);
}

bool CPictureEx::LoadFromMemory(const void* data, std::size_t size)
{
    FreePictures();
    if (!data || size == 0) return false;
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), size);

    skin::GifWalker walker;
    // Only bytes starting with the GIF signature go through the walker; other formats and inputs
    // shorter than three bytes go straight to the still path.
    const bool isGif = size >= 3 && std::memcmp(data, "GIF", 3) == 0;
    if (isGif) {
        if (!walker.Open(bytes)) return false;
        int count = 0;
        while (walker.SkipFrame()) ++count;
        if (count == 0) return false;
        // A lone frame is only checked for a decodable code size; it then falls through and is
        // loaded whole as a still.
        if (count == 1) {
            walker.Rewind();
            const auto only = walker.ExtractFrame();
            if (!only || !Decodable(*only)) return false;
        }
        if (count > 1) {
            walker.Rewind();
            std::vector<skin::GifPlayerFrame> frames;
            while (auto frame = walker.ExtractFrame()) {
                skin::GifPlayerFrame decoded;
                // Frames that fail to decode are dropped and the rest are played; loading fails
                // only when none is left.
                if (DecodeFrame(*frame, decoded)) frames.push_back(std::move(decoded));
            }
            if (frames.empty()) return false;
            const int w = walker.ScreenWidth(), h = walker.ScreenHeight();
            player_ = std::make_unique<skin::GifPlayer>(w, h, std::move(frames));
            return SetupCanvas(w, h);
        }
    }
    still_ = ImageFromBytes(data, size);
    if (!still_.IsOk()) return false;
    // A one-frame GIF keeps its logical screen size; other pictures their own.
    const int w = isGif ? walker.ScreenWidth() : still_.GetWidth();
    const int h = isGif ? walker.ScreenHeight() : still_.GetHeight();
    return SetupCanvas(w, h);
}

bool CPictureEx::SetupCanvas(int width, int height)
{
    // A zero or negative size leaves the canvas unready, so Draw returns -1 and painting shows
    // only the background.
    if (width <= 0 || height <= 0) return false;
    width_ = width;
    height_ = height;
    SetSize(width, height);
    SetMinSize(wxSize(width, height));
    InvalidateBestSize();
    canvasReady_ = true;
    return true;
}

int CPictureEx::Draw()
{
    if (!canvasReady_) return -1;
    if (player_) {
        // The thread posts to this control, which outlives it: StopAnimation joins it before the
        // control goes (OnDestroy, the destructor).
        player_->Start([this] { wxQueueEvent(this, new wxThreadEvent()); });
        return 0;
    }
    if (still_.IsOk()) {
        stillShown_ = true;
        Refresh(false);
        return 1;
    }
    return -1;
}

void CPictureEx::StopAnimation()
{
    if (player_) player_->Stop();
}

void CPictureEx::FreePictures()
{
    // The thread is stopped before its player is released.
    StopAnimation();
    player_.reset();
    still_ = wxImage();
    stillShown_ = false;
    canvasReady_ = false;
    width_ = height_ = 0;
}

wxImage CPictureEx::CanvasImage() const
{
    if (!canvasReady_) return {};
    wxImage image(width_, height_);
    image.InitAlpha();
    if (player_) {
        std::vector<std::uint8_t> px;
        player_->CopyCanvas(px);
        unsigned char* rgb = image.GetData();
        unsigned char* alpha = image.GetAlpha();
        // The player's RGBA canvas is split, pixel by pixel, into the image's RGB plane and its
        // alpha plane.
        for (std::size_t i = 0; i < std::size_t(width_) * height_; ++i) {
            std::memcpy(rgb + i * 3, &px[i * 4], 3);
            alpha[i] = px[i * 4 + 3];
        }
    } else if (stillShown_) {
        wxImage still = still_;
        if (!still.HasAlpha()) still.InitAlpha();
        // The still starts fully transparent and is copied row by row into the top-left corner,
        // clipped to the canvas: a 40x30 still on a 32x32 canvas keeps 32x30 pixels, and the last
        // two rows stay clear.
        std::memset(image.GetAlpha(), 0, std::size_t(width_) * height_);
        const int w = std::min(width_, still.GetWidth()), h = std::min(height_, still.GetHeight());
        for (int y = 0; y < h; ++y) {
            std::memcpy(image.GetData() + std::size_t(y) * width_ * 3, still.GetData() + std::size_t(y) * still.GetWidth() * 3, std::size_t(w) * 3);
            std::memcpy(image.GetAlpha() + std::size_t(y) * width_, still.GetAlpha() + std::size_t(y) * still.GetWidth(), std::size_t(w));
        }
    } else {
        // Loaded but not yet drawn: an all-transparent canvas, so only the skin or background
        // shows.
        std::memset(image.GetAlpha(), 0, std::size_t(width_) * height_);
    }
    return image;
}

void CPictureEx::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    // Cleared parts of the canvas show what lies behind the control: the skin of the window it
    // stands on, else the background it inherits from its parent.
    wxPoint offset;
    const SkinSource* source = FindSkinSource(this, offset);
    const wxBitmap* skin = source ? &source->PaintedSkin() : nullptr;
    const wxRect under(offset, GetClientSize());
    // The skin is taken only when it covers the whole control; otherwise the control's own
    // background colour fills it.
    if (skin && skin->IsOk() && wxRect(skin->GetSize()).Contains(under)) {
        dc.DrawBitmap(skin->GetSubBitmap(under), 0, 0);
    } else {
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
    }
    const wxImage image = CanvasImage();
    // Drawn with its mask, so transparent canvas pixels leave the skin visible.
    if (image.IsOk()) dc.DrawBitmap(wxBitmap(image), 0, 0, true);
}

void CPictureEx::OnDestroy(wxWindowDestroyEvent& event)
{
    // Destroy events of child windows can reach this handler too; only this control's own
    // destruction stops the thread.
    if (event.GetEventObject() == this) StopAnimation();
    event.Skip();
}

void CPictureEx::OnFrame(wxThreadEvent&)
{
    // Runs on the UI thread once for each event the player's thread queued; OnPaint then reads the
    // player's current canvas.
    Refresh(false);
}
