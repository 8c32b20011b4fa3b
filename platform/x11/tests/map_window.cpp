// Test program: maps one window on $DISPLAY and waits to be ended. With
// "--no-window" it only waits. Prints "ready" once its window is mapped.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--no-window") == 0) {
        std::puts("ready");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 2;
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 100, 0, 0, 0xffffff);
    XStoreName(dpy, w, "Task Manager");
    XMapWindow(dpy, w);
    XSync(dpy, False);
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
    }
}
