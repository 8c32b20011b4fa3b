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
        || FCRCIdentifyTimer->enabled())
        return;
    if (FEscrowPending) {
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
    if (FDevices.empty())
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
    if (serialNumber != 0 && counter >= 0 && counter <= 255)
        FLastCounters[{serialNumber, usesCRC}] = counter;
}

bool TCCTalk::decodePoll(const Bytes& D, bool bill, int address)
{
    const std::size_t n = D[1];
    if (n < 3)
        return false;
    int32_t& last = bill ? FBillCounter : FCoinCounter;
    int32_t& lastSerial = bill ? FBillCounterSerial : FCoinCounterSerial;
    const int counter = D[4];
    const CUSTOM_CCTALK_COREINFO* dev = deviceAt(address, bill);
    const std::pair<int32_t, bool> key{dev ? dev->SerialNumber : 0, bill};
    auto moved = [&] {
        if (key.first == 0)
            return;
        FLastCounters[key] = counter;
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
    if (last == -1) {
        // First reply since start or reopen. A device seen before (same
        // serial number, remembered across a close or handed over by the
        // owner from an earlier run) carries on from its old counter, so
        // events it buffered meanwhile are reported; otherwise this is the
        // baseline.
        auto it = key.first != 0 ? FLastCounters.find(key) : FLastCounters.end();
        if (it == FLastCounters.end()) {
            last = counter;
            moved();
            return true;
        }
        last = it->second;
    }
    if (counter == last)
        return true;
    if (counter == 0) {
        // The device restarted its counter: a new baseline, nothing to report.
        last = 0;
        moved();
        return true;
    }
    const int pairs = static_cast<int>(std::min<std::size_t>(kBufferedEvents, (n - 1) / 2));
    const int fresh = newEvents(last, counter, D, pairs);
    last = counter;
    const int reported = std::min(fresh, pairs);
    auto raise = [&](int num, double value, const std::string& text) {
        if (bill) {
            if (onBillEvent)
                onBillEvent(this, num, value, text);
        } else if (onCoinEvent) {
            onCoinEvent(this, num, value, text);
        }
    };
    if (fresh > reported)
        raise(counterBefore(counter, reported), 0,
              "Events lost ( " + std::to_string(fresh - reported) + " )");
    // Oldest first; pair i of the reply is the event counted counter - i.
    for (int i = reported - 1; i >= 0; --i) {
        const int a = D[5 + 2 * i];
        const int b = D[6 + 2 * i];
        const int num = counterBefore(counter, i);
        if (a == 0 && b == 0)
            continue; // a null result (an empty slot, as after a restart): no event
        // Money is reported only for a channel the table gives a value of
        // at least a cent. Any other channel (above 16, unused, or without
        // a value because its id was not read) reports value 0 with an
        // error text: a credit of 0.00 without one would pass for money.
        const bool known = a >= 1 && a <= 16;
        const double tableValue =
            known ? (bill ? FBillValues : FCoinValues)[static_cast<std::size_t>(a - 1)].Value : 0.0;
        const bool valued = known && std::llround(tableValue * 100) > 0;
        const double value = valued ? tableValue : 0.0;
        const std::string unknown =
            std::string(bill ? "Unknown bill channel ( " : "Unknown coin channel ( ") + std::to_string(a) + " )";
        if (!bill) {
            if (a == 0) {
                // An empty text would make the error a credit of 0.00 to the
                // owner, who takes a coin event without text for money.
                const std::string text = coinErrorText(static_cast<uint8_t>(b));
                raise(num, 0, text.empty() ? "Unknown coin error ( " + std::to_string(b) + " )" : text);
            } else {
                raise(num, value, valued ? "" : unknown);
            }
            continue;
        }
        if (a == 0) {
            raise(num, 0, billStatusText(static_cast<uint8_t>(b)));
        } else if (b == 0) {
            raise(num, value, valued ? "Credit" : unknown);
        } else if (b == 1) {
            // Held in escrow: stacked at the next tick, or handed back when
            // its value is not known (stacking it would credit nothing).
            FEscrowPending = true;
            FEscrowRoute = valued ? 1 : 0;
            raise(num, value, valued ? "Escrow" : unknown);
        }
    }
    moved();
    return true;
}

} // namespace cctalk
