// The "Credit Cards" page on the terminal's real parts: the controls each
// choice shows, the PayPal mode rule, saves and Enable written to the
// gateway file, the start-up and RELOADGATEWAYS| views, a damaged file.

#include "backoffice_fixture.h"

#include "kiostar/gateways/gateways.h"
#include "kiostar/messages.h"
#include "kiostar/program/commands.h"
#include "kiostar/program/credit_cards_page.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pages.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/secretbox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

using namespace kiostar;
using kiostar::test::BackOffice;

namespace {

// Builds the single QApplication lazily on the first call and returns the same one after that.
// Every test reaches it through SetUp, before any window is made.
QApplication& app()
{
    // argc and argv are static because QApplication keeps references to them for as long as it
    // lives. Locals would dangle once this function returned.
    static int argc = 1;
    static char name[] = "gateway_setup_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: the application outlives every test's windows.
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Each test gets a fresh BackOffice in b. SetUp makes sure the application exists before a test
// calls b.create() to build the form and its pages.
struct Page : ::testing::Test {
    void SetUp() override { app(); }

    /// Shown on the "Credit Cards" page once that page is open.
    bool shown(const char* name) { return b.control(name)->isVisibleTo(b.control("Tab_CC")); }
    // Reads the caption of a QLabel if the name finds one, and otherwise the text of a QLineEdit.
    // This lets captions and edit fields be checked through one helper.
    QString text(const char* name)
    {
        if (auto* l = b.control<QLabel>(name))
            return l->text();
        return b.control<QLineEdit>(name)->text();
    }
    QCheckBox* box(const char* name) { return b.control<QCheckBox>(name); }
    CreditCardsPage& page() { return b.form->pages().creditCards(); }
    // Sets the gateway combo's index and then calls the page's handler directly. The page then
    // updates its controls and captions for that choice, as it would for a user's pick.
    void choose(int index)
    {
        b.control<QComboBox>("Combo_Gateway")->setCurrentIndex(index);
        page().Combo_GatewayClick();
    }
    // The gateway file sits under the back office folder, at the same path that Kiostar itself
    // uses.
    std::string gatewayFile() const { return b.file("Data/KiostarGateways.KConfig"); }
    /// Writes records to the gateway file as the gateway-records tool does.
    void writeFile(const std::vector<GatewayRecord>& records)
    {
        QDir().mkpath(b.folder() + "Data");
        // Records go into the table in the order given, so their order in the file follows the
        // vector. replaceAll returns an empty result on success, and the ASSERT fails the test if
        // it returns anything else.
        GatewayTable t;
        for (const GatewayRecord& r : records)
            t.append(r);
        GatewayStore store(QString::fromStdString(gatewayFile()));
        ASSERT_TRUE(store.replaceAll(t).isEmpty());
    }

    BackOffice b;
};

// Builds an enabled record whose name is looked up from the gateway id. Its password is the user
// name plus "-secret", so rec(2, 74, "nz-user") carries "nz-user-secret", which the start-up test
// expects to see in Edit_MerchantPass.
GatewayRecord rec(int number, int id, const QString& user, const QString& currency = "USD", int mode = 3)
{
    GatewayRecord r;
    r.GatewayNumber = number;
    r.GatewayID = id;
    r.GatewayName = GatewayChoices().at(id);
    r.CurrencyCode = currency;
    r.Username = user;
    r.Password = user + "-secret";
    r.PayPalMode = mode;
    r.GatewayEnabled = true;
    return r;
}

} // namespace

TEST_F(Page, ControlsAndCaptionsByChoice)
{
    ASSERT_TRUE(b.create());
    // The combo holds 75 choices, indexes 0 to 74. The table below picks from that range.
    EXPECT_EQ(b.control<QComboBox>("Combo_Gateway")->count(), 75);
    EXPECT_EQ(b.control<QComboBox>("Combo_GatewayCurrency")->currentText(), "USD");
    EXPECT_FALSE(shown("Group_PayPal"));
    EXPECT_FALSE(shown("Group_Gateways"));
    for (const char* hidden : {"txtCertPass", "Edit_PublicPort", "Check_GatewayTestURL", "Edit_GatewayTestURL",
                               "Button_GatewayBackup", "Check_EnableBackup", "Label_GatewayBackup", "Label5",
                               "Memo_GatewayNote"})
        EXPECT_FALSE(shown(hidden)) << hidden;
    EXPECT_EQ(text("Label_GatewayPrimary"), "Not Configured");
    EXPECT_FALSE(box("Check_TestMode")->isChecked());

    // Each row gives a combo index and what that choice should show: the PayPal group, the gateway
    // group, the currency controls, the certificate fields, the two login captions, and the start
    // of the note.
    const struct {
        int index;
        bool payPal, gateways, currency, certificate;
        const char* login;
        const char* password;
        const char* notePrefix;   ///< empty: no note
    } cases[] = {
        {0, false, false, false, false, "Merchant Login", "Merchant Password", ""},
        {1, true, false, true, false, "Merchant Login", "Merchant Password", ""},
        {2, false, true, false, false, "API Login ID", "Transaction Key", ""},
        {18, false, true, false, false, "API Login ID", "Transaction Key", ""},
        {10, false, true, false, false, "Merchant Login", "Merchant Password", "PayFlowPro :: "},
        {30, false, true, false, true, "Merchant Login", "Merchant Password", "LinkPoint :: "},
        {38, false, true, true, false, "Merchant Login", "Merchant Password", ""},
        {51, false, true, false, true, "Merchant Login", "Merchant Password", "Chase :: "},
        {64, false, true, false, false, "Merchant Login", "Merchant Password", "Moneris :: "},
        {67, false, true, true, false, "Merchant Login", "Merchant Password", ""},
        {73, false, true, false, false, "Merchant Login", "Merchant Password", ""},
        {74, false, true, true, false, "Username", "Customer ID", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        choose(c.index);
        EXPECT_EQ(shown("Group_PayPal"), c.payPal);
        EXPECT_EQ(shown("Group_Gateways"), c.gateways);
        EXPECT_EQ(shown("Combo_GatewayCurrency"), c.currency);
        EXPECT_EQ(shown("Label_CurrencyCode"), c.currency);
        for (const char* cert : {"Edit_MerchantPEM", "Label_MerchantPEM", "Edit_MerchantCertSubject",
                                 "Label_MerchantCertSubject"})
            EXPECT_EQ(shown(cert), c.certificate) << cert;
        EXPECT_EQ(text("Label_MerchLogin"), c.login);
        EXPECT_EQ(text("Label_MerchPass"), c.password);
        EXPECT_TRUE(text("Label_CCNote").startsWith(QString::fromLatin1(c.notePrefix)) || !*c.notePrefix);
        // The note is empty exactly when the row gives no prefix. The title above it reads "Please
        // note:" only while there is a note.
        EXPECT_EQ(text("Label_CCNote").isEmpty(), std::string(c.notePrefix).empty());
        EXPECT_EQ(text("Label_CCNoteTitle"), text("Label_CCNote").isEmpty() ? "" : "Please note:");
        // No record has been saved yet, so Express Checkout stays ticked whatever the choice is.
        EXPECT_TRUE(box("Check_ExpressCheckout")->isChecked()) << "no record: Express Checkout";
        EXPECT_TRUE(text("Edit_MerchantLogin").isEmpty());
    }
    // Choice 3 has no row in the table, so its note is checked here through the static function.
    EXPECT_EQ(CreditCardsPage::GatewayNote(3), "");
    EXPECT_TRUE(b.control<QLineEdit>("txtApiPass")->echoMode() == QLineEdit::Password);
    EXPECT_TRUE(b.control<QLineEdit>("Edit_MerchantPass")->echoMode() == QLineEdit::Password);
}

// The three PayPal modes behave like one group. Ticking one clears the other two, and when none is
// left ticked Express Checkout ticks itself again.
TEST_F(Page, PayPalModeRule)
{
    ASSERT_TRUE(b.create());
    choose(1);
    QCheckBox* standard = box("Check_WebsitePaymentsStandard");
    QCheckBox* pro = box("Check_WebsitePaymentsPro");
    QCheckBox* express = box("Check_ExpressCheckout");
    EXPECT_TRUE(express->isChecked());

    // Standard mode asks only for a PayPal ID or email. The API password and certificate path are
    // hidden while it is ticked.
    standard->setChecked(true);
    EXPECT_FALSE(pro->isChecked());
    EXPECT_FALSE(express->isChecked());
    EXPECT_EQ(text("Label_CCAPINote"), "Your PayPal ID or an email address associated with your PayPal account");
    EXPECT_EQ(text("Label_ApiUser"), "PayPal ID or an email");
    for (const char* w : {"txtApiPass", "Label_ApiPass", "txtCertPath", "Label_ApiCert"})
        EXPECT_FALSE(shown(w)) << w;

    pro->setChecked(true);
    EXPECT_FALSE(standard->isChecked());
    EXPECT_FALSE(express->isChecked());
    // Unticking Pro leaves no mode ticked, which brings Express Checkout back. It also brings back
    // the API fields for the username, password and certificate.
    pro->setChecked(false);
    EXPECT_TRUE(express->isChecked()) << "none ticked: Express Checkout";
    EXPECT_EQ(text("Label_CCAPINote"),
              "Please type the PayPal API username, API password and a certificate path on the hard drive");
    EXPECT_EQ(text("Label_ApiUser"), "API Username");
    for (const char* w : {"txtApiPass", "Label_ApiPass", "txtCertPath", "Label_ApiCert"})
        EXPECT_TRUE(shown(w)) << w;
    // Unticking Express Checkout alone would leave no mode at all, so it stays ticked.
    express->setChecked(false);
    EXPECT_TRUE(express->isChecked());
}

// Both saves go through the primary button, so the second one replaces the first in slot 1. The
// file then holds a single record, number 1 with id 73.
TEST_F(Page, SaveAndEnableAreWrittenAtOnce)
{
    ASSERT_TRUE(b.create());
    choose(2);
    b.control<QLineEdit>("Edit_MerchantLogin")->setText("login-1");
    b.control<QLineEdit>("Edit_MerchantPass")->setText("tr4ns+key");
    b.control<QPushButton>("Button_GatewayPrimary")->click();
    choose(73);
    b.control<QLineEdit>("Edit_MerchantLogin")->setText("pg-2");
    b.control<QLineEdit>("Edit_MerchantPass")->setText("pg-secret");
    // Check_GtwSpecial turns on the special field. Its value "a=b=c", equals signs included, must
    // come back unchanged from the file.
    box("Check_GtwSpecial")->setChecked(true);
    b.control<QLineEdit>("Edit_GatewaySpecial")->setText("a=b=c");
    b.control<QPushButton>("Button_GatewayPrimary")->click();

    EXPECT_EQ(text("Label_GatewayPrimary"), "PayGate (South Africa, Mauritius)");
    EXPECT_TRUE(box("Check_EnablePrimary")->isChecked());
    GatewayStore disk(QString::fromStdString(gatewayFile()));
    disk.load();
    ASSERT_EQ(disk.table().records().size(), 1u);
    const GatewayRecord& r = disk.table().records()[0];
    EXPECT_EQ(r.GatewayNumber, 1);
    EXPECT_EQ(r.GatewayID, 73);
    EXPECT_EQ(r.Username, "pg-2");
    EXPECT_EQ(r.Password, "pg-secret");
    EXPECT_EQ(r.SpecialField, "a=b=c");
    EXPECT_EQ(r.PayPalMode, 3);
    EXPECT_EQ(r.PayPalPort, "83");
    EXPECT_TRUE(r.GatewayEnabled);
    // The raw bytes of the file do not contain the password, so it is not stored as plain text.
    // Reading through GatewayStore still gives it back.
    EXPECT_EQ(kv::test::slurp(gatewayFile()).find("pg-secret"), std::string::npos);
    // InitialGatewaySetupCheck is true once a record exists.
    EXPECT_TRUE(b.form->InitialGatewaySetupCheck());

    // Enable, unticked by a click, is in the file at once.
    box("Check_EnablePrimary")->click();
    // The store is loaded again because the click on Enable writes to the file straight away. It
    // does not wait for another save.
    disk.load();
    EXPECT_FALSE(disk.table().byNumber(1)->GatewayEnabled);
    EXPECT_TRUE(b.form->InitialGatewaySetupCheck()) << "the flag plays no part";
}

// At start the page shows the record read last, here the backup with number 2. A reload shows the
// primary instead.
TEST_F(Page, StartShowsTheLastRecordAndReloadThePrimary)
{
    // The currency "nzd" is lower case, so it matches no entry in the combo. The combo keeps its
    // default, USD.
    GatewayRecord backup = rec(2, 74, "nz-user", "nzd");
    backup.GatewayEnabled = false;
    writeFile({rec(1, 2, "an-login", "EUR"), backup});
    ASSERT_TRUE(b.create());

    EXPECT_EQ(b.control<QComboBox>("Combo_Gateway")->currentIndex(), 74);
    EXPECT_EQ(text("Edit_MerchantLogin"), "nz-user");
    EXPECT_EQ(text("Edit_MerchantPass"), "nz-user-secret");
    EXPECT_EQ(text("Label_GatewayBackup"), "eWay (New Zealand, UK and Europe)");
    EXPECT_EQ(text("Label_GatewayPrimary"), "Not Configured");
    EXPECT_FALSE(box("Check_EnableBackup")->isChecked());
    EXPECT_EQ(b.control<QComboBox>("Combo_GatewayCurrency")->currentText(), "USD")
        << "\"nzd\" is not \"NZD\": the selection stays";

    // The café server's command, through the window's message handling.
    FormCommands commands(*b.form);
    // The same text the café server sends goes through the window's message handler to
    // FormCommands. This leads to ReloadGateways, which selects the primary's choice, index 2,
    // with its currency EUR.
    CopyDataHandler("COMMANDFROMCORE\r\nRELOADGATEWAYS|", commands);
    EXPECT_EQ(b.control<QComboBox>("Combo_Gateway")->currentIndex(), 2);
    EXPECT_EQ(text("Edit_MerchantLogin"), "an-login");
    EXPECT_EQ(text("Label_GatewayPrimary"), "Authorize.Net");
    EXPECT_EQ(text("Label_GatewayBackup"), "eWay (New Zealand, UK and Europe)");
    EXPECT_TRUE(box("Check_EnablePrimary")->isChecked());
    EXPECT_FALSE(box("Check_EnableBackup")->isChecked());
    EXPECT_EQ(b.control<QComboBox>("Combo_GatewayCurrency")->currentText(), "EUR");

    // A backup written later by the tool shows after the next reload.
    writeFile({rec(1, 2, "an-login"), rec(2, 2, "second-merchant")});
    b.form->ReloadGateways();
    EXPECT_EQ(text("Edit_MerchantLogin"), "an-login") << "same choice on both: the primary's credentials";
    EXPECT_EQ(text("Label_GatewayBackup"), "Authorize.Net");
    EXPECT_EQ(b.parts->Gateways()->table().byNumber(2)->Username, "second-merchant");
}

TEST_F(Page, DamagedFileAtStartAndAtReload)
{
    QDir().mkpath(b.folder() + "Data");
    // A valid-looking header followed by garbage makes the file unreadable when the form starts.
    ASSERT_TRUE(kv::writeFileAtomic(gatewayFile(), "KVGWTAB1\x01\x00garbage", 0600));
    // At start the damaged file is renamed with a ".bad-" suffix. The store is still made, with an
    // empty table, and the window title reports the error.
    ASSERT_TRUE(b.create());
    EXPECT_EQ(b.form->windowTitle(), "Gateway file error!");
    ASSERT_NE(b.parts->Gateways(), nullptr);
    EXPECT_TRUE(b.parts->Gateways()->table().empty());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(gatewayFile())));
    EXPECT_EQ(QDir(b.folder() + "Data").entryList({"KiostarGateways.KConfig.bad-*"}).size(), 1);

    // The page still saves a new record.
    choose(2);
    b.control<QLineEdit>("Edit_MerchantLogin")->setText("fresh");
    b.control<QPushButton>("Button_GatewayPrimary")->click();
    EXPECT_TRUE(b.parts->Gateways()->table().InitialGatewaySetupCheck());

    // The title is reset so that the later check proves the reload set the error title itself.
    b.form->setWindowTitle("Korvellin Vendrikalo");
    std::string bytes = kv::test::slurp(gatewayFile());
    // Cutting the last three bytes of a good file damages it. The reload then leaves an empty
    // table, so the page shows "Not Configured" and the setup check is false.
    bytes.resize(bytes.size() - 3);
    ASSERT_TRUE(kv::writeFileAtomic(gatewayFile(), bytes, 0600));
    b.form->ReloadGateways();
    EXPECT_EQ(b.form->windowTitle(), "Gateway file error!");
    EXPECT_TRUE(b.parts->Gateways()->table().empty());
    EXPECT_EQ(text("Label_GatewayPrimary"), "Not Configured");
    EXPECT_FALSE(b.form->InitialGatewaySetupCheck());
}

// The hint shows while the credit card box is ticked and no gateway is chosen. Clicking the hint
// switches to the Credit Cards tab.
TEST_F(Page, HintOnTheSettingsPage)
{
    ASSERT_TRUE(b.create());
    QCheckBox* card = box("chk_CreditCard");
    QLabel* hint = b.control<QLabel>("Label6");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(), "Please configure default payment gateway");
    // This first makes sure the box is unticked, so the next click ticks it whatever the starting
    // state.
    if (card->isChecked())
        card->click();
    card->click();
    EXPECT_TRUE(hint->isVisibleTo(hint->parentWidget()));
    card->click();
    EXPECT_FALSE(hint->isVisibleTo(hint->parentWidget()));
    card->click();
    choose(2);
    // Unticking and ticking again makes the page look at the hint once more. With a gateway
    // chosen, it stays hidden.
    card->click();
    card->click();
    EXPECT_FALSE(hint->isVisibleTo(hint->parentWidget())) << "a gateway is chosen";

    page().Label6Click();
    EXPECT_EQ(b.control<QTabWidget>("Page_Setup")->currentWidget(), b.control("Tab_CC"));
}

TEST_F(Page, AChoiceThisPlatformCannotChargeThroughIsSaidWhenChosenAndSaved)
{
    ASSERT_TRUE(b.create());
    // Gives the status text only while the label is visible on the tab. A hidden label counts as
    // no status.
    auto status = [&] {
        auto* l = b.control<QLabel>("Label_GatewayStatus");
        return l->isVisibleTo(b.control("Tab_CC")) ? l->text() : QString();
    };
    // Choices 1, 2 and 73 can be charged through, so no status shows for them.
    for (int chargeable : {1, 2, 73}) {
        choose(chargeable);
        EXPECT_EQ(status(), "") << chargeable;
    }
    choose(5);
    EXPECT_TRUE(status().contains("IBill Processing Plus is not available on this platform")) << status().toStdString();
    b.control<QLineEdit>("Edit_MerchantLogin")->setText("m");
    // Choice 5 is still saved. The status line changes to say it was saved, but that this platform
    // cannot use it.
    b.control<QPushButton>("Button_GatewayPrimary")->click();
    EXPECT_TRUE(status().startsWith("Saved, but IBill Processing Plus is not available")) << status().toStdString();
    choose(2);
    EXPECT_EQ(status(), "");
}

TEST_F(Page, ThePublicPortComesFromTheRecord)
{
    GatewayRecord payPal = rec(1, 1, "api-user");
    // The record carries its own public port, and the page and the callback address take their
    // port from it.
    payPal.PayPalPort = "8083";
    writeFile({payPal});
    QDir().mkpath(b.folder() + "XML");
    const std::string configPath = b.file("XML/Kiostar_cfg.xml");
    // A default config file is made first so that TXMLConfig has a file to change and save.
    ASSERT_TRUE(WriteDefaultConfigIfMissing(configPath));
    {
        TXMLConfig config(configPath, kDefaultConfigText);
        config.WriteInteger("payment", "paypal-callback-port", 0);   // a free port
        ASSERT_TRUE(config.Save()) << config.saveError();
    }
    ASSERT_TRUE(b.create());
    EXPECT_EQ(text("Edit_PublicPort"), "8083");
    // The return addresses carry it from the queue's start, before the
    // network watcher first reports.
    CallbackPort.clear();
    b.form->Timer_ActivateTimer();
    EXPECT_EQ(CallbackPort, "8083");
}
