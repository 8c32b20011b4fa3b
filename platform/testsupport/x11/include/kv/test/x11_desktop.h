#pragma once
// What a test sees of a private X display from outside the program under
// test: window properties, the pop-ups mapped on it, and a window manager
// (openbox) running on it. Plain Xlib; each call opens its own connection.

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <string>
#include <vector>

namespace kv::test {

/// Up to @p count cardinals of @p window's property @p name (the root
/// window for 0); empty when the property is absent.
std::vector<long> windowCardinals(const std::string& display, unsigned long window, const char* name, int count);

/// A cardinal property of the root window (-1 when absent).
long rootCardinal(const std::string& display, const char* name);

/// Mapped override-redirect windows on the display (menus, pop-ups); -1
/// when the display cannot be opened.
int popupsMapped(const std::string& display);

/// Starts openbox on @p xvfb with @p home as its home folder (its log goes
/// there as openbox.log) and waits until it manages the display. Empty on
/// success, else why it did not start.
std::string startOpenbox(ChildProcess& wm, const XvfbServer& xvfb, const std::string& home);

} // namespace kv::test
