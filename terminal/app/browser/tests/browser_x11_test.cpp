// The customer window on a private X server, with xdotool as the customer's
// keyboard and mouse: full screen over the whole display, the lock table's
// combinations swallowed while plain keys reach the page, the operator's
// combinations, and integrated mode without the lock. With KV_SCREENSHOT_DIR
// set, a picture of the full-screen window is kept there.

#include "test_pages.h"

#include "kv/test/support.h"
#include "kv/test/x11_desktop.h"
#include "kv/test/xvfb.h"
#include "kv/x11/desktop_lock.h"

#include <QImage>
#include <QScreen>
#include <QToolButton>
#include <QWindow>

#include <cstdlib>

using namespace kiostar;
using namespace kiostar::test;

namespace {

kv::test::ProgramDisplay& display()
{
    return engineDisplay("kiosk_browser_x11_test", "1024x768x24");
}

class BrowserX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kv::test::findProgram("xdotool").empty())
            KV_SERVICE_UNAVAILABLE("xdotool is not installed");
        if (!display().ready())
            KV_SERVICE_UNAVAILABLE(display().error());
        ASSERT_TRUE(server.start());
        server.page("/cashin", countingPage(server.base()));
        server.answer("/pic.svg", {pictureSvg(), "image/svg+xml"});
    }

    void show(bool standAlone)
    {
        TfrmWB::Options o;
        o.cashInUrl = QUrl(server.base() + "/cashin");
        o.standAlone = [standAlone] { return standAlone; };
        o.showBackOffice = [this] { ++backOfficeCalls; };
        window = std::make_unique<TfrmWB>(o);
        window->ShowOnTop();
        ASSERT_TRUE(kv::test::runEventsUntil(
            [&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
        ASSERT_TRUE(pageReady(window->browser()));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return QGuiApplication::focusWindow() == window->windowHandle(); }))
            << "the window did not get the keyboard";
        // Keys typed before the page itself has the focus are lost: wait
        // until the engine gave the focus to the page's field.
        ASSERT_TRUE(kv::test::runEventsUntil([&] {
            return js(window->browser()->page(),
                      "document.getElementById('field').focus(); "
                      "document.hasFocus() && document.activeElement.id === 'field'")
                .toBool();
        })) << "the page did not get the keyboard";
    }

    void xdotool(const std::vector<std::string>& args) { kv::test::xdotool(xvfb, args); }

    /// The keys the page received (without the modifier keys' own presses),
    /// once @p last has arrived.
    QStringList pageKeysUntil(const QString& last)
    {
        QStringList keys;
        const bool arrived = kv::test::runEventsUntil([&] {
            keys = js(window->browser()->page(), "keys").toStringList();
            return keys.contains(last);
        });
        EXPECT_TRUE(arrived) << "the page never got " << last.toStdString() << ": "
                             << keys.join(' ').toStdString();
        QStringList plain;
        for (const QString& k : keys) {
            if (!k.endsWith("Control") && !k.endsWith("Shift") && !k.endsWith("Alt") && !k.endsWith("Meta") &&
                k != "F7")
                plain << k;
        }
        return plain;
    }

    long rootCardinal(const char* name) { return kv::test::rootCardinal(xvfb.display(), name); }

    const kv::test::XvfbServer& xvfb = display().xvfb();
    const kv::test::TempDir& home = display().home();
    PageServer server;
    std::unique_ptr<TfrmWB> window;
    int backOfficeCalls = 0;
};

} // namespace

TEST_F(BrowserX11Test, StandAloneFullScreenLockedAndTheOperatorCombination)
{
    show(true);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(window->geometry(), QGuiApplication::primaryScreen()->geometry());
    EXPECT_TRUE(window->lockedDown());
    ASSERT_NE(window->desktopLock(), nullptr);
    EXPECT_TRUE(window->desktopLock()->failedGrabs().empty());

    // The whole display shows the window: page, keyboard panel, button.
    window->findChild<QToolButton*>("Button_1")->click();
    QImage shot;
    ASSERT_TRUE(kv::test::runEventsUntil([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // The page's green target, and the keyboard over the page's white.
        return shot.pixelColor(200, 150) == QColor("#33aa66") && shot.pixelColor(5, 700) != QColor(Qt::white);
    })) << "the page or the keyboard is not on the display";
    EXPECT_EQ(shot.size(), QSize(1024, 768));
    if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep)
        shot.save(QString::fromLocal8Bit(keep) + "/kiosk-browser-fullscreen.png");
    window->findChild<QToolButton*>("Button_1")->click();

    // Plain keys reach the page; the table's combinations do not, and F5
    // does not reload it.
    xdotool({"type", "--delay", "30", "ab"});
    EXPECT_EQ(pageKeysUntil("b"), QStringList({"a", "b"}));
    xdotool({"key", "--delay", "30", "F5", "ctrl+f", "ctrl+o", "ctrl+n", "ctrl+p", "ctrl+shift+p", "alt+Tab",
             "alt+F4", "ctrl+Escape", "ctrl+shift+Escape", "Super_L", "shift+F5", "z"});
    EXPECT_EQ(pageKeysUntil("z"), QStringList({"a", "b", "z"}));
    EXPECT_EQ(js(window->browser()->page(), "document.getElementById('field').value").toString(), "abz");
    EXPECT_EQ(server.hits("/cashin"), 1);
    EXPECT_EQ(backOfficeCalls, 0);
    EXPECT_TRUE(window->isVisible());

    // The operator: the back-office window is asked for; this window stays,
    // locked, until the program hides it.
    xdotool({"key", "ctrl+alt+shift+p"});
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return backOfficeCalls >= 1; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->lockedDown());
    window->hide();
    EXPECT_EQ(window->browser(), nullptr);
    EXPECT_FALSE(window->lockedDown());
}

TEST_F(BrowserX11Test, F7HeldWithCtrlShiftPIsTheOperator)
{
    show(true);
    if (HasFatalFailure())
        return;
    xdotool({"key", "ctrl+shift+p", "y"});
    EXPECT_EQ(pageKeysUntil("y"), QStringList({"y"}));
    EXPECT_EQ(backOfficeCalls, 0);
    xdotool({"keydown", "F7"});
    // "Held" is read when the lock handles the event: F7 stays down until then.
    xdotool({"key", "ctrl+shift+p"});
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return backOfficeCalls >= 1; }));
    xdotool({"keyup", "F7"});
}

TEST_F(BrowserX11Test, IntegratedModeLeavesTheDesktopUnlockedAndStillSwallowsClicks)
{
    show(false);
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(window->lockedDown());
    xdotool({"key", "--delay", "30", "alt+Tab", "ctrl+f", "z"});
    const QStringList keys = pageKeysUntil("z");
    EXPECT_TRUE(keys.contains("ATab")) << keys.join(' ').toStdString();
    EXPECT_TRUE(keys.contains("Cf")) << keys.join(' ').toStdString();

    // The display's own double and right clicks over the target.
    xdotool({"mousemove", "300", "200", "click", "1"});
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return counts(window->browser()->page())["click"].toInt() == 1; }));
    xdotool({"sleep", "1", "click", "--repeat", "2", "--delay", "80", "1"});
    xdotool({"click", "3", "sleep", "1", "click", "1"});
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return counts(window->browser()->page())["click"].toInt() >= 3; }));
    const QJsonObject c = counts(window->browser()->page());
    EXPECT_EQ(c["click"].toInt(), 3);
    EXPECT_EQ(c["dblclick"].toInt(), 0);
    EXPECT_EQ(c["rightdown"].toInt(), 0);
    EXPECT_EQ(c["contextmenu"].toInt(), 0);
}

// A venue's PC may run a desktop. Its window manager binds keys of its own
// (close, window menu, desktops, switching): none reaches it while the
// customer window shows, the page still gets plain keys, the operator's
// combination still works, and the window comes back when something
// minimises or unmaps it.
TEST_F(BrowserX11Test, UnderAWindowManagerItsKeysNeverReachIt)
{
    if (kv::test::findProgram("openbox").empty())
        KV_SERVICE_UNAVAILABLE("openbox is not installed");
    kv::test::ChildProcess wm;
    ASSERT_EQ(kv::test::startOpenbox(wm, xvfb, home.path()), "");

    show(true);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return window->holdsKeyboard(); }));
    const long desktop = rootCardinal("_NET_CURRENT_DESKTOP");
    const int popups = kv::test::popupsMapped(xvfb.display());

    xdotool({"type", "--delay", "30", "ab"});
    EXPECT_EQ(pageKeysUntil("b"), QStringList({"a", "b"}));
    // Close, window menu, next desktop, next window, show desktop.
    xdotool({"key", "--delay", "60", "alt+F4", "alt+space", "ctrl+alt+Right", "alt+Tab", "super+d", "z"});
    pageKeysUntil("z");
    EXPECT_EQ(js(window->browser()->page(), "document.getElementById('field').value").toString().right(1), "z");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowHandle()->isExposed());
    EXPECT_EQ(QGuiApplication::focusWindow(), window->windowHandle());
    EXPECT_EQ(rootCardinal("_NET_CURRENT_DESKTOP"), desktop);
    EXPECT_EQ(kv::test::popupsMapped(xvfb.display()), popups) << "the window manager opened a menu";
    EXPECT_EQ(backOfficeCalls, 0);

    // The operator's combination still opens the way to the back office.
    xdotool({"key", "ctrl+alt+shift+p"});
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return backOfficeCalls >= 1; }));
    EXPECT_TRUE(window->holdsKeyboard());

    window->ShowOnTop();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return window->holdsKeyboard() && window->windowHandle()->isExposed(); }));
    // Taken away behind the program's back: back at once.
    const std::string id = std::to_string(window->winId());
    for (const char* how : {"windowminimize", "windowunmap"}) {
        SCOPED_TRACE(how);
        xdotool({how, id});
        EXPECT_TRUE(kv::test::runEventsUntil([&] {
            return window->isVisible() && window->windowHandle()->isExposed() && !window->isMinimized() &&
                QGuiApplication::focusWindow() == window->windowHandle();
        })) << "the customer window did not come back with the keyboard";
    }
    EXPECT_TRUE(window->lockedDown());
}
