/*
 * Tests SettingsModel in a temporary program folder holding XML/Kiostar_cfg.xml. The cases cover
 * loading the default configuration, bad numbers, saving settings and ticket texts, a failed
 * ticket save, an own currency format, and the PayPal host lists. start() writes the configuration
 * text, then builds a TXMLConfig and a SettingsModel on it and loads. restart() builds both again
 * on the file as it stands. The model holds a reference to the config, so it is always released
 * first.
 */
#include "kiostar/settings.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <QDir>

#include <filesystem>

using namespace kiostar;

namespace {

// Gives an empty string when the file cannot be read.
std::string readAll(const std::string& path)
{
    std::string data;
    kv::readFile(path, data);
    return data;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = dir_.path() + "/";
        std::filesystem::create_directory(folder_ + "XML");
        configPath_ = ConfigFilePath(folder_);
    }
    void start(const std::string& text = kDefaultConfigText, QLocale system = QLocale(QLocale::English, QLocale::UnitedStates))
    {
        // The model refers to the config, so it goes first.
        model_.reset();
        config_.reset();
        // Overwrites whatever the last start() or save left in the file.
        ASSERT_TRUE(kv::writeFileAtomic(configPath_, text));
        config_ = std::make_unique<TXMLConfig>(configPath_, kDefaultConfigText);
        model_ = std::make_unique<SettingsModel>(*config_, QString::fromStdString(folder_), system);
        model_->LoadSettings();
    }
    // The same program folder started again, with the file as it is now.
    void restart()
    {
        model_.reset();
        config_ = std::make_unique<TXMLConfig>(configPath_, kDefaultConfigText);
        model_ = std::make_unique<SettingsModel>(*config_, QString::fromStdString(folder_),
                                                 QLocale(QLocale::English, QLocale::UnitedStates));
        model_->LoadSettings();
    }

    kv::test::TempDir dir_;
    std::string folder_, configPath_;
    std::unique_ptr<TXMLConfig> config_;
    std::unique_ptr<SettingsModel> model_;
};

TEST_F(SettingsTest, LoadsTheDefaultConfiguration)
{
    start();
    const SettingsFields& f = model_->fields();
    EXPECT_EQ(model_->appName(), "VNT");
    // The range of QRandomGenerator::bounded(1, 100000).
    EXPECT_GE(model_->appId(), 1);
    EXPECT_LE(model_->appId(), 99999);
    EXPECT_EQ(model_->configuredPort(), "COM10");
    EXPECT_EQ(f.location, "Vendrikalo Location");
    EXPECT_TRUE(f.coin && f.bill && f.creditCard);
    EXPECT_EQ(f.ticketLength, 8);
    EXPECT_EQ(f.prefix, "ABC");
    EXPECT_TRUE(f.prefixAllowed);
    EXPECT_EQ(f.receiptTitle, "Title template");
    EXPECT_TRUE(f.printButtonReceipt);
    EXPECT_FALSE(f.automaticallyPrint);
    EXPECT_FALSE(f.showTermsOfUse);
    EXPECT_EQ(f.receiptHeader, QStringList{"Header template"});
    EXPECT_EQ(f.receiptFooter, QStringList{"Footer template"});
    EXPECT_TRUE(f.termsOfUse.isEmpty());

    // The empty currency became the system's and was written back.
    EXPECT_EQ(f.currency, "$");
    // A fresh TXMLConfig reads the file, so this shows the written-back currency reached the disk.
    EXPECT_EQ(TXMLConfig(configPath_).ReadString("global", "currency", "?"), "$");
    // The configured currency equals the system's, so no own format is set.
    EXPECT_TRUE(model_->currencyDisplayFormat().isEmpty()); // the system's format
    EXPECT_EQ(model_->FormatMoney(123450), "$1,234.50");

    // A second start without the header file still shows one placeholder line.
    restart();
    EXPECT_EQ(model_->fields().receiptHeader, QStringList{"Header template"});
}

TEST_F(SettingsTest, BadNumberReadsAsDefaultAndLoadingGoesOn)
{
    std::string text = kDefaultConfigText;
    // "8x" is no decimal integer and "" is empty; both read as their defaults, 0 and false.
    text.replace(text.find("code-length=\"8\""), 15, "code-length=\"8x\"");
    text.replace(text.find("coin=\"1\""), 8, "coin=\"\"");
    start(text);
    EXPECT_EQ(model_->fields().ticketLength, 0);
    EXPECT_FALSE(model_->fields().coin);
    EXPECT_EQ(model_->fields().prefix, "ABC"); // read after the bad values
    EXPECT_TRUE(model_->fields().printButtonReceipt);
}

TEST_F(SettingsTest, SaveWritesSettingsAndTicketTexts)
{
    start();
    int loaded = 0;
    // Counts the reload at the end of a successful save.
    QObject::connect(model_.get(), &SettingsModel::settingsLoaded, [&] { ++loaded; });
    SettingsFields form = model_->fields();
    form.coin = false;
    form.ticketLength = 10;
    form.prefix = "Zü";
    form.receiptTitle = "Welcome";
    form.automaticallyPrint = true;
    form.showTermsOfUse = true;
    form.location = "Station";
    form.receiptHeader = {"Café Nord", "", "Hauptstr. 1"};
    form.receiptFooter = {"Thank you"};
    // An empty terms list is not written, so no TermsOfUse.txt appears.
    form.termsOfUse = {};
    ASSERT_TRUE(model_->Button_SaveClick(form, std::nullopt)) << model_->lastError().toStdString();
    EXPECT_EQ(loaded, 1);

    TXMLConfig saved(configPath_);
    EXPECT_EQ(saved.ReadString("config", "coin", ""), "0");
    EXPECT_EQ(saved.ReadString("ticket", "code-length", ""), "10");
    EXPECT_EQ(saved.ReadString("ticket", "prefix", ""), "Zü");
    EXPECT_EQ(saved.ReadString("ticket", "title", ""), "Welcome");
    EXPECT_EQ(saved.ReadString("ticket", "auto-print", ""), "1");
    EXPECT_EQ(saved.ReadString("global", "terms", ""), "1");
    EXPECT_EQ(saved.ReadString("vendrikalo", "location", ""), "Station");
    // The default text holds name="", and "?" would show only if the attribute had vanished.
    EXPECT_EQ(saved.ReadString("printer", "name", "?"), ""); // no printer selected: unchanged

    // The Templates folder did not exist: it was created.
    EXPECT_EQ(readAll(folder_ + "Templates/Header.txt"), "Café Nord\r\n\r\nHauptstr. 1\r\n");
    EXPECT_EQ(readAll(folder_ + "Templates/Footer.txt"), "Thank you\r\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ + "Templates/TermsOfUse.txt")); // empty: not written
    EXPECT_EQ(model_->fields().receiptHeader, form.receiptHeader);
    EXPECT_EQ(model_->fields().receiptTitle, "Welcome");

    form.termsOfUse = {"Be nice."};
    ASSERT_TRUE(model_->Button_SaveClick(form, QString("Kitchen")));
    EXPECT_EQ(TXMLConfig(configPath_).ReadString("printer", "name", ""), "Kitchen");
    EXPECT_EQ(readAll(folder_ + "Templates/TermsOfUse.txt"), "Be nice.\r\n");
    form.termsOfUse = {};
    // The empty list leaves the previous file, so the reload reads "Be nice." back into the
    // fields.
    ASSERT_TRUE(model_->Button_SaveClick(form, std::nullopt));
    EXPECT_EQ(model_->fields().termsOfUse, QStringList{"Be nice."});
}

TEST_F(SettingsTest, TicketTextsFailToSaveReportedAndKeptInTheWindow)
{
    start();
    // A regular file named Templates makes mkpath fail; the configuration itself is saved before
    // the ticket texts are tried.
    ASSERT_TRUE(kv::writeFileAtomic(folder_ + "Templates", "a file where the folder belongs"));
    SettingsFields form = model_->fields();
    form.receiptHeader = {"Typed by the operator"};
    EXPECT_FALSE(model_->Button_SaveClick(form, std::nullopt));
    EXPECT_FALSE(model_->lastError().isEmpty());
    EXPECT_EQ(model_->fields().receiptHeader, QStringList{"Header template"}); // not reloaded over the window
}

TEST_F(SettingsTest, OwnCurrencySetsTheDisplayFormat)
{
    std::string text = kDefaultConfigText;
    text.replace(text.find("currency=\"\""), 11, "currency=\"R\"");
    start(text);
    EXPECT_EQ(model_->fields().currency, "R");
    EXPECT_EQ(model_->currencyDisplayFormat(), "R,0.00;R-,0.00");
    // en_US grouping after the own currency text.
    EXPECT_EQ(model_->FormatMoney(123456789), "R1,234,567.89");
    EXPECT_EQ(model_->FormatMoney(-5), "R-0.05");

    QStringList changed;
    QObject::connect(model_.get(), &SettingsModel::displayFormatChanged, [&](const QString& f) { changed << f; });
    // The trailing blank belongs to the currency text and appears between it and the amount.
    model_->Edit_CurrencyExit("CHF ");
    EXPECT_EQ(changed, QStringList{"CHF ,0.00;CHF -,0.00"});
    EXPECT_EQ(model_->FormatMoney(150), "CHF 1.50");
    EXPECT_EQ(model_->fields().currency, "CHF ") << "what the customer pages show";
    EXPECT_EQ(TXMLConfig(configPath_).ReadString("global", "currency", ""), "CHF ");
}

} // namespace

TEST_F(SettingsTest, PayPalWebHostsByModeWithTheBuiltInListsAsDefault)
{
    start();
    EXPECT_EQ(PayPalWebHosts(*config_, false), QStringList({"*.paypal.com", "*.paypalobjects.com"}));
    EXPECT_EQ(PayPalWebHosts(*config_, true), QStringList({"*.sandbox.paypal.com", "*.paypalobjects.com"}));

    // Blanks and commas separate; an empty value is no empty list.
    config_->WriteString("payment", "paypal-web-hosts-sandbox", " http://127.0.0.1:8081 ,www.sandbox.paypal.com\t");
    config_->WriteString("payment", "paypal-web-hosts", " , ");
    EXPECT_EQ(PayPalWebHosts(*config_, true), QStringList({"http://127.0.0.1:8081", "www.sandbox.paypal.com"}));
    EXPECT_EQ(PayPalWebHosts(*config_, false), QStringList({"*.paypal.com", "*.paypalobjects.com"}));
}
