// The back-office window on a real X server: it maps only after the operator
// PIN, with the PIN prompt on top of the desktop first.

#include "kiostar/program/bus.h"
#include "kiostar/program/parts.h"
#include "kiostar/program/pin_dialog.h"
#include "kiostar/program/vendrikalo.h"

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>

#include <cstdlib>

using namespace kiostar;

namespace {

// Drops every message and reports no window, so FormCreate finds none of BRWCore, BRWLogin or
// BRWMenu and the form runs stand-alone.
struct NoWindows : MessageBus {
    void send(std::string_view, std::string_view) override {}
    bool windowExists(std::string_view) override { return false; }
};

// Pending events are processed first, so exposure reflects what the X server last reported; false
// while no native window exists.
bool exposed(QWidget* w)
{
    QCoreApplication::processEvents();
    return w->windowHandle() && w->windowHandle()->isExposed();
}

} // namespace

TEST(BackOfficeWindow, MapsOnTheDisplayOnlyAfterThePin)
{
    kv::test::XvfbServer xvfb;
    if (!xvfb.start())
        KV_SERVICE_UNAVAILABLE(xvfb.error());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    int argc = 1;
    char name[] = "x11_test";
    char* argv[] = {name, nullptr};
    // Created after DISPLAY and QT_QPA_PLATFORM are set, so the xcb platform connects to this Xvfb
    // display.
    QApplication app(argc, argv);

    kv::test::TempDir dir("kiostar-x11");
    TerminalParts parts;
    NoWindows bus;
    TFVendrikalo::Options options;
    // A passing engine check lets FormCreate go on, and the empty requestEnd queues no exit.
    options.browserEngine = [] { return BrowserEngineInfo{true, "102.0", "6.4.2"}; };
    options.requestEnd = [] {};
    TFVendrikalo form(parts, bus, options);
    ASSERT_TRUE(form.FormCreate(QString::fromStdString(dir.path())));
    // Without a PIN, ShowBackOffice returns before creating any prompt.
    ASSERT_TRUE(form.operatorPin().set("97531"));

    // The form is hidden, so this opens the PIN prompt and leaves the back office unmapped.
    form.PaymentSetup();
    OperatorPinDialog* prompt = form.pinDialog();
    ASSERT_NE(prompt, nullptr);
    EXPECT_TRUE(kv::test::waitFor([&] { return exposed(prompt); }, std::chrono::seconds(60)));
    EXPECT_FALSE(exposed(&form));

    prompt->findChild<QLineEdit*>("Edit_Pin")->setText("97531");
    // Accepted ends the prompt, and only then does revealBackOffice show the form.
    prompt->findChild<QPushButton*>("Button_PinOK")->click();
    EXPECT_TRUE(kv::test::waitFor([&] { return exposed(&form); }, std::chrono::seconds(60)));
    // Rounded corners: the window's shape leaves its corner pixel out.
    EXPECT_FALSE(form.mask().contains(QPoint(0, 0)));
    // The mask comes from resizeEvent's rounded rectangle with radius 7.5.
    EXPECT_TRUE(form.mask().contains(QPoint(form.width() / 2, form.height() / 2)));

    form.Button_HideAndContinueClick();
    EXPECT_TRUE(kv::test::waitFor([&] { return !exposed(&form); }, std::chrono::seconds(60)));
    form.FormDestroy();
}
