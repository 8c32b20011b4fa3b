#pragma once
// The steps of the terminal's start-up, front end, timers and close that
// belong to its other parts (configuration, acceptors, gateways, orders,
// database, printing, customer web server, browser, wizard). The back-office
// window calls them in its fixed order; each part overrides what it serves.
// A step that no part serves does nothing, and the query steps answer
// "not running" / "not connected".
//
// A step may throw: the window reports it (caption and log), hands it to
// AppException and goes on with the next step.

#include <QString>

#include <exception>

class QWidget;

namespace kiostar {

class SettingsModel;
class TAcceptors;
class GatewayStore;
namespace db {
class DbSession;
} // namespace db
namespace tickets {
class TicketPrinting;
} // namespace tickets
namespace orders {
class CardCharger;
} // namespace orders

class TerminalParts {
public:
    virtual ~TerminalParts() = default;

    // --- Creation of the back-office window, in this order ---
    /// Display modes of the price-plan editor (automatic byte unit, hours
    /// and minutes).
    virtual void SetPricePlanDisplayModes() {}
    /// Writes the built-in default configuration to @p path (it is missing).
    virtual void WriteDefaultConfiguration(const QString& /*path*/) {}
    /// Opens the configuration file @p path.
    virtual void OpenConfiguration(const QString& /*path*/) {}
    /// cc-talk/port of the configuration (empty when absent).
    virtual QString ConfiguredSerialPort() { return {}; }
    /// Finds and opens the configured serial port and starts the acceptors
    /// (the "Activate" button); reports STATUS|ACTIVE or STATUS|INACTIVE.
    virtual void ActivateAcceptors() {}
    /// CashTotal as the last run left it (money inserted and not spent
    /// survives a restart); 0 by default.
    virtual void RestoreCashTotal();
    /// Defines and opens the order tables.
    virtual void PrepareOrderTables() {}
    /// Loads the gateway records from @p path (when it exists) and fills the
    /// gateway page.
    virtual void LoadGateways(const QString& /*path*/) {}
    /// Reads the database-server settings.
    virtual void LoadDBSettings() {}
    /// Copies the configuration into the window's fields and the globals.
    virtual void LoadSettings() {}
    /// Fills the printer list and selects the configured printer.
    virtual void LoadPrinters() {}

    // --- Other windows, created after the back-office window ---
    virtual void CreateBrowserWindow() {}
    virtual void CreateWizardWindow() {}

    // --- Customer front end ---
    virtual bool WebServerRunning() { return false; }
    /// Starts the customer web server; failures are reported by the part.
    virtual void SetupServerWB() {}
    virtual void StopServerWB() {}
    /// The database session is open and its server still answers (the one
    /// "database connected" state of the terminal: the session's own).
    virtual bool DBConnected() { return false; }
    /// Opens the database session (closing it first). False when it cannot.
    virtual bool ConnectDB() { return false; }
    virtual void DisconnectDB() {}
    /// Reads the price plans and builds the plan list of the cash-in page.
    virtual void PreparePricePlans() {}
    virtual bool BrowserVisible() { return false; }
    /// Puts the browser window on top, to the foreground, and shows it with
    /// what it showed last (the customer pages or the out-of-service page).
    virtual void ShowBrowser() {}
    virtual void HideBrowser() {}
    /// Shows the browser window with the customer pages.
    virtual void ShowCustomerPages() { ShowBrowser(); }
    /// Shows the browser window, locked as ever, with the out-of-service
    /// page in place of the customer pages (the terminal cannot sell).
    virtual void ShowOutOfService() {}
    /// The browser window is set to its out-of-service page.
    virtual bool OutOfService() { return false; }
    /// The browser window, over which the operator's PIN prompt opens (null
    /// when the program has none).
    virtual QWidget* CustomerWindow() { return nullptr; }

    // --- Timers ---
    /// One second after start: the PayPal callback server.
    virtual void StartCallbackServer() {}
    /// Every 100 ms: the order queue.
    virtual void ProcessPayment() {}
    /// The acceptor watchdog.
    virtual void RestartPoll() {}

    // --- Errors ---
    /// The program's handler of an error that left a step or an event
    /// handler of the window, after the window has logged it and shown it in
    /// its caption (the acceptor part recovers from serial-port failures
    /// here). An error raised while this handler runs is logged and not
    /// handed to it again.
    virtual void AppException(const std::exception_ptr& /*error*/) {}

    // --- Settings pages of the back-office window ---
    /// The operator's settings behind the "WB Setup" page (null while no
    /// configuration is open).
    virtual SettingsModel* Settings() { return nullptr; }
    /// The database session behind the "Database" page (null until its
    /// settings were read).
    virtual db::DbSession* Session() { return nullptr; }
    /// The acceptors behind the "Acceptors" page (null until activated).
    virtual TAcceptors* Acceptors() { return nullptr; }
    /// The gateway records behind the "Credit Cards" page (null until
    /// LoadGateways ran).
    virtual GatewayStore* Gateways() { return nullptr; }
    /// The card charge whose test mode and replies the "Credit Cards" page
    /// shows (null until the order tables were prepared).
    virtual orders::CardCharger* Charger() { return nullptr; }
    /// The ticket printing behind the "Print Setup" page (null while the
    /// program has none).
    virtual tickets::TicketPrinting* Tickets() { return nullptr; }
    /// What went wrong opening the configuration (a damaged file put aside,
    /// an unreadable one); empty when nothing did.
    virtual QString ConfigurationProblem() { return {}; }

    // --- Close ---
    /// Switches bill polling and then coin polling off.
    virtual void StopPolling() {}
    /// Releases the registry key the database settings keep open.
    virtual void CloseRegistryKey() {}
};

} // namespace kiostar
