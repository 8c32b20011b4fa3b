// The start with the devices the owner remembers: their serial numbers are
// checked and they are polled at once, before discovery and tables.

#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>
#include <cmath>

namespace cctalk {

using namespace detail;

void TCCTalk::StartKnown(const std::vector<TKnownDevice>& known, int32_t pollIntervalMs)
{
    startOver();
    FKnown.clear();
    for (const TKnownDevice& k : known) {
        // Address 0 is every device, 1 the host; one device per address and kind.
        if (k.Address <= kHostAddress || k.Address > 255)
            continue;
        bool twice = false;
        for (const TKnownDevice& seen : FKnown)
            twice = twice || (seen.Address == k.Address && seen.UsesCRC == k.UsesCRC);
        if (!twice)
            FKnown.push_back(k);
    }
    FKnownIndex = 0;
    FKnownMissing = false;
    if (FKnown.empty()) {
        Initialize();
        return;
    }
    FKnownPollMs = pollIntervalMs;
    FKnownTimer->setInterval(100);
    FKnownTimer->setEnabled(true);
    KnownTimer();
}

void TCCTalk::KnownTimer()
{
    if (FState == fSerialNo) {
        // The serial number asked of FKnown[FKnownIndex]: answered, or
        // given up after its resend.
        if (chainBusy(fSerialNo))
            return;
        const TKnownDevice& k = FKnown[FKnownIndex];
        if (FKnownSerial != 0 && FLastCounters.count({FKnownSerial, k.UsesCRC})) {
            CUSTOM_CCTALK_COREINFO d;
            d.Address = k.Address;
            d.UsesCRC = k.UsesCRC;
            d.Category = k.UsesCRC ? 2 : 1;
            d.SerialNumber = FKnownSerial;
            d.PollEnabled = true;
            FDevices.push_back(d);
            // Its events wait for its table, which is read after the first polls.
            (k.UsesCRC ? FHoldBills : FHoldCoins) = true;
        } else {
            FKnownMissing = true;
        }
        ++FKnownIndex;
        FState = fNo;
        FReplyState = fNo;
    }
    if (FKnownIndex < FKnown.size()) {
        const TKnownDevice& k = FKnown[FKnownIndex];
        FCurrentAddress = k.Address;
        FKnownSerial = 0;
        FState = fSerialNo;
        FReplyState = fNo;
        FChainIncomplete = false;
        sendRequest(static_cast<uint8_t>(k.Address), 242, {}, k.UsesCRC);
        return;
    }
    FKnownTimer->setEnabled(false);
    if (FDevices.empty()) {
        Initialize();
        return;
    }
    // Each device confirmed is polled once (one tick each, and a tick for
    // the last reply) before the start goes on. The ticks of that first
    // round are short: a poll and its reply take some 25 ms on the line.
    FKnownTicksLeft = static_cast<int>(FDevices.size()) + 2;
    FPollTimer->setInterval(std::min(kFirstRoundTickMs, FKnownPollMs));
    FPollTimer->setEnabled(true);
    PollTimer();
}

bool TCCTalk::holding(bool bill) const
{
    return bill ? FHoldBills && !FGoodBills : FHoldCoins && !FGoodCoins;
}

TEventMark TCCTalk::withHeld(TEventMark m, const std::pair<int32_t, bool>& key) const
{
    const auto it = FHeld.find(key);
    if (it != FHeld.end())
        m.Held = it->second;
    else
        m.Held.clear();
    return m;
}

void TCCTalk::releaseHeld(bool bill, int address)
{
    if (bill ? !FGoodBills : !FGoodCoins)
        return;
    (bill ? FHoldBills : FHoldCoins) = false;
    const CUSTOM_CCTALK_COREINFO* dev = deviceAt(address, bill);
    if (bill && FEscrowWaitChannel != 0) {
        // The note held in escrow is stacked when its channel has a value,
        // else handed back.
        const int a = FEscrowWaitChannel;
        const bool valued = a >= 1 && a <= 16 && std::llround(FBillValues[static_cast<std::size_t>(a - 1)].Value * 100) > 0;
        FEscrowRoute = valued ? 1 : 0;
        FEscrowWaitChannel = 0;
        if (FEscrowWaitAtStart) {
            FEventMark = TEventMark{};
            raiseEvent(true, std::max(FBillCounter, 0), valued ? FBillValues[static_cast<std::size_t>(a - 1)].Value : 0.0,
                       std::string("Note in escrow at start ( channel ") + std::to_string(a) +
                           (valued ? ", stacked )" : ", returned )"));
        }
        FEscrowWaitAtStart = false;
    }
    if (!dev || dev->SerialNumber == 0)
        return;
    const std::pair<int32_t, bool> key{dev->SerialNumber, bill};
    const auto it = FHeld.find(key);
    if (it == FHeld.end())
        return;
    const std::vector<THeldEvent> held = it->second;
    const auto last = FLastCounters.find(key);
    TEventMark base = last != FLastCounters.end() ? last->second : TEventMark{};
    base.Held.clear();
    // Each event is reported with a mark that holds only the ones after it:
    // its credit and its leaving the held events are written together.
    for (std::size_t i = 0; i < held.size(); ++i) {
        FHeld[key].assign(held.begin() + static_cast<std::ptrdiff_t>(i + 1), held.end());
        FEventMark = withHeld(base, key);
        reportEvent(bill, held[i].Counter, held[i].A, held[i].B, false);
    }
    FHeld.erase(key);
    FEventMark = base;
    if (last != FLastCounters.end())
        last->second = base;
    if (onCounterMoved && base.Counter >= 0)
        onCounterMoved(this, key.first, bill, base.Counter);
}

} // namespace cctalk
