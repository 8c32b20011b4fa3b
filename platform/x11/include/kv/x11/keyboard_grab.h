#pragma once
// An active grab of the whole keyboard for a program that draws its own
// windows through an XCB connection (the GUI toolkit's). The grab window is
// the root with owner events on: the program's own windows receive their key
// events as usual, and while the grab holds no other client sees a key, the
// window manager's key bindings and its window menu included. A passive key
// grab (XGrabKey) cannot do that under a desktop: the window manager already
// holds the combinations it binds.
//
// The toolkit may end the grab itself (its pop-ups grab and release the
// keyboard): the owner renews it while it needs it.

namespace kv::x11 {

enum class KeyboardGrab {
    Held,           ///< this connection holds the keyboard
    AlreadyGrabbed, ///< another client holds it at the moment
    Refused,        ///< not viewable, frozen, or a later grab was newer
    NoReply,        ///< the connection failed
};

/// Grabs (or renews the grab of) the keyboard on @p xcbConnection (an
/// xcb_connection_t*). Waits for the server's answer.
KeyboardGrab GrabWholeKeyboard(void* xcbConnection);
/// Releases it.
void UngrabWholeKeyboard(void* xcbConnection);
/// Gives the input focus to @p window (viewable, of this connection): while
/// the keyboard is held, keys go to the focused window only when it is one
/// of the holder's, and a window manager may refuse to activate it.
void FocusWindow(void* xcbConnection, unsigned long window);
/// The window that has the input focus (0 for none or on failure).
unsigned long FocusedWindow(void* xcbConnection);

} // namespace kv::x11
