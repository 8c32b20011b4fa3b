/*
 * Wraps four XCB requests on a connection the caller owns: an active keyboard grab on the first
 * screen's root with owner events on, its release, setting the input focus and reading it. Each
 * function returns quietly (NoReply, 0 or nothing) for a null or failed connection; the grab and
 * the focus query block on the server's reply, while the ungrab and the focus change are only
 * flushed.
 */
#include "kv/x11/keyboard_grab.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace kv::x11 {

KeyboardGrab GrabWholeKeyboard(void* xcbConnection)
{
    auto* c = static_cast<xcb_connection_t*>(xcbConnection);
    if (!c || xcb_connection_has_error(c))
        return KeyboardGrab::NoReply;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return KeyboardGrab::NoReply;
    const xcb_grab_keyboard_cookie_t cookie = xcb_grab_keyboard(c, 1, screen->root, XCB_CURRENT_TIME,
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(c, cookie, nullptr);
    if (!reply)
        return KeyboardGrab::NoReply;
    const uint8_t status = reply->status;
    std::free(reply);
    switch (status) {
    case XCB_GRAB_STATUS_SUCCESS: return KeyboardGrab::Held;
    case XCB_GRAB_STATUS_ALREADY_GRABBED: return KeyboardGrab::AlreadyGrabbed;
    // Any other status the server sends (invalid time, not viewable, frozen) becomes Refused.
    default: return KeyboardGrab::Refused;
    }
}

void UngrabWholeKeyboard(void* xcbConnection)
{
    auto* c = static_cast<xcb_connection_t*>(xcbConnection);
    if (!c || xcb_connection_has_error(c))
        return;
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
}

void FocusWindow(void* xcbConnection, unsigned long window)
{
    auto* c = static_cast<xcb_connection_t*>(xcbConnection);
    if (!c || xcb_connection_has_error(c) || !window)
        return;
    // If the window later becomes unviewable, the focus reverts to its parent.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, static_cast<xcb_window_t>(window), XCB_CURRENT_TIME);
    xcb_flush(c);
}

unsigned long FocusedWindow(void* xcbConnection)
{
    auto* c = static_cast<xcb_connection_t*>(xcbConnection);
    if (!c || xcb_connection_has_error(c))
        return 0;
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply)
        return 0;
    const unsigned long focus = reply->focus;
    std::free(reply);
    return focus;
}

} // namespace kv::x11
