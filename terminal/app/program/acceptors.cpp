// The acceptors' logic behind the "Acceptors" page: activation, the chain
// from discovery to polling, credits, the watchdog and the recovery.

#include "kiostar/program/acceptors.h"

#include "kiostar/program/globals.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/money.h"
#include "kv/money_qt.h"

#include <QTimer>

#include <cerrno>
#include <cstring>

namespace kiostar {

// ---- CashTotal on disk ----------------------------------------------------

int64_t CashTotalStore::load() const
{
    std::string text;
    if (!kv::readFile(path_.toStdString(), text)) {
        if (errno != ENOENT)
            kv::log::error("Cash total " + path_.toStdString() + " cannot be read: " + std::strerror(errno));
        return 0;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    bool ok = !text.empty() && text.size() <= 18;
    int64_t cents = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        cents = cents * 10 + (c - '0');
    }
    if (!ok) {
        const std::string aside = kv::keepAside(path_.toStdString());
        kv::log::error("Cash total " + path_.toStdString() + " is damaged; kept aside as " + aside);
        return 0;
    }
    return cents;
}

bool CashTotalStore::save(int64_t cents) const
{
    const kv::WriteResult r = kv::writeFileAtomic(path_.toStdString(), std::to_string(cents) + "\n", 0600);
    if (!r)
        kv::log::error("Cash total not saved: " + r.message);
    return r.ok;
}

namespace {

std::string pendingPath(const QString& totalPath)
{
    return totalPath.toStdString() + ".pending";
}

bool isCreditCommand(const std::string& line)
{
    if (line.rfind("CREDITCOIN|", 0) != 0 && line.rfind("CREDITBILL|", 0) != 0)
        return false;
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

} // namespace

std::deque<std::string> CashTotalStore::loadPending() const
{
    const std::string file = pendingPath(path_);
    std::string text;
    if (!kv::readFile(file, text)) {
        if (errno != ENOENT)
            kv::log::error("Undelivered credits " + file + " cannot be read: " + std::strerror(errno));
        return {};
    }
    std::deque<std::string> pending;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!isCreditCommand(line)) {
            const std::string aside = kv::keepAside(file);
            kv::log::error("Undelivered credits " + file + " are damaged; kept aside as " + aside);
            return {};
        }
        pending.push_back(line);
        start = end + 1;
    }
    return pending;
}

bool CashTotalStore::savePending(const std::deque<std::string>& pending) const
{
    std::string text;
    for (const std::string& line : pending)
        text += line + "\n";
    const kv::WriteResult r = kv::writeFileAtomic(pendingPath(path_), text, 0600);
    if (!r)
        kv::log::error("Undelivered credits not saved: " + r.message);
    return r.ok;
}

void SetCashTotal(int64_t cents, const CashTotalStore* store)
{
    CashTotal = cents;
    if (store)
        store->save(cents);
}

// ---- the acceptors --------------------------------------------------------

namespace {

QString money(double amount)
{
    return kv::money::formatSystem(kv::money::fromDouble(amount));
}

cctalk::TCCTalkBaudRate rateOf(const QString& text, cctalk::TCCTalkBaudRate current)
{
    static const struct {
        const char* text;
        cctalk::TCCTalkBaudRate rate;
    } rates[] = {{"9600", cctalk::br_9600},     {"19200", cctalk::br_19200},   {"38400", cctalk::br_38400},
                 {"57600", cctalk::br_57600},   {"115200", cctalk::br_115200}, {"128000", cctalk::br_128000}};
    for (const auto& r : rates)
        if (text == QLatin1String(r.text))
            return r.rate;
    return current;
}

} // namespace

TAcceptors::TAcceptors(std::unique_ptr<cctalk::TCCTalk> cc, Hooks hooks, const CashTotalStore* store, QObject* parent)
    : QObject(parent)
    , cc_(std::move(cc))
    , hooks_(std::move(hooks))
    , store_(store)
    , watchdog_(this, WatchdogSeconds * 1000)
    , resend_(this, 1000)
{
    setObjectName("CCTalk1");
    if (!hooks_.delay)
        hooks_.delay = [this](int ms) { (void)ms; };
    resend_.setInterval(hooks_.resendMs);
    watchdog_.setHandler([this] { Timer_RestartPollTimer(); });
    resend_.setHandler([this] { flushCredits(); });
    if (store_) {
        pending_ = store_->loadPending();
        if (!pending_.empty()) {
            kv::log::info(std::to_string(pending_.size()) + " credit(s) for the café program from before the restart");
            resend_.setEnabled(true);
        }
    }
    for (const std::string& p : cc_->PortList())
        st_.ports << QString::fromStdString(p);
    // A bill validator must be known before its buttons send anything: with
    // address 0 they would address every device on the bus.
    st_.getBillStatusEnabled = st_.setBillEnableEnabled = false;
    cc_->onDevicesInfo = [this](cctalk::TCCTalk*, const cctalk::ARR_CUSTOM_CCTALK_COREINFO& d) { CCTalk1DevicesInfo(d); };
    cc_->onCoinStatus = [this](cctalk::TCCTalk*, const cctalk::CCTALK_COINS& c) { CCTalk1CoinStatus(c); };
    cc_->onBillStatus = [this](cctalk::TCCTalk*, const cctalk::CCTALK_BILLS& b) { CCTalk1BillStatus(b); };
    cc_->onCoinEvent = [this](cctalk::TCCTalk*, int32_t n, double v, const std::string& e) { CCTalk1CoinEvent(n, v, e); };
    cc_->onBillEvent = [this](cctalk::TCCTalk*, int32_t n, double v, const std::string& e) { CCTalk1BillEvent(n, v, e); };
    // The line's failures go to the recovery, after the handler that saw
    // them has returned.
    cc_->onLineError = [this](cctalk::TCCTalk*, const std::string& m) { scheduleRecovery(m); };
}

TAcceptors::~TAcceptors()
{
    cc_->onDevicesInfo = nullptr;
    cc_->onCoinStatus = nullptr;
    cc_->onBillStatus = nullptr;
    cc_->onCoinEvent = nullptr;
    cc_->onBillEvent = nullptr;
    cc_->onLineError = nullptr;
}

void TAcceptors::changed()
{
    if (onChanged)
        onChanged();
}

bool TAcceptors::Button_ActivateClick(const QString& configuredPort)
{
    configuredPort_ = configuredPort;
    if (st_.ports.isEmpty()) {
        kv::log::warning("Acceptors: no serial port on this PC");
        return false;
    }
    st_.selectedPort = 0;
    st_.openPortEnabled = true;
    const int index = st_.ports.indexOf(configuredPort);
    if (configuredPort.isEmpty() || index < 0) {
        kv::log::warning("Acceptors: the configured port \"" + configuredPort.toStdString() + "\" is not on this PC");
        hooks_.sendToVantlow("STATUS|INACTIVE");
        changed();
        return false;
    }
    st_.selectedPort = index;
    const bool opened = Button_OpenPortClick();
    if (!opened) {
        // Reported as inactive: nothing can be paid through a closed port.
        hooks_.sendToVantlow("STATUS|INACTIVE");
        changed();
        return false;
    }
    Button_CoreInfoClick();
    hooks_.sendToVantlow("STATUS|ACTIVE");
    changed();
    return true;
}

bool TAcceptors::Button_OpenPortClick()
{
    cc_->SetBaudRate(rateOf(st_.baudRate, cc_->BaudRate()));
    if (st_.selectedPort < 0 || st_.selectedPort >= st_.ports.size())
        throw cctalk::EStringListError("List index out of bounds");
    cc_->SetPort(st_.ports[st_.selectedPort].toStdString());
    bool open = false;
    try {
        open = cc_->OpenPort();
    } catch (const cctalk::EComPort& e) {
        kv::log::error(std::string("Acceptors: ") + e.what());
        open = false;
    }
    if (open) {
        kv::log::info("Acceptors: port " + cc_->Port() + " open");
        st_.openPortEnabled = false;
        st_.closePortEnabled = true;
        st_.coreInfoEnabled = true;
    }
    changed();
    return open;
}

void TAcceptors::Button_ClosePortClick()
{
    cc_->SetCoinPolling(st_.pollInterval, false);
    cc_->SetBillPolling(st_.pollInterval, false);
    setCoinPoll(false);
    st_.coinPollEnabled = false;
    setBillPoll(false);
    st_.billPollEnabled = false;
    st_.getCoinStatusEnabled = st_.setCoinEnableEnabled = false;
    st_.getBillStatusEnabled = st_.setBillEnableEnabled = false;
    if (cc_->ClosePort()) {
        st_.openPortEnabled = true;
        st_.closePortEnabled = false;
        st_.coreInfoEnabled = false;
    }
    for (auto* rows : {&st_.coins, &st_.bills})
        for (ChannelRow& r : *rows)
            r.checkEnabled = false;
    watchdog_.setEnabled(false);
    changed();
}

void TAcceptors::Button_CoreInfoClick()
{
    st_.devices.clear();
    // No table read may start while discovery runs: it would end it early.
    st_.coreInfoEnabled = false;
    st_.getCoinStatusEnabled = false;
    st_.getBillStatusEnabled = false;
    cc_->Initialize();
    changed();
}

void TAcceptors::Button_SavePortClick()
{
    const QString port = st_.selectedPort >= 0 && st_.selectedPort < st_.ports.size() ? st_.ports[st_.selectedPort]
                                                                                      : QString();
    ConfiguredPort = port;
    if (hooks_.savePort)
        hooks_.savePort(port);
}

void TAcceptors::Button_GetCoinStatusClick()
{
    if (FCoinAddress == 0)
        return;
    st_.getCoinStatusEnabled = st_.getBillStatusEnabled = st_.coreInfoEnabled = false;
    cc_->GetCoinStatus(FCoinAddress);
    changed();
}

void TAcceptors::Button_GetBillStatusClick()
{
    if (FBillAddress == 0)
        return;
    st_.getCoinStatusEnabled = st_.getBillStatusEnabled = st_.coreInfoEnabled = false;
    cc_->GetBillStatus(FBillAddress);
    changed();
}

uint16_t TAcceptors::mask(const std::array<ChannelRow, 16>& rows) const
{
    uint16_t m = 0;
    for (int i = 0; i < 16; ++i)
        if (rows[i].checked)
            m |= uint16_t(1u << i);
    return m;
}

void TAcceptors::Button_SetCoinEnableClick()
{
    if (FCoinAddress != 0)
        cc_->SetCoinInhibit(uint8_t(FCoinAddress), mask(st_.coins));
}

void TAcceptors::Button_SetBillEnableClick()
{
    if (FBillAddress != 0)
        cc_->SetBillInhibit(uint8_t(FBillAddress), mask(st_.bills));
}

void TAcceptors::setCoinPoll(bool on)
{
    if (st_.coinPoll == on)
        return;
    st_.coinPoll = on;
    Check_Coin_PollClick();
}

void TAcceptors::setBillPoll(bool on)
{
    if (st_.billPoll == on)
        return;
    st_.billPoll = on;
    Check_Bill_PollClick();
}

void TAcceptors::Check_Coin_PollClick()
{
    cc_->SetCoinPolling(st_.pollInterval, st_.coinPoll);
    st_.getCoinStatusEnabled = st_.setCoinEnableEnabled = !st_.coinPoll && FCoinAddress != 0;
    changed();
}

void TAcceptors::Check_Bill_PollClick()
{
    cc_->SetBillPolling(st_.pollInterval, st_.billPoll);
    st_.getBillStatusEnabled = st_.setBillEnableEnabled = !st_.billPoll && FBillAddress != 0;
    changed();
}

void TAcceptors::CCTalk1DevicesInfo(const cctalk::ARR_CUSTOM_CCTALK_COREINFO& devices)
{
    FCoinAddress = 0;
    FBillAddress = 0;
    st_.devices.clear();
    for (const auto& d : devices) {
        st_.devices.push_back({QString::number(d.Address), d.UsesCRC ? QStringLiteral("True") : QStringLiteral("False"),
                               QString::number(d.Category), QString::fromStdString(d.EquipmentCategory),
                               QString::fromStdString(d.Manufacturer), QString::fromStdString(d.ProductCode),
                               QString::fromStdString(d.AssemblyCode), QString::fromStdString(d.SoftwareVersion),
                               QString::number(d.SerialNumber)});
    }
    st_.coreInfoEnabled = cc_->isOpen();
    // A rediscovery leaves polling off in the component; the boxes follow,
    // and the tables read below switch it on again.
    st_.coinPoll = st_.billPoll = false;
    changed();
    hooks_.delay(200);
    for (const auto& d : devices) {
        if (d.Category == 1) {
            FCoinAddress = d.Address;
            kv::log::info("Acceptors: coin acceptor at " + std::to_string(d.Address));
            cc_->GetCoinStatus(d.Address);
        } else if (d.Category == 2) {
            FBillAddress = d.Address;
            kv::log::info("Acceptors: bill validator at " + std::to_string(d.Address));
        }
    }
    if (FCoinAddress == 0) {
        // No automatic table read follows: the buttons are free again.
        st_.getBillStatusEnabled = st_.setBillEnableEnabled = FBillAddress != 0;
    } else {
        st_.coreInfoEnabled = false; // the coin table is being read
    }
    changed();
}

void TAcceptors::CCTalk1CoinStatus(const cctalk::CCTALK_COINS& coins)
{
    for (int i = 0; i < 16; ++i) {
        ChannelRow& r = st_.coins[i];
        r.value = money(coins[i].Value);
        r.currency = QString::fromStdString(coins[i].CountryCode);
        r.checked = r.checkEnabled = coins[i].Value != 0;
    }
    st_.getCoinStatusEnabled = true;
    st_.coreInfoEnabled = cc_->isOpen();
    changed();
    // Polling first, then the mask: a coin accepted as soon as the mask
    // lands is then read as a credit, not taken as the starting count.
    st_.coinPollEnabled = true;
    st_.setCoinEnableEnabled = true;
    setCoinPoll(true);
    hooks_.delay(1000);
    cc_->SetCoinInhibit(uint8_t(FCoinAddress), mask(st_.coins));
    hooks_.delay(400);
    lastCoinTime_ = hooks_.now();
    watchdog_.setInterval(WatchdogSeconds * 1000);
    watchdog_.setEnabled(true);
    if (FBillAddress != 0) {
        hooks_.delay(1000);
        // No other table read or discovery while the bill table is read.
        st_.getBillStatusEnabled = st_.getCoinStatusEnabled = st_.coreInfoEnabled = false;
        st_.setBillEnableEnabled = true;
        cc_->GetBillStatus(FBillAddress);
    }
    changed();
}

void TAcceptors::CCTalk1BillStatus(const cctalk::CCTALK_BILLS& bills)
{
    for (int i = 0; i < 16; ++i) {
        ChannelRow& r = st_.bills[i];
        r.value = money(bills[i].Value);
        r.currency = QString::fromStdString(bills[i].CountryCode);
        r.checked = r.checkEnabled = bills[i].Value != 0;
    }
    st_.getBillStatusEnabled = FBillAddress != 0;
    st_.getCoinStatusEnabled = FCoinAddress != 0 && !st_.coinPoll;
    st_.coreInfoEnabled = cc_->isOpen();
    changed();
    // As for coins: polling first, so the first poll has read the counter
    // before the mask lets a note in; a note taken before that first reply
    // would only set the starting count.
    st_.billPollEnabled = true;
    st_.setBillEnableEnabled = true;
    setBillPoll(true);
    hooks_.delay(1000);
    cc_->SetBillInhibit(uint8_t(FBillAddress), mask(st_.bills));
    hooks_.delay(400);
    watchdog_.setInterval(WatchdogSeconds * 1000);
    watchdog_.setEnabled(true);
    changed();
}

void TAcceptors::CCTalk1CoinEvent(int32_t numEvents, double coin, const std::string& error)
{
    const QString head = QStringLiteral("EventNo: ") + QString::number(numEvents) + QStringLiteral("    ");
    if (!error.empty()) {
        st_.coinEvents << head + QStringLiteral("Value: ") + QString::fromStdString(error);
        changed();
        return;
    }
    st_.coinEvents << head + QStringLiteral("Value: ") + money(coin);
    lastCoinTime_ = hooks_.now();
    credit(kv::money::fromDouble(coin), "CREDITCOIN|");
    changed();
}

void TAcceptors::CCTalk1BillEvent(int32_t numEvents, double bill, const std::string& error)
{
    const QString head = QStringLiteral("EventNo: ") + QString::number(numEvents) + QStringLiteral("    ");
    if (error != "Credit" && error != "Escrow") {
        st_.billEvents << head + QStringLiteral("Error: ") + QString::fromStdString(error);
        changed();
        return;
    }
    st_.billEvents << head + QStringLiteral("Value: ") + money(bill) + u' ' + QString::fromStdString(error);
    if (error == "Credit")
        credit(kv::money::fromDouble(bill), "CREDITBILL|");
    changed();
}

void TAcceptors::credit(int64_t cents, const char* vantlowCommand)
{
    const bool standAlone = hooks_.standAlone ? hooks_.standAlone() : StandAlone;
    if (standAlone) {
        SetCashTotal(CashTotal + cents, store_);
        kv::log::info("Cash total: " + kv::money::format(CashTotal) + " (credit " + kv::money::format(cents) + ")");
        if (hooks_.refreshCashIn)
            hooks_.refreshCashIn();
        return;
    }
    creditToVantlow(vantlowCommand + kv::money::formatSystem(cents).toStdString());
}

void TAcceptors::creditToVantlow(const std::string& command)
{
    pending_.push_back(command);
    if (store_)
        store_->savePending(pending_);
    kv::log::info("Credit for the café program: " + command);
    flushCredits();
}

void TAcceptors::flushCredits()
{
    // A send handles events while it waits; a credit arriving then is queued
    // behind and sent by this loop, in order.
    if (flushing_)
        return;
    flushing_ = true;
    while (!pending_.empty()) {
        if (!hooks_.sendToVantlow(pending_.front()))
            break;
        pending_.pop_front();
        // Written after each delivery: a crash between the two sends that
        // one credit again, never loses one.
        if (store_)
            store_->savePending(pending_);
    }
    flushing_ = false;
    if (pending_.empty()) {
        resend_.setEnabled(false);
    } else {
        kv::log::warning("Café program did not take " + std::to_string(pending_.size()) +
                         " credit(s); sending again later");
        resend_.setEnabled(true);
    }
}

void TAcceptors::Timer_RestartPollTimer()
{
    watchdog_.setEnabled(false);
    if (lastCoinTime_.secsTo(hooks_.now()) >= 8) {
        setCoinPoll(false);
        setBillPoll(false);
        hooks_.delay(2000);
        if (st_.coinPollEnabled)
            setCoinPoll(true);
        if (st_.billPollEnabled)
            setBillPoll(true);
        watchdog_.setInterval(WatchdogSeconds * 1000);
        lastCoinTime_ = hooks_.now();
    } else {
        watchdog_.setInterval(60000);
    }
    watchdog_.setEnabled(true);
}

void TAcceptors::StopPolling()
{
    cc_->SetBillPolling(st_.pollInterval, false);
    cc_->SetCoinPolling(st_.pollInterval, false);
}

bool TAcceptors::isSerialFailure(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const cctalk::EComPort&) {
        return true;
    } catch (const std::exception& e) {
        return std::strstr(e.what(), "WriteFile function failed") != nullptr;
    } catch (...) {
        return false;
    }
}

void TAcceptors::scheduleRecovery(const std::string& why)
{
    kv::log::error("Acceptors: serial failure: " + why);
    if (recoveryRunning_) {
        failedDuringRecovery_ = true;
        return;
    }
    if (recoveryScheduled_)
        return;
    recoveryScheduled_ = true;
    const int wait = backoffMs_ == 0 ? 0 : backoffMs_;
    QTimer::singleShot(wait, this, [this] { runRecovery(); });
}

void TAcceptors::runRecovery()
{
    recoveryScheduled_ = false;
    recoveryRunning_ = true;
    failedDuringRecovery_ = false;
    ++recoveries_;
    kv::log::info("Acceptors: recovery " + std::to_string(recoveries_) + ": closing and opening the port again");
    setCoinPoll(false);
    setBillPoll(false);
    hooks_.delay(hooks_.recoveryDelayMs);
    Button_ClosePortClick();
    const bool opened = Button_ActivateClick(configuredPort_);
    recoveryRunning_ = false;
    if (opened && !failedDuringRecovery_) {
        backoffMs_ = 0;
        return;
    }
    // Not back: try again later, waiting longer each time.
    backoffMs_ = backoffMs_ == 0 ? hooks_.recoveryDelayMs : std::min(backoffMs_ * 2, hooks_.recoveryMaxBackoffMs);
    if (configuredPort_.isEmpty() || !st_.ports.contains(configuredPort_))
        return; // nothing to reopen
    recoveryScheduled_ = true;
    kv::log::warning("Acceptors: port not back; next attempt in " + std::to_string(backoffMs_) + " ms");
    QTimer::singleShot(backoffMs_, this, [this] { runRecovery(); });
}

} // namespace kiostar
