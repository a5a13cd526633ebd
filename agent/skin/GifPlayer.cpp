/*
 * Composites frames onto an RGBA canvas and plays them on a thread that draws, notifies, waits
 * each frame's delay and disposes. Stop sets stopRequest_ and notifies wake_ so the wait ends
 * early; the canvas, stopRequest_ and playing_ are shared with the owner through mutex_, while
 * only the player thread touches current_.
 */
#include "agent/skin/GifPlayer.h"

#include "agent/skin/GifWalker.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace skin {

GifCanvas::GifCanvas(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pixels_(std::size_t(width_) * height_ * 4, 0)
{
}

void GifCanvas::Clear()
{
    std::fill(pixels_.begin(), pixels_.end(), 0);
}

GifCanvas::Clip GifCanvas::ClipOf(const GifPlayerFrame& f) const
{
    // In 64 bits: left + width of a hostile frame may not fit an int.
    auto clamp = [](long long v, int hi) { return int(std::clamp<long long>(v, 0, hi)); };
    // Example: a frame at left -5, width 20 on a 10-wide canvas clips to x0 0, x1 10.
    return {clamp(f.left, width_), clamp(f.top, height_), clamp((long long)f.left + f.width, width_),
            clamp((long long)f.top + f.height, height_)};
}

void GifCanvas::DrawFrame(const GifPlayerFrame& f)
{
    const Clip c = ClipOf(f);
    // Any rectangle saved for an earlier frame is dropped here, so Dispose restores only what this
    // frame saved.
    saved_.clear();
    if (c.Empty()) return;
    const std::size_t rowBytes = std::size_t(c.x1 - c.x0) * 4;
    if (f.disposal == 3) {
        saved_.resize(rowBytes * std::size_t(c.y1 - c.y0));
        for (int y = c.y0; y < c.y1; ++y)
            std::memcpy(&saved_[rowBytes * std::size_t(y - c.y0)], &pixels_[(std::size_t(y) * width_ + c.x0) * 4], rowBytes);
    }
    // Checked after the save, so Dispose can still restore; a buffer shorter than width × height ×
    // 4 draws nothing.
    if (f.rgba.size() < std::size_t(f.width) * f.height * 4) return;
    for (int y = c.y0; y < c.y1; ++y) {
        const std::uint8_t* src = &f.rgba[(std::size_t(y - f.top) * f.width + (c.x0 - f.left)) * 4];
        std::uint8_t* dst = &pixels_[(std::size_t(y) * width_ + c.x0) * 4];
        for (int x = c.x0; x < c.x1; ++x, src += 4, dst += 4)
            if (src[3] != 0) std::memcpy(dst, src, 4);
    }
}

void GifCanvas::Dispose(const GifPlayerFrame& f)
{
    const Clip c = ClipOf(f);
    if (c.Empty()) return;
    const std::size_t rowBytes = std::size_t(c.x1 - c.x0) * 4;
    if (f.disposal == 2) {
        for (int y = c.y0; y < c.y1; ++y)
            std::memset(&pixels_[(std::size_t(y) * width_ + c.x0) * 4], 0, rowBytes);
    } else if (f.disposal == 3 && saved_.size() == rowBytes * std::size_t(c.y1 - c.y0)) {
        for (int y = c.y0; y < c.y1; ++y)
            std::memcpy(&pixels_[(std::size_t(y) * width_ + c.x0) * 4], &saved_[rowBytes * std::size_t(y - c.y0)], rowBytes);
        saved_.clear();
    }
}

GifPlayer::GifPlayer(int width, int height, std::vector<GifPlayerFrame> frames)
    : width_(width), height_(height), frames_(std::move(frames)), canvas_(width, height)
{
}

GifPlayer::~GifPlayer()
{
    Stop();
}

bool GifPlayer::Start(std::function<void()> onFrame)
{
    if (frames_.size() < 2) return false;
    // A finished thread is still joinable; only one that is still playing makes Start a no-op.
    if (thread_.joinable()) {
        std::lock_guard lock(mutex_);
        if (playing_) return true;
    }
    if (thread_.joinable()) thread_.join();
    onFrame_ = std::move(onFrame);
    {
        std::lock_guard lock(mutex_);
        stopRequest_ = false;
        playing_ = true;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void GifPlayer::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopRequest_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    stopRequest_ = false;
    playing_ = false;
}

bool GifPlayer::Playing() const
{
    std::lock_guard lock(mutex_);
    return playing_;
}

void GifPlayer::CopyCanvas(std::vector<std::uint8_t>& out) const
{
    std::lock_guard lock(mutex_);
    out = canvas_.Pixels();
}

void GifPlayer::Run()
{
    std::unique_lock lock(mutex_);
    // After a Stop, current_ still names the last drawn frame, whose disposal was skipped;
    // applying it here keeps a restart consistent.
    canvas_.Dispose(frames_[current_]);
    while (!stopRequest_) {
        const GifPlayerFrame& frame = frames_[current_];
        canvas_.DrawFrame(frame);
        // The lock is released so onFrame can call CopyCanvas, which takes the same mutex.
        lock.unlock();
        if (onFrame_) onFrame_();
        lock.lock();
        if (stopRequest_) break;
        wake_.wait_for(lock, std::chrono::milliseconds(FrameDelayMs(frame.delay)), [this] { return stopRequest_; });
        if (stopRequest_) break;
        canvas_.Dispose(frame);
        if (++current_ == frames_.size()) {
            current_ = 0;
            // Clearing on wrap starts each loop of the animation from a transparent canvas.
            canvas_.Clear();
        }
    }
    playing_ = false;
}

} // namespace skin
