#pragma once
// The back-office window of the payment terminal (class TFVendrikalo, window
// FVendrikalo): the program's hidden main window. Its creation sets the
// terminal up step by step, decides between stand-alone and integrated mode
// and arms the timers; it shows and hides the customer front end, reacts to
// the companion programs' commands and ends the program on either close
// path. The operator opens it only after entering the operator PIN.
//
// A front end that cannot sell for want of the database is never an empty,
// unlocked desktop: the customer window shows its out-of-service page,
// locked, and the window asks the database again every dbRetryMs until it
// answers; then the customer pages show. It does not ask while the operator
// is at the PIN prompt or in the back office.

#include "kiostar/program/browser_engine.h"
#include "kiostar/program/operator_pin.h"
#include "kiostar/timer.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QTabWidget;

namespace kiostar {

class AddressSource;
class BackOfficePages;
class MessageBus;
class TerminalParts;
class OperatorPinDialog;
class TOnlineIP;
namespace priceplans {
class PricePlansPage;
}

class TFVendrikalo : public QWidget {
    Q_OBJECT
public:
    struct Options {
        /// What is known of the installed browser engine.
        std::function<BrowserEngineInfo()> browserEngine = InstalledBrowserEngine;
        /// Shows a message to whoever stands at the terminal (default: a
        /// message box, or the log on a display-less platform).
        std::function<void(const QString&)> showMessage;
        /// Ends the program's message loop (default: a queued quit, so a
        /// request made before the loop starts ends it as soon as it runs).
        std::function<void()> requestEnd;
        /// Operator PIN file (default: <ProgramFolder>Data/OperatorPin).
        QString pinFile;
        /// The wait of the close path while polling winds down.
        int closeWaitMs = 1000;
        /// How often the database is asked again while the customer window
        /// shows its out-of-service page.
        int dbRetryMs = 5000;
        /// Where the network watcher learns the host's address (default:
        /// the system's resolver).
        std::shared_ptr<AddressSource> addressSource;
    };

    TFVendrikalo(TerminalParts& parts, MessageBus& bus);
    TFVendrikalo(TerminalParts& parts, MessageBus& bus, Options options);
    ~TFVendrikalo() override;

    /// Sets the terminal up in @p programFolder (ends with '/'). False when
    /// the browser engine is unusable: the message was shown, the end was
    /// requested and nothing else was set up (the acceptors stay closed).
    bool FormCreate(const QString& programFolder);
    /// Tells "Vantlow" the terminal runs and arms the run timer.
    void StartVendrikalo();
    /// Closing the main window: polling off, a wait, then the end. A second
    /// close while the first waits does nothing.
    void FormClose();
    /// Last words: "VENDRIKALOFF|" (when "VENDRIKALOON|" went out), the
    /// registry key released, the database closed. Runs once.
    void FormDestroy();

    void ShowFrontEnd();
    void HideFrontEnd();

    /// Opens the back-office window for the operator: asks the PIN first (or
    /// has one chosen when none is set). Already open: comes to the front.
    void ShowBackOffice();
    /// Closes the back-office window and its PIN prompt (the customer
    /// window shows): it comes back only through the PIN.
    void CloseBackOffice();
    /// A second start of the program asked this instance to come forward.
    void ActivateFromSecondStart();

    // Commands of the companion programs.
    void PaymentSetup();
    void VantlowOn();
    void VantlowOff();
    void VkHide();
    void ShowVendrikaloWB();
    void CloseCommand();
    /// "RELOADGATEWAYS|": reads the gateway file again and shows both
    /// records on the "Credit Cards" page; an unreadable file is reported
    /// as "Gateway file error!".
    void ReloadGateways();
    /// A primary gateway record exists and its Username is not empty (its
    /// enabled flag plays no part).
    bool InitialGatewaySetupCheck();

    // Buttons of the window.
    void Button_CloseClick();
    void Button_HideAndContinueClick();
    void Button_RunVendrikaloClick();
    void Button_RunClick();

    // Timer handlers.
    void Timer_ActivateTimer();
    /// CallbackPort := the text of Edit_PublicPort.
    void takePublicPort();
    void Timer_RunVendrikaloTimer();

    /// The network watcher's online state flipped: its address (and the
    /// gateway page's public port) go into the PayPal return addresses.
    void OnlineIP1Changed(QObject* Sender);
    TOnlineIP& OnlineIP1() { return *onlineIP1_; }

    Timer& Timer_Activate() { return timerActivate_; }
    Timer& Timer_RunVendrikalo() { return timerRun_; }
    Timer& Timer_ProcessPayment() { return timerProcessPayment_; }
    Timer& Timer_RestartPoll() { return timerRestartPoll_; }
    /// Asks the database again while the terminal is out of service.
    Timer& Timer_RetryDatabase() { return timerRetryDb_; }

    bool closing() const { return closing_; }
    /// The settings pages ("WB Setup", "Database", ...).
    BackOfficePages& pages() { return *pages_; }
    /// The "Price plans" page.
    priceplans::PricePlansPage& pricePlans() { return *pricePlans_; }
    OperatorPin& operatorPin() { return *pin_; }
    /// The PIN prompt while it is open, else null.
    OperatorPinDialog* pinDialog() const;

signals:
    /// The back-office window became visible to the operator.
    void backOfficeShown();
    /// The PIN prompt ended without the PIN: the window stays closed.
    void backOfficeRefused();
    /// A second start asked this instance to come forward.
    void activated();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildFrame();
    void attachPricePlans();
    QTabWidget* addPageControl(QTabWidget* parent, const char* tabName, const QString& caption,
                               const char* controlName, const QStringList& pages);
    void revealBackOffice();
    /// Shows the customer window; the back office closes when it shows.
    void showCustomerWindow();
    void sendToVantlow(const char* command);
    /// The database cannot be reached: the customer window shows locked
    /// with its out-of-service page, and the retry timer runs.
    void showOutOfService();
    void Timer_RetryDatabaseTimer();
    /// Runs one set-up step; a failure is reported, handed to AppException,
    /// and the next step runs.
    void step(const char* name, const std::function<void()>& body);

    TerminalParts& parts_;
    MessageBus& bus_;
    Options options_;
    std::unique_ptr<OperatorPin> pin_;
    /// Owned here; its Qt parent is the customer window when there is one.
    QPointer<OperatorPinDialog> pinDialog_;
    BackOfficePages* pages_ = nullptr;
    priceplans::PricePlansPage* pricePlans_ = nullptr;
    Timer timerActivate_;
    Timer timerRun_;
    Timer timerProcessPayment_;
    Timer timerRestartPoll_;
    Timer timerRetryDb_;
    TOnlineIP* onlineIP1_; ///< owned by the window
    bool closing_ = false;
    bool destroyed_ = false;
    bool announced_ = false;
    bool inAppException_ = false;
};

} // namespace kiostar
