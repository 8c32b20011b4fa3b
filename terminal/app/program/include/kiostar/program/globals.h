#pragma once
// Program-wide state of the payment terminal, shared by its windows and the
// handlers of its customer pages, acceptors and orders. Everything runs on
// the GUI thread, so plain variables do.

#include <QString>

#include <cstdint>

namespace kiostar {

class TXMLConfig;

/// Date and time formats of the server envelope's time stamp.
struct FormatSettings {
    QChar dateSeparator = u'-';
    QChar timeSeparator = u':';
    QString shortDateFormat = QStringLiteral("yyyy-MM-dd");
    QString longDateFormat = QStringLiteral("yyyy-MM-dd");
    QString shortTimeFormat = QStringLiteral("hh:mm:ss");
    QString longTimeFormat = QStringLiteral("hh:mm:ss");
};

/// True: none of the café programs runs; the terminal shows its own customer
/// front end and keeps the cash. False: credits go to the lockdown-terminal
/// program and the front end stays hidden.
inline bool StandAlone = true;
/// The run timer shows or hides the front end only while this is set;
/// "PAYMENTSETUP|" clears it.
inline bool AutoRun = true;
/// Money inserted and not yet spent, in whole cents.
inline int64_t CashTotal = 0;
/// Plan chosen by the customer; -1 = none.
inline int32_t SelectedPlan = -1;
/// Host and port of the PayPal return addresses: the network watcher's
/// address, taken when the host comes online or goes offline, and the
/// gateway page's public port.
inline QString CallbackHost;
inline QString CallbackPort;
/// Base of "XML", "Data", "Templates" and "www"; ends with '/'.
inline QString ProgramFolder;
/// The open configuration file (owned by the configuration part; null
/// until the back-office window's creation opened it).
inline TXMLConfig* XMLConfig = nullptr;
/// Serial port named in the configuration.
inline QString ConfiguredPort;
/// Values written into invoices.
inline QString AppName;
inline int32_t AppID = 0;
/// Period of the acceptor watchdog.
inline int32_t WatchdogSeconds = 3600;
/// Formats of the server envelope's time stamp.
inline FormatSettings AppFormatSettings;

} // namespace kiostar
