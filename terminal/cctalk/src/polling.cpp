// Polling, credits, errors and escrow.

#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>
#include <cmath>

namespace cctalk {

using namespace detail;

// ------------------------------------------------- polling and credits ----

std::string coinErrorText(uint8_t code)
{
    static const char* const kTexts[] = {
        "",
        "Reject coin",
        "Inhibited coin",
        "Multiple window",
        "Wake-up timeout",
        "Validation timeout",
        "Credit sensor timeout",
        "Sorter opto timeout",
        "2nd close coin error",
        "Accept gate not ready",
        "Credit sensor not ready",
        "Sorter not ready",
        "Reject coin not cleared",
        "Validation sensor not ready",
        "Credit sensor blocked",
        "Sorter opto blocked",
        "Credit sequence error",
        "Coin going backwards",
        "Coin too fast ( over credit sensor )",
        "Coin too slow ( over credit sensor )",
        "C.O.S. mechanism activated( coin-on-string )",
        "DCE opto timeout",
        "DCE opto not seen",
        "Credit sensor reached too early",
        "Reject coin ( repeated sequential trip )",
        "Reject slug",
        "Reject sensor blocked",
        "Games overload",
        "Max. coin meter pulses exceeded",
        "Accept gate open not closed",
        "Accept gate closed not open",
        "Manifold opto timeout",
        "Manifold opto blocked",
        "Manifold not ready",
        "Security status changed",
        "Motor exception",
    };
    if (code < std::size(kTexts))
        return kTexts[code];
    if (code >= 128 && code <= 159)
        return "Inhibited coin ( Type " + std::to_string(code - 127) + " )";
    switch (code) {
    case 253: return "Data block request ( note a )";
    case 254: return "Coin return mechanism activated ( flight deck open )";
    case 255: return "Unspecified alarm code";
    default: return "";
    }
}

std::string billStatusText(uint8_t code)
{
    static const char* const kTexts[] = {
        "",
        "",
        " Invalid bill ( due to validation fail )",
        "Invalid bill ( due to transport problem )",
        "Inhibited bill ( on serial )",
        "Inhibited bill ( on DIP switches )",
        "Bill jammed in transport ( unsafe mode )",
        "Bill jammed in stacker",
        "Bill pulled backwards",
        "Bill tamper",
        "Stacker OK",
        "Stacker removed",
        "Stacker inserted",
        "Stacker faulty",
        "Stacker full",
        "Stacker jammed",
        "Bill jammed in transport ( safe mode )",
        "Opto fraud detected",
        "String fraud detected",
        "Anti-string mechanism faulty",
        "Barcode detected",
        "Unknown bill type stacked",
    };
    return code < std::size(kTexts) ? kTexts[code] : "";
}

void TCCTalk::SetCoinPolling(int32_t intervalMs, bool on)
{
    for (auto& d : FDevices)
        if (d.Category == 1 && !d.UsesCRC)
            d.PollEnabled = on;
    FPollTimer->setEnabled(true);
    FPollTimer->setInterval(intervalMs);
}

void TCCTalk::SetBillPolling(int32_t intervalMs, bool on)
{
    // Indexes, not references: the device list may change during the wait.
    for (std::size_t i = 0; i < FDevices.size(); ++i) {
        if (FDevices[i].Category != 2 || !FDevices[i].UsesCRC)
            continue;
        FDevices[i].PollEnabled = on;
        const int address = FDevices[i].Address;
        if (on) {
            MasterEnable(address);
        } else {
            // Give a note on its way in time to be reported before the stop.
            for (int k = 0; k < 11; ++k)
                FTimers.delay(30);
            MasterDisable(address);
        }
    }
    FPollTimer->setEnabled(true);
    FPollTimer->setInterval(intervalMs);
}

void TCCTalk::SendCoinPoll(int address)
{
    sendRequest(static_cast<uint8_t>(address), 229, {}, false);
    notePoll(address, false);
}

void TCCTalk::SendBillPoll(int address)
{
    sendRequest(static_cast<uint8_t>(address), 159, {}, true);
    notePoll(address, true);
}

void TCCTalk::notePoll(int address, bool crc)
{
    if (!FRequestWritten)
        return;
    for (PollOut& w : FPollsOut) {
        if (w.address != address || w.crc != crc)
            continue;
        w = PollOut{address, crc, 0, !w.maybeAnswered, false};
        return;
    }
    FPollsOut.push_back({address, crc, 0, false, false});
}

void TCCTalk::SendRouteBill(int address, uint8_t route)
{
    FRxBuffer.clear();
    if (address != 0)
        SendBytes(crcFrame(static_cast<uint8_t>(address), 154, {route}));
}

void TCCTalk::pollTimeTick()
{
    for (PollOut& w : FPollsOut) {
        if (++w.ticks != 1 || w.maybeAnswered)
            continue;
        // This poll missed its time.
        Punctuality& punctual = FPunctuality[{w.address, w.crc}];
        if (++punctual.missed < kLatePolls || punctual.reported)
            continue;
        punctual.reported = true;
        const std::string text = "Poll replies late ( " + std::to_string(punctual.missed) + " )";
        if (w.crc) {
            if (onBillEvent)
                onBillEvent(this, std::max(FBillCounter, 0), 0, text);
        } else if (onCoinEvent) {
            onCoinEvent(this, std::max(FCoinCounter, 0), 0, text);
        }
    }
    FPollsOut.erase(std::remove_if(FPollsOut.begin(), FPollsOut.end(),
                                   [](const PollOut& w) { return w.ticks > kForgetPollTicks; }),
                    FPollsOut.end());
}

void TCCTalk::PollTimer()
{
    pollTimeTick();
    // Chains own the line while they run: discovery, identification, tables.
    if (FCoinStatusTimer->enabled() || FBillStatusTimer->enabled() || FDiscoveryTimer->enabled()
        || FCRCIdentifyTimer->enabled() || FKnownTimer->enabled())
        return;
    if (FKnownTicksLeft > 0 && --FKnownTicksLeft == 0) {
        FPollTimer->setInterval(FKnownPollMs);
        // Every known device confirmed has been polled once: the devices
        // go to the owner (who reads their tables), or, when one was not
        // confirmed, the discovery looks for what is on the line.
        if (FKnownMissing) {
            Initialize();
            return;
        }
        raiseDevicesInfo();
    }
    // A note whose value is not known yet stays in escrow until the table is.
    if (FEscrowPending && FEscrowWaitChannel == 0) {
        for (const auto& d : FDevices)
            if (d.Category == 2 && d.UsesCRC) {
                FState = fCRCBillEscrow;
                SendRouteBill(d.Address, FEscrowRoute);
            }
        FEscrowPending = false;
        FEscrowRoute = 1;
        return;
    }
    // The last poll is still unanswered: its reply may yet come, and a poll
    // sent now could take it for its own (an old counter read as new). Wait
    // for it, or for the line to fall quiet.
    // (A poll dropped at a closed port has no reply to wait for.)
    if (FAwaiting && FRequestWritten && !FQuietPending)
        startQuiet(kPollQuietTicks);
    if (FQuietPending && !quietTick())
        return; // the awaited reply is still taken if it comes meanwhile
    FAwaiting = false;
    FInhibitCheck = false;
    if (FDevices.empty())
        return;
    if (sendControl())
        return;
    if (FDevices.size() >= 2) {
        const bool old = FDevices[0].PollToggle;
        FDevices[0].PollToggle = !old;
        FDevices[1].PollToggle = old;
    } else {
        FDevices[0].PollToggle = !FDevices[0].PollToggle;
    }
    for (std::size_t i = 0; i < FDevices.size(); ++i) {
        const auto& d = FDevices[i];
        if (!d.PollEnabled || !d.PollToggle)
            continue;
        // From time to time the device's inhibit status is read in place of
        // a poll: a device that lost its mask refuses every coin.
        const std::pair<int, bool> key{d.Address, d.UsesCRC};
        if (FSentMasks.count(key) && ++FPollsSinceCheck[key] > kInhibitCheckPolls) {
            FPollsSinceCheck[key] = 0;
            FState = d.UsesCRC ? fCRCBillInhibition : fInhibition;
            FInhibitCheck = true;
            FCurrentAddress = d.Address;
            sendRequest(static_cast<uint8_t>(d.Address), 230, {}, d.UsesCRC);
            continue;
        }
        if (d.Category == 1 && !d.UsesCRC) {
            FState = fCoinPolling;
            SendCoinPoll(d.Address);
        } else if (d.Category == 2 && d.UsesCRC) {
            FState = fCRCBillPolling;
            SendBillPoll(d.Address);
        }
    }
}

CUSTOM_CCTALK_COREINFO* TCCTalk::deviceAt(int address, bool crc)
{
    for (auto& d : FDevices)
        if (d.Address == address && d.UsesCRC == crc)
            return &d;
    return nullptr;
}

void TCCTalk::raiseEvent(bool bill, int32_t num, double value, const std::string& text)
{
    if (bill) {
        if (onBillEvent)
            onBillEvent(this, num, value, text);
    } else if (onCoinEvent) {
        onCoinEvent(this, num, value, text);
    }
}

bool TCCTalk::sendControl()
{
    if (FControls.empty())
        return false;
    const Control c = FControls.front();
    FControls.erase(FControls.begin());
    if (c.header == 231) {
        const uint16_t mask = static_cast<uint16_t>(c.data[0] | (c.data[1] << 8));
        c.crc ? SetBillInhibit(static_cast<uint8_t>(c.address), mask)
              : SetCoinInhibit(static_cast<uint8_t>(c.address), mask);
    } else if (c.header == kHeaderMasterInhibit) {
        MasterEnable(c.address);
    }
    return true;
}

void TCCTalk::restoreInhibits(int address, bool crc)
{
    const auto sent = FSentMasks.find({address, crc});
    if (sent == FSentMasks.end())
        return;
    for (const Control& c : FControls)
        if (c.address == address && c.crc == crc)
            return; // already on its way
    const uint16_t mask = sent->second;
    FControls.push_back({address, crc, 231, {static_cast<uint8_t>(mask & 0xFF), static_cast<uint8_t>(mask >> 8)}});
    if (crc)
        FControls.push_back({address, crc, kHeaderMasterInhibit, {1}});
}

void TCCTalk::decodeInhibitCheck(const Bytes& D)
{
    FInhibitCheck = false;
    const bool crc = FState == fCRCBillInhibition;
    FState = fNo;
    if (D[1] < 2)
        return;
    const auto sent = FSentMasks.find({FCurrentAddress, crc});
    if (sent == FSentMasks.end())
        return;
    const uint16_t now = static_cast<uint16_t>(D[4] | (D[5] << 8));
    if (now == sent->second)
        return;
    restoreInhibits(FCurrentAddress, crc);
    raiseEvent(crc, std::max(crc ? FBillCounter : FCoinCounter, 0), 0,
               "Inhibits restored ( " + std::to_string(now) + " -> " + std::to_string(sent->second) + " )");
}

namespace {

// The counter of the event @p back places before the one counted @p counter
// (counters run 1..255 and skip 0 when they wrap).
int counterBefore(int counter, int back)
{
    for (int i = 0; i < back; ++i)
        counter = counter <= 1 ? 255 : counter - 1;
    return counter;
}

bool nullPair(const Bytes& D, int i)
{
    return D[static_cast<std::size_t>(5 + 2 * i)] == 0 && D[static_cast<std::size_t>(6 + 2 * i)] == 0;
}

// Events between the remembered counter @p from (0..255) and the counter
// @p to (1..255) of a reply D with @p pairs result pairs. A counter below
// the remembered one went past 255 and on from 1, or the device restarted
// (reset or power loss) and counted again from 0 with an emptied buffer.
// The buffer tells the two apart: after a restart with fewer events than
// it holds, the pair just older than them is empty (0, 0); after a wrap it
// holds an event. A restart with five events or more fills the buffer as a
// wrap does and is read as one: the same five newest events are reported,
// and the count of the lost ones is the wrap's.
int newEvents(int from, int to, const Bytes& D, int pairs)
{
    if (from == 0)
        return to;
    if (to > from)
        return to - from;
    if (to < pairs && nullPair(D, to))
        return to;
    return to + 255 - from;
}

} // namespace

void TCCTalk::RememberCounter(int32_t serialNumber, bool usesCRC, int32_t counter)
{
    TEventMark mark;
    mark.Counter = counter;
    RememberMark(serialNumber, usesCRC, mark);
}

void TCCTalk::RememberMark(int32_t serialNumber, bool usesCRC, const TEventMark& mark)
{
    if (serialNumber == 0 || mark.Counter < 0 || mark.Counter > 255 || mark.EventsKnown < 0
        || mark.EventsKnown > kBufferedEvents || mark.Held.size() > kMaxHeld)
        return;
    const std::pair<int32_t, bool> key{serialNumber, usesCRC};
    TEventMark m = mark;
    m.Held.clear();
    FLastCounters[key] = m;
    if (mark.Held.empty())
        FHeld.erase(key);
    else
        FHeld[key] = mark.Held;
}

namespace {

// The mark of the event counted @p num, pair @p index of reply D with
// @p pairs result pairs: that pair and the older ones.
TEventMark markAt(const Bytes& D, int pairs, int index, int num)
{
    TEventMark m;
    m.Counter = num;
    m.EventsKnown = pairs - index;
    for (int i = index; i < pairs; ++i) {
        m.Events[static_cast<std::size_t>(2 * (i - index))] = D[static_cast<std::size_t>(5 + 2 * i)];
        m.Events[static_cast<std::size_t>(2 * (i - index) + 1)] = D[static_cast<std::size_t>(6 + 2 * i)];
    }
    return m;
}

// Whether the events of reply D older than its @p fresh new ones are those
// of @p mark (as far as both know them).
bool goesOnFrom(const TEventMark& mark, const Bytes& D, int pairs, int fresh)
{
    const int n = std::min(mark.EventsKnown, pairs - fresh);
    for (int i = 0; i < n; ++i) {
        if (D[static_cast<std::size_t>(5 + 2 * (fresh + i))] != mark.Events[static_cast<std::size_t>(2 * i)]
            || D[static_cast<std::size_t>(6 + 2 * (fresh + i))] != mark.Events[static_cast<std::size_t>(2 * i + 1)])
            return false;
    }
    return true;
}

} // namespace

bool TCCTalk::decodePoll(const Bytes& D, bool bill, int address)
{
    const std::size_t n = D[1];
    if (n < 3)
        return false;
    int32_t& last = bill ? FBillCounter : FCoinCounter;
    int32_t& lastSerial = bill ? FBillCounterSerial : FCoinCounterSerial;
    TEventMark& lastMark = bill ? FBillMark : FCoinMark;
    const int counter = D[4];
    const int pairs = static_cast<int>(std::min<std::size_t>(kBufferedEvents, (n - 1) / 2));
    const CUSTOM_CCTALK_COREINFO* dev = deviceAt(address, bill);
    const std::pair<int32_t, bool> key{dev ? dev->SerialNumber : 0, bill};
    auto moved = [&] {
        lastMark = markAt(D, pairs, 0, counter);
        if (key.first == 0)
            return;
        FLastCounters[key] = lastMark;
        FEventMark = withHeld(lastMark, key);
        if (onCounterMoved)
            onCounterMoved(this, key.first, bill, counter);
    };
    // Another device now answers at this address (swapped and found again
    // without closing the port): the old device's counter says nothing about
    // this one's buffer, so it starts from its own remembered counter or a
    // new baseline instead of crediting its old events.
    if (last != -1 && key.first != 0 && lastSerial != 0 && lastSerial != key.first)
        last = -1;
    if (key.first != 0)
        lastSerial = key.first;
    const bool first = last == -1;
    if (first) {
        // First reply since start or reopen. A device seen before (same
        // serial number, remembered across a close or handed over by the
        // owner from an earlier run) carries on from its old counter, so
        // events it buffered meanwhile are reported; otherwise this is the
        // baseline.
        auto it = key.first != 0 ? FLastCounters.find(key) : FLastCounters.end();
        if (it == FLastCounters.end()) {
            last = counter;
            moved();
            if (bill)
                escrowAtStart(D, address);
            return true;
        }
        last = it->second.Counter;
        lastMark = it->second;
    }
    auto deviceReset = [&] {
        raiseEvent(bill, counter, 0, "Device reset");
        restoreInhibits(address, bill);
    };
    if (counter == 0) {
        // The device restarted its counter: a new baseline, nothing to report.
        if (last != 0 || !goesOnFrom(lastMark, D, pairs, 0))
            deviceReset();
        last = 0;
        moved();
        return true;
    }
    int fresh = counter == last ? 0 : newEvents(last, counter, D, pairs);
    // The older events of this reply must be the ones remembered: when they
    // are not, the device restarted (and counted to here from 0).
    bool restarted = last != 0 && counter < last && counter < pairs && nullPair(D, counter);
    if (!restarted && fresh < pairs && !goesOnFrom(lastMark, D, pairs, fresh)) {
        restarted = true;
        fresh = counter;
    }
    if (restarted)
        deviceReset();
    if (fresh == 0) {
        if (first && bill)
            escrowAtStart(D, address);
        return true;
    }
    last = counter;
    const int reported = std::min(fresh, pairs);
    if (fresh > reported) {
        FEventMark = TEventMark{};
        raiseEvent(bill, counterBefore(counter, reported), 0,
                   "Events lost ( " + std::to_string(fresh - reported) + " )");
    }
    const bool hold = key.first != 0 && holding(bill);
    // Oldest first; pair i of the reply is the event counted counter - i.
    for (int i = reported - 1; i >= 0; --i) {
        const int a = D[5 + 2 * i];
        const int b = D[6 + 2 * i];
        const int num = counterBefore(counter, i);
        if (a == 0 && b == 0)
            continue; // a null result (an empty slot, as after a restart): no event
        if (hold) {
            // Read before the device's table: kept, in order, until it is.
            std::vector<THeldEvent>& held = FHeld[key];
            if (held.size() < kMaxHeld) {
                held.push_back({num, static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
            } else {
                FEventMark = TEventMark{};
                raiseEvent(bill, num, 0, "Events lost ( 1 )");
            }
            continue;
        }
        FEventMark = withHeld(markAt(D, pairs, i, num), key);
        reportEvent(bill, num, a, b, true);
    }
    if (hold && bill) {
        // A note in escrow now (the newest event) waits for the table to be
        // routed; one that moved on no longer waits.
        const bool escrow = D[5] != 0 && D[6] == 1;
        FEscrowPending = escrow;
        FEscrowWaitChannel = escrow ? D[5] : 0;
        FEscrowWaitAtStart = false;
    }
    moved();
    return true;
}

void TCCTalk::reportEvent(bool bill, int num, int a, int b, bool routeEscrow)
{
    // Money is reported only for a channel the table gives a value of at
    // least a cent. Any other channel (above 16, unused, or without a value
    // because its id was not read) reports value 0 with an error text: a
    // credit of 0.00 without one would pass for money.
    const bool known = a >= 1 && a <= 16;
    const double tableValue = known ? (bill ? FBillValues : FCoinValues)[static_cast<std::size_t>(a - 1)].Value : 0.0;
    const bool valued = known && std::llround(tableValue * 100) > 0;
    const double value = valued ? tableValue : 0.0;
    const std::string unknown =
        std::string(bill ? "Unknown bill channel ( " : "Unknown coin channel ( ") + std::to_string(a) + " )";
    if (!bill) {
        if (a == 0) {
            // An empty text would make the error a credit of 0.00 to the
            // owner, who takes a coin event without text for money.
            const std::string text = coinErrorText(static_cast<uint8_t>(b));
            raiseEvent(bill, num, 0, text.empty() ? "Unknown coin error ( " + std::to_string(b) + " )" : text);
        } else {
            raiseEvent(bill, num, value, valued ? "" : unknown);
        }
        return;
    }
    if (a == 0) {
        raiseEvent(bill, num, 0, billStatusText(static_cast<uint8_t>(b)));
    } else if (b == 0) {
        raiseEvent(bill, num, value, valued ? "Credit" : unknown);
    } else if (b == 1) {
        // Held in escrow: stacked at the next tick, or handed back when its
        // value is not known (stacking it would credit nothing).
        if (routeEscrow) {
            FEscrowPending = true;
            FEscrowRoute = valued ? 1 : 0;
        }
        raiseEvent(bill, num, value, valued ? "Escrow" : unknown);
    }
}

void TCCTalk::escrowAtStart(const Bytes& D, int address)
{
    // The newest event of the first reply is a note held in escrow: the
    // terminal stopped before it routed the note, and the validator holds it
    // until it is told what to do.
    const int a = D[5];
    const int b = D[6];
    if (a == 0 || b != 1 || FEscrowPending)
        return;
    if (holding(true)) {
        FEscrowPending = true;
        FEscrowWaitChannel = a;
        FEscrowWaitAtStart = true;
        return;
    }
    const bool known = a >= 1 && a <= 16;
    const bool valued = known && std::llround(FBillValues[static_cast<std::size_t>(a - 1)].Value * 100) > 0;
    FEscrowPending = true;
    FEscrowRoute = valued ? 1 : 0;
    (void)address;
    FEventMark = TEventMark{};
    raiseEvent(true, D[4], valued ? FBillValues[static_cast<std::size_t>(a - 1)].Value : 0.0,
               std::string("Note in escrow at start ( channel ") + std::to_string(a) +
                   (valued ? ", stacked )" : ", returned )"));
}

} // namespace cctalk
