// Pointer motion made with XTest, kept apart from the test's source: the X headers' macros clash
// with the test framework's names.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

bool MovePointerOn(const std::string& display)
{
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    XTestFakeMotionEvent(x, -1, 10, 10, 0);
    XTestFakeMotionEvent(x, -1, 20, 20, 0);
    XSync(x, False);
    XCloseDisplay(x);
    return true;
}
