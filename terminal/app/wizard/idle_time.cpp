/*
 * Measures how long the user has been idle through the X screen-saver extension, and asks the
 * window manager to keep a Qt window off the task bar and pager. GetIdleSeconds opens its own
 * display connection and screen-saver info record at its first call only; the destructor frees
 * both.
 */
#include "kiostar/wizard/idle_time.h"

#include <QGuiApplication>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kiostar::wizard {

struct X11IdleTime::State {
    std::string name;
    Display* display = nullptr;
    // Set on the first call, so a display that failed to open is not tried again on later calls.
    bool tried = false;
    bool extension = false;
    XScreenSaverInfo* info = nullptr;
};

X11IdleTime::X11IdleTime(std::string display)
    : state_(std::make_unique<State>())
{
    state_->name = std::move(display);
}

X11IdleTime::~X11IdleTime()
{
    if (state_->info)
        XFree(state_->info);
    if (state_->display)
        XCloseDisplay(state_->display);
}

uint32_t X11IdleTime::GetIdleSeconds()
{
    State& s = *state_;
    if (!s.tried) {
        // One connection of our own, opened at the first question.
        s.tried = true;
        // An empty name passes nullptr, so Xlib takes $DISPLAY.
        s.display = XOpenDisplay(s.name.empty() ? nullptr : s.name.c_str());
        int event = 0, error = 0;
        s.extension = s.display && XScreenSaverQueryExtension(s.display, &event, &error);
        if (s.extension)
            s.info = XScreenSaverAllocInfo();
    }
    if (!s.extension || !s.info)
        return 0;
    if (!XScreenSaverQueryInfo(s.display, DefaultRootWindow(s.display), s.info))
        return 0;
    // The extension reports milliseconds; 61500 ms becomes 61 s, truncated.
    return uint32_t(s.info->idle / 1000);
}

void KeepOffTaskBar(QWidget* window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display || !window)
        return;
    // The states a window manager reads when the window is first mapped;
    // Qt keeps states of others when it writes its own.
    Atom states[] = {XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                     XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
    // PropModeAppend adds the two atoms after any states already present rather than replacing
    // them.
    XChangeProperty(display, Window(window->winId()), XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                    PropModeAppend, reinterpret_cast<unsigned char*>(states), 2);
    // Sends the request now instead of leaving it in Xlib's buffer.
    XFlush(display);
}

} // namespace kiostar::wizard
