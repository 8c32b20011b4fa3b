// The start with remembered devices: serial numbers checked, polling at
// once, events read before the tables held and credited once after them.

#include "rig.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace cctalk::test {
namespace {

constexpr int kPollMs = 200;
constexpr int32_t kCoinSerial = 0x0A0B0C;
constexpr int32_t kBillSerial = 0x010203;
const std::vector<TKnownDevice> kKnown{{2, false}, {40, true}};

/// A SimRig whose marks (what an owner writes with each credit and counter
/// move) are kept as an owner's disk would keep them.
struct KnownRig : SimRig {
    std::map<std::pair<int32_t, bool>, TEventMark> disk;

    KnownRig()
    {
        cc->onCounterMoved = [this](TCCTalk* c, int32_t serial, bool crc, int32_t) { disk[{serial, crc}] = c->EventMark(); };
        auto keep = [this](bool bill) {
            return [this, bill](TCCTalk* c, int32_t n, double v, const std::string& e) {
                (bill ? billEvents : coinEvents).push_back({clock.nowMs(), n, v, e});
                if ((bill ? e == "Credit" : e.empty()) && v > 0)
                    disk[{bill ? kBillSerial : kCoinSerial, bill}] = c->EventMark();
            };
        };
        cc->onCoinEvent = keep(false);
        cc->onBillEvent = keep(true);
    }
    /// The devices as another rig left them (the line between two runs).
    void takeDevices(KnownRig& from)
    {
        sim().coin() = from.sim().coin();
        sim().bill() = from.sim().bill();
    }
    void remember()
    {
        for (const auto& [key, mark] : disk)
            cc->RememberMark(key.first, key.second, mark);
    }
    /// When the first poll (229 to the coin acceptor, 159 to the bill
    /// validator) went out, in ms; -1: none.
    double firstPollMs(uint8_t header, int address) const
    {
        const auto polls = sentWithHeader(header, address);
        return polls.empty() ? -1 : static_cast<double>(polls.front().us) / 1000.0;
    }
    /// What the owner does once the devices are known: tables, masks, polling.
    void tablesAndMasks()
    {
        ASSERT_TRUE(clock.advanceUntil([&] { return !infos.empty(); }, 15000));
        cc->GetCoinStatus(2);
        ASSERT_TRUE(clock.advanceUntil([&] { return !coinTables.empty(); }, 5000));
        cc->SetCoinInhibit(2, 0xFFFF);
        cc->SetCoinPolling(kPollMs, true);
        cc->GetBillStatus(40);
        ASSERT_TRUE(clock.advanceUntil([&] { return !billTables.empty(); }, 5000));
        cc->SetBillInhibit(40, 0xFFFF);
        cc->SetBillPolling(kPollMs, true);
        clock.advance(6 * kPollMs);
    }
    double credited(bool bill) const
    {
        double sum = 0;
        for (const auto& e : bill ? billEvents : coinEvents)
            if (bill ? e.error == "Credit" : e.error.empty())
                sum += e.value;
        return sum;
    }
    std::vector<std::string> texts(bool bill) const
    {
        std::vector<std::string> out;
        for (const auto& e : bill ? billEvents : coinEvents)
            if (!e.error.empty() && e.error != "Credit" && e.error != "Escrow")
                out.push_back(e.error);
        return out;
    }
};

/// A first run that took a coin and a note and was then stopped.
void firstRun(KnownRig& rig)
{
    startUp(rig, kPollMs);
    ASSERT_TRUE(rig.sim().insertCoin(6));
    ASSERT_TRUE(rig.sim().insertBill(1, false));
    rig.clock.advance(4 * kPollMs);
    ASSERT_DOUBLE_EQ(rig.credited(false), 2.00);
    ASSERT_DOUBLE_EQ(rig.credited(true), 5.00);
}

TEST(KnownStart, RememberedDevicesArePolledAtOnceAndWhatTheyTookIsCreditedOnce)
{
    KnownRig before;
    firstRun(before);
    KnownRig rig;
    rig.takeDevices(before);
    rig.disk = before.disk;
    // While the terminal was down: four coins and a note left in escrow.
    for (int ch : {6, 5, 4, 3})
        ASSERT_TRUE(rig.sim().insertCoin(ch));
    ASSERT_TRUE(rig.sim().insertBill(2)); // 10.00
    rig.remember();
    rig.cc->StartKnown(kKnown, kPollMs);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.firstPollMs(159, 40) >= 0; }, 1000));
    EXPECT_LE(rig.firstPollMs(229, 2), 1000);
    EXPECT_LE(rig.firstPollMs(159, 40), 1000);
    std::cout << "first polls after the start (virtual): coin " << rig.firstPollMs(229, 2) << " ms, bill "
              << rig.firstPollMs(159, 40) << " ms\n";
    EXPECT_TRUE(rig.sentWithHeader(253).empty()) << "no discovery for devices that answered";
    // Four more coins in the first seconds: with the four before, more than
    // the acceptor buffers.
    for (int ch : {6, 6, 6, 6}) {
        ASSERT_TRUE(rig.sim().insertCoin(ch));
        rig.clock.advance(kPollMs);
    }
    EXPECT_TRUE(rig.coinEvents.empty()) << "nothing is valued before the table";
    EXPECT_EQ(rig.sim().bill().escrowChannel, 2) << "the note waits for its value";
    rig.tablesAndMasks();
    EXPECT_DOUBLE_EQ(rig.credited(false), 2.00 + 1.00 + 0.50 + 0.20 + 4 * 2.00);
    EXPECT_EQ(rig.texts(false), std::vector<std::string>{});
    std::vector<int> nums;
    for (const auto& e : rig.coinEvents)
        nums.push_back(e.num);
    EXPECT_EQ(nums, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9})) << "each event once, oldest first";
    EXPECT_DOUBLE_EQ(rig.credited(true), 10.00);
    EXPECT_EQ(rig.texts(true), std::vector<std::string>{});
    EXPECT_EQ(rig.sim().bill().escrowChannel, 0);
    for (const auto& [key, mark] : rig.disk)
        EXPECT_TRUE(mark.Held.empty()) << key.first;
}

TEST(KnownStart, AnotherDeviceAtTheAddressIsDiscoveredAndNotCreditedFromTheOldCounter)
{
    KnownRig before;
    firstRun(before);
    KnownRig rig;
    rig.takeDevices(before);
    rig.disk = before.disk;
    // The coin acceptor was swapped for one that counted further.
    rig.sim().coin().serial = 0x0A0B0D;
    for (int ch : {6, 6, 6})
        ASSERT_TRUE(rig.sim().insertCoin(ch));
    ASSERT_TRUE(rig.sim().insertBill(1, false));
    rig.remember();
    rig.cc->StartKnown(kKnown, kPollMs);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.firstPollMs(159, 40) >= 0; }, 2000));
    EXPECT_LE(rig.firstPollMs(159, 40), 2000) << "the bill validator answered: polled before the discovery";
    rig.tablesAndMasks();
    ASSERT_FALSE(rig.sentWithHeader(253).empty()) << "the discovery ran";
    ASSERT_EQ(rig.infos.size(), 1u);
    ASSERT_EQ(rig.infos[0].size(), 2u);
    EXPECT_EQ(rig.infos[0][0].SerialNumber, 0x0A0B0D);
    EXPECT_TRUE(rig.coinEvents.empty()) << "the new device's buffer is its baseline";
    EXPECT_DOUBLE_EQ(rig.credited(true), 5.00);
    ASSERT_TRUE(rig.sim().insertCoin(5));
    rig.clock.advance(4 * kPollMs);
    EXPECT_DOUBLE_EQ(rig.credited(false), 1.00);
}

TEST(KnownStart, AStopBetweenTheFirstPollAndTheTableLosesAndDoublesNothing)
{
    KnownRig before;
    firstRun(before);
    KnownRig second;
    second.takeDevices(before);
    second.disk = before.disk;
    for (int ch : {6, 5, 4})
        ASSERT_TRUE(second.sim().insertCoin(ch));
    ASSERT_TRUE(second.sim().insertBill(1, false));
    second.remember();
    second.cc->StartKnown(kKnown, kPollMs);
    // Both polled, nothing valued yet; the terminal stops here.
    ASSERT_TRUE(second.clock.advanceUntil([&] { return !second.infos.empty(); }, 3000));
    ASSERT_TRUE(second.coinEvents.empty());
    ASSERT_EQ(second.disk[std::make_pair(kCoinSerial, false)].Held.size(), 3u);
    ASSERT_EQ(second.disk[std::make_pair(kBillSerial, true)].Held.size(), 1u);
    // Two more coins while it is down.
    KnownRig third;
    third.takeDevices(second);
    third.disk = second.disk;
    for (int ch : {3, 3})
        ASSERT_TRUE(third.sim().insertCoin(ch));
    third.remember();
    third.cc->StartKnown(kKnown, kPollMs);
    third.tablesAndMasks();
    EXPECT_DOUBLE_EQ(third.credited(false), 2.00 + 1.00 + 0.50 + 0.20 + 0.20);
    EXPECT_DOUBLE_EQ(third.credited(true), 5.00);
    EXPECT_EQ(third.texts(false), std::vector<std::string>{});
    EXPECT_TRUE(third.disk[std::make_pair(kCoinSerial, false)].Held.empty());
    // And a start after that credits nothing again.
    KnownRig fourth;
    fourth.takeDevices(third);
    fourth.disk = third.disk;
    fourth.remember();
    fourth.cc->StartKnown(kKnown, kPollMs);
    fourth.tablesAndMasks();
    EXPECT_TRUE(fourth.coinEvents.empty());
    EXPECT_TRUE(fourth.billEvents.empty());
}

} // namespace
} // namespace cctalk::test

namespace cctalk::test {
namespace {

TEST(KnownStart, ANoteInEscrowAtTheStartWaitsForItsValueAndIsStackedOnce)
{
    // The last run read the note's escrow event (its counter is on disk)
    // and stopped before routing it.
    KnownRig before;
    firstRun(before);
    KnownRig rig;
    rig.takeDevices(before);
    rig.disk = before.disk;
    ASSERT_TRUE(rig.sim().insertBill(2)); // 10.00
    const ccsim::Device& bill = rig.sim().bill();
    TEventMark& mark = rig.disk[{kBillSerial, true}];
    mark.Counter = bill.counter;
    mark.EventsKnown = 5;
    for (std::size_t i = 0; i < 5; ++i) {
        mark.Events[2 * i] = bill.events[i].first;
        mark.Events[2 * i + 1] = bill.events[i].second;
    }
    rig.remember();
    rig.cc->StartKnown(kKnown, kPollMs);
    rig.clock.advance(2000);
    EXPECT_EQ(rig.sim().bill().escrowChannel, 2) << "not returned before its value is known";
    rig.tablesAndMasks();
    EXPECT_EQ(rig.texts(true), std::vector<std::string>{"Note in escrow at start ( channel 2, stacked )"});
    EXPECT_DOUBLE_EQ(rig.credited(true), 10.00);
    EXPECT_EQ(rig.sim().bill().escrowChannel, 0);
}

} // namespace
} // namespace cctalk::test
