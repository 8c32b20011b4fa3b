#include "kiostar/wizard/idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kiostar::wizard {

struct X11IdleTime::State {
    std::string name;
    Display* display = nullptr;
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
    return uint32_t(s.info->idle / 1000);
}

} // namespace kiostar::wizard
