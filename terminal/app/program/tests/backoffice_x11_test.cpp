// The back-office window's settings pages on a real X server: each page,
// once open, shows every one of its controls whole, at least at its smallest
// usable size, none over another, and draws something. With KV_SCREENSHOT_DIR
// set, a picture of each page is kept there.

#include "backoffice_fixture.h"

#include "kiostar/program/credit_cards_page.h"
#include "kiostar/program/pages.h"
#include "kiostar/program/pin_dialog.h"

#include "kv/test/xvfb.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTabWidget>
#include <QWindow>

#include <cstdlib>

using namespace kiostar;
using kiostar::test::BackOffice;

namespace {

// Reports whether the widget's native window is currently mapped and visible on the X server;
// pending events are processed first so a show or expose that was just queued counts. A widget
// with no native window yet gives false.
bool exposed(QWidget* w)
{
    QCoreApplication::processEvents();
    return w->windowHandle() && w->windowHandle()->isExposed();
}

// One checked view: the tabs that must be made current to reach it, the names of the controls that
// must then be laid out whole, and the file name for its picture.
struct Page {
    const char* picture;
    const char* tab;      ///< page of Page_Setup
    const char* subTab;   ///< page of the tab's own page control, or null
    std::vector<const char*> controls;
    // An index into Combo_Gateway, applied before measuring; a negative value leaves the combo box
    // untouched.
    int gatewayChoice = -1;   ///< "Credit Cards": the choice shown first
};

const std::vector<Page>& pages()
{
    // Built once on first call and shared by every caller, so a caller that needs changes must
    // copy an entry, as the damaged-configuration check does.
    static const std::vector<Page> list = {
        {"acceptors", "Tab_Acceptors", nullptr,
         {"Combo_Ports", "Combo_BaudRate", "Spin_Poll", "Button_Activate", "Button_CoreInfo", "Button_OpenPort",
          "Button_ClosePort", "Button_SavePort", "Button_GetCoinStatus", "Button_SetCoinEnable", "Button_GetBillStatus",
          "Button_SetBillEnable", "ListView1", "Edit_Coin_values16", "Check_Coin_enables16", "Edit_Bill_values16",
          "Check_Bill_enables16", "Check_Coin_Poll", "Check_Bill_Poll", "Memo_Coin_Events", "Memo_Bill_Events"}},
        {"database", "Tab_Database", nullptr,
         {"Edit_DBServerIP", "Spin_DBServerPort", "Edit_DBServerUsername", "Edit_DBServerPassword",
          "Button_SaveDatabaseSettings"}},
        {"wbsetup-settings", "Tab_WBSetup", "Tab_Settings",
         {"chk_Coin", "chk_Bill", "chk_CreditCard", "Edit_Location", "Spin_TicketLength", "chk_Prefix", "Label_Prefix",
          "Edit_Prefix", "Check_PrintButtonReceipt", "Button_Save", "Label6"}},
        {"wbsetup-tickettexts", "Tab_WBSetup", "Tab_TicketTexts",
         {"Edit_ReceiptTitle", "Memo_ReceiptHeader", "Memo_ReceiptFooter", "Button_Save"}},
        {"wbsetup-termsofuse", "Tab_WBSetup", "Tab_TermsofUse", {"chk_TermsOfUse", "Memo_TermsOfUse", "Button_Save"}},
        {"priceplans-currency", "Tab_PricePlans", "Tab_TimeandPrice", {"Edit_Currency"}},
        {"priceplans-timeandprice", "Tab_PricePlans", "Tab_TimeandPrice",
         {"View_PricePlans_", "Edit_PricePlansDescription", "Spin_PricePlansTimeH", "Spin_PricePlansTimeM",
          "Check_PricePlansUnlimitedTime", "currency_PricePlanPrice", "Check_PricePlansEnabled",
          "Check_PricePlanInternet", "Check_PricePlanGames", "Check_PricePlanPrograms", "Check_EnablePPCat4",
          "Check_EnablePPCat5", "Check_EnablePPCat6", "Edit_Currency", "Button_PricePlanShow", "Button_PricePlanAdd",
          "Button_PricePlanDelete"}},
        {"priceplans-dailylimits", "Tab_PricePlans", "Tab_DailyLimits",
         {"Check_PricePlansDLLogin", "Spin_PricePlansDLLogin", "Check_PricePlansDLTime", "Spin_PricePlansDLTimeH",
          "Spin_PricePlansDLTimeM", "Combo_PricePlansSoftware"}},
        {"priceplans-bandwidth", "Tab_PricePlans", "Tab_BandwidthLimits",
         {"Spin_PricePlansQuota", "Combo_PricePlansQuotaXB", "Check_PricePlansUnlimitedQuota", "Check_PricePlansDLQuota",
          "Spin_PricePlansDailyQuota", "Combo_PricePlansDailyQuotaXB", "Spin_PricePlansDownload",
          "Combo_PricePlansDownloadXB", "Spin_PricePlansUpload", "Combo_PricePlansUploadXB"}},
        {"priceplans-expiration", "Tab_PricePlans", "Tab_Expiration",
         {"Check_PricePlansExpireIn", "Spin_PricePlansExpireIn", "Check_PricePlansExpireAfter",
          "Spin_PricePlansExpireAfter", "Check_PricePlansEnableSessionLimit", "Spin_PricePlansSLTimeH",
          "Spin_PricePlansSLTimeM"}},
        {"priceplans-money", "Tab_PricePlans", "Tab_Money", {"currency_PricePlanMoney"}},
        {"printsetup", "Tab_PrintSetup", nullptr, {"Check_AutomaticallyPrint"}},
        {"creditcards-paypal", "Tab_CC", nullptr,
         {"Label_GatewayChoice", "Combo_Gateway", "Label_CurrencyCode", "Combo_GatewayCurrency", "Label_ApiUser",
          "txtApiUser", "Label_ApiPass", "txtApiPass", "Label_ApiCert", "txtCertPath", "Label_CCAPINote",
          "Check_WebsitePaymentsStandard", "Check_WebsitePaymentsPro", "Check_ExpressCheckout", "Label2",
          "Label_GatewayPrimary", "Check_EnablePrimary", "Button_GatewayPrimary", "Check_TestMode",
          "Memo_TestResponse"},
         1},
        {"creditcards-gateway", "Tab_CC", nullptr,
         {"Label_GatewayChoice", "Combo_Gateway", "Label_MerchLogin", "Edit_MerchantLogin", "Label_MerchPass",
          "Edit_MerchantPass", "Label_MerchantPEM", "Edit_MerchantPEM", "Label_MerchantCertSubject",
          "Edit_MerchantCertSubject", "Check_GtwSpecial", "Edit_GatewaySpecial", "Check_GtwConfig",
          "Edit_GatewayConfig", "Label_CCNoteTitle", "Label_CCNote", "Label2", "Label_GatewayPrimary",
          "Check_EnablePrimary", "Button_GatewayPrimary", "Check_TestMode", "Memo_TestResponse"},
         30},
        {"creditcards-longest-note", "Tab_CC", nullptr,
         {"Combo_Gateway", "Edit_MerchantLogin", "Edit_GatewayConfig", "Label_CCNoteTitle", "Label_CCNote",
          "Button_GatewayPrimary", "Check_TestMode", "Memo_TestResponse"},
         64},
    };
    return list;
}

/// Opens @p page and checks how its controls are laid out.
void checkPage(BackOffice& b, const Page& page)
{
    // Failure messages from this page are tagged with its picture name, and with the control name
    // inside the loop below.
    SCOPED_TRACE(page.picture);
    QWidget& form = *b.form;
    auto* setup = b.control<QTabWidget>("Page_Setup");
    setup->setCurrentWidget(b.control(page.tab));
    if (page.subTab) {
        QWidget* sub = b.control(page.subTab);
        // A QTabWidget's page is parented to the tab widget's internal stacked widget, so the tab
        // widget itself is two parents up from the sub-tab.
        qobject_cast<QTabWidget*>(sub->parentWidget()->parentWidget())->setCurrentWidget(sub);
    }
    if (page.gatewayChoice >= 0) {
        b.control<QComboBox>("Combo_Gateway")->setCurrentIndex(page.gatewayChoice);
        // The index is set in code, so the credit-cards page's click handler is called directly to
        // react to the new choice.
        b.form->pages().creditCards().Combo_GatewayClick();
    }
    // Lets the queued tab switches and layout updates take effect before any geometry is read.
    QCoreApplication::processEvents();

    // Rectangles of the controls already checked on this page, in form coordinates; each new
    // control must not intersect any of them. Button_Save is never added, because one button is
    // shared by the three sub-tabs.
    std::vector<QRect> placed;
    for (const char* name : page.controls) {
        SCOPED_TRACE(name);
        QWidget* w = b.control(name);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        // The control's top-left corner is mapped into the form's coordinates, so it can be
        // compared with form.rect(), which starts at (0, 0).
        const QRect r(w->mapTo(&form, QPoint(0, 0)), w->size());
        EXPECT_TRUE(form.rect().contains(r)) << "outside the window";
        // Each control must be at least its minimum size hint in both height and width.
        const QSize least = w->minimumSizeHint();
        EXPECT_GE(r.height(), least.height());
        EXPECT_GE(r.width(), least.width());
        for (const QRect& other : placed)
            EXPECT_FALSE(r.intersects(other)) << "over another control";
        if (std::string(name) != "Button_Save")   // shared by the three sub-tabs
            placed.push_back(r);
    }

    // What the X server shows where the window is.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint at = form.mapToGlobal(QPoint(0, 0));
    // Grabs window 0, the X root window, over the form's global area. The result is what the
    // server actually shows there, not a render of the widget.
    const QImage shot = screen->grabWindow(0, at.x(), at.y(), form.width(), form.height()).toImage();
    ASSERT_FALSE(shot.isNull());
    QSet<QRgb> colours;
    // Samples every third pixel in each direction. A 300×300 form gives 100×100 samples, and more
    // than 8 distinct colours, at least 9, must turn up.
    for (int y = 0; y < shot.height(); y += 3)
        for (int x = 0; x < shot.width(); x += 3)
            colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8) << "the page drew next to nothing";
    // An empty KV_SCREENSHOT_DIR counts as unset; no picture is saved.
    if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep)
        shot.save(QString::fromLocal8Bit(keep) + "/" + page.picture + ".png");
}

/// The back-office window on the display, after the operator PIN.
void reveal(BackOffice& b)
{
    // The PIN set here is the same value typed into the prompt below.
    ASSERT_TRUE(b.form->operatorPin().set("97531"));
    b.form->PaymentSetup();
    OperatorPinDialog* prompt = b.form->pinDialog();
    ASSERT_NE(prompt, nullptr);
    // Up to 60 seconds for the prompt to be mapped. Each poll of exposed() also processes events.
    ASSERT_TRUE(kv::test::waitFor([&] { return exposed(prompt); }, std::chrono::seconds(60)));
    prompt->findChild<QLineEdit*>("Edit_Pin")->setText("97531");
    prompt->findChild<QPushButton*>("Button_PinOK")->click();
    // Clicking OK should replace the prompt with the back-office window, which must then become
    // exposed.
    ASSERT_TRUE(kv::test::waitFor([&] { return exposed(b.form.get()); }, std::chrono::seconds(60)));
}

} // namespace

TEST(Pages, LaidOutWholeOnTheDisplay)
{
    // The private Xvfb server is started before any Qt object exists. If it cannot start, the test
    // is reported as a service not being available.
    kv::test::XvfbServer xvfb;
    if (!xvfb.start())
        KV_SERVICE_UNAVAILABLE(xvfb.error());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The argument count and writable argv strings must outlive the QApplication, so they are
    // locals of the test, not temporaries.
    int argc = 1;
    char name[] = "backoffice_x11_test";
    char* argv[] = {name, nullptr};
    // Constructed only after DISPLAY and QT_QPA_PLATFORM point at the Xvfb server, so the xcb
    // platform connects there.
    QApplication app(argc, argv);

    {
        // This BackOffice and its window are destroyed at the closing brace, before the
        // damaged-configuration one is built.
        BackOffice b;
        ASSERT_TRUE(b.create());
        // No PIN set yet: the prompt only says how to set one at the console.
        b.form->PaymentSetup();
        OperatorPinDialog* none = b.form->pinDialog();
        ASSERT_NE(none, nullptr);
        ASSERT_TRUE(kv::test::waitFor([&] { return exposed(none); }, std::chrono::seconds(60)));
        // With no PIN set, the prompt is in its no-PIN mode, and Cancel is its way out.
        EXPECT_TRUE(none->noPin());
        EXPECT_TRUE(none->findChild<QPushButton*>("Button_PinCancel")->isVisible());
        if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep) {
            const QPoint at = none->mapToGlobal(QPoint(0, 0));
            QGuiApplication::primaryScreen()
                ->grabWindow(0, at.x(), at.y(), none->width(), none->height())
                .save(QString::fromLocal8Bit(keep) + "/pin-not-set.png");
        }
        none->findChild<QPushButton*>("Button_PinCancel")->click();
        // Cancel must remove the prompt, so pinDialog() returns null again, while the back-office
        // form stays hidden.
        ASSERT_TRUE(kv::test::waitFor([&] { return b.form->pinDialog() == nullptr; }, std::chrono::seconds(60)));
        EXPECT_FALSE(b.form->isVisible());
        reveal(b);
        // An ASSERT failing inside reveal() only returns from reveal(), so the test checks for a
        // fatal failure here and stops.
        if (HasFatalFailure())
            return;
        for (const Page& page : pages())
            checkPage(b, page);
        // Destroys the form before the BackOffice goes out of scope.
        b.form->FormDestroy();
    }

    // A damaged configuration: the notice above the tabs leaves every
    // control of the busiest page whole.
    BackOffice damaged;
    // The XML folder may not exist yet in the fixture's folder, and the write below needs it.
    QDir().mkpath(damaged.folder() + "XML");
    // The configuration file holds only the unterminated start of a document, so it cannot be read
    // whole.
    ASSERT_TRUE(kv::writeFileAtomic(damaged.file("XML/Kiostar_cfg.xml"), "<vendrikalo-configuration><global"));
    ASSERT_TRUE(damaged.create());
    reveal(damaged);
    if (HasFatalFailure())
        return;
    // The problem notice must be visible once the window is revealed.
    EXPECT_TRUE(damaged.control("Label_ConfigurationProblem")->isVisible());
    // A copy of the database entry, index 1, so renaming its picture and adding the notice to its
    // controls leaves the shared list unchanged. Adding the notice makes the overlap check cover
    // it too.
    Page settings = pages()[1];
    settings.picture = "damaged-configuration";
    settings.controls.push_back("Label_ConfigurationProblem");
    checkPage(damaged, settings);
    damaged.form->FormDestroy();
}
