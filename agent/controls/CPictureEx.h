#pragma once
// The picture control that plays the busy animation (or shows any other picture still). The frames
// are cut out by skin::GifWalker, decoded by wx's GIF reader on the UI thread, and played by a
// skin::GifPlayer on its own thread; the paint handler copies the player's canvas.

#include "agent/skin/GifPlayer.h"

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/image.h>

#include <cstddef>
#include <memory>

class CPictureEx : public wxControl {
public:
    CPictureEx(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition);
    ~CPictureEx() override;

    // The busy animation, resource 200.
    bool LoadGifResource();
    // Frees what was loaded, then loads the bytes: a GIF of two or more frames to be played, any
    // other picture (one-frame GIF, PNG, ...) to be shown still. The caller keeps the bytes.
    bool LoadFromMemory(const void* data, std::size_t size);
    // Starts playing (0), or shows the still picture (1); nothing (-1) when nothing is loaded.
    // Playing already: starts no second thread.
    int Draw();
    // Ends the animation thread and waits for it.
    void StopAnimation();
    void FreePictures();

    bool IsPlaying() const { return player_ && player_->Playing(); }
    std::size_t FrameCount() const { return player_ ? player_->FrameCount() : (still_.IsOk() ? 1 : 0); }
    // What the control shows now: the canvas with alpha (cleared areas transparent).
    wxImage CanvasImage() const;

private:
    bool SetupCanvas(int width, int height);
    void OnPaint(wxPaintEvent& event);
    void OnDestroy(wxWindowDestroyEvent& event);
    void OnFrame(wxThreadEvent& event);
    wxSize DoGetBestSize() const override { return {width_, height_}; }

    int width_ = 0, height_ = 0;
    bool canvasReady_ = false;
    bool stillShown_ = false;
    wxImage still_;
    std::unique_ptr<skin::GifPlayer> player_;
};
