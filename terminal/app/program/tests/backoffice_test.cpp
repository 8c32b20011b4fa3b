// The back-office window's settings pages on the terminal's real parts: the
// controls by name, what "Save" writes to the configuration, the ticket texts
// and the registry, what LoadSettings puts back, the enable rules, and what
// the operator is told when something went wrong.

#include "backoffice_fixture.h"

#include "kiostar/db/session.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pages.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include <QApplication>
#include <QCheckBox>
#include <QDirIterator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>

#include <filesystem>

using namespace kiostar;
using kiostar::test::BackOffice;
using kv::test::slurp;

namespace {

// A QApplication rather than a core application, because these tests build widgets. It is made
// once and kept for the whole run.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "backoffice_test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

/// The object name of the first ancestor of @p w that is a page of a tab
/// control, i.e. the tab it sits on.
std::string tabOf(QWidget* w)
{
    // The search starts at the parent, so a widget whose own name starts with Tab_ does not count
    // as its own tab. With no such ancestor, an empty string is returned, which fails every
    // comparison.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        if (p->objectName().startsWith(QLatin1String("Tab_")))
            return p->objectName().toStdString();
    }
    return {};
}

// Every file under the registry root is joined into one string, hidden files and subfolders
// included. The tests search this text for plain substrings, such as a password that must not
// appear in clear.
std::string registryText(const BackOffice& b)
{
    std::string all;
    QDirIterator it(QString::fromStdString(b.registryRoot()), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        all += slurp(it.next().toStdString());
    return all;
}

// Text an operator may type that the file formats must carry unchanged.
const QString kOddLocation = QStringLiteral("Café <am> \"Markt\" & 'Bahnhof' \\ 1");
// The user name holds quotes, brackets, a backslash, '=', ';' and '#', which in INI-style text
// mark sections, separators or comments.
const QString kOddName = QStringLiteral("kiosk \"1\" [a]\\b=c;#");

// Only a key press is sent, synchronously. A QLineEdit reacts to Return on the press itself.
void pressReturn(QWidget* w)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
}

} // namespace

// Every named control must exist on its tab, be enabled, and carry its caption. The exceptions to
// enabling are the prefix controls and the terms memo, which follow their check boxes.
TEST(Pages, EveryControlOnItsTabWithItsCaption)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    struct Case {
        const char* name;
        const char* tab;
        const char* caption; ///< button or label text; null: not a captioned control
    } cases[] = {
        {"chk_Coin", "Tab_Settings", "Coin"},
        {"chk_Bill", "Tab_Settings", "Bill"},
        {"chk_CreditCard", "Tab_Settings", "Credit card"},
        {"Edit_Location", "Tab_Settings", nullptr},
        {"Spin_TicketLength", "Tab_Settings", nullptr},
        {"chk_Prefix", "Tab_Settings", "Use prefix for ticket code"},
        {"Label_Prefix", "Tab_Settings", "Prefix:"},
        {"Edit_Prefix", "Tab_Settings", nullptr},
        {"Check_PrintButtonReceipt", "Tab_Settings", "Show a print button with the receipt"},
        {"Edit_ReceiptTitle", "Tab_TicketTexts", nullptr},
        {"Memo_ReceiptHeader", "Tab_TicketTexts", nullptr},
        {"Memo_ReceiptFooter", "Tab_TicketTexts", nullptr},
        {"chk_TermsOfUse", "Tab_TermsofUse", "Show Terms of Use"},
        {"Memo_TermsOfUse", "Tab_TermsofUse", nullptr},
        {"Button_Save", "Tab_WBSetup", "Save"},
        {"Edit_Currency", "Tab_TimeandPrice", nullptr},
        {"Check_AutomaticallyPrint", "Tab_PrintSetup", "automatically print receipt"},
        {"Edit_DBServerIP", "Tab_Database", nullptr},
        {"Spin_DBServerPort", "Tab_Database", nullptr},
        {"Edit_DBServerUsername", "Tab_Database", nullptr},
        {"Edit_DBServerPassword", "Tab_Database", nullptr},
        {"Button_SaveDatabaseSettings", "Tab_Database", "Save"},
    };
    // A captioned control that is not a button is read as a label.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* w = b.control(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(tabOf(w), c.tab);
        EXPECT_TRUE(w->isEnabled() || QByteArray(c.name).contains("Prefix") || QByteArray(c.name) == "Memo_TermsOfUse");
        if (!c.caption)
            continue;
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            EXPECT_EQ(button->text(), c.caption);
        else
            EXPECT_EQ(qobject_cast<QLabel*>(w)->text(), c.caption);
    }
    // Each field's label takes the operator to it.
    EXPECT_EQ(b.control<QLabel>("Label_Prefix")->buddy(), b.control("Edit_Prefix"));

    // The password is masked with U+2022, one bullet per character. The 12-character factory
    // password shows as 12 bullets.
    auto* password = b.control<QLineEdit>("Edit_DBServerPassword");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), 0x2022);
    EXPECT_EQ(password->displayText(), QString(int(std::strlen(test::kFactoryPassword)), QChar(0x2022)));
    auto* port = b.control<QSpinBox>("Spin_DBServerPort");
    EXPECT_EQ(port->minimum(), 0);
    EXPECT_EQ(port->maximum(), 65535);
    // isVisibleTo asks about visibility relative to the form, which itself is never shown. On a
    // fresh folder, the problem notice stays hidden.
    EXPECT_FALSE(b.control("Label_ConfigurationProblem")->isVisibleTo(b.form.get()));
}

// Built on TerminalParts with no models, every page's controls are disabled. Clicking both Save
// buttons must return without effect.
TEST(Pages, WithoutTheirModelsThePagesAreDisabled)
{
    app();
    kv::test::TempDir dir("kiostar-backoffice");
    TerminalParts none;
    test::NoCompanions bus;
    TFVendrikalo::Options options;
    options.browserEngine = [] { return BrowserEngineInfo{true, "102.0", "6.4.2"}; };
    options.requestEnd = [] {};
    TFVendrikalo form(none, bus, options);
    ASSERT_TRUE(form.FormCreate(QString::fromStdString(dir.path())));
    for (const char* name : {"chk_Coin", "Edit_Location", "Button_Save", "Edit_Currency", "Check_AutomaticallyPrint",
                             "Edit_DBServerIP", "Edit_DBServerPassword", "Button_SaveDatabaseSettings"})
        EXPECT_FALSE(form.findChild<QWidget*>(name)->isEnabled()) << name;
    form.findChild<QPushButton*>("Button_Save")->click();   // nothing to save with: nothing happens
    form.findChild<QPushButton*>("Button_SaveDatabaseSettings")->click();
}

TEST(WBSetup, SaveWritesTheConfigurationAndTheTicketTextsAndLoadSettingsPutsThemBack)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    // Every field is set away from its default, so each stored value proves that it was written.
    b.control<QCheckBox>("chk_Coin")->setChecked(false);
    b.control<QCheckBox>("chk_Bill")->setChecked(true);
    b.control<QCheckBox>("chk_CreditCard")->setChecked(false);
    b.control<QLineEdit>("Edit_Location")->setText(kOddLocation);
    b.control<QSpinBox>("Spin_TicketLength")->setValue(12);
    b.control<QCheckBox>("chk_Prefix")->setChecked(true);
    b.control<QLineEdit>("Edit_Prefix")->setText("XY");
    b.control<QCheckBox>("Check_PrintButtonReceipt")->setChecked(false);
    b.control<QCheckBox>("Check_AutomaticallyPrint")->setChecked(true);
    b.control<QLineEdit>("Edit_ReceiptTitle")->setText("Welcome");
    b.control<QPlainTextEdit>("Memo_ReceiptHeader")->setPlainText("Line 1\nLine 2");
    b.control<QPlainTextEdit>("Memo_ReceiptFooter")->setPlainText("Thank you");
    b.control<QCheckBox>("chk_TermsOfUse")->setChecked(true);
    b.control<QPlainTextEdit>("Memo_TermsOfUse")->setPlainText("Be kind.");
    b.control<QPushButton>("Button_Save")->click();
    // An empty status label means the save succeeded.
    EXPECT_EQ(b.control<QLabel>("Label_WBSetupStatus")->text(), "");

    {
        // A default of "?" tells a missing attribute apart from an empty one. Check boxes are
        // stored as "0" or "1".
        TXMLConfig saved(b.file("XML/Kiostar_cfg.xml"));
        EXPECT_EQ(saved.ReadString("config", "coin", "?"), "0");
        EXPECT_EQ(saved.ReadString("config", "bill", "?"), "1");
        EXPECT_EQ(saved.ReadString("config", "card", "?"), "0");
        EXPECT_EQ(QString::fromStdString(saved.ReadString("vendrikalo", "location", "?")), kOddLocation);
        EXPECT_EQ(saved.ReadString("ticket", "code-length", "?"), "12");
        EXPECT_EQ(saved.ReadString("ticket", "prefix-allowed", "?"), "1");
        EXPECT_EQ(saved.ReadString("ticket", "prefix", "?"), "XY");
        EXPECT_EQ(saved.ReadString("ticket", "title", "?"), "Welcome");
        EXPECT_EQ(saved.ReadString("ticket", "print-button", "?"), "0");
        EXPECT_EQ(saved.ReadString("ticket", "auto-print", "?"), "1");
        EXPECT_EQ(saved.ReadString("global", "terms", "?"), "1");
        // No printer list on this page: the printer name stays as it was.
        EXPECT_EQ(saved.ReadString("printer", "name", "?"), "");
    }
    EXPECT_EQ(slurp(b.file("Templates/Header.txt")), "Line 1\r\nLine 2\r\n");
    EXPECT_EQ(slurp(b.file("Templates/Footer.txt")), "Thank you\r\n");
    EXPECT_EQ(slurp(b.file("Templates/TermsOfUse.txt")), "Be kind.\r\n");

    // The operator scribbles over the page; loading the settings shows what
    // is stored again.
    b.control<QCheckBox>("chk_Bill")->setChecked(false);
    b.control<QLineEdit>("Edit_Location")->setText("scribble");
    b.control<QSpinBox>("Spin_TicketLength")->setValue(20);
    b.control<QCheckBox>("chk_Prefix")->setChecked(false);
    b.control<QCheckBox>("Check_AutomaticallyPrint")->setChecked(false);
    b.control<QPlainTextEdit>("Memo_ReceiptHeader")->setPlainText("scribble");
    b.control<QCheckBox>("chk_TermsOfUse")->setChecked(false);
    // LoadSettings refills the controls from what is stored and applies the enable rules again.
    // Edit_Prefix and Memo_TermsOfUse come back enabled.
    b.parts->LoadSettings();
    EXPECT_TRUE(b.control<QCheckBox>("chk_Bill")->isChecked());
    EXPECT_EQ(b.control<QLineEdit>("Edit_Location")->text(), kOddLocation);
    EXPECT_EQ(b.control<QSpinBox>("Spin_TicketLength")->value(), 12);
    EXPECT_TRUE(b.control<QCheckBox>("chk_Prefix")->isChecked());
    EXPECT_TRUE(b.control("Edit_Prefix")->isEnabled());
    EXPECT_TRUE(b.control<QCheckBox>("Check_AutomaticallyPrint")->isChecked());
    // The memo gives back plain "\n" line ends, not the CRLF of the file.
    EXPECT_EQ(b.control<QPlainTextEdit>("Memo_ReceiptHeader")->toPlainText(), "Line 1\nLine 2");
    EXPECT_TRUE(b.control<QCheckBox>("chk_TermsOfUse")->isChecked());
    EXPECT_TRUE(b.control("Memo_TermsOfUse")->isEnabled());

    // The same in a new run of the terminal from that folder.
    b.form.reset();
    // create() drops both the form and the parts before building new ones from the same folder.
    ASSERT_TRUE(b.create());
    EXPECT_EQ(b.control<QLineEdit>("Edit_ReceiptTitle")->text(), "Welcome");
    EXPECT_EQ(b.control<QPlainTextEdit>("Memo_ReceiptFooter")->toPlainText(), "Thank you");
    EXPECT_EQ(b.control<QPlainTextEdit>("Memo_TermsOfUse")->toPlainText(), "Be kind.");
    EXPECT_FALSE(b.control<QCheckBox>("chk_Coin")->isChecked());
}

TEST(WBSetup, EnableRulesHoldWhenTickedAndWhenLoaded)
{
    app();
    BackOffice b;
    // A configuration with both boxes clear: the rules hold although loading
    // changes no box (a box set to the state it has raises no signal).
    QDir().mkpath(b.folder() + "XML");
    // Both boxes load unchecked, which is also their starting state. The disabled prefix and terms
    // controls therefore show that loading applies the rules itself.
    ASSERT_TRUE(kv::writeFileAtomic(
        b.file("XML/Kiostar_cfg.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<vendrikalo-configuration>\r\n"
        "<global terms=\"0\" currency=\"EUR\"/>\r\n<ticket code-length=\"10\" prefix-allowed=\"0\" prefix=\"AB\"/>\r\n"
        "</vendrikalo-configuration>\r\n"));
    ASSERT_TRUE(b.create());
    auto* prefixBox = b.control<QCheckBox>("chk_Prefix");
    auto* termsBox = b.control<QCheckBox>("chk_TermsOfUse");
    QWidget* prefix = b.control("Edit_Prefix");
    QWidget* prefixLabel = b.control("Label_Prefix");
    QWidget* terms = b.control("Memo_TermsOfUse");
    EXPECT_EQ(b.control<QSpinBox>("Spin_TicketLength")->value(), 10);
    EXPECT_EQ(b.control<QLineEdit>("Edit_Prefix")->text(), "AB");
    EXPECT_FALSE(prefixBox->isChecked());
    EXPECT_FALSE(prefix->isEnabled());
    EXPECT_FALSE(prefixLabel->isEnabled());
    EXPECT_FALSE(terms->isEnabled());

    // Three clicks take each box through checked, unchecked and checked again. After every click,
    // the dependent controls must follow.
    for (int i = 0; i < 3; ++i) {
        prefixBox->click();
        EXPECT_EQ(prefix->isEnabled(), prefixBox->isChecked());
        EXPECT_EQ(prefixLabel->isEnabled(), prefixBox->isChecked());
        EXPECT_TRUE(termsBox->isEnabled());
        termsBox->click();
        EXPECT_EQ(terms->isEnabled(), termsBox->isChecked());
    }
    // A code length outside what a sale issues is shown as the length used.
    ASSERT_TRUE(kv::writeFileAtomic(b.file("XML/Kiostar_cfg.xml"),
                                    "<c><ticket code-length=\"4\" prefix-allowed=\"1\"/></c>"));
    b.form.reset();
    ASSERT_TRUE(b.create());
    // A stored length of 4 is shown as 8. The root element's name differs from the first file's,
    // yet the ticket attributes are still read.
    EXPECT_EQ(b.control<QSpinBox>("Spin_TicketLength")->value(), 8);
    EXPECT_TRUE(b.control("Edit_Prefix")->isEnabled());
}

TEST(WBSetup, CurrencyIsStoredWhenTheOperatorLeavesTheField)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    auto* currency = b.control<QLineEdit>("Edit_Currency");
    currency->setText("CHF");
    // Return alone stores the currency; no Save is needed. The display format has a positive and a
    // negative section, separated by ';'.
    pressReturn(currency);
    TXMLConfig saved(b.file("XML/Kiostar_cfg.xml"));
    EXPECT_EQ(saved.ReadString("global", "currency", "?"), "CHF");
    EXPECT_EQ(b.parts->Settings()->currencyDisplayFormat(), "CHF,0.00;CHF-,0.00");
    // "Save" of the settings page leaves the currency alone.
    b.control<QPushButton>("Button_Save")->click();
    // Saving the page after the currency was stored must not overwrite it.
    EXPECT_EQ(TXMLConfig(b.file("XML/Kiostar_cfg.xml")).ReadString("global", "currency", "?"), "CHF");
    EXPECT_EQ(currency->text(), "CHF");
}

TEST(WBSetup, AFailedSaveIsShownAndTheTypedTextsStay)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    // Something else sits where the ticket texts' folder belongs.
    ASSERT_TRUE(kv::writeFileAtomic(b.file("Templates"), "not a folder"));
    b.control<QPlainTextEdit>("Memo_ReceiptHeader")->setPlainText("typed header");
    b.control<QLineEdit>("Edit_Location")->setText("Station");
    b.control<QPushButton>("Button_Save")->click();
    // The notice begins with "Not saved: ", followed by the reason.
    EXPECT_TRUE(b.control<QLabel>("Label_WBSetupStatus")->text().startsWith("Not saved: "))
        << b.control<QLabel>("Label_WBSetupStatus")->text().toStdString();
    EXPECT_EQ(b.control<QPlainTextEdit>("Memo_ReceiptHeader")->toPlainText(), "typed header");
    EXPECT_EQ(b.control<QLineEdit>("Edit_Location")->text(), "Station");

    // Once the folder can be made, the next save goes through and clears the notice.
    std::filesystem::remove(b.file("Templates"));
    // The text typed before the failure is the text that now gets written.
    b.control<QPushButton>("Button_Save")->click();
    EXPECT_EQ(b.control<QLabel>("Label_WBSetupStatus")->text(), "");
    EXPECT_EQ(slurp(b.file("Templates/Header.txt")), "typed header\r\n");
}

TEST(Database, SaveWritesTheRegistryWithThePasswordOnlySealed)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    // A fresh machine: the page shows the defaults written to the registry.
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerIP")->text(), "127.0.0.1");
    EXPECT_EQ(b.control<QSpinBox>("Spin_DBServerPort")->value(), 12010);
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerUsername")->text(), "Administrator");
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerPassword")->text(), test::kFactoryPassword);
    EXPECT_EQ(registryText(b).find(test::kFactoryPassword), std::string::npos);

    // Spaces, quotes and a non-ASCII letter test that sealing and unsealing give the password back
    // exactly.
    const QString password = QStringLiteral("Pässword with spaces \"and\" quotes");
    b.control<QLineEdit>("Edit_DBServerIP")->setText("10.20.30.40");
    b.control<QSpinBox>("Spin_DBServerPort")->setValue(5433);
    b.control<QLineEdit>("Edit_DBServerUsername")->setText(kOddName);
    b.control<QLineEdit>("Edit_DBServerPassword")->setText(password);
    b.control<QPushButton>("Button_SaveDatabaseSettings")->click();
    EXPECT_EQ(b.control<QLabel>("Label_DatabaseStatus")->text(), "");

    const std::string hive = registryText(b);
    EXPECT_NE(hive.find("10.20.30.40"), std::string::npos) << hive;
    // Only "kiosk", the plain start of the odd user name, is searched for in the registry text.
    EXPECT_NE(hive.find("kiosk"), std::string::npos) << hive;
    for (const char* clear : {"Pässword", "with spaces", "quotes", test::kFactoryPassword})
        EXPECT_EQ(hive.find(clear), std::string::npos) << clear << " in\n" << hive;

    // What the next start of the terminal reads.
    db::DbSession* session = b.parts->Session();
    ASSERT_NE(session, nullptr);
    // The session already uses the new host. The port is kept as the text "5433".
    EXPECT_EQ(session->settings().host, "10.20.30.40");
    EXPECT_EQ(session->settings().port, "5433");
    // Resetting both form and parts makes the next create read everything back from the registry.
    b.form.reset();
    b.parts.reset();
    ASSERT_TRUE(b.create());
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerIP")->text(), "10.20.30.40");
    EXPECT_EQ(b.control<QSpinBox>("Spin_DBServerPort")->value(), 5433);
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerUsername")->text(), kOddName);
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerPassword")->text(), password);
    // The field holds the unsealed password, while its display stays masked.
    EXPECT_NE(b.control<QLineEdit>("Edit_DBServerPassword")->displayText(), password);
}

TEST(Database, AFailedSaveIsShownAndThePageShowsWhatIsStored)
{
    app();
    BackOffice b;
    ASSERT_TRUE(b.create());
    // The user hive can no longer be replaced: a folder stands in its place.
    const std::string hive = b.registryRoot() + "/user/user.reg";
    // The first create wrote the user hive, so it exists here and can be replaced by a folder of
    // the same name.
    ASSERT_TRUE(std::filesystem::exists(hive));
    std::filesystem::remove(hive);
    std::filesystem::create_directories(hive);
    b.control<QLineEdit>("Edit_DBServerIP")->setText("10.9.9.9");
    b.control<QPushButton>("Button_SaveDatabaseSettings")->click();
    EXPECT_TRUE(b.control<QLabel>("Label_DatabaseStatus")->text().startsWith("The database settings were not saved: "))
        << b.control<QLabel>("Label_DatabaseStatus")->text().toStdString();
    EXPECT_EQ(b.control<QLineEdit>("Edit_DBServerIP")->text(), "127.0.0.1");
}

TEST(Configuration, ADamagedFileIsShownOnTheWindowAndTheDefaultsAreUsed)
{
    app();
    BackOffice b;
    QDir().mkpath(b.folder() + "XML");
    // The XML is cut off inside an attribute, so it is not well-formed.
    ASSERT_TRUE(kv::writeFileAtomic(b.file("XML/Kiostar_cfg.xml"), "<vendrikalo-configuration><global terms="));
    ASSERT_TRUE(b.create());
    auto* notice = b.control<QLabel>("Label_ConfigurationProblem");
    EXPECT_TRUE(notice->isVisibleTo(b.form.get()));
    // The notice names the problem and refers to a file whose name contains Kiostar_cfg.xml.bad-.
    EXPECT_TRUE(notice->text().contains("not well-formed")) << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains("Kiostar_cfg.xml.bad-")) << notice->text().toStdString();
    // The notice stands above the tabs, so it is seen whichever page is open.
    EXPECT_EQ(notice->parentWidget(), b.form.get());
    // The defaults are in use: the location is "Vendrikalo Location" and coins are enabled.
    EXPECT_EQ(b.control<QLineEdit>("Edit_Location")->text(), "Vendrikalo Location");
    EXPECT_TRUE(b.control<QCheckBox>("chk_Coin")->isChecked());

    // The next start finds the default file and has nothing to report.
    b.form.reset();
    ASSERT_TRUE(b.create());
    // create() builds a new form from the same folder, and this time the notice stays hidden.
    EXPECT_FALSE(b.control("Label_ConfigurationProblem")->isVisibleTo(b.form.get()));
}
