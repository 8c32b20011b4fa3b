/*
 * Runs two private X servers side by side, one with a 640x480x24 screen, and checks they get
 * different displays, that an Xlib client can use the second and see its screen size and its
 * windows, that the first refuses TCP clients, and that stopping one ends its process and clears
 * its display name.
 */
#include "kv/test/xvfb.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace kv::test {
namespace {

TEST(XvfbServer, TwoServersTakeTheirOwnDisplaysServeClientsAndStop)
{
    XvfbServer x, y("640x480x24");
    if (!x.start())
        KV_SERVICE_UNAVAILABLE(x.error());
    ASSERT_TRUE(y.start()) << y.error();
    ASSERT_EQ(x.display().rfind(':', 0), 0u);
    EXPECT_NE(x.display(), y.display());

    Display* d = XOpenDisplay(y.display().c_str());
    ASSERT_NE(d, nullptr) << "cannot open " << y.display();
    EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);
    EXPECT_EQ(DisplayHeight(d, DefaultScreen(d)), 480);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, w);
    // XSync waits until the server has handled the map request, so the attribute query below sees
    // the window.
    XSync(d, False);
    XWindowAttributes attrs{};
    ASSERT_NE(XGetWindowAttributes(d, w, &attrs), 0);
    EXPECT_EQ(attrs.width, 10);
    XCloseDisplay(d);

    // The first server is not reachable over TCP.
    const std::string tcp = "127.0.0.1" + x.display();
    Display* overTcp = XOpenDisplay(tcp.c_str());
    EXPECT_EQ(overTcp, nullptr);
    if (overTcp)
        XCloseDisplay(overTcp);

    const pid_t pid = y.pid();
    y.stop();
    EXPECT_FALSE(processAlive(pid));
    EXPECT_TRUE(y.display().empty());
}

} // namespace
} // namespace kv::test
