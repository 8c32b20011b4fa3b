// The customer window offscreen, on pages served by the test itself: the
// fresh browser of each showing, swallowed double and right clicks, refused
// new windows and foreign addresses, the page's document, nothing left on
// disk, and the on-screen keyboard with its operator path.

#include "test_pages.h"

#include "kiostar/browser/touch_keyboard.h"

#include "kv/test/qt_app.h"
#include "kv/test/support.h"

#include <QDateTime>
#include <QDirIterator>
#include <QStyleHints>
#include <QWindow>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>

#include <cstdlib>

using namespace kiostar;
using namespace kiostar::test;

namespace {

/// A private home for the browser engine: whatever it would write to disk
/// lands here.
kv::test::TempDir& home()
{
    static kv::test::TempDir dir("kiosk-browser-home");
    return dir;
}

/// The program's application, deleted (and with it the browser engine shut
/// down) once every test has run.
QApplication& app()
{
    return kv::test::programApplication("kiosk_browser_test", [] {
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
            ::setenv(var, home().path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home().path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        PrepareBrowserEngine();
    });
}

/// Files the engine left in the private home. The engine's cache of
/// compiled shaders ("GPUCache") is written even off the record; it holds
/// no page data, which filesAtHome's caller checks separately.
QStringList filesAtHome(bool withShaderCache = false)
{
    QStringList files;
    QDirIterator it(QString::fromStdString(home().path()), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (withShaderCache || !f.contains("/GPUCache/"))
            files << f;
    }
    return files;
}

/// True when no file at home holds any of @p secrets.
bool noFileHolds(const QList<QByteArray>& secrets)
{
    for (const QString& f : filesAtHome(true)) {
        QFile file(f);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.readAll();
        for (const QByteArray& s : secrets)
            if (data.contains(s))
                return false;
    }
    return true;
}

/// Clicks through the window system's path (QGuiApplication tells double
/// clicks itself). Separate clicks lie further apart than a double click.
void clicks(QWidget* w, Qt::MouseButton b, QPoint at, int count)
{
    QWindow* window = w->window()->windowHandle();
    const QPoint p = w->mapTo(w->window(), at);
    const int apart = QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100;
    for (int i = 0; i < count; ++i) {
        QTest::mousePress(window, b, {}, p, i == 0 ? apart : 40);
        QTest::mouseRelease(window, b, {}, p, 20);
    }
}
/// Waits until the page takes mouse input: a page can be loaded before the
/// engine routes input to it (a loaded machine shows that), and clicks sent
/// before then are lost. Probes with left clicks on blank space away from
/// the counting target until the document sees one.
bool inputReady(QWebEngineView* view, QPoint at = QPoint(700, 450))
{
    QWidget* s = view->focusProxy() ? view->focusProxy() : view;
    kiostar::test::js(view->page(), QStringLiteral(
        "window.probe = 0; if (!window.probeOn) { window.probeOn = true;"
        " document.addEventListener('mousedown', function() { window.probe++; }, true); } true"));
    return kv::test::runEventsUntil([&] {
        clicks(s, Qt::LeftButton, at, 1);
        return kv::test::runEventsUntil(
            [&] { return kiostar::test::js(view->page(), QStringLiteral("window.probe")).toInt() > 0; }, 1000);
    }, 30000);
}

void doubleClick(QWidget* w, Qt::MouseButton b, QPoint at, ulong&)
{
    QWindow* window = w->window()->windowHandle();
    const QPoint p = w->mapTo(w->window(), at);
    QTest::mouseMove(window, p, 500);
    QTest::mouseDClick(window, b, {}, p);
}
void singleClick(QWidget* w, Qt::MouseButton b, QPoint at, ulong&)
{
    clicks(w, b, at, 1);
}

}  // namespace
namespace {

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(foreign.start());
        server.page("/cashin", countingPage(foreign.base()));
        server.answer("/pic.svg", {pictureSvg(), "image/svg+xml"});
        server.page("/popup", "<html><body>popup</body></html>");
        server.page("/popup2", "<html><body>popup</body></html>");
        server.answer("/file.bin",
                      {QByteArray(4096, 'x'), "application/octet-stream",
                       "Content-Disposition: attachment; filename=\"file.bin\"\r\n"});
        foreign.page("/away", "<html><body>somewhere else</body></html>");
        foreign.answer("/pic.svg", {pictureSvg(), "image/svg+xml"});
    }

    std::unique_ptr<TfrmWB> makeWindow(bool standAlone = false)
    {
        TfrmWB::Options o;
        o.cashInUrl = QUrl(server.base() + "/cashin");
        o.standAlone = [standAlone] { return standAlone; };
        o.showBackOffice = [this] { ++backOfficeCalls; };
        o.htmlTimeoutMs = htmlTimeoutMs;
        auto w = std::make_unique<TfrmWB>(o);
        w->resize(1024, 768);
        return w;
    }

    /// Shows @p w and waits for its cash-in page.
    void showAndLoad(TfrmWB& w)
    {
        w.show();
        ASSERT_NE(w.browser(), nullptr);
        ASSERT_TRUE(pageReady(w.browser())) << "the cash-in page did not load";
        ASSERT_TRUE(inputReady(w.browser())) << "the cash-in page takes no mouse input";
    }

    QWidget* surface(TfrmWB& w)
    {
        QWidget* proxy = w.browser()->focusProxy();
        return proxy ? proxy : w.browser();
    }

    PageServer server, foreign;
    int backOfficeCalls = 0;
    int htmlTimeoutMs = 5000;
};

} // namespace

TEST_F(BrowserTest, EachShowingHasAFreshBrowserOnTheCashInPage)
{
    auto w = makeWindow();
    EXPECT_EQ(w->windowTitle(), "Vendrikalo WB");
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(w->browser(), nullptr);
    auto* panel = w->findChild<QWidget*>("Panel_Keyboard");
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->isVisibleTo(w.get()));
    EXPECT_EQ(w->keyboardBig()->keyCount(), 61);
    EXPECT_EQ(w->keyboardBig()->key(25).label, "P");

    showAndLoad(*w);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(w->profile()->isOffTheRecord());
    EXPECT_EQ(server.hits("/cashin"), 1);
    EXPECT_EQ(w->browser()->url(), QUrl(server.base() + "/cashin"));
    // The button lies above the page at the top right corner.
    auto* button = w->findChild<QToolButton*>("Button_1");
    EXPECT_EQ(button->size(), QSize(100, 73));
    EXPECT_EQ(button->geometry().right(), w->width() - 9);
    EXPECT_EQ(panel->height(), 210);

    // The cash display is refreshed by opening the page again.
    w->RefreshCashIn();
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return server.hits("/cashin") == 2; }));

    QPointer<QWebEngineView> first = w->browser();
    w->hide();
    EXPECT_EQ(w->browser(), nullptr);
    EXPECT_TRUE(first.isNull()) << "the browser of the last showing was not freed";
    w->RefreshCashIn(); // hidden: nothing to refresh
    showAndLoad(*w);
    EXPECT_EQ(server.hits("/cashin"), 3);
}

TEST_F(BrowserTest, DoubleAndRightClicksAreSwallowedLeftClicksPass)
{
    ulong t = 100000;
    // The same clicks on a plain view first: there they reach the page.
    {
        QWebEngineView plain;
        plain.resize(1024, 768);
        plain.setUrl(QUrl(server.base() + "/cashin"));
        plain.show();
        ASSERT_TRUE(pageReady(&plain));
        ASSERT_TRUE(inputReady(&plain));
        QWidget* s = plain.focusProxy();
        ASSERT_NE(s, nullptr);
        doubleClick(s, Qt::LeftButton, QPoint(200, 150), t);
        singleClick(s, Qt::RightButton, QPoint(200, 150), t);
        const bool reached = kv::test::runEventsUntil([&] {
            const QJsonObject c = counts(plain.page());
            return c["dblclick"].toInt() == 1 && c["rightdown"].toInt() == 1 && c["contextmenu"].toInt() == 1;
        });
        ASSERT_TRUE(reached) << "the test's own clicks do not reach a page: "
                             << QJsonDocument(counts(plain.page())).toJson().toStdString();
    }

    auto w = makeWindow();
    showAndLoad(*w);
    if (HasFatalFailure())
        return;
    QWidget* s = surface(*w);
    singleClick(s, Qt::LeftButton, QPoint(200, 150), t);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return counts(w->browser()->page())["click"].toInt() == 1; }));

    // A double click: its first click passes, the second goes nowhere.
    doubleClick(s, Qt::LeftButton, QPoint(100, 100), t);
    singleClick(s, Qt::RightButton, QPoint(200, 150), t);
    doubleClick(s, Qt::RightButton, QPoint(210, 150), t);
    // A right click on the picture opens no menu either.
    singleClick(s, Qt::RightButton, QPoint(60, 50), t);
    // Three quick clicks as the display delivers them: only the first.
    {
        QWindow* window = w->windowHandle();
        const QPoint p(150, 150);
        QTest::mouseMove(window, p, 500);
        const ulong t0 = static_cast<ulong>(QDateTime::currentMSecsSinceEpoch() & 0xffffff) + 1000000;
        auto send = [&](QEvent::Type type, Qt::MouseButtons held, ulong at) {
            QMouseEvent e(type, QPointF(p), QPointF(w->mapToGlobal(p)), Qt::LeftButton, held, Qt::NoModifier);
            e.setTimestamp(at);
            QCoreApplication::sendEvent(s, &e);
        };
        send(QEvent::MouseButtonPress, Qt::LeftButton, t0);
        send(QEvent::MouseButtonRelease, Qt::NoButton, t0 + 30);
        send(QEvent::MouseButtonDblClick, Qt::LeftButton, t0 + 100);
        send(QEvent::MouseButtonRelease, Qt::NoButton, t0 + 130);
        send(QEvent::MouseButtonPress, Qt::LeftButton, t0 + 200);
        send(QEvent::MouseButtonRelease, Qt::NoButton, t0 + 230);
    }
    // A last left click long after: the page has seen everything before it.
    singleClick(s, Qt::LeftButton, QPoint(300, 200), t);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return counts(w->browser()->page())["leftdown"].toInt() >= 4; }));
    const QJsonObject c = counts(w->browser()->page());
    EXPECT_EQ(c["leftdown"].toInt(), 4);
    EXPECT_EQ(c["click"].toInt(), 4);
    EXPECT_EQ(c["dblclick"].toInt(), 0);
    EXPECT_EQ(c["rightdown"].toInt(), 0);
    EXPECT_EQ(c["rightup"].toInt(), 0);
    EXPECT_EQ(c["contextmenu"].toInt(), 0);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 1) << "a menu opened";
}

TEST_F(BrowserTest, NewWindowsAreRefused)
{
    auto w = makeWindow();
    showAndLoad(*w);
    if (HasFatalFailure())
        return;
    const int windows = QApplication::topLevelWidgets().size();
    auto centreOf = [&](const char* id) {
        const QVariantList r = js(w->browser()->page(),
                                  QStringLiteral("(function(){var r=document.getElementById('%1').getBoundingClientRect();"
                                                 "return [r.left+r.width/2, r.top+r.height/2];})()")
                                      .arg(id))
                                   .toList();
        return QPoint(r.value(0).toInt(), r.value(1).toInt());
    };
    QWidget* s = surface(*w);
    ulong t = 100000;
    singleClick(s, Qt::LeftButton, centreOf("newwin"), t);  // target="_blank"
    singleClick(s, Qt::LeftButton, centreOf("opener"), t);  // window.open
    singleClick(s, Qt::MiddleButton, centreOf("newwin"), t); // background tab
    singleClick(s, Qt::LeftButton, QPoint(300, 200), t);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return counts(w->browser()->page())["click"].toInt() >= 1; }));
    js(w->browser()->page(), "window.open('/popup2'); 1");
    EXPECT_EQ(server.hits("/popup"), 0);
    EXPECT_EQ(server.hits("/popup2"), 0);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows);
    EXPECT_EQ(w->browser()->url(), QUrl(server.base() + "/cashin"));
}

TEST_F(BrowserTest, ForeignAddressesDownloadsAndPermissionsRefused)
{
    auto w = makeWindow();
    showAndLoad(*w);
    if (HasFatalFailure())
        return;
    QWebEnginePage* page = w->browser()->page();
    // Another origin: another port of the same loopback address.
    js(page, QStringLiteral("var i = new Image(); i.src = '%1/pic.svg'; "
                            "var f = document.createElement('iframe'); f.src = '%1/away'; document.body.appendChild(f); 1")
                 .arg(foreign.base()));
    js(page, QStringLiteral("document.getElementById('away').click(); 1"));
    js(page, QStringLiteral("location.href = '%1/away'; 1").arg(foreign.base()));
    js(page, QStringLiteral("location.href = 'file:///etc/passwd'; 1"));
    // A download. The window is closed only once it was refused: closing the
    // profile while the engine still sets up the download's file crashes
    // the engine.
    int refused = 0;
    QObject::connect(page->profile(), &QWebEngineProfile::downloadRequested, w.get(),
                     [&](QWebEngineDownloadRequest* d) { refused += d->state() == QWebEngineDownloadRequest::DownloadCancelled; });
    js(page, QStringLiteral("document.getElementById('download').click(); 1"));
    // A permission.
    js(page, QStringLiteral("window.perm = 'asked'; Notification.requestPermission().then(function(p) { window.perm = p; }); 1"));
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return js(page, "window.perm").toString() == "denied"; }));
    // Our own page still answers after all of it, still at its address.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return refused == 1; }));
    EXPECT_EQ(server.hits("/file.bin"), 1);
    EXPECT_TRUE(pageReady(w->browser()));
    EXPECT_EQ(w->browser()->url(), QUrl(server.base() + "/cashin"));
    EXPECT_TRUE(foreign.requests.isEmpty()) << foreign.requests.join(", ").toStdString();
    EXPECT_TRUE(filesAtHome().filter("file.bin").isEmpty());
}

TEST_F(BrowserTest, GetBrowserHTMLReadsTheShownDocument)
{
    auto w = makeWindow();
    EXPECT_EQ(w->GetBrowserHTML(), QString()); // no browser yet
    showAndLoad(*w);
    if (HasFatalFailure())
        return;
    // The page's own scripts cannot change what is read.
    js(w->browser()->page(), "Object.defineProperty(Element.prototype, 'outerHTML', {get: function() { return 'fake'; }}); 1");
    const QString html = w->GetBrowserHTML();
    EXPECT_TRUE(html.startsWith("<html")) << html.left(80).toStdString();
    EXPECT_TRUE(html.contains("<title>Cash in</title>"));
    EXPECT_TRUE(html.contains("made by script"));
    EXPECT_TRUE(html.endsWith("</html>"));

    // A page that never answers costs the bounded wait, not a hang.
    w->hide();
    htmlTimeoutMs = 500;
    auto busy = makeWindow();
    // A script that never ends runs before the request, which waits behind it.
    busy->show();
    ASSERT_TRUE(pageReady(busy->browser()));
    busy->browser()->page()->runJavaScript("for (;;) {}");
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(busy->GetBrowserHTML(), QString());
    EXPECT_LT(t.elapsed(), 5000);
}

TEST_F(BrowserTest, NothingStaysOnDiskAfterTheClears)
{
    server.answer("/cashin", {countingPage(foreign.base()), "text/html",
                              "Set-Cookie: session=kv-secret-cookie; Max-Age=86400; Path=/\r\n"
                              "Cache-Control: max-age=3600\r\n"});
    const QList<QByteArray> secrets = {"kv-secret-cookie", "kv-secret-storage", "Cash in", "127.0.0.1", "made by script"};
    {
        auto w = makeWindow();
        showAndLoad(*w);
        if (HasFatalFailure())
            return;
        QWebEnginePage* page = w->browser()->page();
        js(page, "localStorage.setItem('k', 'kv-secret-storage'); sessionStorage.setItem('k', 'kv-secret-storage'); "
                 "indexedDB.open('db', 1); document.cookie = 'b=kv-secret-cookie; max-age=86400'; 1");
        // A second page in the history.
        server.page("/next", "<html><body>next</body></html>");
        w->browser()->load(QUrl(server.base() + "/next"));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return server.hits("/next") == 1; }));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return page->history()->count() == 2; }));
        w->ClearIEHistory();
        w->ClearIECache();
        EXPECT_FALSE(page->history()->canGoBack());
        EXPECT_TRUE(filesAtHome().isEmpty()) << filesAtHome().join("\n").toStdString();
        EXPECT_TRUE(noFileHolds(secrets));
    }
    // Destroyed (the wipes ran again).
    QTest::qWait(200);
    EXPECT_TRUE(filesAtHome().isEmpty()) << filesAtHome().join("\n").toStdString();
    EXPECT_TRUE(noFileHolds(secrets));
}

TEST_F(BrowserTest, OnScreenKeyboardTypesAndHasTheOperatorPath)
{
    auto w = makeWindow();
    showAndLoad(*w);
    if (HasFatalFailure())
        return;
    QWebEnginePage* page = w->browser()->page();
    js(page, "document.getElementById('field').focus(); 1");
    w->findChild<QToolButton*>("Button_1")->click();
    auto* panel = w->findChild<QWidget*>("Panel_Keyboard");
    EXPECT_TRUE(panel->isVisible());

    TouchKeyboard* big = w->keyboardBig();
    auto indexOf = [](TouchKeyboard* k, const QString& label) {
        for (int i = 0; i < k->keyCount(); ++i)
            if (k->key(i).label == label)
                return i;
        return -1;
    };
    auto press = [&](TouchKeyboard* k, const QString& label) {
        const int i = indexOf(k, label);
        ASSERT_GE(i, 0) << label.toStdString();
        k->button(i)->click();
    };
    auto fieldIs = [&](const QString& text) {
        return kv::test::runEventsUntil(
            [&] { return js(page, "document.getElementById('field').value").toString() == text; }, 10000);
    };
    press(big, "H");
    press(big, "I");
    EXPECT_TRUE(fieldIs("hi"));
    press(big, "Shift");
    press(big, "P"); // Shift alone: a capital P, no back-office window
    press(big, "A");  // the latch is let go after one key
    press(w->keyboardSmall(), "5");
    EXPECT_TRUE(fieldIs("hiPa5"));
    EXPECT_EQ(backOfficeCalls, 0);

    // Shift, Alt and Ctrl latched, then P: the back-office window.
    press(big, "Shift");
    press(big, "Alt");
    press(big, "Ctrl");
    EXPECT_FALSE(w->operatorFlag());
    big->button(indexOf(big, "P"))->click();
    EXPECT_EQ(backOfficeCalls, 1);
    // The window stays under the PIN prompt; the program hides it when the
    // back-office window opens.
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->operatorFlag());
    EXPECT_EQ(big->shiftState(), Qt::KeyboardModifiers()) << "a modifier stayed down";
    w->hide();
    EXPECT_EQ(w->browser(), nullptr);

    // The flag, once set, waits for P even past other keys.
    showAndLoad(*w);
    press(big, "Shift");
    press(big, "Alt");
    press(big, "Ctrl");
    press(big, "A");
    EXPECT_TRUE(w->operatorFlag());
    press(big, "P");
    EXPECT_EQ(backOfficeCalls, 2);
    EXPECT_TRUE(w->isVisible());
    w->hide();

    // Button_1 hides the panel again.
    showAndLoad(*w);
    w->findChild<QToolButton*>("Button_1")->click();
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(BrowserTest, IntegratedModeShowsWithoutTheLock)
{
    auto w = makeWindow(false);
    showAndLoad(*w);
    EXPECT_FALSE(w->lockedDown());
    EXPECT_EQ(w->desktopLock(), nullptr);
}
