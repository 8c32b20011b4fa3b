/*
 * Locks an X desktop for a kiosk-style session and ends listed programs that show a window.
 * LockDownOn grabs every key combination in lockTable on the root window and starts watching root
 * substructure and property changes. processEvents then feeds key events to judgeKey, and new,
 * mapped or newly active windows to checkWindow, which finds the owning pid through XRes and ends
 * the process by name. A single process-wide Xlib error handler counts errors for each lock's own
 * connection, so LockDownOn can tell which grabs another client already holds. open must succeed
 * before fd or processEvents do anything, and LockDownOff or the destructor releases the grabs.
 */
#include "kv/x11/desktop_lock.h"

#include "kv/log.h"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <set>
#include <utility>

namespace kv::x11 {

// checkWindow compares these names exactly with ProgramFileName's result, so a list entry must
// match that spelling character for character.
std::vector<std::string> defaultProgramsToEnd()
{
    return {"taskmgr.exe",          "gnome-system-monitor", "mate-system-monitor", "plasma-systemmonitor",
            "ksysguard",            "xfce4-taskmanager",    "lxtask",              "qps"};
}

// altMask starts as Mod1Mask and is replaced in open once the modifier that carries Alt or Meta is
// found.
struct DesktopLock::Impl {
    Options options;
    Display* dpy = nullptr;
    Window root = 0;
    Atom netActiveWindow = 0;
    unsigned altMask = Mod1Mask;
    bool locked = false;
    bool hasXRes = false;
    // Incremented by onXError through the pointer registered in openLocks. LockDownOn compares it
    // before and after an XSync to see whether a row's grabs failed.
    unsigned long errors = 0;
    std::vector<std::string> failed;
    std::string error;

    void handleKey(XKeyEvent& ev);
    void checkWindow(Window w);
    int windowPid(Window w);
    bool f7Held();
    std::vector<KeyCode> keycodesOf(unsigned long keysym);
};

namespace {

// Xlib's error handler is one for the whole process (the GUI toolkit may have
// set its own). Errors on the locks' connections are counted by their lock;
// every other error goes to the handler that was there before.
struct OpenConnection {
    Display* dpy;
    unsigned long* errors;
};
// A function-local static, so the list exists on first use no matter the order of static
// initialisation.
std::vector<OpenConnection>& openLocks()
{
    static std::vector<OpenConnection> locks;
    return locks;
}
XErrorHandler g_previousHandler = nullptr;
bool g_handlerInstalled = false;

// Returning 0 ignores the error on this lock's connection; Xlib's default handler would otherwise
// end the process.
int onXError(Display* dpy, XErrorEvent* event)
{
    for (const OpenConnection& lock : openLocks()) {
        if (lock.dpy == dpy) {
            ++*lock.errors;
            return 0;
        }
    }
    // When no earlier handler was recorded, the error is dropped.
    return g_previousHandler ? g_previousHandler(dpy, event) : 0;
}
} // namespace

DesktopLock::DesktopLock(Options options)
    : d_(std::make_unique<Impl>())
{
    d_->options = std::move(options);
}

// The entry is removed from openLocks before XCloseDisplay, so onXError never writes through the
// errors pointer of a destroyed lock. The handler itself stays installed.
DesktopLock::~DesktopLock()
{
    if (!d_->dpy)
        return;
    LockDownOff();
    auto& locks = openLocks();
    locks.erase(std::remove_if(locks.begin(), locks.end(),
                               [this](const OpenConnection& c) { return c.dpy == d_->dpy; }),
                locks.end());
    XCloseDisplay(d_->dpy);
}

// Calling open again after it has succeeded does nothing. An empty display option passes nullptr,
// so Xlib uses $DISPLAY.
bool DesktopLock::open()
{
    if (d_->dpy)
        return true;
    const char* name = d_->options.display.empty() ? nullptr : d_->options.display.c_str();
    Display* dpy = XOpenDisplay(name);
    if (!dpy) {
        d_->error = "cannot connect to the X display " + (name ? std::string(name) : std::string("$DISPLAY"));
        return false;
    }
    // Installed once for the process and never put back.
    if (!g_handlerInstalled) {
        g_previousHandler = XSetErrorHandler(onXError);
        g_handlerInstalled = true;
    }
    openLocks().push_back({dpy, &d_->errors});
    d_->dpy = dpy;
    d_->root = DefaultRootWindow(dpy);
    d_->netActiveWindow = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    int event = 0, error = 0, major = 0, minor = 0;
    // XResQueryClientIds, used by windowPid, needs XRes 1.2. Without it, windows are never traced
    // to programs.
    d_->hasXRes = XResQueryExtension(dpy, &event, &error) && XResQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 2));
    if (!d_->hasXRes)
        kv::log::warning("Desktop lock: the X server has no XRes 1.2: windows cannot be traced to their programs");

    // Alt is whichever modifier carries the Alt or Meta keys.
    if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
        // Takes the first of Mod1 to Mod5 holding an Alt or Meta key. Setting mod past
        // Mod5MapIndex ends the outer loop as well. Example: Alt_L in Mod1 gives 1 << 3, which is
        // Mod1Mask.
        for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
                if (!code)
                    continue;
                const KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, 0);
                if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) {
                    d_->altMask = 1u << mod;
                    mod = Mod5MapIndex + 1;
                    break;
                }
            }
        }
        XFreeModifiermap(map);
    }
    return true;
}

int DesktopLock::fd() const
{
    return d_->dpy ? ConnectionNumber(d_->dpy) : -1;
}

bool DesktopLock::locked() const
{
    return d_->locked;
}

std::vector<std::string> DesktopLock::failedGrabs() const
{
    return d_->failed;
}

std::string DesktopLock::error() const
{
    return d_->error;
}

// Reads the whole keyboard mapping and checks only the first two levels, plain and shifted. It
// returns every keycode that produces the keysym, or nothing if the mapping cannot be read.
std::vector<KeyCode> DesktopLock::Impl::keycodesOf(unsigned long keysym)
{
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    std::vector<KeyCode> codes;
    if (!syms)
        return codes;
    for (int code = minCode; code <= maxCode; ++code) {
        for (int level = 0; level < std::min(perCode, 2); ++level) {
            if (syms[(code - minCode) * perCode + level] == keysym) {
                codes.push_back(static_cast<KeyCode>(code));
                break;
            }
        }
    }
    XFree(syms);
    return codes;
}

// Each row's Ctrl, Alt and Shift flags become X modifier masks, using the discovered altMask for
// Alt. Rows that cannot be grabbed are listed in failed and do not stop the lock.
bool DesktopLock::LockDownOn()
{
    if (!open()) {
        kv::log::warning("Desktop lock: " + d_->error);
        return false;
    }
    if (d_->locked)
        return true;
    Display* dpy = d_->dpy;
    d_->failed.clear();
    const unsigned allModifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    std::set<std::pair<KeyCode, unsigned>> grabbed;
    for (const LockRow& row : lockTable()) {
        unsigned required = 0;
        if (row.required & Ctrl)
            required |= ControlMask;
        if (row.required & Alt)
            required |= d_->altMask;
        if (row.required & Shift)
            required |= ShiftMask;
        const unsigned long before = d_->errors;
        bool anyKey = false;
        for (unsigned long sym : row.keysyms) {
            for (KeyCode code : d_->keycodesOf(sym)) {
                anyKey = true;
                // AnyModifier covers every modifier state in one grab.
                if (required == 0) {
                    if (grabbed.insert({code, AnyModifier}).second)
                        XGrabKey(dpy, code, AnyModifier, d_->root, False, GrabModeAsync, GrabModeAsync);
                    continue;
                }
                // Every modifier set holding the required ones, Caps Lock and
                // Num Lock included.
                const unsigned others = allModifiers & ~required;
                // Walks every subset of the other modifiers, down to zero, so the combination
                // still matches with Caps Lock, Num Lock or extra keys down. Example: required
                // ControlMask leaves 7 other bits, giving 128 grabs per keycode. The grabbed set
                // skips pairs already grabbed by an earlier row or keysym.
                for (unsigned extra = others;; extra = (extra - 1) & others) {
                    if (grabbed.insert({code, required | extra}).second)
                        XGrabKey(dpy, code, required | extra, d_->root, False, GrabModeAsync, GrabModeAsync);
                    if (extra == 0)
                        break;
                }
            }
        }
        XSync(dpy, False);
        // The XSync above makes the server report any BadAccess now, so a change in the error
        // count belongs to this row.
        if (!anyKey || d_->errors != before) {
            d_->failed.emplace_back(row.text);
            kv::log::warning(std::string("Desktop lock: ") + row.text +
                             (anyKey ? " is held by another program and is not locked" : " has no key on this keyboard"));
        }
    }
    // The window watcher: windows created and mapped on the root, and the
    // desktop's active window.
    XSelectInput(dpy, d_->root, SubstructureNotifyMask | PropertyChangeMask);
    XSync(dpy, False);
    // Set only after all grabs and the event selection are done, so processEvents ignores events
    // until then.
    d_->locked = true;
    kv::log::info("Desktop locked");
    return true;
}

// Removes every passive key grab this connection holds on the root, whichever row made it.
void DesktopLock::LockDownOff()
{
    if (!d_->dpy || !d_->locked)
        return;
    d_->locked = false;
    XUngrabKey(d_->dpy, AnyKey, AnyModifier, d_->root);
    // A grab that a key press made active ends now, not at the key's release.
    XUngrabKeyboard(d_->dpy, CurrentTime);
    XSelectInput(d_->dpy, d_->root, NoEventMask);
    XSync(d_->dpy, False);
    kv::log::info("Desktop unlocked");
}

// XQueryKeymap returns 256 bits, one per keycode: keycode 73 is byte 9, bit 1.
bool DesktopLock::Impl::f7Held()
{
    char keys[32] = {};
    XQueryKeymap(dpy, keys);
    for (KeyCode code : keycodesOf(XK_F7)) {
        if (keys[code / 8] & (1 << (code % 8)))
            return true;
    }
    return false;
}

// The level-0 keysym is lowercased so Shift does not change which row matches. F7 is queried only
// for p, the one key where judgeKey uses it. Only an Operator verdict triggers a callback here.
void DesktopLock::Impl::handleKey(XKeyEvent& ev)
{
    KeySym sym = XLookupKeysym(&ev, 0);
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    unsigned held = 0;
    if (ev.state & ControlMask)
        held |= Ctrl;
    if (ev.state & altMask)
        held |= Alt;
    if (ev.state & ShiftMask)
        held |= Shift;
    const bool f7 = lower == XK_p && f7Held();
    const KeyVerdict verdict = judgeKey(lower, held, f7);
    kv::log::debug("Desktop lock: key " + std::to_string(lower) + " modifiers " + std::to_string(held) +
                   (f7 ? " F7 held" : "") + (ev.type == KeyPress ? " down" : " up") + " -> " +
                   (verdict == KeyVerdict::Pass ? "pass" : verdict == KeyVerdict::Swallow ? "swallow" : "operator"));
    if (verdict == KeyVerdict::Operator) {
        kv::log::info("Operator key combination");
        if (options.onOperator)
            options.onOperator();
    }
}

// Gives -1 without XRes or for window 0. If several values carry a pid, the last one wins.
int DesktopLock::Impl::windowPid(Window w)
{
    if (!hasXRes || !w)
        return -1;
    XResClientIdSpec wanted;
    wanted.client = w;
    wanted.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    int pid = -1;
    if (XResQueryClientIds(dpy, 1, &wanted, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            if (values[i].spec.mask & XRES_CLIENT_ID_PID_MASK)
                pid = XResGetClientPid(&values[i]);
        }
        XResClientIdsDestroy(count, values);
    }
    return pid;
}

// KillProcessByName ends every process with that name, not just the owner of this window. The
// first matching list entry ends the search.
void DesktopLock::Impl::checkWindow(Window w)
{
    const int pid = windowPid(w);
    if (pid <= 0)
        return;
    const std::string name = ProgramFileName(pid);
    if (name.empty())
        return;
    for (const std::string& end : options.programsToEnd) {
        if (name != end)
            continue;
        const int ended = KillProcessByName(end);
        kv::log::warning("Desktop lock: " + end + " showed a window; processes ended: " + std::to_string(ended));
        if (options.onProgramEnded)
            options.onProgramEnded(end);
        return;
    }
}

// XPending drains only events already received or readable without blocking, so this suits polling
// fd(). Events that arrive while unlocked are read and dropped.
void DesktopLock::processEvents()
{
    Display* dpy = d_->dpy;
    if (!dpy)
        return;
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (!d_->locked)
            continue;
        switch (ev.type) {
        case KeyPress:
        case KeyRelease:
            d_->handleKey(ev.xkey);
            break;
        case CreateNotify:
            d_->checkWindow(ev.xcreatewindow.window);
            break;
        case MapNotify:
            d_->checkWindow(ev.xmap.window);
            break;
        case PropertyNotify:
            if (ev.xproperty.window == d_->root && ev.xproperty.atom == d_->netActiveWindow &&
                ev.xproperty.state == PropertyNewValue) {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0, rest = 0;
                unsigned char* data = nullptr;
                // Reads a single 32-bit item. Any other format or count leaves active at 0, which
                // windowPid rejects.
                if (XGetWindowProperty(dpy, d_->root, d_->netActiveWindow, 0, 1, False, XA_WINDOW, &type, &format,
                                       &items, &rest, &data) == Success &&
                    data) {
                    const Window active = (format == 32 && items == 1) ? *reinterpret_cast<Window*>(data) : 0;
                    XFree(data);
                    d_->checkWindow(active);
                }
            }
            break;
        default:
            break;
        }
    }
}

} // namespace kv::x11
