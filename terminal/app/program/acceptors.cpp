// The acceptors' logic behind the "Acceptors" page: activation, the chain
// from discovery to polling, credits, the watchdog and the recovery.

#include "kiostar/program/acceptors.h"

#include "kiostar/program/globals.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/money.h"
#include "kv/money_qt.h"

#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>

namespace kiostar {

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

cctalk::TEventMark eventMarkOf(const DeviceMark& mark)
{
    cctalk::TEventMark m;
    m.Counter = mark.counter;
    m.EventsKnown = mark.eventsKnown;
    m.Events = mark.events;
    for (const DeviceMark::Held& h : mark.held)
        m.Held.push_back({h.counter, h.a, h.b});
    return m;
}

} // namespace

TAcceptors::TAcceptors(const AcceptorLink::Factory& make, Hooks hooks, const CashTotalStore* store,
                       QObject* parent)
    : QObject(parent)
    , link_(std::make_unique<AcceptorLink>(make))
    , hooks_(std::move(hooks))
    , store_(store)
    , watchdog_(this, WatchdogSeconds * 1000)
    , resend_(this, 1000)
    , resave_(this, 1000)
{
    wire();
}

TAcceptors::TAcceptors(std::unique_ptr<cctalk::TCCTalk> cc, Hooks hooks, const CashTotalStore* store, QObject* parent)
    : QObject(parent)
    , link_(std::make_unique<AcceptorLink>(std::move(cc)))
    , hooks_(std::move(hooks))
    , store_(store)
    , watchdog_(this, WatchdogSeconds * 1000)
    , resend_(this, 1000)
    , resave_(this, 1000)
{
    wire();
}

void TAcceptors::wire()
{
    setObjectName("CCTalk1");
    if (!hooks_.delay)
        hooks_.delay = [this](int ms) { (void)ms; };
    if (!store_) {
        // Without a file the credits are kept in memory, on the same terms.
        ownStore_ = std::make_unique<CashTotalStore>(QString());
        ownStore_->save(CashTotal);
        store_ = ownStore_.get();
    }
    standAlone_ = currentMode();
    resend_.setInterval(hooks_.resendMs);
    watchdog_.setHandler([this] { Timer_RestartPollTimer(); });
    resend_.setHandler([this] { flushCredits(); });
    resave_.setHandler([this] { resaveCashTotal(); });
    resave_.setEnabled(true);
    const std::size_t pending = store_->loadPending().size();
    if (pending > 0) {
        kv::log::info(std::to_string(pending) + " credit(s) for the café program from before the restart");
        resend_.setEnabled(true);
    }
    const CashTotalStore::Marks remembered = store_->loadMarks();
    // A bill validator must be known before its buttons send anything: with
    // address 0 they would address every device on the bus.
    st_.getBillStatusEnabled = st_.setBillEnableEnabled = false;

    // The component calls these on its own thread; each hands its event to
    // this object's thread, queued behind the ones before it.
    QPointer<TAcceptors> self(this);
    auto toGui = [self](std::function<void(TAcceptors&)> f) {
        QMetaObject::invokeMethod(self.data(), [self, f = std::move(f)] {
            if (self)
                f(*self);
        }, Qt::QueuedConnection);
    };
    std::vector<std::string> ports;
    link_->run([&](cctalk::TCCTalk& cc) {
        ports = cc.PortList();
        for (const auto& [key, mark] : remembered)
            cc.RememberMark(key.first, key.second, eventMarkOf(mark));
        cc.onDevicesInfo = [toGui](cctalk::TCCTalk*, const cctalk::ARR_CUSTOM_CCTALK_COREINFO& d) {
            toGui([d](TAcceptors& a) { a.CCTalk1DevicesInfo(d); });
        };
        cc.onCoinStatus = [toGui](cctalk::TCCTalk* c, const cctalk::CCTALK_COINS& t) {
            toGui([t, complete = c->coinTableComplete()](TAcceptors& a) { a.CCTalk1CoinStatus(t, complete); });
        };
        cc.onBillStatus = [toGui](cctalk::TCCTalk* c, const cctalk::CCTALK_BILLS& t) {
            toGui([t, complete = c->billTableComplete()](TAcceptors& a) { a.CCTalk1BillStatus(t, complete); });
        };
        // A credit is booked here, on the component's thread, before the GUI
        // thread hears of it: the total (or the café program's queue) and
        // the counter of its event reach the disk in one write, whatever the
        // GUI thread is waiting on.
        cc.onCoinEvent = [this, toGui](cctalk::TCCTalk* c, int32_t n, double v, const std::string& e) {
            const Booking b = e.empty() ? book(*c, false, v) : Booking{};
            toGui([n, v, e, b](TAcceptors& a) { a.showCoinEvent(n, v, e, b); });
        };
        cc.onBillEvent = [this, toGui](cctalk::TCCTalk* c, int32_t n, double v, const std::string& e) {
            const Booking b = e == "Credit" ? book(*c, true, v) : Booking{};
            toGui([n, v, e, b](TAcceptors& a) { a.showBillEvent(n, v, e, b); });
        };
        cc.onCounterMoved = [this](cctalk::TCCTalk* c, int32_t serial, bool crc, int32_t) {
            store_->saveMark(serial, crc, markOf(*c, crc));
        };
        // The line's failures go to the recovery, after the handler that saw
        // them has returned.
        cc.onLineError = [toGui](cctalk::TCCTalk*, const std::string& m) {
            toGui([m](TAcceptors& a) {
                a.portOpen_ = false;
                a.scheduleRecovery(m);
            });
        };
    });
    for (const std::string& p : ports)
        st_.ports << QString::fromStdString(p);
}

bool TAcceptors::currentMode() const
{
    return hooks_.standAlone ? hooks_.standAlone() : StandAlone;
}

DeviceMark TAcceptors::markOf(const cctalk::TCCTalk& cc, bool crc)
{
    const cctalk::TEventMark& m = cc.EventMark();
    DeviceMark mark;
    mark.counter = m.Counter;
    mark.eventsKnown = m.EventsKnown;
    mark.events = m.Events;
    for (const cctalk::THeldEvent& h : m.Held)
        mark.held.push_back({h.Counter, h.A, h.B});
    for (const auto& d : cc.devices())
        if (d.UsesCRC == crc && d.Category == (crc ? 2 : 1))
            mark.address = d.Address;
    return mark;
}

TAcceptors::Booking TAcceptors::book(const cctalk::TCCTalk& cc, bool bill, double amount)
{
    int32_t serial = 0;
    for (const auto& d : cc.devices())
        if (d.UsesCRC == bill && d.Category == (bill ? 2 : 1))
            serial = d.SerialNumber;
    return bookCredit(serial, bill, markOf(cc, bill), amount);
}

TAcceptors::Booking TAcceptors::bookCredit(int32_t serial, bool bill, const DeviceMark& mark, double amount)
{
    Booking b;
    b.booked = true;
    b.cents = kv::money::fromDouble(amount);
    b.standAlone = standAlone_.load();
    if (b.standAlone) {
        b.total = store_->credit(b.cents, serial, bill, mark);
    } else {
        b.command = (bill ? "CREDITBILL|" : "CREDITCOIN|") + kv::money::formatSystem(b.cents).toStdString();
        store_->queueCredit(b.command, serial, bill, mark);
    }
    return b;
}

TAcceptors::~TAcceptors()
{
    link_->run([](cctalk::TCCTalk& cc) {
        cc.onDevicesInfo = nullptr;
        cc.onCoinStatus = nullptr;
        cc.onBillStatus = nullptr;
        cc.onCoinEvent = nullptr;
        cc.onBillEvent = nullptr;
        cc.onCounterMoved = nullptr;
        cc.onLineError = nullptr;
    });
    link_.reset();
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
    startDevices();
    hooks_.sendToVantlow("STATUS|ACTIVE");
    changed();
    return true;
}

bool TAcceptors::Button_OpenPortClick()
{
    if (st_.selectedPort < 0 || st_.selectedPort >= st_.ports.size())
        throw cctalk::EStringListError("List index out of bounds");
    const std::string name = st_.ports[st_.selectedPort].toStdString();
    const QString baud = st_.baudRate;
    bool open = false;
    link_->run([&](cctalk::TCCTalk& cc) {
        cc.SetBaudRate(rateOf(baud, cc.BaudRate()));
        cc.SetPort(name);
        try {
            open = cc.OpenPort();
        } catch (const cctalk::EComPort& e) {
            kv::log::error(std::string("Acceptors: ") + e.what());
            open = false;
        }
        port_ = cc.Port();
    });
    portOpen_ = open;
    if (open) {
        stopped_ = false;
        kv::log::info("Acceptors: port " + port_ + " open");
        st_.openPortEnabled = false;
        st_.closePortEnabled = true;
        st_.coreInfoEnabled = true;
    }
    changed();
    return open;
}

void TAcceptors::Button_ClosePortClick()
{
    const int interval = st_.pollInterval;
    link_->post([interval](cctalk::TCCTalk& cc) {
        cc.SetCoinPolling(interval, false);
        cc.SetBillPolling(interval, false);
    });
    setCoinPoll(false);
    st_.coinPollEnabled = false;
    setBillPoll(false);
    st_.billPollEnabled = false;
    st_.getCoinStatusEnabled = st_.setCoinEnableEnabled = false;
    st_.getBillStatusEnabled = st_.setBillEnableEnabled = false;
    bool closed = false;
    link_->run([&](cctalk::TCCTalk& cc) { closed = cc.ClosePort(); });
    if (closed) {
        portOpen_ = false;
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
    link_->post([](cctalk::TCCTalk& cc) { cc.Initialize(); });
    changed();
}

void TAcceptors::startDevices()
{
    // The devices of the last run answer at their addresses: polled at once,
    // what they took while the terminal was down is read before their
    // buffers of five overflow. Their serial numbers are checked first.
    std::vector<cctalk::TKnownDevice> known;
    for (const auto& [key, mark] : store_->loadMarks())
        if (mark.address > 1)
            known.push_back({mark.address, key.second});
    if (known.empty()) {
        Button_CoreInfoClick();
        return;
    }
    st_.devices.clear();
    st_.coreInfoEnabled = false;
    st_.getCoinStatusEnabled = false;
    st_.getBillStatusEnabled = false;
    kv::log::info("Acceptors: polling the " + std::to_string(known.size()) + " device(s) of the last run");
    link_->post([known, interval = st_.pollInterval](cctalk::TCCTalk& cc) { cc.StartKnown(known, interval); });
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
    link_->post([address = FCoinAddress](cctalk::TCCTalk& cc) { cc.GetCoinStatus(address); });
    changed();
}

void TAcceptors::Button_GetBillStatusClick()
{
    if (FBillAddress == 0)
        return;
    st_.getCoinStatusEnabled = st_.getBillStatusEnabled = st_.coreInfoEnabled = false;
    link_->post([address = FBillAddress](cctalk::TCCTalk& cc) { cc.GetBillStatus(address); });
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
        link_->post([address = uint8_t(FCoinAddress), m = mask(st_.coins)](cctalk::TCCTalk& cc) {
            cc.SetCoinInhibit(address, m);
        });
}

void TAcceptors::Button_SetBillEnableClick()
{
    if (FBillAddress != 0)
        link_->post([address = uint8_t(FBillAddress), m = mask(st_.bills)](cctalk::TCCTalk& cc) {
            cc.SetBillInhibit(address, m);
        });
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
    link_->post([interval = st_.pollInterval, on = st_.coinPoll](cctalk::TCCTalk& cc) {
        cc.SetCoinPolling(interval, on);
    });
    st_.getCoinStatusEnabled = st_.setCoinEnableEnabled = !st_.coinPoll && FCoinAddress != 0;
    changed();
}

void TAcceptors::Check_Bill_PollClick()
{
    link_->post([interval = st_.pollInterval, on = st_.billPoll](cctalk::TCCTalk& cc) {
        cc.SetBillPolling(interval, on);
    });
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
    st_.coreInfoEnabled = portOpen_;
    // A rediscovery leaves polling off in the component; the boxes follow,
    // and the tables read below switch it on again.
    st_.coinPoll = st_.billPoll = false;
    coinTableRetry_ = false;
    changed();
    hooks_.delay(200);
    for (const auto& d : devices) {
        if (d.Category == 1) {
            FCoinAddress = d.Address;
            kv::log::info("Acceptors: coin acceptor at " + std::to_string(d.Address));
            link_->post([address = d.Address](cctalk::TCCTalk& cc) { cc.GetCoinStatus(address); });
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

void TAcceptors::retryTable(bool bill)
{
    // A read that gave up leaves the devices' masks as they are and is
    // tried again later; polling goes on meanwhile.
    const int32_t address = bill ? FBillAddress : FCoinAddress;
    kv::log::error(std::string("Acceptors: the ") + (bill ? "bill" : "coin") +
                   " table could not be read whole; its mask is left as it was, reading it again in 10 s");
    QPointer<TAcceptors> self(this);
    QTimer::singleShot(10000, this, [self, bill, address] {
        if (!self || self->stopped_ || !self->portOpen_ || address == 0
            || address != (bill ? self->FBillAddress : self->FCoinAddress))
            return;
        self->coinTableRetry_ = !bill;
        self->link_->post([bill, address](cctalk::TCCTalk& cc) {
            bill ? cc.GetBillStatus(address) : cc.GetCoinStatus(address);
        });
    });
}

void TAcceptors::CCTalk1CoinStatus(const cctalk::CCTALK_COINS& coins, bool complete)
{
    const bool retry = coinTableRetry_;
    coinTableRetry_ = false;
    for (int i = 0; i < 16; ++i) {
        ChannelRow& r = st_.coins[i];
        r.value = money(coins[i].Value);
        r.currency = QString::fromStdString(coins[i].CountryCode);
        // The operator's choice of a complete table stays as it was.
        if (complete)
            r.checked = r.checkEnabled = coins[i].Value != 0;
    }
    st_.getCoinStatusEnabled = true;
    st_.coreInfoEnabled = portOpen_;
    changed();
    // Polling first, then the mask: a coin accepted as soon as the mask
    // lands is then read as a credit, not taken as the starting count.
    st_.coinPollEnabled = true;
    st_.setCoinEnableEnabled = true;
    setCoinPoll(true);
    if (complete) {
        hooks_.delay(1000);
        link_->post([address = uint8_t(FCoinAddress), m = mask(st_.coins)](cctalk::TCCTalk& cc) {
            cc.SetCoinInhibit(address, m);
        });
        hooks_.delay(400);
    } else {
        retryTable(false);
    }
    if (!retry) {
        lastCoinTime_ = hooks_.now();
        watchdog_.setInterval(WatchdogSeconds * 1000);
        watchdog_.setEnabled(true);
    }
    if (FBillAddress != 0 && !retry) {
        hooks_.delay(1000);
        // No other table read or discovery while the bill table is read.
        st_.getBillStatusEnabled = st_.getCoinStatusEnabled = st_.coreInfoEnabled = false;
        st_.setBillEnableEnabled = true;
        link_->post([address = FBillAddress](cctalk::TCCTalk& cc) { cc.GetBillStatus(address); });
    }
    changed();
}

void TAcceptors::CCTalk1BillStatus(const cctalk::CCTALK_BILLS& bills, bool complete)
{
    for (int i = 0; i < 16; ++i) {
        ChannelRow& r = st_.bills[i];
        r.value = money(bills[i].Value);
        r.currency = QString::fromStdString(bills[i].CountryCode);
        if (complete)
            r.checked = r.checkEnabled = bills[i].Value != 0;
    }
    st_.getBillStatusEnabled = FBillAddress != 0;
    st_.getCoinStatusEnabled = FCoinAddress != 0 && !st_.coinPoll;
    st_.coreInfoEnabled = portOpen_;
    changed();
    // As for coins: polling first, so the first poll has read the counter
    // before the mask lets a note in; a note taken before that first reply
    // would only set the starting count.
    st_.billPollEnabled = true;
    st_.setBillEnableEnabled = true;
    setBillPoll(true);
    if (complete) {
        hooks_.delay(1000);
        link_->post([address = uint8_t(FBillAddress), m = mask(st_.bills)](cctalk::TCCTalk& cc) {
            cc.SetBillInhibit(address, m);
        });
        hooks_.delay(400);
    } else {
        retryTable(true);
    }
    watchdog_.setInterval(WatchdogSeconds * 1000);
    watchdog_.setEnabled(true);
    changed();
}

namespace {

// Events the terminal must not pass over quietly: money the driver could
// not read, and a device whose replies keep coming late.
bool isLossWarning(const std::string& error)
{
    for (const char* warning : {"Events lost", "Poll replies late", "Device reset", "Inhibits restored",
                                "Note in escrow at start"})
        if (error.rfind(warning, 0) == 0)
            return true;
    return false;
}

} // namespace

void TAcceptors::CCTalk1CoinEvent(int32_t numEvents, double coin, const std::string& error)
{
    DeviceMark mark;
    mark.counter = numEvents;
    showCoinEvent(numEvents, coin, error, error.empty() ? bookCredit(0, false, mark, coin) : Booking{});
}

void TAcceptors::CCTalk1BillEvent(int32_t numEvents, double bill, const std::string& error)
{
    DeviceMark mark;
    mark.counter = numEvents;
    showBillEvent(numEvents, bill, error, error == "Credit" ? bookCredit(0, true, mark, bill) : Booking{});
}

void TAcceptors::showCoinEvent(int32_t numEvents, double coin, const std::string& error, const Booking& booking)
{
    const QString head = QStringLiteral("EventNo: ") + QString::number(numEvents) + QStringLiteral("    ");
    if (!error.empty()) {
        st_.coinEvents << head + QStringLiteral("Value: ") + QString::fromStdString(error);
        if (isLossWarning(error))
            kv::log::error("Coin acceptor: " + error);
        changed();
        return;
    }
    st_.coinEvents << head + QStringLiteral("Value: ") + money(coin);
    lastCoinTime_ = hooks_.now();
    credited(booking);
    changed();
}

void TAcceptors::showBillEvent(int32_t numEvents, double bill, const std::string& error, const Booking& booking)
{
    const QString head = QStringLiteral("EventNo: ") + QString::number(numEvents) + QStringLiteral("    ");
    if (error != "Credit" && error != "Escrow") {
        st_.billEvents << head + QStringLiteral("Error: ") + QString::fromStdString(error);
        if (isLossWarning(error))
            kv::log::error("Bill validator: " + error);
        changed();
        return;
    }
    st_.billEvents << head + QStringLiteral("Value: ") + money(bill) + u' ' + QString::fromStdString(error);
    if (error == "Credit")
        credited(booking);
    changed();
}

void TAcceptors::credited(const Booking& booking)
{
    if (!booking.booked)
        return;
    if (booking.standAlone) {
        // The credit is on disk already; the GUI's copy of the total follows.
        CashTotal = store_->total();
        kv::log::info("Cash total: " + kv::money::format(booking.total) + " (credit " +
                      kv::money::format(booking.cents) + ")");
        resaveCashTotal();
        if (hooks_.refreshCashIn)
            hooks_.refreshCashIn();
        return;
    }
    kv::log::info("Credit for the café program: " + booking.command);
    flushCredits();
}

void TAcceptors::resaveCashTotal()
{
    // The credits booked on the component's thread follow the mode the GUI
    // thread last set (the café program started or stopped).
    standAlone_ = currentMode();
    // A total that could not be written (disk full, no file descriptors) is
    // written again until it is; meanwhile the page says so.
    store_->saveAgain();
    const QString warning = store_->unsaved()
        ? QStringLiteral("Cash total %1 not saved: %2 (trying again)")
              .arg(kv::money::formatSystem(store_->total()), QString::fromStdString(store_->saveError()))
        : QString();
    if (warning != st_.cashWarning) {
        st_.cashWarning = warning;
        changed();
    }
}

void TAcceptors::flushCredits()
{
    // A send handles events while it waits; a credit arriving then is queued
    // behind and sent by this loop, in order.
    if (flushing_)
        return;
    flushing_ = true;
    std::size_t left = 0;
    for (;;) {
        const std::deque<std::string> pending = store_->pending();
        left = pending.size();
        if (pending.empty() || !hooks_.sendToVantlow(pending.front()))
            break;
        // Written after each delivery: a crash between the two sends that
        // one credit again, never loses one.
        store_->delivered();
    }
    flushing_ = false;
    if (left == 0) {
        resend_.setEnabled(false);
    } else {
        kv::log::warning("Café program did not take " + std::to_string(left) + " credit(s); sending again later");
        resend_.setEnabled(true);
    }
}

void TAcceptors::Timer_RestartPollTimer()
{
    watchdog_.setEnabled(false);
    if (stopped_)
        return;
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
    if (stopped_)
        return;
    stopped_ = true;
    watchdog_.setEnabled(false);
    const int interval = st_.pollInterval;
    if (portOpen_) {
        // Every channel of every device found, identified or not: what is
        // inserted from now on is handed back, not swallowed.
        link_->run([](cctalk::TCCTalk& cc) {
            for (const auto& d : cc.devices()) {
                if (d.Address <= 1 || d.Address > 255)
                    continue;
                if (d.UsesCRC)
                    cc.SetBillInhibit(uint8_t(d.Address), 0);
                else
                    cc.SetCoinInhibit(uint8_t(d.Address), 0);
            }
        });
        kv::log::info("Acceptors: every coin and bill channel inhibited");
        // Polling goes on for one more poll of each device: what they took
        // before the masks landed is credited now.
        hooks_.delay(3 * interval + 100);
    }
    link_->run([interval](cctalk::TCCTalk& cc) {
        cc.SetBillPolling(interval, false);
        cc.SetCoinPolling(interval, false);
    });
    st_.coinPoll = st_.billPoll = false;
    changed();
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
    if (stopped_)
        return;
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
