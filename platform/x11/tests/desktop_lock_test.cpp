// The desktop lock on a private X server, driven by xdotool as a user's
// keyboard: the lock table's combinations never reach the focused window
// while plain keys do, the operator combinations are reported, the window
// watcher ends listed programs when they show a window, and LockDownOff
// gives everything back.

#include "kv/x11/desktop_lock.h"
#include "kv/x11/key_table.h"

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace kv::x11;
namespace fs = std::filesystem;

namespace {

int g_grabErrors = 0;
int countErrors(Display*, XErrorEvent*)
{
    ++g_grabErrors;
    return 0;
}

bool isModifierKey(KeySym sym)
{
    switch (sym) {
    case XK_Control_L: case XK_Control_R: case XK_Shift_L: case XK_Shift_R: case XK_Alt_L: case XK_Alt_R:
    case XK_Meta_L: case XK_Meta_R: case XK_Caps_Lock: case XK_Num_Lock:
        return true;
    default:
        return false;
    }
}

/// A private X server, a focused window standing for the page, and the lock.
class DesktopLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kv::test::findProgram("xdotool").empty())
            KV_SERVICE_UNAVAILABLE("xdotool is not installed");
        if (!xvfb_.start())
            KV_SERVICE_UNAVAILABLE(xvfb_.error());
        client_ = XOpenDisplay(xvfb_.display().c_str());
        ASSERT_NE(client_, nullptr);
        window_ = XCreateSimpleWindow(client_, DefaultRootWindow(client_), 0, 0, 300, 200, 0, 0, 0);
        XSelectInput(client_, window_, KeyPressMask | StructureNotifyMask);
        XMapWindow(client_, window_);
        for (XEvent ev;;) {
            XNextEvent(client_, &ev);
            if (ev.type == MapNotify)
                break;
        }
        XSetInputFocus(client_, window_, RevertToPointerRoot, CurrentTime);
        XSync(client_, False);

        DesktopLock::Options options;
        options.display = xvfb_.display();
        options.onOperator = [this] { ++operatorCalls_; };
        options.programsToEnd = {"taskmgr.exe", uniqueName()};
        lock_ = std::make_unique<DesktopLock>(options);
    }

    void TearDown() override
    {
        lock_.reset();
        if (client_)
            XCloseDisplay(client_);
    }

    std::string uniqueName() const { return "kv-monitor-" + std::to_string(::getpid()); }

    /// Runs xdotool with @p args on the test display.
    void xdotool(const std::vector<std::string>& args) { kv::test::xdotool(xvfb_, args); }

    /// Handles the lock's events and reads the focused window's key presses
    /// until @p sentinel arrived there. Returns the keys seen before it.
    std::vector<KeySym> keysUntil(KeySym sentinel)
    {
        std::vector<KeySym> seen;
        bool done = false;
        const bool arrived = kv::test::waitFor([&] {
            lock_->processEvents();
            while (XPending(client_) > 0) {
                XEvent ev;
                XNextEvent(client_, &ev);
                if (ev.type != KeyPress)
                    continue;
                const KeySym sym = XLookupKeysym(&ev.xkey, 0);
                if (sym == sentinel)
                    done = true;
                else if (!done && !isModifierKey(sym))
                    seen.push_back(sym);
            }
            return done;
        });
        EXPECT_TRUE(arrived) << "the plain key after the combination never reached the window";
        return seen;
    }

    /// Presses the xdotool key combination @p combo followed by a plain "x";
    /// true when @p key reached the focused window.
    bool reachesWindow(const std::string& combo, KeySym key)
    {
        xdotool({"key", "--clearmodifiers", combo, "x"});
        for (KeySym s : keysUntil(XK_x)) {
            if (s == key)
                return true;
        }
        return false;
    }

    /// Tries to grab @p keysym with @p mods from another client; true when
    /// the X server allowed it (no one else holds it).
    bool otherClientCanGrab(KeySym keysym, unsigned mods)
    {
        g_grabErrors = 0;
        XErrorHandler old = XSetErrorHandler(countErrors);
        const KeyCode code = XKeysymToKeycode(client_, keysym);
        XGrabKey(client_, code, mods, DefaultRootWindow(client_), False, GrabModeAsync, GrabModeAsync);
        XSync(client_, False);
        XUngrabKey(client_, code, mods, DefaultRootWindow(client_));
        XSync(client_, False);
        XSetErrorHandler(old);
        return g_grabErrors == 0;
    }

    long rootEventMasks()
    {
        XWindowAttributes attrs;
        XGetWindowAttributes(client_, DefaultRootWindow(client_), &attrs);
        return attrs.all_event_masks;
    }

    kv::test::XvfbServer xvfb_;
    Display* client_ = nullptr;
    Window window_ = 0;
    std::unique_ptr<DesktopLock> lock_;
    int operatorCalls_ = 0;
};

struct KeyCase {
    const char* combo; ///< xdotool's spelling
    KeySym key;        ///< what the focused window would see
    KeyVerdict verdict;
};

const KeyCase kKeyCases[] = {
    {"F5", XK_F5, KeyVerdict::Swallow},
    {"shift+F5", XK_F5, KeyVerdict::Swallow},
    {"ctrl+Escape", XK_Escape, KeyVerdict::Swallow},
    {"ctrl+shift+Escape", XK_Escape, KeyVerdict::Swallow},
    {"alt+F4", XK_F4, KeyVerdict::Swallow},
    {"Super_L", XK_Super_L, KeyVerdict::Swallow},
    {"Super_R", XK_Super_R, KeyVerdict::Swallow},
    {"alt+Tab", XK_Tab, KeyVerdict::Swallow},
    {"ctrl+f", XK_f, KeyVerdict::Swallow},
    {"ctrl+o", XK_o, KeyVerdict::Swallow},
    {"ctrl+n", XK_n, KeyVerdict::Swallow},
    {"ctrl+p", XK_p, KeyVerdict::Swallow},
    {"ctrl+shift+p", XK_p, KeyVerdict::Swallow},
    {"ctrl+alt+p", XK_p, KeyVerdict::Swallow},
    {"ctrl+alt+shift+p", XK_p, KeyVerdict::Operator},
    // Plain keys and combinations outside the table reach the page.
    {"p", XK_p, KeyVerdict::Pass},
    {"shift+p", XK_p, KeyVerdict::Pass},
    {"alt+p", XK_p, KeyVerdict::Pass},
    {"F4", XK_F4, KeyVerdict::Pass},
    {"Escape", XK_Escape, KeyVerdict::Pass},
    {"Tab", XK_Tab, KeyVerdict::Pass},
    {"ctrl+a", XK_a, KeyVerdict::Pass},
    {"shift+Tab", XK_Tab, KeyVerdict::Pass},
};

} // namespace

TEST(LockTable, Verdicts)
{
    // The table alone, without a display.
    EXPECT_EQ(judgeKey(XK_F5, 0, false), KeyVerdict::Swallow);
    EXPECT_EQ(judgeKey(XK_p, Ctrl | Alt | Shift, false), KeyVerdict::Operator);
    EXPECT_EQ(judgeKey(XK_p, Ctrl | Shift, true), KeyVerdict::Operator);
    EXPECT_EQ(judgeKey(XK_p, Ctrl, true), KeyVerdict::Swallow);
    EXPECT_EQ(judgeKey(XK_p, Shift, true), KeyVerdict::Pass);
    EXPECT_EQ(judgeKey(XK_p, Alt | Shift, false), KeyVerdict::Pass);
    EXPECT_EQ(judgeKey(XK_Escape, Ctrl | Shift, false), KeyVerdict::Swallow);
    EXPECT_EQ(judgeKey(XK_Tab, Shift, false), KeyVerdict::Pass);
}

TEST_F(DesktopLockTest, CombinationsSwallowedPlainKeysReachTheWindow)
{
    ASSERT_TRUE(lock_->LockDownOn()) << lock_->error();
    EXPECT_TRUE(lock_->failedGrabs().empty());
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.combo);
        operatorCalls_ = 0;
        EXPECT_EQ(reachesWindow(c.combo, c.key), c.verdict == KeyVerdict::Pass);
        if (c.verdict == KeyVerdict::Operator)
            EXPECT_GE(operatorCalls_, 1);
        else
            EXPECT_EQ(operatorCalls_, 0);
    }

    // Num Lock and Caps Lock on change nothing.
    xdotool({"key", "Num_Lock", "Caps_Lock"});
    for (const char* combo : {"ctrl+f", "F5", "alt+Tab"}) {
        SCOPED_TRACE(std::string("locks on: ") + combo);
        EXPECT_FALSE(reachesWindow(combo, std::string(combo) == "F5" ? XK_F5
                                          : std::string(combo) == "ctrl+f" ? XK_f : XK_Tab));
    }
    EXPECT_TRUE(reachesWindow("a", XK_a));
    xdotool({"key", "Num_Lock", "Caps_Lock"});
}

TEST_F(DesktopLockTest, F7HeldWithCtrlShiftPIsTheOperator)
{
    ASSERT_TRUE(lock_->LockDownOn()) << lock_->error();
    xdotool({"keydown", "F7"});
    EXPECT_FALSE(reachesWindow("ctrl+shift+p", XK_p));
    EXPECT_GE(operatorCalls_, 1);

    operatorCalls_ = 0;
    EXPECT_FALSE(reachesWindow("ctrl+p", XK_p)); // Ctrl+P, not the operator's
    EXPECT_EQ(operatorCalls_, 0);
    EXPECT_TRUE(reachesWindow("shift+p", XK_p));
    EXPECT_EQ(operatorCalls_, 0);
    xdotool({"keyup", "F7"});

    // Without F7 Ctrl+Shift+P is only swallowed.
    EXPECT_FALSE(reachesWindow("ctrl+shift+p", XK_p));
    EXPECT_EQ(operatorCalls_, 0);
}

TEST_F(DesktopLockTest, LockDownOffReleasesEverything)
{
    ASSERT_TRUE(lock_->LockDownOn()) << lock_->error();
    EXPECT_FALSE(otherClientCanGrab(XK_F5, 0));
    EXPECT_NE(rootEventMasks() & SubstructureNotifyMask, 0);

    lock_->LockDownOff();
    EXPECT_FALSE(lock_->locked());
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.combo);
        EXPECT_TRUE(reachesWindow(c.combo, c.key));
    }
    EXPECT_EQ(operatorCalls_, 0);
    // No grab and no window watch is left behind.
    EXPECT_TRUE(otherClientCanGrab(XK_F5, 0));
    EXPECT_TRUE(otherClientCanGrab(XK_p, ControlMask | ShiftMask | Mod1Mask | Mod2Mask));
    EXPECT_TRUE(otherClientCanGrab(XK_Super_L, Mod4Mask));
    EXPECT_EQ(rootEventMasks() & SubstructureNotifyMask, 0);

    // And it locks again.
    ASSERT_TRUE(lock_->LockDownOn());
    EXPECT_FALSE(reachesWindow("ctrl+p", XK_p));
    EXPECT_TRUE(reachesWindow("p", XK_p));
}

TEST_F(DesktopLockTest, CombinationHeldByAnotherProgramIsReported)
{
    // Another client (a desktop's own shortcut) holds Ctrl+F first.
    const KeyCode f = XKeysymToKeycode(client_, XK_f);
    XGrabKey(client_, f, ControlMask, DefaultRootWindow(client_), False, GrabModeAsync, GrabModeAsync);
    XSync(client_, False);
    ASSERT_TRUE(lock_->LockDownOn());
    EXPECT_EQ(lock_->failedGrabs(), std::vector<std::string>{"Ctrl+F"});
    // The rest of the table is still locked.
    EXPECT_FALSE(reachesWindow("ctrl+p", XK_p));
    EXPECT_FALSE(reachesWindow("F5", XK_F5));
}

TEST_F(DesktopLockTest, ListedProgramEndedWhenItShowsAWindow)
{
    kv::test::TempDir dir("kv-x11-watch");
    const std::string built = kv::test::binDir() + "/../tests/taskmgr.exe";
    ASSERT_TRUE(fs::exists(built)) << built;
    auto copyAs = [&](const std::string& name) {
        fs::copy_file(built, dir.file(name));
        return dir.file(name);
    };
    auto startAndWait = [&](kv::test::ChildProcess& p, const std::string& path, const std::string& name,
                            std::vector<std::string> args) {
        kv::test::ChildProcess::Options o;
        o.env = xvfb_.env();
        o.stdoutFile = dir.file(name + ".out");
        args.insert(args.begin(), path);
        ASSERT_TRUE(p.start(args, o));
        ASSERT_TRUE(kv::test::waitFor([&] {
            lock_->processEvents();
            return kv::test::slurp(dir.file(name + ".out")).find("ready") != std::string::npos;
        }));
    };
    ASSERT_TRUE(lock_->LockDownOn());

    // A program not on the list keeps its window; one whose file name only
    // differs in letter case from a listed name, started without a window,
    // is ended with it (every process of that name goes).
    kv::test::ChildProcess notepad, quiet, monitor;
    startAndWait(notepad, copyAs("notepad"), "notepad", {});
    startAndWait(quiet, copyAs(uniqueName() + "-quiet"), "quiet", {"--no-window"});
    const std::string upper = dir.file("KV-MONITOR-" + std::to_string(::getpid()));
    fs::copy_file(built, upper);
    kv::test::ChildProcess sameNameOtherCase;
    startAndWait(sameNameOtherCase, upper, "upper", {"--no-window"});

    kv::test::ChildProcess::Options o;
    o.env = xvfb_.env();
    ASSERT_TRUE(monitor.start({copyAs(uniqueName())}, o));
    EXPECT_TRUE(kv::test::waitFor([&] {
        lock_->processEvents();
        return !monitor.running();
    })) << "the listed program kept its window";
    EXPECT_TRUE(kv::test::waitFor([&] { return !sameNameOtherCase.running(); }));
    EXPECT_TRUE(notepad.running());
    EXPECT_TRUE(quiet.running());

    // The task manager's own name, as built.
    kv::test::ChildProcess taskmgr;
    ASSERT_TRUE(taskmgr.start({built}, o));
    EXPECT_TRUE(kv::test::waitFor([&] {
        lock_->processEvents();
        return !taskmgr.running();
    }));
}

TEST(KillProcessByName, NameOrPathLetterCaseIgnored)
{
    kv::test::TempDir dir("kv-x11-kill");
    const std::string built = kv::test::binDir() + "/../tests/taskmgr.exe";
    ASSERT_TRUE(fs::exists(built));
    const std::string tag = std::to_string(::getpid());
    struct Case {
        std::string file;
        bool ended;
    } cases[] = {
        {"Kill-Me-" + tag, true}, {"kill-me-" + tag + ".bak", false}, {"other-" + tag, true}, {"kill-" + tag, false}};
    std::vector<std::unique_ptr<kv::test::ChildProcess>> procs;
    for (const Case& c : cases) {
        fs::copy_file(built, dir.file(c.file));
        procs.push_back(std::make_unique<kv::test::ChildProcess>());
        kv::test::ChildProcess::Options o;
        o.stdoutFile = dir.file(c.file + ".out");
        ASSERT_TRUE(procs.back()->start({dir.file(c.file), "--no-window"}, o));
        ASSERT_TRUE(kv::test::waitFor(
            [&] { return kv::test::slurp(dir.file(c.file + ".out")).find("ready") != std::string::npos; }));
    }
    EXPECT_EQ(ProgramFileName(procs[0]->pid()), cases[0].file);
    EXPECT_EQ(KillProcessByName("KILL-ME-" + tag), 1);
    // The whole path, in another letter case.
    std::string path = dir.file(cases[2].file);
    for (char& ch : path)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(KillProcessByName(path), 1);
    for (size_t i = 0; i < procs.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        if (cases[i].ended)
            EXPECT_TRUE(kv::test::waitFor([&] { return !procs[i]->running(); }));
        else
            EXPECT_TRUE(procs[i]->running());
    }
    EXPECT_EQ(KillProcessByName(""), 0);
}
