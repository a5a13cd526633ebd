// tarvel-screenshot FILE [TITLE]: writes what the X server of $DISPLAY shows as a PNG file: the whole
// screen, or only the first window titled TITLE. So a person can see an agent that runs on a screen
// nobody looks at (Xvfb).

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <wx/image.h>
#include <wx/init.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// The value of the bits of `pixel` under `mask`, scaled to 0..255.
unsigned char Channel(unsigned long pixel, unsigned long mask)
{
    // A visual with no bits for this channel gives 0.
    if (mask == 0) return 0;
    // shift counts the mask's trailing zero bits. With the 5-6-5 red mask 0xF800, shift is 11 and
    // max is 31, so a field of 16 scales to 16 * 255 / 31 = 131 and a field of 31 scales to 255.
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / max);
}

struct Area {
    int x, y, width, height;
};

// The first window below `window` whose name is `title`, in screen co-ordinates.
std::optional<Area> FindWindow(Display* display, Window root, Window window, const char* title)
{
    // Depth-first search: the window itself is checked first, then its children in XQueryTree
    // order. Only an exact, viewable name match counts. A match that is not mapped is passed over
    // and its children are still searched.
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        const bool match = std::strcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes a{};
        if (match && XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) {
            int x = 0, y = 0;
            Window child = 0;
            // The window's attributes give x and y relative to its parent, so its origin is
            // translated to root co-ordinates.
            XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
            return Area{x, y, a.width, a.height};
        }
    }
    Window parent = 0, top = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &top, &parent, &children, &count)) return std::nullopt;
    std::optional<Area> found;
    // The loop stops at the first child subtree that yields a window.
    for (unsigned i = 0; i < count && !found; ++i) found = FindWindow(display, root, children[i], title);
    if (children) XFree(children);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: tarvel-screenshot FILE.png [WINDOW-TITLE]\n");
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
    // Without a title, the whole root window is captured.
    Area area{0, 0, attributes.width, attributes.height};
    if (argc == 3) {
        const std::optional<Area> window = FindWindow(display, root, root, argv[2]);
        if (!window) {
            std::fprintf(stderr, "tarvel-screenshot: no window shows the title %s\n", argv[2]);
            XCloseDisplay(display);
            return 1;
        }
        // Only what lies on the screen can be read.
        const int x = std::max(window->x, 0), y = std::max(window->y, 0);
        area = {x, y, std::min(window->x + window->width, attributes.width) - x,
                std::min(window->y + window->height, attributes.height) - y};
        if (area.width <= 0 || area.height <= 0) {
            std::fprintf(stderr, "tarvel-screenshot: the window %s lies off the screen\n", argv[2]);
            XCloseDisplay(display);
            return 1;
        }
    }
    // ZPixmap with AllPlanes returns whole pixel values, which are split by the image's masks
    // below.
    XImage* shot = XGetImage(display, root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (!shot) {
        std::fprintf(stderr, "tarvel-screenshot: the screen could not be read\n");
        XCloseDisplay(display);
        return 1;
    }
    // wx must be initialised before images are used, and SaveFile with wxBITMAP_TYPE_PNG needs the
    // PNG handler registered.
    wxInitializer init;
    wxImage::AddHandler(new wxPNGHandler);
    wxImage image(area.width, area.height);
    // The data holds 3 bytes per pixel in rows, so writing in y-then-x order fills it exactly.
    unsigned char* rgb = image.GetData();
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            *rgb++ = Channel(pixel, shot->red_mask);
            *rgb++ = Channel(pixel, shot->green_mask);
            *rgb++ = Channel(pixel, shot->blue_mask);
        }
    }
    // X is released before saving, so every path out of main, including a failed save, has closed
    // the display.
    XDestroyImage(shot);
    XCloseDisplay(display);
    if (!image.SaveFile(wxString::FromUTF8(argv[1]), wxBITMAP_TYPE_PNG)) {
        std::fprintf(stderr, "tarvel-screenshot: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
