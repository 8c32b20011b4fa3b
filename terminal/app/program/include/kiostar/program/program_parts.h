#pragma once
// The parts of the terminal that exist in this program, behind the steps the
// back-office window calls: the XML configuration with its settings, and the
// database session. Steps of parts not in the program yet keep their
// do-nothing defaults.

#include "kiostar/program/parts.h"
#include "kiostar/wizard/form_pay.h"

#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace kv::payment {
class HttpsTransport;
class Registry;
} // namespace kv::payment

namespace kiostar {

namespace wizard {
class X11IdleTime;
}
class TXMLConfig;
class TAcceptors;
class TfrmWB;
class CashTotalStore;
class MessageBus;
class SettingsModel;
class GatewayStore;
namespace tickets {
class PrinterSystem;
class TicketPrinting;
class TicketSpool;
} // namespace tickets
namespace customer {
class CardCharge;
class CustomerPages;
class CustomerWebServer;
} // namespace customer
namespace orders {
class CardCharger;
class OrderQueue;
class PaymentJournal;
} // namespace orders
namespace paypal {
class PayPalPayments;
class HttpServerPayPal;
} // namespace paypal
namespace db {
class SettingsStore;
class SecretCodec;
class DbSession;
} // namespace db

class TFVendrikalo;
class CommandSink;

class ProgramParts : public TerminalParts {
public:
    ProgramParts();
    /// The bus the acceptors report their status and credits on.
    void setBus(MessageBus* bus) { bus_ = bus; }
    void ActivateAcceptors() override;
    void RestoreCashTotal() override;
    void RestartPoll() override;
    void StopPolling() override;
    void AppException(const std::exception_ptr& error) override;
    /// The acceptors (null until the first activation).
    TAcceptors* acceptors() const { return acceptors_.get(); }
    TAcceptors* Acceptors() override { return acceptors_.get(); }
    ~ProgramParts() override;

    void SetPricePlanDisplayModes() override;
    void WriteDefaultConfiguration(const QString& path) override;
    void OpenConfiguration(const QString& path) override;
    QString ConfiguredSerialPort() override;
    void LoadSettings() override;
    void LoadDBSettings() override;
    bool DBConnected() override;
    bool ConnectDB() override;
    void DisconnectDB() override;
    void PreparePricePlans() override;
    SettingsModel* Settings() override { return settings_.get(); }

    // The customer window (frmWB).
    void CreateBrowserWindow() override;
    bool BrowserVisible() override;
    void ShowBrowser() override;
    void HideBrowser() override;
    void ShowCustomerPages() override;
    void ShowOutOfService() override;
    bool OutOfService() override;
    QWidget* CustomerWindow() override;
    /// The customer window (null until created).
    TfrmWB* browserWindow() const { return frmWB_.get(); }
    /// Where the customer window opens its cash-in page (tests serve their
    /// own; set before CreateBrowserWindow).
    void setCashInUrl(const QUrl& url) { cashInUrl_ = url; }
    /// Opens the back-office window (behind its PIN) for the operator; the
    /// function answers true when the window was open already.
    void setShowBackOffice(std::function<bool()> show) { showBackOffice_ = std::move(show); }
    /// The back-office window opened (PIN accepted) or was not opened (no
    /// PIN given). After the operator's key combination the customer window
    /// stays, locked, under the PIN prompt until the PIN is accepted; without
    /// it the customer window is brought back should anything have hidden it.
    void BackOfficeOpened();
    void BackOfficeNotOpened();
    db::DbSession* Session() override { return session_.get(); }
    QString ConfigurationProblem() override;
    /// Reads the gateway file into the table (GatewayFileError when it
    /// cannot be read: the table stays empty and the file is kept aside).
    void LoadGateways(const QString& path) override;
    GatewayStore* Gateways() override { return gateways_.get(); }

    // --- Orders and card charges ---
    /// The payment layer (endpoints and CA file from the configuration's
    /// "payment" section), the journal and reply log in Data/, the charge
    /// and the order queue; the card form charges through them from now on.
    void PrepareOrderTables() override;
    /// One tick of the order timer.
    void ProcessPayment() override;
    orders::CardCharger* Charger() override { return charger_.get(); }
    orders::OrderQueue* orderQueue() const { return queue_.get(); }
    orders::PaymentJournal* journal() const { return journal_.get(); }
    /// PayPal's page flow for the queue and its callback server on the
    /// configured port ("payment" section, "paypal-callback-port", 83);
    /// throws saying why when the port cannot be had.
    void StartCallbackServer() override;
    paypal::PayPalPayments* payPal() const { return paypal_.get(); }
    paypal::HttpServerPayPal* callbackServer() const { return paypalServer_.get(); }

    // --- The sign-up and payment wizard (integrated mode) ---
    /// Creates the hidden wizard window on the order queue, the gateway
    /// records and the window messages; it completes the queue's and
    /// PayPal's orders and shows their status.
    void CreateWizardWindow() override;
    wizard::TForm_Pay* wizardWindow() const { return formPay_.get(); }
    /// The wizard's commands and the café server's replies: served in
    /// integrated mode only.
    CommandSink* wizardCommands() const { return wizardCommands_.get(); }
    /// Changes the wizard's services before CreateWizardWindow (tests: the
    /// clock, the idle time, the browser control).
    void setWizardSetup(std::function<void(wizard::TForm_Pay::Services&)> setup) { wizardSetup_ = std::move(setup); }

    // --- Ticket printing and the customer pages ---
    /// Also prints again the tickets that an earlier run sold and did not
    /// print (kept in Data/Tickets).
    void LoadPrinters() override;
    tickets::TicketPrinting* Tickets() override;
    /// Starts the customer web server on 127.0.0.1 at customerPort();
    /// throws when the port cannot be had.
    void SetupServerWB() override;
    void StopServerWB() override;
    bool WebServerRunning() override;
    /// The customer pages' port (9090, or KIOSTAR_CUSTOMER_PORT; tests pick
    /// a free one).
    void setCustomerPort(quint16 port) { customerPort_ = port; }
    quint16 customerPort() const { return customerPort_; }
    /// The card charge behind the card form (the default refuses every
    /// charge); the payment layer puts its own here.
    void setCardCharge(std::unique_ptr<customer::CardCharge> charge);
    customer::CardCharge& cardCharge() { return *cardCharge_; }
    /// The request dispatcher (null until the server first started).
    customer::CustomerPages* customerPages() const { return pages_.get(); }
    /// Hooks of the browser window for "/cashinreload" in integrated mode
    /// (ClearIECache, ClearIEHistory, hide the window).
    void setClearBrowser(std::function<void()> clear) { clearBrowser_ = std::move(clear); }

    TXMLConfig* config() const { return config_.get(); }
    SettingsModel* settings() const { return settings_.get(); }
    db::DbSession* session() const { return session_.get(); }

private:
    const CashTotalStore& cashStore();
    void ReleaseWizardWindow();

    std::unique_ptr<TXMLConfig> config_;
    std::unique_ptr<SettingsModel> settings_;
    std::unique_ptr<db::SettingsStore> store_;
    std::unique_ptr<db::SecretCodec> codec_;
    std::unique_ptr<db::DbSession> session_;
    MessageBus* bus_ = nullptr;
    std::unique_ptr<CashTotalStore> cashStore_;
    std::unique_ptr<TAcceptors> acceptors_;
    std::unique_ptr<GatewayStore> gateways_;
    std::unique_ptr<kv::payment::HttpsTransport> transport_;
    std::unique_ptr<kv::payment::Registry> registry_;
    std::unique_ptr<orders::PaymentJournal> journal_;
    std::unique_ptr<orders::CardCharger> charger_;
    std::unique_ptr<orders::OrderQueue> queue_;
    std::unique_ptr<paypal::PayPalPayments> paypal_;
    std::unique_ptr<paypal::HttpServerPayPal> paypalServer_;
    std::unique_ptr<TfrmWB> frmWB_;
    std::function<void(wizard::TForm_Pay::Services&)> wizardSetup_;
    std::unique_ptr<wizard::X11IdleTime> idleTime_;
    std::unique_ptr<wizard::TForm_Pay> formPay_;
    std::unique_ptr<CommandSink> wizardCommands_;
    QUrl cashInUrl_; // empty: the customer pages at customerPort()
    std::function<bool()> showBackOffice_;
    bool operatorWaiting_ = false;
    std::unique_ptr<tickets::PrinterSystem> printers_;
    std::unique_ptr<tickets::TicketPrinting> printing_;
    std::unique_ptr<tickets::TicketSpool> spool_;
    std::unique_ptr<customer::CardCharge> cardCharge_;
    std::unique_ptr<customer::CustomerPages> pages_;
    std::unique_ptr<customer::CustomerWebServer> server_;
    std::function<void()> clearBrowser_;
    quint16 customerPort_ = 9090;
};

/// The operator's way from the customer window to the back-office window of
/// @p form, behind its PIN (what the program's main sets up).
void WireOperatorPath(ProgramParts& parts, TFVendrikalo& form);

} // namespace kiostar
