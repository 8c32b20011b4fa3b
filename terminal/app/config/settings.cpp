/*
 * Loads and saves the terminal's settings. It writes a default XML configuration once when none
 * exists, keeps the ticket texts as CR LF text files in the program folder, and runs a
 * SettingsModel that copies configuration attributes into its form fields and writes edited fields
 * back. LoadSettings() fills fields_ from the TXMLConfig and the template files.
 * Button_SaveClick() first saves the configuration, then writes the ticket texts, and reloads only
 * when both succeed. Edit_CurrencyExit() stores the currency and sets the display format that
 * FormatMoney() reads; while that format is empty, amounts follow the system locale.
 */
#include "kiostar/settings.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/money.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kiostar {

// Written by WriteDefaultConfigIfMissing() and passed to TXMLConfig as the text that replaces a
// malformed file. The empty currency attribute makes the first LoadSettings() take the system's
// symbol and write it back.
const char kDefaultConfigText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<vendrikalo-configuration xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">\r\n"
    "        <global stand-alone=\"1\" terms=\"0\" currency=\"\"/>\r\n"
    "        <vendrikalo enable=\"0\" location=\"Vendrikalo Location\"/>\r\n"
    "        <cc-talk port=\"COM10\"/>\r\n"
    "        <config coin=\"1\" bill=\"1\" card=\"1\" />\r\n"
    "        <ticket code-length=\"8\" prefix-allowed=\"1\" prefix=\"ABC\" print-button=\"1\" auto-print=\"0\"/>\r\n"
    "        <printer name=\"\" />\r\n"
    "</vendrikalo-configuration>\r\n";

namespace {

// Relative to the program folder; the tests find these files under it, e.g. folder +
// "Templates/Header.txt".
const char kHeaderFile[] = "Templates/Header.txt";
const char kFooterFile[] = "Templates/Footer.txt";
const char kTermsFile[] = "Templates/TermsOfUse.txt";
const char kPaymentHomeFile[] = "www/Payment Home.htm";

// Used for attribute values and file paths alike, so text such as "Zü" goes into the XML and comes
// back through QString::fromStdString unchanged.
std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

} // namespace

// programFolder must end in a separator: "/opt/k/" gives "/opt/k/XML/Kiostar_cfg.xml", while
// "/opt/k" would give "/opt/kXML/Kiostar_cfg.xml".
std::string ConfigFilePath(const std::string& programFolder)
{
    return programFolder + "XML/Kiostar_cfg.xml";
}

bool WriteDefaultConfigIfMissing(const std::string& path, std::string* error)
{
    // lstat counts any existing entry as present, a symbolic link included, so whatever already
    // sits at the path is left alone.
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0)
        return true;
    // For example ENOTDIR when a part of the path is a regular file; only ENOENT means the default
    // may be written.
    if (errno != ENOENT) {
        // Whether a file is there cannot be told: say so rather than go on
        // as if the configuration were in place.
        if (error)
            *error = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    kv::WriteResult written = kv::writeFileAtomic(path, kDefaultConfigText);
    if (!written && error)
        *error = written.message;
    // error is filled only on failure and only when the caller passed one.
    return written.ok;
}

// Returns nullopt when the file cannot be read and an empty list for an empty file. Otherwise
// "A\r\n\r\nB\r\n" loses its final break, becomes "A\r\n\r\nB" and splits into ["A", "", "B"], the
// list WriteTicketText() wrote it from.
std::optional<QStringList> ReadTicketText(const QString& path)
{
    std::string data;
    if (!kv::readFile(path.toStdString(), data))
        return std::nullopt;
    if (data.empty())
        return QStringList();
    QString text = QString::fromUtf8(data);
    // One line break ends the last line; it does not open an empty one.
    if (text.endsWith(QLatin1String("\r\n")))
        text.chop(2);
    else if (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    // \r\n comes first in the alternation, so a CR LF pair is one break and not two.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    return text.split(lineBreak);
}

bool WriteTicketText(const QString& path, const QStringList& lines, QString* error)
{
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath fails when a regular file stands where the folder belongs; nothing is written then.
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create folder ") + folder;
        return false;
    }
    QString text;
    // Every line, the last one included, gets CR LF, so ReadTicketText() returns the same list. An
    // empty list writes an empty file.
    for (const QString& line : lines)
        text += line + QLatin1String("\r\n");
    kv::WriteResult written = kv::writeFileAtomic(path.toStdString(), text.toUtf8().toStdString());
    if (!written && error)
        *error = QString::fromStdString(written.message);
    return written.ok;
}

// Only a reference to config is kept, so the TXMLConfig must outlive the model.
SettingsModel::SettingsModel(TXMLConfig& config, QString programFolder, QLocale systemLocale, QObject* parent)
    : QObject(parent), config_(config), programFolder_(std::move(programFolder)), system_(std::move(systemLocale))
{
}

QString SettingsModel::read(const char* section, const char* attribute, const char* defaultValue) const
{
    return QString::fromStdString(config_.ReadString(section, attribute, defaultValue));
}

// Each step overwrites its fields; a template file that cannot be read leaves its field as it was.
void SettingsModel::LoadSettings()
{
    // 1. The start page template.
    std::string page;
    if (kv::readFile(utf8(path(kPaymentHomeFile)), page))
        fields_.paymentHome = QString::fromUtf8(page);

    // 2. Application name and a new id for the invoices of this run.
    appName_ = read("global", "app", "VNT");
    // bounded()'s upper bound is exclusive, so the id lies in 1..99999.
    appId_ = static_cast<int>(QRandomGenerator::global()->bounded(1, 100000));

    // 3. Currency: the system's when none is set, written back.
    fields_.currency = read("global", "currency");
    const QString systemCurrency = system_.currencySymbol();
    // The system symbol is written and saved at once. displayFormat_ stays empty, so FormatMoney()
    // keeps the system's format.
    if (fields_.currency.isEmpty()) {
        fields_.currency = systemCurrency;
        config_.WriteString("global", "currency", utf8(systemCurrency));
        config_.Save();
    } else if (fields_.currency != systemCurrency) {
        Edit_CurrencyExit(fields_.currency);
    }

    // 4.-10. The settings of the "WB Setup" page.
    configuredPort_ = read("cc-talk", "port");
    fields_.location = read("vendrikalo", "location");
    fields_.coin = config_.ReadBool("config", "coin", false);
    fields_.bill = config_.ReadBool("config", "bill", false);
    fields_.creditCard = config_.ReadBool("config", "card", false);
    // Missing or not a decimal integer (e.g. "8x") reads as 0.
    fields_.ticketLength = config_.ReadInteger("ticket", "code-length", 0);
    fields_.prefix = read("ticket", "prefix");
    fields_.prefixAllowed = config_.ReadBool("ticket", "prefix-allowed", false);
    // The default text has no title attribute, so the placeholder shows until a save writes one.
    fields_.receiptTitle = read("ticket", "title", "Title template");
    fields_.printButtonReceipt = config_.ReadBool("ticket", "print-button", false);
    fields_.automaticallyPrint = config_.ReadBool("ticket", "auto-print", false);

    // 11. Ticket texts; a missing header or footer shows its placeholder
    // line, a missing terms text leaves the field as it is.
    fields_.receiptHeader = ReadTicketText(path(kHeaderFile)).value_or(QStringList{QStringLiteral("Header template")});
    fields_.receiptFooter = ReadTicketText(path(kFooterFile)).value_or(QStringList{QStringLiteral("Footer template")});
    if (auto terms = ReadTicketText(path(kTermsFile)))
        fields_.termsOfUse = *terms;

    // 12.
    fields_.showTermsOfUse = config_.ReadBool("global", "terms", false);
    // Emitted after every field is set, also on the reload at the end of a successful save.
    emit settingsLoaded();
}

// Writes that repeat the stored value do not mark the configuration modified, so Save() touches
// the file only when something changed. On a failed configuration save the ticket texts are not
// written and fields_ stays untouched.
bool SettingsModel::Button_SaveClick(const SettingsFields& form, const std::optional<QString>& selectedPrinter)
{
    lastError_.clear();
    config_.WriteBool("config", "coin", form.coin);
    config_.WriteBool("config", "bill", form.bill);
    config_.WriteBool("config", "card", form.creditCard);
    config_.WriteInteger("ticket", "code-length", form.ticketLength);
    config_.WriteBool("ticket", "prefix-allowed", form.prefixAllowed);
    config_.WriteString("ticket", "prefix", utf8(form.prefix));
    config_.WriteString("ticket", "title", utf8(form.receiptTitle));
    config_.WriteBool("ticket", "print-button", form.printButtonReceipt);
    config_.WriteBool("ticket", "auto-print", form.automaticallyPrint);
    config_.WriteBool("global", "terms", form.showTermsOfUse);
    config_.WriteString("vendrikalo", "location", utf8(form.location));
    // nullopt keeps the printer name stored in the file.
    if (selectedPrinter)
        config_.WriteString("printer", "name", utf8(*selectedPrinter));
    if (!config_.Save()) {
        lastError_ = QString::fromStdString(config_.saveError());
        return false;
    }

    QString error;
    // && stops at the first file that fails, so error names that one and later files are not
    // written.
    bool ok = WriteTicketText(path(kHeaderFile), form.receiptHeader, &error) &&
              WriteTicketText(path(kFooterFile), form.receiptFooter, &error) &&
              // An empty terms text leaves the file as it was.
              (form.termsOfUse.join(QLatin1Char('\n')).isEmpty() ||
               WriteTicketText(path(kTermsFile), form.termsOfUse, &error));
    if (!ok) {
        lastError_ = QStringLiteral("Ticket texts not saved: ") + error;
        kv::log::error(utf8(lastError_));
        return false;
    }
    // Reloading replaces the window's fields with what was saved; it also draws a new appId_ and
    // emits settingsLoaded.
    LoadSettings();
    return true;
}

void SettingsModel::Edit_CurrencyExit(const QString& currency)
{
    config_.WriteString("global", "currency", utf8(currency));
    config_.Save();
    // The customer pages show amounts with this text from now on, not only
    // after the next reading of the settings.
    fields_.currency = currency;
    currencyText_ = currency;
    // E.g. "R" gives "R,0.00;R-,0.00". FormatMoney() does not parse this text: it only tests
    // whether it is empty and builds amounts from currencyText_.
    displayFormat_ = currency + QStringLiteral(",0.00;") + currency + QStringLiteral("-,0.00");
    emit displayFormatChanged(displayFormat_);
}

QString SettingsModel::FormatMoney(int64_t cents) const
{
    // With de_DE, 123450 gives "1.234,50" followed by a no-break space and "€".
    if (displayFormat_.isEmpty())
        return system_.toCurrencyString(kv::money::toDouble(cents), system_.currencySymbol(), 2);
    // The currency text, then the amount with grouping and two decimals; a
    // minus sign stands between the two.
    const int64_t magnitude = cents < 0 ? -cents : cents;
    // Grouping and the decimal point come from the system locale: in en_US with "R", 123456789
    // gives units "1,234,567" and decimals "89", so "R1,234,567.89"; -5 gives "R-0.05".
    QString units = system_.toString(static_cast<qlonglong>(magnitude / 100));
    // Zero-padded to two digits, so 5 cents is "05".
    QString decimals = QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
    return currencyText_ + (cents < 0 ? QStringLiteral("-") : QString()) + units + system_.decimalPoint() + decimals;
}

// The fallback lists, blank-separated, one for each mode.
const char kPayPalWebHostsLive[] = "*.paypal.com *.paypalobjects.com";
const char kPayPalWebHostsSandbox[] = "*.sandbox.paypal.com *.paypalobjects.com";

QStringList PayPalWebHosts(const TXMLConfig& config, bool testMode)
{
    const char* attribute = testMode ? "paypal-web-hosts-sandbox" : "paypal-web-hosts";
    const char* builtIn = testMode ? kPayPalWebHostsSandbox : kPayPalWebHostsLive;
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    // The built-in list is only ReadString()'s default for a missing attribute; a present value
    // that splits into nothing, such as " , ", is caught below.
    QStringList hosts = QString::fromStdString(config.ReadString("payment", attribute, builtIn))
                            .split(separators, Qt::SkipEmptyParts);
    if (hosts.isEmpty())
        hosts = QString::fromLatin1(builtIn).split(u' ', Qt::SkipEmptyParts);
    return hosts;
}

} // namespace kiostar
