// The customer window inside the terminal, on a private X server with
// xdotool as the keyboard: the operator's combination hides it and asks for
// the back-office PIN while the desktop stays locked; without the PIN the
// customer window comes back, with it the back-office window opens and the
// desktop is given back.

#include "backoffice_fixture.h"

#include "kiostar/browser/pay_wb.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pin_dialog.h"

#include "kv/test/qt_wait.h"
#include "kv/test/xvfb.h"

#include <QApplication>
#include <QHostAddress>
#include <QLineEdit>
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

} // namespace

TEST(OperatorPath, CombinationAsksForThePinWithTheDesktopLocked)
{
    if (kv::test::findProgram("xdotool").empty())
        KV_SERVICE_UNAVAILABLE("xdotool is not installed");
    kv::test::XvfbServer xvfb("1024x768x24");
    if (!xvfb.start())
        KV_SERVICE_UNAVAILABLE(xvfb.error());
    kv::test::TempDir home("kiosk-operator-home");
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(var, home.path().c_str(), 1);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    PrepareBrowserEngine();
    int argc = 1;
    char name[] = "browser_operator_x11_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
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

    // The combination: the prompt, the customer window gone, the desktop
    // still locked.
    xdotool({"key", "ctrl+alt+shift+p"});
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return exposed(b.form->pinDialog()); }));
    EXPECT_FALSE(b.parts->BrowserVisible());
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
