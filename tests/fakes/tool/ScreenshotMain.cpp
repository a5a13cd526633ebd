// tarvel-screenshot FILE: writes what the X server of $DISPLAY shows (the whole screen) as a PNG
// file, so that a person can see an agent that runs on a screen nobody looks at (Xvfb).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>

namespace {

// The value of the bits of `pixel` under `mask`, scaled to 0..255.
unsigned char Channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvel-screenshot FILE.png\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "tarvel-screenshot: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* shot = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!shot) {
        std::fprintf(stderr, "tarvel-screenshot: the screen could not be read\n");
        XCloseDisplay(display);
        return 1;
    }
    wxInitializer init;
    wxImage::AddHandler(new wxPNGHandler);
    wxImage image(attributes.width, attributes.height);
    unsigned char* rgb = image.GetData();
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            *rgb++ = Channel(pixel, shot->red_mask);
            *rgb++ = Channel(pixel, shot->green_mask);
            *rgb++ = Channel(pixel, shot->blue_mask);
        }
    }
    XDestroyImage(shot);
    XCloseDisplay(display);
    if (!image.SaveFile(wxString::FromUTF8(argv[1]), wxBITMAP_TYPE_PNG)) {
        std::fprintf(stderr, "tarvel-screenshot: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
