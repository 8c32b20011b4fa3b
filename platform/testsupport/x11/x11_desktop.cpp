/*
 * Reads X state from outside the program under test through short-lived Xlib connections: each
 * call opens the display, reads, frees what Xlib handed back and closes again. windowCardinals is
 * the base reader; rootCardinal takes its first value from the root window, and startOpenbox polls
 * rootCardinal until the window manager publishes its desktop count. popupsMapped counts top-level
 * pop-up windows instead.
 */
#include "kv/test/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kv::test {

std::vector<long> windowCardinals(const std::string& display, unsigned long window, const char* name, int count)
{
    std::vector<long> values;
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return values;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, rest = 0;
    unsigned char* data = nullptr;
    // Window 0 selects the root; the length argument counts 32-bit units, so at most count values
    // are read from offset 0, and the property is left in place.
    if (XGetWindowProperty(d, window ? window : DefaultRootWindow(d), XInternAtom(d, name, False), 0, count,
                           False, AnyPropertyType, &type, &format, &items, &rest, &data) == Success &&
        data) {
        // Xlib hands format-32 items back as an array of long whatever long's width, so indexing
        // as long keeps the right stride; properties in any other format yield an empty result.
        if (format == 32)
            for (unsigned long i = 0; i < items; ++i)
                values.push_back(reinterpret_cast<long*>(data)[i]);
        XFree(data);
    }
    XCloseDisplay(d);
    return values;
}

long rootCardinal(const std::string& display, const char* name)
{
    const std::vector<long> values = windowCardinals(display, 0, name, 1);
    return values.empty() ? -1 : values.front();
}

int popupsMapped(const std::string& display)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return -1;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    int mapped = 0;
    // Only direct children of the root are examined; a child counts when it is viewable and
    // override-redirect.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
                ++mapped;
        }
        XFree(children);
    }
    XCloseDisplay(d);
    return mapped;
}

std::string startOpenbox(ChildProcess& wm, const XvfbServer& xvfb, const std::string& home)
{
    if (findProgram("openbox").empty())
        return "openbox is not installed";
    ChildProcess::Options o;
    o.env = xvfb.env();
    o.env["HOME"] = home;
    o.stderrFile = home + "/openbox.log";
    if (!wm.start({"openbox"}, o))
        return "openbox did not start: " + wm.error();
    // A positive desktop count on the root is taken as the sign that openbox manages the display;
    // after 60 s without it, openbox's own log is returned as the reason.
    if (!waitFor([&] { return rootCardinal(xvfb.display(), "_NET_NUMBER_OF_DESKTOPS") > 0; }, std::chrono::seconds(60)))
        return "openbox did not start: " + slurp(o.stderrFile);
    return {};
}

} // namespace kv::test
