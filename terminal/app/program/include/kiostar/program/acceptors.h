#pragma once
// The terminal's acceptors: the one ccTalk component CCTalk1, the state of
// the "Acceptors" page as plain data (ports, channels, check boxes, which
// buttons are enabled, the event logs), the start-up chain from discovery to
// polling, the credits and the watchdog, and the recovery after a serial
// failure. No widgets here: the page shows this state and calls the handlers.
//
// Money: every credit is rounded to whole cents once, as it arrives. In
// stand-alone mode it is added to CashTotal, which is written to its file at
// once (CashTotalStore) so a crash never loses a customer's money. In
// integrated mode it goes to "Vantlow"; what cannot be delivered is kept in
// order and sent again until the receiver takes it, each credit once.

#include "cctalk/cctalk.h"
#include "kiostar/timer.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace kiostar {

/// CashTotal on disk: one line with the whole cents, replaced atomically.
class CashTotalStore {
public:
    explicit CashTotalStore(QString path) : path_(std::move(path)) {}
    /// The stored total; 0 when there is no file. A damaged file is kept
    /// aside, reported, and read as 0.
    int64_t load() const;
    /// Writes @p cents; false (logged) when it could not be written.
    bool save(int64_t cents) const;
    /// Credits for the café program not yet delivered, oldest first, kept
    /// beside the total (one command per line) so a crash does not lose
    /// them. A damaged file is kept aside, reported, and read as empty.
    std::deque<std::string> loadPending() const;
    /// Replaces the stored credits with @p pending; false (logged) on failure.
    bool savePending(const std::deque<std::string>& pending) const;
    const QString& path() const { return path_; }

private:
    QString path_;
};

/// Sets CashTotal and writes it through @p store (when given).
void SetCashTotal(int64_t cents, const CashTotalStore* store);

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

    /// Takes the component (CCTalk1) and wires its events.
    TAcceptors(std::unique_ptr<cctalk::TCCTalk> cc, Hooks hooks, const CashTotalStore* store,
               QObject* parent = nullptr);
    ~TAcceptors() override;

    cctalk::TCCTalk& CCTalk1() { return *cc_; }
    const AcceptorPageState& state() const { return st_; }
    AcceptorPageState& mutableState() { return st_; }
    int32_t coinAddress() const { return FCoinAddress; }
    int32_t billAddress() const { return FBillAddress; }
    Timer& Timer_RestartPoll() { return watchdog_; }
    QDateTime LastCoinTime() const { return lastCoinTime_; }
    std::size_t pendingCredits() const { return pending_.size(); }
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
    void CCTalk1CoinStatus(const cctalk::CCTALK_COINS& coins);
    void CCTalk1BillStatus(const cctalk::CCTALK_BILLS& bills);
    void CCTalk1CoinEvent(int32_t numEvents, double coin, const std::string& error);
    void CCTalk1BillEvent(int32_t numEvents, double bill, const std::string& error);

    void Timer_RestartPollTimer();
    /// Both kinds of polling off (the close path).
    void StopPolling();
    /// A serial failure: one recovery is scheduled (never nested; later
    /// failures while one runs or waits are folded into it).
    void scheduleRecovery(const std::string& why);
    /// True when @p error is a serial failure the recovery handles.
    static bool isSerialFailure(const std::exception_ptr& error);

private:
    void changed();
    void runRecovery();
    void creditToVantlow(const std::string& command);
    void flushCredits();
    void credit(int64_t cents, const char* vantlowCommand);
    uint16_t mask(const std::array<ChannelRow, 16>& rows) const;
    void Check_Coin_PollClick();
    void Check_Bill_PollClick();

    std::unique_ptr<cctalk::TCCTalk> cc_;
    Hooks hooks_;
    const CashTotalStore* store_;
    AcceptorPageState st_;
    int32_t FCoinAddress = 0;
    int32_t FBillAddress = 0;
    QString configuredPort_;
    QDateTime lastCoinTime_;
    Timer watchdog_;
    Timer resend_;
    std::deque<std::string> pending_;
    bool flushing_ = false;
    bool recoveryScheduled_ = false;
    bool recoveryRunning_ = false;
    bool failedDuringRecovery_ = false;
    int backoffMs_ = 0;
    int recoveries_ = 0;
};

} // namespace kiostar
