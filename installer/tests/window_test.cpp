/*
 * Checks IsWindowOpen against a private X server: a mapped top-level window is found by its whole
 * title in any letter case, while a shorter title, an empty title or a destroyed window is not.
 */
#include "installer/system.h"

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

using namespace installer;

TEST(Windows, FindsATopLevelWindowByTitle)
{
    kv::test::XvfbServer x;
    if (!x.start())
        KV_SERVICE_UNAVAILABLE(x.error());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(d, w, "Korvellin Brimwell Server");
    XMapWindow(d, w);
    // XSync makes the server handle the create, name and map requests before the lookup runs.
    XSync(d, False);

    EXPECT_TRUE(IsWindowOpen("Korvellin Brimwell Server"));
    EXPECT_TRUE(IsWindowOpen("KORVELLIN BRIMWELL SERVER"));
    EXPECT_FALSE(IsWindowOpen("Korvellin Brimwell"));
    EXPECT_FALSE(IsWindowOpen(""));

    XDestroyWindow(d, w);
    XSync(d, False);
    EXPECT_FALSE(IsWindowOpen("Korvellin Brimwell Server"));
    XCloseDisplay(d);
    ::unsetenv("DISPLAY");
    x.stop();
}
