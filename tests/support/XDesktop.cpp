/*
 * Provides X11 helpers for desktop tests: StatusIconArea acts as the system-tray manager of a
 * display, and free functions list the visible top-level windows and save the root window as a
 * PNG. The StatusIconArea constructor opens its own connection, creates an override-redirect strip
 * at the top right, claims the tray selection for the screen and announces it; a thread then runs
 * Run, which docks icons on request and tracks their removal in icons_ under mutex_. WaitForIcon
 * reads icons_ from another thread through a separate connection. Connections the tray and the
 * window listing use are registered with Quiet, so X errors on them are swallowed while other
 * connections keep the previous handler.
 */
#include "tests/support/XDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tarvel::test {

namespace {

// Side of each icon's square in pixels; the strip is 32 * 6 = 192 pixels wide.
constexpr int kIconSize = 32;
// Slots wrap: the slot is the icon count modulo 6, so the seventh icon lands on slot 0.
constexpr int kStripSlots = 6;
constexpr long kSystemTrayRequestDock = 0;
constexpr long kXembedEmbeddedNotify = 0;

// An empty name becomes null, which XOpenDisplay takes as the DISPLAY environment variable.
const char* DisplayName(const std::string& display) { return display.empty() ? nullptr : display.c_str(); }

// Errors on the area's own connection (an icon that went away between its request and the docking)
// are expected and dropped; every other connection keeps the handler it had, the toolkit's included.
std::mutex g_handlerMutex;
XErrorHandler g_previousHandler = nullptr;
std::vector<Display*> g_quietDisplays;

// Xlib's error handler is process-wide; the display is looked up under the lock, and the previous
// handler is called outside it. Errors on a quiet display return 0 and are dropped.
int QuietErrors(Display* display, XErrorEvent* error)
{
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_handlerMutex);
        if (std::find(g_quietDisplays.begin(), g_quietDisplays.end(), display) != g_quietDisplays.end()) return 0;
        previous = g_previousHandler;
    }
    return previous ? previous(display, error) : 0;
}

void Quiet(Display* display)
{
    std::lock_guard lock(g_handlerMutex);
    // The handler is installed, and the prior one saved, when the first display is registered;
    // Unquiet restores it when the last one leaves, so each Quiet needs a matching Unquiet.
    if (g_quietDisplays.empty()) g_previousHandler = XSetErrorHandler(QuietErrors);
    g_quietDisplays.push_back(display);
}

void Unquiet(Display* display)
{
    std::lock_guard lock(g_handlerMutex);
    g_quietDisplays.erase(std::remove(g_quietDisplays.begin(), g_quietDisplays.end(), display),
                          g_quietDisplays.end());
    if (g_quietDisplays.empty()) XSetErrorHandler(g_previousHandler);
}

struct DisplayCloser {
    void operator()(Display* d) const
    {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The state the area's thread owns: its connection and strip window.
struct Area {
    Display* display = nullptr;
    Window strip = 0;
    Atom opcode = 0, xembed = 0;
};

// Set only on the thread the constructor starts, which lets Run reach the area's state without it
// being a member.
thread_local Area* t_area = nullptr;

std::string WindowTitle(Display* display, Window window)
{
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // Reads _NET_WM_NAME as UTF8_STRING, up to 1024 longs; when that yields no data the older name
    // from XFetchName is used, and a window with neither gets an empty title.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Big-endian, as PNG lengths, sizes and CRCs require.
void PutU32(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// A chunk is the data length, then the type and data, then a CRC32 computed over the type and data
// together.
void PutChunk(std::string& out, const char* type, const std::string& data)
{
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    PutU32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Position of the lowest set bit: 0xff0000 gives 16, and a zero mask gives 0.
int ShiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

StatusIconArea::StatusIconArea(const std::string& display) : display_(display)
{
    // Called before any connection is opened, since the area's connection is used from its own
    // thread while WaitForIcon works on another.
    XInitThreads();
    // On any early return ok_ stays false and no thread starts, so WaitForIcon returns nullopt.
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
    Display* d = XOpenDisplay(DisplayName(display_));
    if (!d) return;
    Quiet(d);
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x303030;
    const int width = kIconSize * kStripSlots;
    // Placed at the top right, 192 by 32; override_redirect keeps a window manager from moving or
    // decorating it.
    const Window strip = XCreateWindow(d, root, DisplayWidth(d, screen) - width, 0, width, kIconSize, 0,
                                       CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attributes);
    // SubstructureNotify on the strip reports icons inside it being destroyed or reparented away.
    XSelectInput(d, strip, SubstructureNotifyMask | StructureNotifyMask);
    const long orientation = 0; // horizontal
    XChangeProperty(d, strip, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&orientation), 1);
    const long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(d, screen)));
    XChangeProperty(d, strip, XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&visual), 1);
    XMapRaised(d, strip);

    const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(d, selectionName.c_str(), False);
    XSetSelectionOwner(d, selection, strip, CurrentTime);
    // Setting the owner can fail, for example when another tray manager holds the selection, so
    // ownership is checked by reading it back.
    if (XGetSelectionOwner(d, selection) != strip) {
        Unquiet(d);
        XCloseDisplay(d);
        return;
    }
    // Clients that started before the area learn of it from this announcement.
    XClientMessageEvent manager{};
    manager.type = ClientMessage;
    manager.window = root;
    manager.message_type = XInternAtom(d, "MANAGER", False);
    manager.format = 32;
    manager.data.l[0] = CurrentTime;
    manager.data.l[1] = static_cast<long>(selection);
    manager.data.l[2] = static_cast<long>(strip);
    XSendEvent(d, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
    // XSync sends everything before the thread takes the connection over.
    XSync(d, False);

    // The thread owns the Area and frees it after Run ends; Unquiet comes before XCloseDisplay so
    // the display leaves the quiet list before its pointer is stale.
    auto* area = new Area{d, strip, XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False), XInternAtom(d, "_XEMBED", False)};
    ok_ = true;
    thread_ = std::thread([this, area] {
        t_area = area;
        Run();
        Unquiet(area->display);
        XCloseDisplay(area->display);
        delete area;
    });
}

StatusIconArea::~StatusIconArea()
{
    // Run checks stop_ each turn; the pipe byte ends its poll early instead of waiting out the 200
    // ms.
    stop_ = true;
    if (wakeFd_[1] >= 0) {
        const char c = 0;
        (void)::write(wakeFd_[1], &c, 1);
    }
    // Not joinable when the constructor returned before starting the thread.
    if (thread_.joinable()) thread_.join();
    for (int fd : wakeFd_)
        if (fd >= 0) ::close(fd);
}

void StatusIconArea::Run()
{
    Area& area = *t_area;
    Display* d = area.display;
    const int fd = ConnectionNumber(d);
    // Each turn drains all queued events, then waits on the X socket and the pipe for up to 200
    // ms, so stop_ is noticed within that time even without a wake-up.
    while (!stop_) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == ClientMessage && event.xclient.message_type == area.opcode &&
                event.xclient.data.l[1] == kSystemTrayRequestDock) {
                const Window icon = static_cast<Window>(event.xclient.data.l[2]);
                std::size_t slot;
                {
                    std::lock_guard lock(mutex_);
                    // A second request for an icon already docked is skipped, and the loop moves
                    // to the next event.
                    if (std::find(icons_.begin(), icons_.end(), icon) != icons_.end()) continue;
                    // The slot comes from the count before the push: with 2 icons docked the new
                    // one gets slot 2, at x = 64.
                    slot = icons_.size() % kStripSlots;
                    icons_.push_back(icon);
                }
                // Selecting StructureNotify on the icon delivers its DestroyNotify to this
                // connection.
                XSelectInput(d, icon, StructureNotifyMask);
                XReparentWindow(d, icon, area.strip, static_cast<int>(slot) * kIconSize, 0);
                XResizeWindow(d, icon, kIconSize, kIconSize);
                XClientMessageEvent notify{};
                notify.type = ClientMessage;
                notify.window = icon;
                notify.message_type = area.xembed;
                notify.format = 32;
                notify.data.l[0] = CurrentTime;
                notify.data.l[1] = kXembedEmbeddedNotify;
                notify.data.l[3] = static_cast<long>(area.strip);
                XSendEvent(d, icon, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
                XMapRaised(d, icon);
                // XSync makes errors from an icon that vanished meanwhile arrive now, where
                // QuietErrors drops them.
                XSync(d, False);
            } else if (event.type == DestroyNotify ||
                       (event.type == ReparentNotify && event.xreparent.parent != area.strip)) {
                const Window gone = event.type == DestroyNotify ? event.xdestroywindow.window : event.xreparent.window;
                std::lock_guard lock(mutex_);
                icons_.erase(std::remove(icons_.begin(), icons_.end(), gone), icons_.end());
            }
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        ::poll(p, 2, 200);
    }
}

std::size_t StatusIconArea::IconCount()
{
    std::lock_guard lock(mutex_);
    return icons_.size();
}

// Polls every 50 ms for the first viewable icon in docking order and returns its rectangle in root
// coordinates. It uses its own connection because the area's belongs to the area thread.
std::optional<ScreenRect> StatusIconArea::WaitForIcon(std::chrono::milliseconds limit)
{
    if (!ok_) return std::nullopt;
    DisplayPtr d(XOpenDisplay(DisplayName(display_)));
    if (!d) return std::nullopt;
    Quiet(d.get());
    std::optional<ScreenRect> found;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<unsigned long> icons;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock so that no X call runs while mutex_ is held.
            icons = icons_;
        }
        for (unsigned long icon : icons) {
            XWindowAttributes a{};
            // An icon that is gone or not yet mapped is skipped; errors from the query are
            // swallowed on this quiet connection.
            if (!XGetWindowAttributes(d.get(), icon, &a) || a.map_state != IsViewable) continue;
            int x = 0, y = 0;
            Window child = 0;
            if (!XTranslateCoordinates(d.get(), icon, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child)) continue;
            found = ScreenRect{x, y, a.width, a.height};
            break;
        }
        // At least one pass is made, even with a zero limit.
        if (found || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Unquiet(d.get());
    return found;
}

std::vector<TopLevelWindow> VisibleTopLevelWindows(const std::string& display)
{
    std::vector<TopLevelWindow> out;
    XInitThreads();
    DisplayPtr d(XOpenDisplay(DisplayName(display)));
    if (!d) return out;
    Quiet(d.get());
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are listed, in the order XQueryTree returns them, which is
    // bottom-to-top stacking order.
    if (XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable) continue;
            TopLevelWindow w;
            w.id = children[i];
            w.title = WindowTitle(d.get(), children[i]);
            // The position is relative to the parent, which here is the root, so it is already in
            // screen coordinates.
            w.rect = ScreenRect{a.x, a.y, a.width, a.height};
            w.overrideRedirect = a.override_redirect;
            out.push_back(std::move(w));
        }
        if (children) XFree(children);
    }
    Unquiet(d.get());
    return out;
}

bool WriteScreenshot(const std::filesystem::path& file, const std::string& display)
{
    XInitThreads();
    DisplayPtr d(XOpenDisplay(DisplayName(display)));
    if (!d) return false;
    const int screen = DefaultScreen(d.get());
    const int width = DisplayWidth(d.get(), screen), height = DisplayHeight(d.get(), screen);
    // Captures the whole root window; on failure the DisplayPtr still closes the connection.
    XImage* image = XGetImage(d.get(), RootWindow(d.get(), screen), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return false;
    // The shifts move each channel down to the low bits; with a red mask of 0xff0000 the shift is
    // 16.
    const int rs = ShiftOf(image->red_mask), gs = ShiftOf(image->green_mask), bs = ShiftOf(image->blue_mask);
    std::string raw;
    // Each row is one filter byte plus three bytes per pixel: a width of 1920 gives 5761 bytes per
    // row.
    raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            raw.push_back(static_cast<char>((p & image->red_mask) >> rs));
            raw.push_back(static_cast<char>((p & image->green_mask) >> gs));
            raw.push_back(static_cast<char>((p & image->blue_mask) >> bs));
        }
    }
    XDestroyImage(image);
    // compressBound gives the worst case, so one compress2 call is enough; packedSize then holds
    // the real length.
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                  raw.size(), 6) != Z_OK)
        return false;
    packed.resize(packedSize);
    // Starts the file with the fixed PNG signature.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutU32(header, static_cast<std::uint32_t>(width));
    PutU32(header, static_cast<std::uint32_t>(height));
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    // IEND carries no data, only its length, type and CRC.
    PutChunk(png, "IEND", {});
    std::error_code ec;
    // Errors here are ignored; a folder that could not be made shows up as a failed open below.
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // True only when the stream opened and the whole write succeeded.
    return static_cast<bool>(out);
}

} // namespace tarvel::test
