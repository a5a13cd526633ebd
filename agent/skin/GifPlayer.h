#pragma once
// Plays decoded GIF frames into a plain RGBA canvas on a thread of its own. The canvas is guarded
// by a lock; the window copies it (CopyCanvas) and paints the copy. Cleared areas are fully
// transparent, so the window shows what lies under the control there.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace skin {

// One decoded frame: width × height RGBA pixels, placed at (left, top) on the logical screen.
// Pixels with alpha 0 leave the canvas as it is.
struct GifPlayerFrame {
    std::vector<std::uint8_t> rgba;
    int left = 0, top = 0, width = 0, height = 0;
    int delay = -1;
    int disposal = 0;
};

// The canvas and the disposal steps, without timing or threads.
class GifCanvas {
public:
    GifCanvas(int width, int height);

    int Width() const { return width_; }
    int Height() const { return height_; }
    const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

    void Clear();
    // Draws the frame, clipped to the canvas; a frame with disposal 3 first saves what lies under
    // it, for Dispose.
    void DrawFrame(const GifPlayerFrame& frame);
    // After the frame's time: disposal 2 clears its rectangle, disposal 3 puts back what was saved
    // under it; others leave the canvas alone.
    void Dispose(const GifPlayerFrame& frame);

private:
    struct Clip {
        int x0, y0, x1, y1;
        bool Empty() const { return x0 >= x1 || y0 >= y1; }
    };
    Clip ClipOf(const GifPlayerFrame& frame) const;

    int width_, height_;
    std::vector<std::uint8_t> pixels_;
    std::vector<std::uint8_t> saved_; // the saved rectangle, rows of the clip's width
};

class GifPlayer {
public:
    GifPlayer(int width, int height, std::vector<GifPlayerFrame> frames);
    ~GifPlayer();
    GifPlayer(const GifPlayer&) = delete;
    GifPlayer& operator=(const GifPlayer&) = delete;

    // Starts the thread unless it already runs; onFrame is called on that thread, outside the
    // lock, after each frame is drawn. False with fewer than two frames (a still picture).
    bool Start(std::function<void()> onFrame);
    // Asks the thread to end, wakes it and waits for it; returns once it has ended.
    void Stop();
    bool Playing() const;

    int Width() const { return width_; }
    int Height() const { return height_; }
    std::size_t FrameCount() const { return frames_.size(); }
    // A copy of the canvas (width × height × 4 bytes), taken under the lock.
    void CopyCanvas(std::vector<std::uint8_t>& out) const;

private:
    void Run();

    const int width_, height_;
    const std::vector<GifPlayerFrame> frames_;
    std::function<void()> onFrame_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    GifCanvas canvas_;        // guarded by mutex_
    bool stopRequest_ = false; // guarded by mutex_
    bool playing_ = false;     // guarded by mutex_
    std::size_t current_ = 0;  // the thread's own
    std::thread thread_;       // started and joined by the owner's thread only
};

} // namespace skin
