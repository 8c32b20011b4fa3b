#pragma once
// The operator's settings as the back-office window shows them: read from the
// XML configuration and the ticket texts (LoadSettings), written back by the
// "Save" button of the "WB Setup" page (Button_SaveClick), and the currency
// text with the money display format derived from it (Edit_CurrencyExit).
// The window binds its controls to SettingsFields; the logic lives here so it
// is tested without a display.

#include "kiostar/xml_config.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

namespace kiostar {

/// The configuration written when the file is missing: nine lines, each
/// ended by CR LF, lines 3 to 8 indented by eight blanks.
extern const char kDefaultConfigText[];

/// ProgramFolder + "XML/Kiostar_cfg.xml" (@p programFolder ends with '/').
std::string ConfigFilePath(const std::string& programFolder);

/// Writes kDefaultConfigText to @p path, byte for byte, when there is no
/// file yet. False (with @p error) when it had to be written and could not,
/// or when it cannot be told whether a file is there.
bool WriteDefaultConfigIfMissing(const std::string& path, std::string* error = nullptr);

/// Lines of a ticket text file (split at CR LF, LF or CR; UTF-8). Nothing
/// when the file is missing or unreadable.
std::optional<QStringList> ReadTicketText(const QString& path);
/// Writes @p lines, each ended by CR LF, atomically, creating the folder when
/// it is missing. False with @p error when that fails.
bool WriteTicketText(const QString& path, const QStringList& lines, QString* error = nullptr);

/// PayPal's web hosts that the wizard's payment browser may open, live and
/// sandbox (what the setting holds when it is not set).
extern const char kPayPalWebHostsLive[];
extern const char kPayPalWebHostsSandbox[];
/// The "payment" section's "paypal-web-hosts" (live) or, in test mode,
/// "paypal-web-hosts-sandbox": entries separated by blanks or commas, each a
/// host name, "*." and a domain, or a whole origin ("http://127.0.0.1:8081",
/// for a test's own PayPal page). An empty or missing value gives the
/// built-in list of that mode.
QStringList PayPalWebHosts(const TXMLConfig& config, bool testMode);

/// The window's fields that LoadSettings fills and Button_SaveClick reads.
struct SettingsFields {
    QString paymentHome;          ///< Memo_WB: "www/Payment Home.htm"
    QString currency;             ///< Edit_Currency
    QString location;             ///< Edit_Location
    bool coin = false;            ///< chk_Coin
    bool bill = false;            ///< chk_Bill
    bool creditCard = false;      ///< chk_CreditCard
    int ticketLength = 0;         ///< Spin_TicketLength
    QString prefix;               ///< Edit_Prefix
    bool prefixAllowed = false;   ///< chk_Prefix
    QString receiptTitle;         ///< Edit_ReceiptTitle
    bool printButtonReceipt = false; ///< Check_PrintButtonReceipt
    bool automaticallyPrint = false; ///< Check_AutomaticallyPrint
    QStringList receiptHeader;    ///< Memo_ReceiptHeader
    QStringList receiptFooter;    ///< Memo_ReceiptFooter
    QStringList termsOfUse;       ///< Memo_TermsOfUse
    bool showTermsOfUse = false;  ///< chk_TermsOfUse
};

class SettingsModel : public QObject {
    Q_OBJECT
public:
    /// @p programFolder ends with '/'. @p systemLocale gives the system's
    /// currency text and number format (QLocale::system() in the program).
    SettingsModel(TXMLConfig& config, QString programFolder, QLocale systemLocale = QLocale::system(),
                  QObject* parent = nullptr);

    /// Reads the configuration and the ticket texts into fields(), AppName,
    /// AppID (drawn anew, 1 to 99999) and ConfiguredPort. An empty currency
    /// takes the system's and is written back.
    void LoadSettings();

    /// The "Save" button: writes @p form's settings (the printer only when
    /// one is selected), saves, writes the ticket texts, then loads
    /// everything again. False with lastError() when a file could not be
    /// written; the ticket texts are then not reloaded, so the window keeps
    /// what the operator typed.
    bool Button_SaveClick(const SettingsFields& form, const std::optional<QString>& selectedPrinter);

    /// Leaving the currency field: stores @p currency and switches the money
    /// display to it.
    void Edit_CurrencyExit(const QString& currency);

    const SettingsFields& fields() const { return fields_; }
    QString appName() const { return appName_; }
    int appId() const { return appId_; }
    QString configuredPort() const { return configuredPort_; }
    QString lastError() const { return lastError_; }

    /// The display format of money controls: currency + ",0.00;" + currency
    /// + "-,0.00" once a currency of our own is set; empty while the system's
    /// currency format applies.
    QString currencyDisplayFormat() const { return displayFormat_; }
    /// An amount as the money controls show it.
    QString FormatMoney(int64_t cents) const;

signals:
    /// After every LoadSettings().
    void settingsLoaded();
    /// The money display format changed (see currencyDisplayFormat()).
    void displayFormatChanged(const QString& format);

private:
    QString path(const char* relative) const { return programFolder_ + QString::fromUtf8(relative); }
    QString read(const char* section, const char* attribute, const char* defaultValue = "") const;

    TXMLConfig& config_;
    QString programFolder_;
    QLocale system_;
    SettingsFields fields_;
    QString appName_;
    int appId_ = 0;
    QString configuredPort_;
    QString displayFormat_;
    QString currencyText_;
    QString lastError_;
};

} // namespace kiostar
