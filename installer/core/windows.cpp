// Finding a window by its title: a window-message endpoint of that name (the
// programs of the product family), or a top-level X window of the session.

#include "installer/system.h"

#ifdef KV_HAVE_WINMSG
#include "kv/winmsg.h"
#endif

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

namespace installer {
namespace {

// Guards g_lookup; IsWindowOpen copies it under this lock and calls the copy after releasing it,
// so a lookup may itself call setWindowLookup.
std::mutex g_lookupMutex;
WindowLookup g_lookup;

// Installed during a scan so that an error, such as a window closing between the listing and the
// title read, is dropped instead of reaching Xlib's default handler, which ends the process.
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

// Prefers the UTF-8 _NET_WM_NAME property, read up to 1024 32-bit units. It falls back to the name
// from XFetchName, in the local 8-bit encoding, when that property is absent, of another type, or
// empty.
QString windowTitle(Display* d, Window w, Atom netWmName, Atom utf8)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(d, w, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success
        && data && type == utf8 && format == 8)
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
    if (data)
        XFree(data);
    if (title.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name)
            title = QString::fromLocal8Bit(name);
        if (name)
            XFree(name);
    }
    return title;
}

bool xWindowExists(const QString& title)
{
    // Opens a fresh display connection on each call and closes it before returning; with no
    // reachable display the answer is false.
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return false;
    auto oldHandler = XSetErrorHandler(ignoreXErrors);
    const Window root = DefaultRootWindow(d);
    const Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // Asked only if it exists, so the atom is None when no window manager has published a client
    // list.
    const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", True);

    std::vector<Window> windows;
    if (clientList != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib returns format-32 property data as an array of longs, which matches the Window
        // type.
        if (XGetWindowProperty(d, root, clientList, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after, &data)
                == Success && data && format == 32) {
            auto list = reinterpret_cast<Window*>(data);
            windows.assign(list, list + count);
        }
        if (data)
            XFree(data);
    }
    // With no client list, or an empty one, the direct children of the root window are checked
    // instead.
    if (windows.empty()) {
        Window rootOut = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &rootOut, &parent, &children, &n) && children) {
            windows.assign(children, children + n);
            XFree(children);
        }
    }
    bool found = false;
    for (Window w : windows) {
        if (windowTitle(d, w, netWmName, utf8).compare(title, Qt::CaseInsensitive) == 0) {
            found = true;
            break;
        }
    }
    // Flushes outstanding requests so that their errors arrive while the ignoring handler is still
    // installed.
    XSync(d, False);
    XSetErrorHandler(oldHandler);
    XCloseDisplay(d);
    return found;
}

} // namespace

void setWindowLookup(WindowLookup lookup)
{
    std::lock_guard lock(g_lookupMutex);
    g_lookup = std::move(lookup);
}

bool IsWindowOpen(const QString& title)
{
    // Only the first 32 characters are used, and an empty title is never reported as open.
    const QString t = title.left(32);
    if (t.isEmpty())
        return false;
    WindowLookup lookup;
    {
        std::lock_guard lock(g_lookupMutex);
        lookup = g_lookup;
    }
    // An injected lookup answers alone; without one, the window-message endpoint is asked when it
    // is built in, and then the X session.
    if (lookup)
        return lookup(t);
#ifdef KV_HAVE_WINMSG
    if (kv::winmsg::windowExists(t.toStdString()))
        return true;
#endif
    return xWindowExists(t);
}

} // namespace installer
