// Polling, credits, errors and escrow on the virtual clock.

#include "rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace cctalk::test {
namespace {

constexpr int kPollMs = 200;

struct PollRig : SimRig {
    explicit PollRig(uint16_t coinMask = 0xFFFF, uint8_t counters = 0)
    {
        sim().coin().counter = counters;
        sim().bill().counter = counters;
        startUp(*this, kPollMs, coinMask);
    }
    ccsim::Device& coin() { return sim().coin(); }
    ccsim::Device& bill() { return sim().bill(); }
    /// Lets two poll intervals pass: every device polled, its reply in.
    void cycle() { clock.advance(2 * kPollMs + 50); }
};

TEST(Polling, CounterJumpsReportEveryEventOldestFirst)
{
    PollRig rig;
    ASSERT_EQ(rig.coinEvents.size(), 0u) << "the first reply is only the baseline";
    rig.sim().insertCoin(6);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 1u);
    EXPECT_EQ(rig.coinEvents[0].num, 1);
    EXPECT_DOUBLE_EQ(rig.coinEvents[0].value, 2.00);
    EXPECT_EQ(rig.coinEvents[0].error, "");

    rig.sim().insertCoin(1);
    rig.sim().insertCoin(2);
    rig.sim().insertCoin(5);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 4u);
    const std::pair<int, double> expected[] = {{2, 0.05}, {3, 0.10}, {4, 1.00}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.coinEvents[1 + i].num, expected[i].first);
        EXPECT_DOUBLE_EQ(rig.coinEvents[1 + i].value, expected[i].second);
    }
    rig.cycle();
    EXPECT_EQ(rig.coinEvents.size(), 4u) << "an unchanged counter reports nothing";
}

TEST(Polling, CounterWrapsFrom255To1)
{
    SimRig rig;
    rig.sim().coin().counter = 254;
    startUp(rig);
    rig.sim().insertCoin(4);
    rig.sim().insertCoin(3);
    rig.clock.advance(401);
    ASSERT_EQ(rig.coinEvents.size(), 2u);
    EXPECT_EQ(rig.coinEvents[0].num, 255);
    EXPECT_DOUBLE_EQ(rig.coinEvents[0].value, 0.50);
    EXPECT_EQ(rig.coinEvents[1].num, 1);
    EXPECT_DOUBLE_EQ(rig.coinEvents[1].value, 0.20);
}

TEST(Polling, MoreThanFiveMissedGivesOneErrorEvent)
{
    PollRig rig;
    for (int i = 0; i < 7; ++i)
        rig.sim().insertCoin(6);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 6u);
    EXPECT_EQ(rig.coinEvents[0].error, "Events lost ( 2 )");
    EXPECT_DOUBLE_EQ(rig.coinEvents[0].value, 0);
    for (int i = 1; i < 6; ++i) {
        EXPECT_EQ(rig.coinEvents[static_cast<std::size_t>(i)].num, i + 2);
        EXPECT_DOUBLE_EQ(rig.coinEvents[static_cast<std::size_t>(i)].value, 2.00);
    }
}

TEST(Polling, CounterResetIsABaselineNotACredit)
{
    PollRig rig;
    rig.sim().insertCoin(6);
    rig.cycle();
    ccsim::Simulator::resetCounter(rig.coin());
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 2u);
    EXPECT_EQ(rig.coinEvents[1].error, "Device reset");
    EXPECT_DOUBLE_EQ(rig.coinEvents[1].value, 0);
    rig.sim().insertCoin(5);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 3u);
    EXPECT_EQ(rig.coinEvents[2].num, 1);
    EXPECT_DOUBLE_EQ(rig.coinEvents[2].value, 1.00);
}

TEST(Polling, ErrorAndStatusTexts)
{
    const std::pair<int, const char*> coin[] = {
        {1, "Reject coin"}, {35, "Motor exception"}, {36, ""}, {128, "Inhibited coin ( Type 1 )"},
        {131, "Inhibited coin ( Type 4 )"}, {159, "Inhibited coin ( Type 32 )"}, {160, ""},
        {253, "Data block request ( note a )"}, {255, "Unspecified alarm code"}};
    for (const auto& [code, text] : coin)
        EXPECT_EQ(coinErrorText(static_cast<uint8_t>(code)), text) << code;
    const std::pair<int, const char*> bill[] = {
        {0, ""}, {1, ""}, {2, " Invalid bill ( due to validation fail )"}, {21, "Unknown bill type stacked"}, {22, ""}};
    for (const auto& [code, text] : bill)
        EXPECT_EQ(billStatusText(static_cast<uint8_t>(code)), text) << code;

    PollRig rig(0x0001); // only channel 1 accepts
    EXPECT_FALSE(rig.sim().insertCoin(4));
    ccsim::Simulator::pushEvent(rig.coin(), 0, 0); // a null event reports nothing
    ccsim::Simulator::pushEvent(rig.bill(), 2, 2); // a note with an unknown result: no event
    ccsim::Simulator::pushEvent(rig.bill(), 0, 2);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 1u);
    EXPECT_EQ(rig.coinEvents[0].error, "Inhibited coin ( Type 4 )");
    EXPECT_DOUBLE_EQ(rig.coinEvents[0].value, 0);
    ASSERT_EQ(rig.billEvents.size(), 1u);
    EXPECT_EQ(rig.billEvents[0].error, " Invalid bill ( due to validation fail )");
    EXPECT_EQ(rig.billEvents[0].num, 2);
}

TEST(Polling, NoCreditWithoutAValue)
{
    // Channels the table gives no value: unused ("......"), or a value code
    // that is not a number; and an error code without a text. None may pass
    // for money (a coin event without text is a credit to the owner).
    PollRig rig;
    rig.sim().coin().ids[7] = "EU2X0A";
    rig.cc->GetCoinStatus(2);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.coinTables.size() == 2; }, 5000));
    ccsim::Simulator::pushEvent(rig.coin(), 7, 1);
    ccsim::Simulator::pushEvent(rig.coin(), 8, 1);
    ccsim::Simulator::pushEvent(rig.coin(), 0, 36); // an error code without a text
    ccsim::Simulator::pushEvent(rig.coin(), 6, 1);
    ccsim::Simulator::pushEvent(rig.bill(), 9, 0);
    for (int i = 0; i < 4; ++i) // null results, as a restarted validator reports them
        ccsim::Simulator::pushEvent(rig.bill(), 0, 0);
    rig.cycle();
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 4u);
    EXPECT_EQ(rig.coinEvents[0].error, "Unknown coin channel ( 7 )");
    EXPECT_EQ(rig.coinEvents[1].error, "Unknown coin channel ( 8 )");
    EXPECT_EQ(rig.coinEvents[2].error, "Unknown coin error ( 36 )");
    EXPECT_DOUBLE_EQ(rig.coinEvents[0].value + rig.coinEvents[1].value + rig.coinEvents[2].value, 0);
    EXPECT_EQ(rig.coinEvents[3].error, "");
    EXPECT_DOUBLE_EQ(rig.coinEvents[3].value, 2.00);
    ASSERT_EQ(rig.billEvents.size(), 1u) << "null results give no event";
    EXPECT_EQ(rig.billEvents[0].error, "Unknown bill channel ( 9 )");
    EXPECT_DOUBLE_EQ(rig.billEvents[0].value, 0);
}

TEST(Polling, EventsSinceADeviceRestartAreReported)
{
    // The device restarts (counter from 0, buffer emptied) with events
    // before the first poll that sees it: its counter comes back below the
    // remembered one, and the empty pair behind its new events shows it was
    // no wrap.
    struct Case {
        const char* name;
        bool bill;
        bool portClosed; // restarted while the port was closed
        int events;      // coins, or one note left in escrow
        std::vector<std::string> texts;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"three coins, port closed", false, true, 3, {"Device reset", "", "", ""}, {0, 2.00, 2.00, 2.00}},
        {"four coins between two polls", false, false, 4, {"Device reset", "", "", "", ""},
         {0, 2.00, 2.00, 2.00, 2.00}},
        {"one coin, port closed", false, true, 1, {"Device reset", ""}, {0, 2.00}},
        {"a note before the reopen", true, true, 1, {"Device reset", "Escrow", "Credit"}, {0, 10.00, 10.00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollRig rig(0xFFFF, 60); // counters well above what the restart gives
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(c.bill ? rig.sim().insertBill(1, false) : rig.sim().insertCoin(5));
        }
        rig.cycle();
        rig.cycle();
        auto& events = c.bill ? rig.billEvents : rig.coinEvents;
        ASSERT_EQ(events.size(), 4u);
        events.clear();
        if (c.portClosed) {
            ASSERT_TRUE(rig.cc->ClosePort());
        }
        auto& dev = c.bill ? rig.bill() : rig.coin();
        ccsim::Simulator::resetCounter(dev);
        for (int i = 0; i < c.events; ++i) {
            ASSERT_TRUE(c.bill ? rig.sim().insertBill(2) : rig.sim().insertCoin(6));
        }
        if (c.portClosed) {
            rig.clock.advance(1000);
            ASSERT_TRUE(rig.cc->OpenPort());
        }
        for (int i = 0; i < 4; ++i)
            rig.cycle();
        std::vector<std::string> texts;
        std::vector<double> values;
        std::vector<int> nums;
        for (const auto& e : events) {
            texts.push_back(e.error);
            values.push_back(e.value);
            nums.push_back(e.num);
        }
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(values, c.values);
        if (!c.bill) {
            std::vector<int> expected{c.events}; // the reset, at the counter that showed it
            for (int n = 1; n <= c.events; ++n)
                expected.push_back(n);
            EXPECT_EQ(nums, expected);
        }
    }
}

TEST(Polling, ManyEventsAcrossTheWrapAreTheNewestFivePlusEventsLost)
{
    // Polls pause (table reads, restarts of polling), so bursts past 255
    // happen: the newest five are credited and the rest flagged, never read
    // as a restart.
    struct Case {
        int from;
        int coins;
    };
    for (const Case c : {Case{251, 6}, Case{250, 8}, Case{253, 10}, Case{254, 3}}) {
        SCOPED_TRACE(std::to_string(c.from) + " + " + std::to_string(c.coins));
        PollRig rig(0xFFFF, static_cast<uint8_t>(c.from));
        rig.cc->SetCoinPolling(kPollMs, false);
        rig.cycle();
        for (int i = 0; i < c.coins; ++i)
            ASSERT_TRUE(rig.sim().insertCoin(6));
        rig.cc->SetCoinPolling(kPollMs, true);
        rig.cycle();
        rig.cycle();
        double credited = 0;
        int credits = 0;
        std::string lost;
        for (const auto& e : rig.coinEvents) {
            credited += e.value;
            credits += e.error.empty();
            if (!e.error.empty())
                lost = e.error;
        }
        const int kept = std::min(c.coins, 5);
        EXPECT_EQ(credits, kept);
        EXPECT_DOUBLE_EQ(credited, 2.00 * kept);
        EXPECT_EQ(lost, c.coins > 5 ? "Events lost ( " + std::to_string(c.coins - 5) + " )" : "");
        ASSERT_FALSE(rig.coinEvents.empty());
        EXPECT_EQ(rig.coinEvents.back().num, rig.coin().counter);
    }
}

TEST(Polling, CountersFromAnEarlierRunCreditWhatCameMeanwhile)
{
    // A terminal that starts again hands the driver the counters it kept;
    // the first poll credits what the device took meanwhile, up to its
    // buffer, and every counter taken is handed back to be kept.
    struct Case {
        int remembered;
        int coins;
        const char* lost;
    };
    for (const Case c : {Case{20, 3, ""}, Case{20, 7, "Events lost ( 2 )"}, Case{253, 4, ""}}) {
        SCOPED_TRACE(std::to_string(c.remembered) + " + " + std::to_string(c.coins));
        SimRig rig;
        rig.sim().coin().counter = static_cast<uint8_t>(c.remembered);
        for (int i = 0; i < c.coins; ++i) {
            rig.sim().coin().inhibitMask = 0xFFFF; // the mask of the run before
            ASSERT_TRUE(rig.sim().insertCoin(5));
        }
        rig.cc->RememberCounter(0x0A0B0C, false, c.remembered);
        rig.cc->RememberCounter(0x0A0B0C, true, 99); // another kind of device: not this one
        std::vector<std::pair<int32_t, int32_t>> moved;
        rig.cc->onCounterMoved = [&](TCCTalk*, int32_t serial, bool crc, int32_t counter) {
            if (!crc)
                moved.push_back({serial, counter});
        };
        startUp(rig);
        double credited = 0;
        std::string lost;
        for (const auto& e : rig.coinEvents) {
            credited += e.value;
            if (!e.error.empty())
                lost = e.error;
        }
        EXPECT_DOUBLE_EQ(credited, 1.00 * std::min(c.coins, 5));
        EXPECT_EQ(lost, c.lost);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0], (std::pair<int32_t, int32_t>{0x0A0B0C, rig.sim().coin().counter}));
    }

    // Without a remembered counter the first reply is the baseline, and it
    // is handed out to be kept.
    SimRig fresh;
    fresh.sim().coin().counter = 42;
    std::vector<int32_t> moved;
    fresh.cc->onCounterMoved = [&](TCCTalk*, int32_t, bool crc, int32_t counter) {
        if (!crc)
            moved.push_back(counter);
    };
    startUp(fresh);
    EXPECT_TRUE(fresh.coinEvents.empty());
    EXPECT_EQ(moved, std::vector<int32_t>{42});
}

TEST(Polling, LateRepliesAreCreditedOnceAndFlagged)
{
    // A device that answers every poll late (past the next tick, even past
    // the other device's poll): every coin is credited once, and the late
    // replies are reported once.
    for (int lateMs : {450, 550, 700}) {
        for (bool both : {false, true}) {
            SCOPED_TRACE(std::to_string(lateMs) + (both ? " ms, both devices" : " ms, coin acceptor"));
            PollRig rig;
            rig.sim().injectFault(ccsim::Fault::Late, -1, both ? -1 : 2, lateMs);
            const int coins[] = {6, 5, 4, 6, 3, 6, 5};
            double inserted = 0;
            for (int ch : coins) {
                ASSERT_TRUE(rig.sim().insertCoin(ch));
                inserted += std::stod(rig.coin().ids[static_cast<std::size_t>(ch - 1)].substr(2, 3)) / 100;
                rig.clock.advance(700);
            }
            if (both) {
                ASSERT_TRUE(rig.sim().insertBill(1, false));
                inserted += 5.00;
            }
            rig.clock.advance(4000);
            double credited = 0;
            int late = 0;
            std::vector<int> nums;
            for (const auto* events : {&rig.coinEvents, &rig.billEvents})
                for (const auto& e : *events) {
                    credited += e.value;
                    late += e.error.rfind("Poll replies late", 0) == 0;
                    if (e.error.empty() || e.error == "Credit")
                        nums.push_back(e.num);
                }
            EXPECT_NEAR(credited, inserted, 1e-9);
            EXPECT_EQ(nums.size(), sizeof coins / sizeof coins[0] + (both ? 1 : 0)) << "each coin once";
            EXPECT_EQ(late, both ? 2 : 1) << "one report for each late device";
        }
    }
}

TEST(Polling, ATableReadThatGaveUpKeepsTheLastCompleteTable)
{
    PollRig rig;
    ASSERT_TRUE(rig.cc->coinTableComplete());
    const CCTALK_COINS good = rig.coinTables.back();
    // The reply for channel 1 never comes (nor to its resend).
    rig.cc->GetCoinStatus(2);
    rig.sim().injectFault(ccsim::Fault::Drop, 2, 2);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.coinTables.size() == 2; }, 10000));
    EXPECT_FALSE(rig.cc->coinTableComplete());
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_DOUBLE_EQ(rig.coinTables.back()[i].Value, good[i].Value) << "channel " << i + 1;
    // Coins on the channels the failed read did not reach are still valued.
    rig.cc->SetCoinPolling(kPollMs, true);
    rig.cycle();
    ASSERT_TRUE(rig.sim().insertCoin(6));
    rig.cycle();
    rig.cycle();
    ASSERT_FALSE(rig.coinEvents.empty());
    EXPECT_DOUBLE_EQ(rig.coinEvents.back().value, 2.00);
    // The next complete read is in force again.
    rig.cc->GetCoinStatus(2);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.coinTables.size() == 3; }, 10000));
    EXPECT_TRUE(rig.cc->coinTableComplete());
}

TEST(Polling, EscrowThenRouteThenCredit)
{
    PollRig rig;
    ASSERT_TRUE(rig.sim().insertBill(2));
    rig.clock.advanceUntil([&] { return !rig.billEvents.empty(); }, 1000);
    ASSERT_EQ(rig.billEvents.size(), 1u);
    EXPECT_EQ(rig.billEvents[0].error, "Escrow");
    EXPECT_DOUBLE_EQ(rig.billEvents[0].value, 10.00);
    EXPECT_TRUE(rig.cc->escrowPending());

    // The next tick stacks the note and polls nothing.
    const auto sentBefore = rig.line->sent.size();
    rig.clock.advance(kPollMs);
    ASSERT_EQ(rig.line->sent.size(), sentBefore + 1);
    EXPECT_EQ(rig.line->sent.back().bytes, (Bytes{40, 1, 188, 154, 1, 98}));
    rig.cycle();
    rig.cycle();
    ASSERT_EQ(rig.billEvents.size(), 2u);
    EXPECT_EQ(rig.billEvents[1].error, "Credit");
    EXPECT_DOUBLE_EQ(rig.billEvents[1].value, 10.00);
    EXPECT_EQ(rig.billEvents[1].num, rig.billEvents[0].num + 1);
    EXPECT_EQ(rig.bill().escrowChannel, 0);
}

TEST(Polling, ChannelAbove16CreditsNothingAndItsNoteIsReturned)
{
    PollRig rig;
    ccsim::Simulator::pushEvent(rig.coin(), 17, 1);
    rig.bill().escrowChannel = 20;
    ccsim::Simulator::pushEvent(rig.bill(), 20, 1);
    rig.cycle();
    rig.cycle(); // the escrow tick takes one poll's place
    ASSERT_EQ(rig.coinEvents.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.coinEvents[0].value, 0);
    EXPECT_EQ(rig.coinEvents[0].error, "Unknown coin channel ( 17 )");
    rig.cycle();
    ASSERT_EQ(rig.billEvents.size(), 2u);
    EXPECT_DOUBLE_EQ(rig.billEvents[0].value, 0);
    EXPECT_EQ(rig.billEvents[0].error, "Unknown bill channel ( 20 )");
    EXPECT_EQ(rig.billEvents[1].error, "") << "then the validator's status: returned from escrow";
    const auto routes = rig.sentWithHeader(154, 40);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].bytes[4], 0) << "returned, not stacked";
}

TEST(Polling, EscrowedNoteWithoutAValueIsReturned)
{
    // The validator knows the note but the table gives no value for its
    // channel (its mask was not in force): stacking it would credit nothing.
    struct Case {
        const char* id;
        uint16_t factor;
        uint8_t decimals;
    };
    for (const Case c : {Case{"EU00X0A", 100, 2}, Case{"EU0001A", 1, 3}}) {
        SCOPED_TRACE(c.id);
        SimRig rig;
        rig.sim().bill().ids[4] = c.id;
        rig.sim().bill().scalingFactor = c.factor;
        rig.sim().bill().scalingDecimals = c.decimals;
        startUp(rig);
        ASSERT_TRUE(rig.sim().insertBill(5));
        rig.clock.advance(3 * 2 * kPollMs + 50);
        ASSERT_FALSE(rig.billEvents.empty());
        EXPECT_EQ(rig.billEvents[0].error, "Unknown bill channel ( 5 )");
        const auto routes = rig.sentWithHeader(154, 40);
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].bytes[4], 0) << "returned, not stacked";
        for (const auto& e : rig.billEvents)
            EXPECT_NE(e.error, "Credit");
    }
}

TEST(Polling, AnotherDeviceAtTheSameAddressStartsFromItsOwnCounter)
{
    PollRig rig;
    rig.sim().insertCoin(6);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 1u);

    // The acceptor is swapped for one with 40 coins behind it and the devices
    // are found again with the port left open: none of those coins is ours.
    rig.coin().serial = 0x77;
    rig.coin().counter = 35;
    for (int i = 0; i < 5; ++i)
        ccsim::Simulator::pushEvent(rig.coin(), 6, 1);
    rig.cc->Initialize();
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.infos.size() == 2; }, 15000));
    rig.cc->SetCoinPolling(kPollMs, true);
    rig.cycle();
    rig.cycle();
    EXPECT_EQ(rig.coinEvents.size(), 1u);
    rig.sim().insertCoin(5);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 2u);
    EXPECT_EQ(rig.coinEvents[1].num, 41);
    EXPECT_DOUBLE_EQ(rig.coinEvents[1].value, 1.00);
}

TEST(Polling, EachDevicePolledEverySecondTick)
{
    PollRig rig;
    const auto from = rig.line->sent.size();
    rig.clock.advance(10 * kPollMs);
    std::string order;
    for (auto i = from; i < rig.line->sent.size(); ++i)
        order += rig.line->sent[i].bytes[3] == 229 ? 'c' : 'b';
    EXPECT_TRUE(order == "cbcbcbcbcb" || order == "bcbcbcbcbc") << order;

    rig.cc->SetBillPolling(kPollMs, false);
    EXPECT_EQ(rig.line->sent.back().bytes, crcFrame(40, 228, {0})) << "master disable after the wait";
    const auto from2 = rig.line->sent.size();
    const auto coinPolls = rig.sentWithHeader(229).size();
    const auto billPolls = rig.sentWithHeader(159).size();
    rig.clock.advance(10 * kPollMs);
    EXPECT_EQ(rig.line->sent.size() - from2, 5u) << "coin polls on every second tick only";
    EXPECT_EQ(rig.sentWithHeader(229).size() - coinPolls, 5u);
    EXPECT_EQ(rig.sentWithHeader(159).size(), billPolls) << "the bill validator is no longer polled";

    rig.cc->SetCoinPolling(kPollMs, false);
    const auto from3 = rig.line->sent.size();
    rig.clock.advance(10 * kPollMs);
    EXPECT_EQ(rig.line->sent.size(), from3) << "nothing polled, the timer still runs";
}

TEST(Polling, NoPollDuringDiscoveryOrTables)
{
    PollRig rig;
    auto pollsSince = [&](std::size_t from) {
        int polls = 0;
        for (auto i = from; i < rig.line->sent.size(); ++i)
            polls += rig.line->sent[i].bytes[3] == 229 || rig.line->sent[i].bytes[3] == 159;
        return polls;
    };
    auto from = rig.line->sent.size();
    rig.cc->Initialize();
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.infos.size() == 2; }, 15000));
    EXPECT_EQ(pollsSince(from), 0);
    ASSERT_EQ(rig.infos[1].size(), 2u) << "a poll reply still on the wire does not hide a device";
    EXPECT_EQ(rig.infos[1][1].SerialNumber, 0x010203);

    from = rig.line->sent.size();
    rig.cc->GetBillStatus(40);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.billTables.size() == 2; }, 5000));
    EXPECT_EQ(pollsSince(from), 0);
    // A new discovery makes new device records: polling is switched on anew.
    rig.cc->SetCoinPolling(kPollMs, true);
    rig.clock.advance(500);
    EXPECT_GT(pollsSince(from), 0);
}

TEST(Polling, CoinsAcceptedWhileThePortWasClosedAreCredited)
{
    PollRig rig;
    rig.sim().insertCoin(6);
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 1u);
    ASSERT_TRUE(rig.cc->ClosePort());
    EXPECT_EQ(rig.cc->coinCounter(), -1);
    rig.sim().insertCoin(5);
    rig.sim().insertCoin(4);
    rig.clock.advance(1000);
    ASSERT_TRUE(rig.cc->OpenPort());
    rig.cycle();
    ASSERT_EQ(rig.coinEvents.size(), 3u);
    EXPECT_DOUBLE_EQ(rig.coinEvents[1].value, 1.00);
    EXPECT_DOUBLE_EQ(rig.coinEvents[2].value, 0.50);

    // Another device at the same address (another serial number) starts
    // from its own baseline.
    ASSERT_TRUE(rig.cc->ClosePort());
    rig.coin().serial = 0x55;
    rig.sim().insertCoin(6);
    ASSERT_TRUE(rig.cc->OpenPort());
    rig.cc->Initialize();
    rig.clock.advanceUntil([&] { return rig.infos.size() == 2; }, 15000);
    rig.clock.advance(1000);
    EXPECT_EQ(rig.coinEvents.size(), 3u);
}

TEST(Polling, SpoiltPollRepliesLoseAndRepeatNothing)
{
    using ccsim::Fault;
    struct Case {
        Fault fault;
        int param;
    };
    for (const Case c : {Case{Fault::BadCheck, 0}, Case{Fault::Garble, 0}, Case{Fault::Drop, 0},
                         Case{Fault::Late, 250}, Case{Fault::Late, 450}, Case{Fault::Late, 900},
                         Case{Fault::Split, 0}, Case{Fault::Garbage, 0}, Case{Fault::Stray, 0},
                         Case{Fault::WrongSource, 0}, Case{Fault::Nak, 0}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.fault)) + " " + std::to_string(c.param));
        PollRig rig;
        rig.sim().injectFault(c.fault, 2, 2, c.param);
        rig.sim().insertCoin(6);
        rig.sim().insertCoin(1);
        for (int i = 0; i < 4; ++i)
            rig.cycle();
        ASSERT_EQ(rig.coinEvents.size(), 2u);
        EXPECT_DOUBLE_EQ(rig.coinEvents[0].value, 2.00);
        EXPECT_DOUBLE_EQ(rig.coinEvents[1].value, 0.05);
    }
}

TEST(Polling, CoinToEventLatency)
{
    // Insert coins at spread-out moments; the event comes within two poll
    // intervals plus the wire time of the poll and its reply.
    PollRig rig;
    double worst = 0;
    for (int k = 0; k < 40; ++k) {
        rig.clock.advance(37 + k * 11 % 200);
        const double inserted = rig.clock.nowMs();
        const auto before = rig.coinEvents.size();
        rig.sim().insertCoin(6);
        ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.coinEvents.size() > before; }, 2000));
        worst = std::max(worst, rig.coinEvents.back().atMs - inserted);
    }
    const double wireMs = (5 + 16) * 1.042 + 2; // request, reply, device delay
    // One poll in kInhibitCheckPolls of each device reads its inhibit
    // status instead: a coin just before it waits for the device's next
    // turn, two ticks more.
    EXPECT_LE(worst, 4 * kPollMs + wireMs + 1);
    std::cout << "worst coin-to-event latency (virtual, poll " << kPollMs << " ms): " << worst << " ms\n";
}

} // namespace
} // namespace cctalk::test

namespace cctalk::test {
namespace {

TEST(Polling, ADeviceResetBackAtAnEqualOrHigherCounterIsSeenByItsEvents)
{
    // Three coins (counter 3), then the acceptor restarts and takes coins of
    // other kinds before the next poll: its counter comes back at 3 or
    // above, which looks like nothing new or like new events on top.
    struct Case {
        int after;          // coins after the restart
        double credited;    // of them
        const char* lost;
    };
    for (const Case c : {Case{3, 1.50, ""}, Case{5, 2.50, ""}, Case{7, 2.50, "Events lost ( 2 )"}}) {
        for (bool closed : {false, true}) {
            SCOPED_TRACE(std::to_string(c.after) + (closed ? " coins, port closed" : " coins between two polls"));
            PollRig rig;
            for (int ch : {6, 6, 6})
                ASSERT_TRUE(rig.sim().insertCoin(ch));
            rig.cycle();
            ASSERT_EQ(rig.coinEvents.size(), 3u);
            rig.coinEvents.clear();
            if (closed) {
                ASSERT_TRUE(rig.cc->ClosePort());
            }
            ccsim::Simulator::resetCounter(rig.coin());
            for (int i = 0; i < c.after; ++i)
                ASSERT_TRUE(rig.sim().insertCoin(4)); // 0.50 each
            if (closed) {
                ASSERT_TRUE(rig.cc->OpenPort());
            }
            rig.cycle();
            rig.cycle();
            double credited = 0;
            std::vector<std::string> texts;
            for (const auto& e : rig.coinEvents) {
                credited += e.value;
                if (!e.error.empty())
                    texts.push_back(e.error);
            }
            EXPECT_DOUBLE_EQ(credited, c.credited);
            std::vector<std::string> expected{"Device reset"};
            if (*c.lost)
                expected.push_back(c.lost);
            EXPECT_EQ(texts, expected);
        }
    }
}

TEST(Polling, TheSameEventsGoingOnAreNoReset)
{
    // Steady coins, a wrap past 255 and an unchanged buffer: never a reset.
    PollRig rig(0xFFFF, 252);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(rig.sim().insertCoin(i % 2 ? 5 : 6));
        rig.cycle();
        rig.cycle();
    }
    for (const auto& e : rig.coinEvents)
        EXPECT_EQ(e.error, "");
    EXPECT_EQ(rig.coinEvents.size(), 6u);
}

TEST(Polling, MasksLostInAResetAreSentAgain)
{
    // A cold reset clears the acceptor's masks: seen by the counter (back to
    // 0) or, with the counter giving nothing away, by the periodic read of
    // the inhibit status.
    for (bool counterShows : {true, false}) {
        SCOPED_TRACE(counterShows ? "counter back to 0" : "counter unchanged");
        PollRig rig(0x003F);
        ASSERT_TRUE(rig.sim().insertCoin(6));
        rig.cycle();
        if (counterShows)
            ccsim::Simulator::resetCounter(rig.coin());
        rig.coin().inhibitMask = 0;
        rig.bill().inhibitMask = 0;
        rig.bill().masterEnabled = false;
        EXPECT_FALSE(rig.sim().insertCoin(6)) << "the device refuses coins now";
        rig.clock.advanceUntil([&] { return rig.coin().inhibitMask == 0x003F && rig.bill().inhibitMask == 0xFFFF
                                            && rig.bill().masterEnabled; },
                               (TCCTalk::kInhibitCheckPolls + 4) * 2 * kPollMs);
        EXPECT_EQ(rig.coin().inhibitMask, 0x003F);
        EXPECT_EQ(rig.bill().inhibitMask, 0xFFFF);
        EXPECT_TRUE(rig.bill().masterEnabled);
        EXPECT_TRUE(rig.sim().insertCoin(6));
        rig.cycle();
        rig.cycle();
        std::vector<std::string> texts;
        double credited = 0;
        for (const auto& e : rig.coinEvents) {
            credited += e.value;
            if (!e.error.empty())
                texts.push_back(e.error.substr(0, e.error.find(" (")));
        }
        EXPECT_DOUBLE_EQ(credited, 4.00);
        // The refused coin is reported as inhibited; then the mask goes back.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.front(), counterShows ? "Device reset" : "Inhibited coin");
        EXPECT_NE(std::find(texts.begin(), texts.end(), counterShows ? "Device reset" : "Inhibits restored"),
                  texts.end());
    }
}

TEST(Polling, ANoteLeftInEscrowAtAStopIsStackedAndCreditedOnce)
{
    // The terminal stopped after the "Escrow" event (its counter kept) and
    // before the route command: the validator still holds the note.
    for (bool remembered : {true, false}) {
        SCOPED_TRACE(remembered ? "counter kept" : "no counter kept");
        SimRig rig;
        rig.sim().bill().counter = 9;
        rig.sim().bill().inhibitMask = 0xFFFF;
        rig.sim().bill().masterEnabled = true;
        ASSERT_TRUE(rig.sim().insertBill(2)); // 10.00, held in escrow
        if (remembered)
            rig.cc->RememberCounter(0x010203, true, rig.sim().bill().counter);
        startUp(rig);
        rig.clock.advance(6 * kPollMs);
        std::vector<std::string> texts;
        double credited = 0;
        for (const auto& e : rig.billEvents) {
            texts.push_back(e.error);
            if (e.error == "Credit")
                credited += e.value;
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"Note in escrow at start ( channel 2, stacked )", "Credit"}));
        EXPECT_DOUBLE_EQ(credited, 10.00);
        EXPECT_EQ(rig.sim().bill().escrowChannel, 0);
    }
}

} // namespace
} // namespace cctalk::test
