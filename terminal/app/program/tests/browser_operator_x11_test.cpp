// The customer window inside the terminal, on a private X server with
// xdotool as the keyboard and the touch screen: the operator's combination
// asks for the back-office PIN over the customer window, which stays locked;
// without the PIN (Cancel, or the prompt minimised under a window manager)
// the customer window is what shows, with it the back-office window opens
// and the desktop is given back. With the database down at start the
// customer window shows its out-of-service page, locked, until the database
// answers. With KV_SCREENSHOT_DIR set, pictures of the prompt and of the
// out-of-service page are kept there.

#include "backoffice_fixture.h"

#include "kiostar/browser/pay_wb.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pin_dialog.h"

#include "kiostar/browser/touch_keyboard.h"
#include "kiostar/db/settings.h"

#include "kv/test/qt_app.h"
#include "kv/test/qt_wait.h"
#include "kv/test/x11_desktop.h"
#include "kv/test/xvfb.h"

#include <QApplication>
#include <QHostAddress>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

using namespace kiostar;
using kiostar::test::BackOffice;

namespace {

bool exposed(QWidget* w)
{
    return w && w->windowHandle() && w->windowHandle()->isExposed();
}

/// A one-page customer server on a free loopback port.
class CashInServer : public QTcpServer {
public:
    CashInServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s] {
                    if (!s->peek(65536).contains("\r\n\r\n"))
                        return;
                    s->readAll();
                    const QByteArray body = "<html><body style='background:#36c'><input id=f autofocus></body></html>";
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
};

/// The program's private display, home and application (the browser engine
/// starts once per process).
kv::test::ProgramDisplay& programDisplay()
{
    return kv::test::ProgramDisplay::get("browser_operator_x11_test", "1024x768x24", [] { PrepareBrowserEngine(); });
}

/// The program's display with openbox on it for one test, and xdotool.
class Desktop {
public:
    /// False (with why()) when a part cannot start.
    bool start()
    {
        for (const char* tool : {"xdotool", "openbox"}) {
            if (kv::test::findProgram(tool).empty()) {
                why_ = std::string(tool) + " is not installed";
                return false;
            }
        }
        if (!programDisplay().ready()) {
            why_ = programDisplay().error();
            return false;
        }
        why_ = kv::test::startOpenbox(wm, xvfb, home.path());
        return why_.empty();
    }
    const std::string& why() const { return why_; }

    void xdotool(const std::vector<std::string>& args) { kv::test::xdotool(xvfb, args); }
    /// A tap on the middle of @p w.
    void tap(QWidget* w)
    {
        const QPoint at = w->mapToGlobal(w->rect().center());
        xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    }

    long rootCardinal(const char* name) { return kv::test::rootCardinal(xvfb.display(), name); }
    /// Up to @p count cardinals of a window's property (root for 0).
    std::vector<long> cardinals(unsigned long window, const char* name, int count)
    {
        return kv::test::windowCardinals(xvfb.display(), window, name, count);
    }
    int popupsMapped() { return kv::test::popupsMapped(xvfb.display()); }
    /// Keeps a picture of the whole display in KV_SCREENSHOT_DIR, when set.
    void keepPicture(const char* name)
    {
        const char* keep = std::getenv("KV_SCREENSHOT_DIR");
        if (keep && *keep)
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(keep) + "/" + name);
    }

    const kv::test::XvfbServer& xvfb = programDisplay().xvfb();
    const kv::test::TempDir& home = programDisplay().home();
    kv::test::ChildProcess wm;

private:
    std::string why_;
};

/// The key of @p keyboard labelled @p label.
QPushButton* keyLabelled(TouchKeyboard* keyboard, const QString& label)
{
    for (int i = 0; i < keyboard->keyCount(); ++i)
        if (keyboard->key(i).label == label)
            return keyboard->button(i);
    return nullptr;
}

/// The customer window up, exposed, with the keyboard.
bool customerWindowUp(TfrmWB* wb)
{
    return kv::test::runEventsUntil([&] {
        return exposed(wb) && !wb->isMinimized() && wb->holdsKeyboard() &&
            QGuiApplication::focusWindow() == wb->windowHandle();
    });
}

} // namespace

// Under a window manager, by touch alone: the PIN prompt opens over the
// customer window without a title bar; minimised behind its back it closes
// and the customer window is what shows, locked, ready for the next try.
TEST(OperatorPath, PinPromptUnderAWindowManagerNeverLeavesAnEmptyScreen)
{
    Desktop desk;
    if (!desk.start())
        KV_SERVICE_UNAVAILABLE(desk.why());
    CashInServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    BackOffice b;
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(StandAlone);
    ASSERT_TRUE(b.form->operatorPin().set("4680"));
    b.parts->setCashInUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/cashin").arg(server.serverPort())));
    WireOperatorPath(*b.parts, *b.form);
    b.parts->CreateBrowserWindow();
    TfrmWB* wb = b.parts->browserWindow();
    b.parts->ShowBrowser();
    ASSERT_TRUE(customerWindowUp(wb));

    // Shift, Alt, Ctrl and P tapped on the on-screen keyboard.
    desk.tap(wb->findChild<QToolButton*>("Button_1"));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return wb->keyboardBig()->isVisible(); }));
    for (const char* label : {"Shift", "Alt", "Ctrl", "P"}) {
        QPushButton* key = keyLabelled(wb->keyboardBig(), label);
        ASSERT_NE(key, nullptr) << label;
        desk.tap(key);
    }
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form->pinDialog()); }));
    OperatorPinDialog* prompt = b.form->pinDialog();
    EXPECT_EQ(prompt->parentWidget(), wb);
    // No title bar from the window manager, so no minimise button.
    ASSERT_TRUE(kv::test::runEventsUntil([&] {
        return desk.cardinals(prompt->winId(), "_NET_FRAME_EXTENTS", 4) == std::vector<long>({0, 0, 0, 0});
    })) << "frame: " << desk.cardinals(prompt->winId(), "_NET_FRAME_EXTENTS", 4).size();
    EXPECT_TRUE(b.parts->BrowserVisible());
    EXPECT_TRUE(wb->lockedDown());
    EXPECT_FALSE(b.form->isVisible());

    // The PIN's first digits by touch go to the prompt, not the page.
    for (const char* digit : {"4", "6"})
        desk.tap(keyLabelled(wb->keyboardSmall(), digit));
    auto* edit = prompt->findChild<QLineEdit*>("Edit_Pin");
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return edit->text() == "46"; })) << edit->text().toStdString();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return QGuiApplication::focusWindow() == prompt->windowHandle(); }));
    desk.keepPicture("kiosk-pin-prompt.png");

    // A minimise request through the window manager: the frameless prompt
    // either stays up over the customer window or, minimised after all,
    // closes; never an empty screen.
    desk.xdotool({"windowminimize", std::to_string(prompt->winId())});
    kv::test::runEventsUntil([] { return false; }, 1500);
    ASSERT_TRUE(kv::test::runEventsUntil([&] {
        return (b.form->pinDialog() == nullptr || (exposed(prompt) && !prompt->isMinimized())) && exposed(wb);
    }));
    // Minimised all the same (a window manager that obeys): the prompt
    // goes, the customer window is what shows, locked.
    if (b.form->pinDialog())
        prompt->showMinimized();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return b.form->pinDialog() == nullptr; }));
    EXPECT_TRUE(customerWindowUp(wb));
    EXPECT_TRUE(wb->lockedDown());
    EXPECT_FALSE(b.form->isVisible());

    // Unmapped by another program: the same.
    b.form->PaymentSetup();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form->pinDialog()); }));
    desk.xdotool({"windowunmap", std::to_string(b.form->pinDialog()->winId())});
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return b.form->pinDialog() == nullptr; }));
    EXPECT_TRUE(customerWindowUp(wb));

    // The next try works: the PIN typed, the back office opens.
    desk.xdotool({"key", "ctrl+alt+shift+p"});
    ASSERT_TRUE(kv::test::runEventsUntil([&] {
        return exposed(b.form->pinDialog()) && QGuiApplication::focusWindow() == b.form->pinDialog()->windowHandle();
    }));
    desk.xdotool({"type", "--delay", "40", "4680"});
    desk.xdotool({"key", "Return"});
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form.get()); }));
    EXPECT_FALSE(b.parts->BrowserVisible());
    EXPECT_FALSE(wb->lockedDown());
    b.form->FormDestroy();
}

// The database server is down when the terminal starts: the customer window
// shows its out-of-service page, locked (the window manager's keys and menus
// never reach a passer-by), and the customer pages once the server answers.
TEST(OutOfService, DatabaseDownAtStartLocksTheScreenUntilItAnswers)
{
    using namespace std::chrono_literals;
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    Desktop desk;
    if (!desk.start())
        KV_SERVICE_UNAVAILABLE(desk.why());
    BackOffice b;
    b.tune = [](TFVendrikalo::Options& o) { o.dbRetryMs = 500; };
    // The machine's database settings: a server on a port nobody serves yet.
    const int dbPort = kv::test::freeTcpPort();
    QString error;
    const db::InstallDefaults login =
        db::readInstallDefaults(QString::fromStdString(b.dir.file("DBServerDefaults.ini")), &error);
    ASSERT_TRUE(login.valid) << error.toStdString();
    {
        auto store = db::makeRegistryStore();
        auto codec = db::makeSecretBox();
        store->createKey(db::Hive::LocalMachine, db::kDBServerKey);
        store->writeString(db::Hive::LocalMachine, db::kDBServerKey, "InstallPath", "/opt/korvellin/");
        db::writeDBSettings(*store, *codec, {"127.0.0.1", dbPort, login.userName, login.password});
        ASSERT_TRUE(db::readDBSettings(*store, *codec, login, nullptr, nullptr, &error)) << error.toStdString();
    }
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(StandAlone);
    b.parts->setCustomerPort(quint16(kv::test::freeTcpPort()));
    WireOperatorPath(*b.parts, *b.form);
    b.parts->CreateBrowserWindow();
    TfrmWB* wb = b.parts->browserWindow();

    // The run timer's show, a second after the start.
    b.form->StartVendrikalo();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return b.parts->OutOfService() && exposed(wb); }, 60000));
    EXPECT_TRUE(customerWindowUp(wb));
    EXPECT_EQ(wb->browser(), nullptr);
    EXPECT_TRUE(wb->findChild<QLabel*>("Label_OutOfService")->isVisible());
    EXPECT_TRUE(wb->lockedDown());
    EXPECT_EQ(b.form->windowTitle(), "DBServer error!");
    EXPECT_EQ(wb->geometry(), QGuiApplication::primaryScreen()->geometry());
    // A passer-by's right click and the window manager's keys: no menu, no
    // other desktop.
    const int popups = desk.popupsMapped();
    const long desktop = desk.rootCardinal("_NET_CURRENT_DESKTOP");
    desk.xdotool({"mousemove", "5", "5", "click", "3", "mousemove", "900", "700", "click", "3"});
    desk.xdotool({"key", "--delay", "60", "alt+space", "ctrl+alt+Right", "alt+F4", "super+d"});
    kv::test::runEventsUntil([] { return false; }, 1000);
    EXPECT_EQ(desk.popupsMapped(), popups) << "a menu opened";
    EXPECT_EQ(desk.rootCardinal("_NET_CURRENT_DESKTOP"), desktop);
    EXPECT_TRUE(customerWindowUp(wb));
    desk.keepPicture("kiosk-out-of-service.png");

    // The database server comes up: the customer pages show on their own.
    kv::test::ChildProcess server;
    kv::test::ChildProcess::Options o;
    o.stdoutFile = b.dir.file("server.out");
    o.stderrFile = b.dir.file("server.err");
    ASSERT_EQ(::chmod(b.dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(server.start({kv::test::binDir() + "/kdb-server", "--data", b.dir.file("data"), "--port",
                              std::to_string(dbPort)}, o)) << server.error();
    if (!kv::test::waitFor([&] {
            return kv::test::slurp(o.stdoutFile).find("ready on port") != std::string::npos || !server.running();
        }, 240s) || !server.running())
        KV_SERVICE_UNAVAILABLE("kdb-server did not come up: " + kv::test::slurp(o.stderrFile));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return !b.parts->OutOfService() && wb->browser(); }, 60000));
    EXPECT_TRUE(kv::test::runEventsUntil(
        [&] { return wb->browser()->url().path() == "/cashin" && !wb->browser()->title().isEmpty(); }, 60000))
        << wb->browser()->url().toString().toStdString();
    EXPECT_FALSE(wb->findChild<QLabel*>("Label_OutOfService")->isVisible());
    EXPECT_TRUE(customerWindowUp(wb));
    EXPECT_TRUE(wb->lockedDown());
    EXPECT_NE(b.form->windowTitle(), "DBServer error!");
    b.form->FormDestroy();
    server.stop(SIGTERM, 120s);
}

TEST(OperatorPath, CombinationAsksForThePinWithTheDesktopLocked)
{
    if (kv::test::findProgram("xdotool").empty())
        KV_SERVICE_UNAVAILABLE("xdotool is not installed");
    if (!programDisplay().ready())
        KV_SERVICE_UNAVAILABLE(programDisplay().error());
    const kv::test::XvfbServer& xvfb = programDisplay().xvfb();
    auto xdotool = [&](const std::vector<std::string>& args) {
        std::vector<std::string> cmd = {"xdotool"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        kv::test::ChildProcess::Options o;
        o.env = xvfb.env();
        ASSERT_EQ(kv::test::runCommand(cmd, nullptr, o), 0);
    };

    CashInServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    BackOffice b;
    ASSERT_TRUE(b.create());
    ASSERT_TRUE(StandAlone);
    ASSERT_TRUE(b.form->operatorPin().set("97531"));
    b.parts->setCashInUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/cashin").arg(server.serverPort())));
    WireOperatorPath(*b.parts, *b.form);
    b.parts->CreateBrowserWindow();
    TfrmWB* wb = b.parts->browserWindow();
    ASSERT_NE(wb, nullptr);

    auto showCustomerWindow = [&] {
        ASSERT_TRUE(kv::test::runEventsUntil([&] {
            return exposed(wb) && wb->browser() && !wb->browser()->url().isEmpty() &&
                QGuiApplication::focusWindow() == wb->windowHandle();
        })) << "the customer window did not show with the keyboard";
        EXPECT_TRUE(wb->lockedDown());
    };
    b.parts->ShowBrowser();
    showCustomerWindow();
    if (HasFatalFailure())
        return;

    // The combination: the prompt over the customer window, the desktop
    // still locked.
    xdotool({"key", "ctrl+alt+shift+p"});
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form->pinDialog()); }));
    EXPECT_TRUE(b.parts->BrowserVisible());
    EXPECT_TRUE(wb->lockedDown());
    EXPECT_FALSE(b.form->isVisible());

    // No PIN: the customer window comes back, locked.
    b.form->pinDialog()->reject();
    showCustomerWindow();
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(b.form->isVisible());

    // Again, with the PIN typed on the keyboard.
    xdotool({"key", "ctrl+alt+shift+p"});
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form->pinDialog()); }));
    ASSERT_TRUE(kv::test::runEventsUntil(
        [&] { return QGuiApplication::focusWindow() == b.form->pinDialog()->windowHandle(); }));
    xdotool({"type", "--delay", "40", "97531"});
    ASSERT_TRUE(kv::test::runEventsUntil(
        [&] { return b.form->pinDialog()->findChild<QLineEdit*>("Edit_Pin")->text() == "97531"; }));
    xdotool({"key", "Return"});
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form.get()); }));
    EXPECT_FALSE(wb->lockedDown());
    EXPECT_FALSE(b.parts->BrowserVisible());
    b.form->FormDestroy();
}
