#pragma once
// The terminal's acceptors: the one ccTalk component CCTalk1, the state of
// the "Acceptors" page as plain data (ports, channels, check boxes, which
// buttons are enabled, the event logs), the start-up chain from discovery to
// polling, the credits and the watchdog, and the recovery after a serial
// failure. No widgets here: the page shows this state and calls the handlers.
//
// The component runs on a thread of its own (AcceptorLink): polling never
// waits on the GUI thread's database, print or page work. Its events reach
// the handlers here on the GUI thread, queued and in order; none is dropped.
//
// Money: every credit is rounded to whole cents once, as it arrives, and
// booked on the component's thread, so that it reaches the disk while the
// GUI thread waits on the database, a printer or a page: in stand-alone mode
// it is added to the total of CashTotalStore, in integrated mode queued
// there for "Vantlow", in each case in one write with the counter and the
// buffered events of its event. Only then does the GUI thread hear of it:
// CashTotal (the GUI's copy of the store's total) follows, the page is
// refreshed, the queue is delivered in order and sent again until the
// receiver takes it, each credit once. A total that could not be written is
// written again every second until it is, and said so meanwhile in the log
// and on the page. The counter and events also go to disk after each poll
// that moved them: what the devices take while the terminal is down is
// credited at the next start. The mode a credit is booked in is the one the
// GUI thread read last (at each second and each event it shows).

#include "cctalk/cctalk.h"
#include "kiostar/program/acceptor_link.h"
#include "kiostar/program/cash_total.h"
#include "kiostar/timer.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <string>
#include <utility>

namespace kiostar {

/// One channel row of the page.
struct ChannelRow {
    QString value;    ///< "0.00" with the system's decimal separator; empty before a table
    QString currency;
    bool checked = false;
    bool checkEnabled = false;
};

/// The page's state.
struct AcceptorPageState {
    QStringList ports;
    int selectedPort = -1;
    QString baudRate = QStringLiteral("9600");
    int pollInterval = 200;
    bool openPortEnabled = true, closePortEnabled = true, coreInfoEnabled = true;
    bool getCoinStatusEnabled = true, setCoinEnableEnabled = true;
    bool getBillStatusEnabled = true, setBillEnableEnabled = true;
    bool coinPoll = false, coinPollEnabled = false;
    bool billPoll = false, billPollEnabled = false;
    std::array<ChannelRow, 16> coins{}, bills{};
    /// One row per device, the nine columns as text.
    std::vector<QStringList> devices;
    QStringList coinEvents, billEvents;
    /// Set while the cash total in memory is not on disk.
    QString cashWarning;
};

class TAcceptors : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        /// Sends a command to "Vantlow"; true when it was delivered.
        std::function<bool(const std::string& command)> sendToVantlow;
        /// Whether the customer front end is stand-alone (read at each credit).
        std::function<bool()> standAlone;
        /// The customer page's cash display is refreshed (browser visible).
        std::function<void()> refreshCashIn;
        /// The operator chose the port to keep (Save).
        std::function<void(const QString& port)> savePort;
        /// Clock of the watchdog.
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
        /// Waits while events are handled.
        std::function<void(int ms)> delay;
        /// The first wait of a recovery and the longest between attempts.
        int recoveryDelayMs = 2000;
        int recoveryMaxBackoffMs = 60000;
        /// Pause before undelivered credits are sent again.
        int resendMs = 1000;
    };

    /// Makes the component (CCTalk1) with @p make on a thread of its own
    /// and wires its events. The event counters live beside @p store.
    TAcceptors(const AcceptorLink::Factory& make, Hooks hooks, const CashTotalStore* store,
               QObject* parent = nullptr);
    /// Takes the component and keeps it on the calling thread.
    TAcceptors(std::unique_ptr<cctalk::TCCTalk> cc, Hooks hooks, const CashTotalStore* store,
               QObject* parent = nullptr);
    ~TAcceptors() override;

    /// The component's thread and its work queue.
    AcceptorLink& link() { return *link_; }
    /// The port is open (as the component last said).
    bool portOpen() const { return portOpen_; }
    /// The port name the component opened last.
    const std::string& port() const { return port_; }
    const AcceptorPageState& state() const { return st_; }
    AcceptorPageState& mutableState() { return st_; }
    int32_t coinAddress() const { return FCoinAddress; }
    int32_t billAddress() const { return FBillAddress; }
    Timer& Timer_RestartPoll() { return watchdog_; }
    QDateTime LastCoinTime() const { return lastCoinTime_; }
    std::size_t pendingCredits() const { return store_->pending().size(); }
    int recoveries() const { return recoveries_; }
    /// Called after every change of the state (the page redraws).
    std::function<void()> onChanged;

    // Buttons and check boxes.
    /// The activation; returns whether the configured port was opened.
    bool Button_ActivateClick(const QString& configuredPort);
    bool Button_OpenPortClick();
    void Button_ClosePortClick();
    void Button_CoreInfoClick();
    void Button_SavePortClick();
    void Button_GetCoinStatusClick();
    void Button_GetBillStatusClick();
    void Button_SetCoinEnableClick();
    void Button_SetBillEnableClick();
    /// Ticks or unticks the box and runs its handler when that changed it.
    void setCoinPoll(bool on);
    void setBillPoll(bool on);

    // Component events.
    void CCTalk1DevicesInfo(const cctalk::ARR_CUSTOM_CCTALK_COREINFO& devices);
    /// @p complete: every reply of the read came (see coinTableComplete).
    void CCTalk1CoinStatus(const cctalk::CCTALK_COINS& coins, bool complete = true);
    void CCTalk1BillStatus(const cctalk::CCTALK_BILLS& bills, bool complete = true);
    /// A coin or bill event raised on the calling thread: a credit is
    /// booked (see Booking), then shown.
    void CCTalk1CoinEvent(int32_t numEvents, double coin, const std::string& error);
    void CCTalk1BillEvent(int32_t numEvents, double bill, const std::string& error);

    void Timer_RestartPollTimer();
    /// The terminal's orderly stop (Close, CLOSE|, SIGTERM): every coin and
    /// bill channel is inhibited first, so money inserted while the terminal
    /// is down is handed back by the acceptors; what the devices took up to
    /// then is read by one more poll of each; then polling stops. Waits
    /// (handling events) until that is done. Nothing restarts polling
    /// afterwards.
    void StopPolling();
    /// A serial failure: one recovery is scheduled (never nested; later
    /// failures while one runs or waits are folded into it).
    void scheduleRecovery(const std::string& why);
    /// True when @p error is a serial failure the recovery handles.
    static bool isSerialFailure(const std::exception_ptr& error);

private:
    /// A credit as the component's thread booked it: added to the total on
    /// disk (stand-alone) or queued on disk for the café program, with the
    /// counter of its event, in one write.
    struct Booking {
        bool booked = false;
        bool standAlone = true;
        int64_t cents = 0;
        int64_t total = 0;       ///< the total after it (stand-alone)
        std::string command;     ///< what goes to the café program (integrated)
    };
    void wire();
    void changed();
    /// After the port opened: the remembered devices are checked and polled
    /// at once, or, with none remembered, the discovery runs.
    void startDevices();
    bool currentMode() const;
    /// The device's mark at the event the component is reporting.
    static DeviceMark markOf(const cctalk::TCCTalk& cc, bool crc);
    /// Books a credit of the event the component is reporting (on its thread).
    Booking book(const cctalk::TCCTalk& cc, bool bill, double amount);
    /// Books a credit; any thread.
    Booking bookCredit(int32_t serial, bool bill, const DeviceMark& mark, double amount);
    void showCoinEvent(int32_t numEvents, double coin, const std::string& error, const Booking& booking);
    void showBillEvent(int32_t numEvents, double bill, const std::string& error, const Booking& booking);
    /// The GUI's part of a booked credit: the total shown, or the delivery.
    void credited(const Booking& booking);
    void resaveCashTotal();
    void retryTable(bool bill);
    void runRecovery();
    void flushCredits();
    uint16_t mask(const std::array<ChannelRow, 16>& rows) const;
    void Check_Coin_PollClick();
    void Check_Bill_PollClick();

    std::unique_ptr<AcceptorLink> link_;
    Hooks hooks_;
    const CashTotalStore* store_;
    std::unique_ptr<CashTotalStore> ownStore_; ///< the store when none was given
    /// The mode credits are booked in, as the GUI thread last read it.
    std::atomic<bool> standAlone_{true};
    AcceptorPageState st_;
    int32_t FCoinAddress = 0;
    int32_t FBillAddress = 0;
    QString configuredPort_;
    QDateTime lastCoinTime_;
    Timer watchdog_;
    Timer resend_;
    Timer resave_;
    bool portOpen_ = false;
    std::string port_;
    bool stopped_ = false;
    bool coinTableRetry_ = false;
    bool flushing_ = false;
    bool recoveryScheduled_ = false;
    bool recoveryRunning_ = false;
    bool failedDuringRecovery_ = false;
    int backoffMs_ = 0;
    int recoveries_ = 0;
};

} // namespace kiostar
