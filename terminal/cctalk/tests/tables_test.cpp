// Coin and bill tables, scaling and inhibit masks on the virtual clock.

#include "rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cctalk::test {
namespace {

// A SimRig whose discovery has finished.
struct TableRig : SimRig {
    TableRig()
    {
        cc->Initialize();
        clock.advanceUntil([&] { return !infos.empty(); }, 15000);
    }
};

// The simulator's tables: coins 0.05 to 2.00 on channels 1-6, notes 5 to
// 50 on channels 1-4, every other channel unused.
void expectDefaultTable(const CCTALK_COINS& t, bool bill, uint16_t mask)
{
    const std::vector<double> coins{0.05, 0.10, 0.20, 0.50, 1.00, 2.00};
    const std::vector<double> bills{5, 10, 20, 50};
    const auto& values = bill ? bills : coins;
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE("channel " + std::to_string(i + 1));
        EXPECT_DOUBLE_EQ(t[i].Value, i < values.size() ? values[i] : 0.0);
        EXPECT_EQ(t[i].CountryCode, i < values.size() ? "EU" : "..");
        // Bit i of the mask decides channel i + 1. For example, 0x8005 enables channels 1, 3 and
        // 16.
        EXPECT_EQ(t[i].ChannelEnabled, (mask >> i) & 1u);
    }
}

TEST(Tables, CoinTableValuesCountriesAndInhibit)
{
    TableRig rig;
    auto& ids = rig.sim().coin().ids;
    ids[6] = "      ";  // blank: record stays cleared
    ids[7] = "EU2X0A";  // value characters not all digits
    rig.sim().coin().inhibitMask = 0x8005; // bytes 5, 128
    rig.cc->GetCoinStatus(2);
    // 3 s of virtual time covers the whole chain of 16 id reads plus the inhibit read.
    rig.clock.advance(3000);
    ASSERT_EQ(rig.coinTables.size(), 1u);
    const auto& t = rig.coinTables[0];
    // Channel 7 is blank, so its value and country stay cleared. Channel 8 has a country but
    // non-digit value characters, so only its value is 0. Channel 9 keeps the simulator's unused
    // dotted id.
    const std::pair<double, const char*> expected[] = {
        {0.05, "EU"}, {0.10, "EU"}, {0.20, "EU"}, {0.50, "EU"}, {1.00, "EU"}, {2.00, "EU"},
        {0, ""}, {0, "EU"}, {0, ".."}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_DOUBLE_EQ(t[i].Value, expected[i].first);
        EXPECT_EQ(t[i].CountryCode, expected[i].second);
    }
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(t[i].ChannelEnabled, i == 0 || i == 2 || i == 15) << "channel " << i + 1;

    // 16 ids and the inhibit status, the event only after the last.
    const auto ids184 = rig.sentWithHeader(184, 2);
    ASSERT_EQ(ids184.size(), 16u);
    // The third id request asks for channel 3: destination 2, one data byte, source 1, header 184,
    // data 3. The check byte 65 makes the bytes sum to 256, that is, zero modulo 256.
    EXPECT_EQ(ids184[2].bytes, (Bytes{2, 1, 1, 184, 3, 65}));
    ASSERT_EQ(rig.sentWithHeader(230, 2).size(), 1u);
}

TEST(Tables, BillScalingOnlyForTheFirstCountry)
{
    struct Case {
        uint16_t factor;
        uint8_t decimals;
        double eu;
    };
    // The EU value follows code × factor / 10^decimals: 5 × 100 / 100 = 5, 5 × 1 / 1 = 5, and 5 ×
    // 1000 / 10 = 500.
    for (const Case c : {Case{100, 2, 5.00}, Case{1, 0, 5}, Case{1000, 1, 500}}) {
        TableRig rig;
        auto& bill = rig.sim().bill();
        // Channel 1 is unused, so the first country met is EU on channel 2. GB on channel 3 is not
        // scaled and keeps its raw value 10.
        bill.ids[0] = ".......";
        bill.ids[1] = "EU0005A";
        bill.ids[2] = "GB0010A";
        bill.scalingFactor = c.factor;
        bill.scalingDecimals = c.decimals;
        rig.cc->GetBillStatus(40);
        rig.clock.advance(3000);
        ASSERT_EQ(rig.billTables.size(), 1u);
        const auto& t = rig.billTables[0];
        EXPECT_EQ(t[0].CountryCode, "..");
        EXPECT_DOUBLE_EQ(t[0].Value, 0);
        EXPECT_DOUBLE_EQ(t[1].Value, c.eu);
        EXPECT_DOUBLE_EQ(t[2].Value, 10) << "another country keeps its value code";
        const auto scaling = rig.sentWithHeader(156, 40);
        ASSERT_EQ(scaling.size(), 1u);
        // Exactly one scaling request goes out, for EU, and it is compared byte for byte with its
        // check bytes included. It must have been sent before the test's current time.
        EXPECT_EQ(scaling[0].bytes, (Bytes{40, 2, 192, 156, 'E', 'U', 18}));
        EXPECT_GT(rig.clock.nowUs(), scaling[0].us);
    }
}

TEST(Tables, BillTableWithoutCountryEndsUnscaled)
{
    TableRig rig;
    // Every id has a dotted country, so no country is found and no scaling request (header 156)
    // goes to any address.
    for (auto& id : rig.sim().bill().ids)
        id = "..0020A";
    rig.cc->GetBillStatus(40);
    rig.clock.advance(3000);
    ASSERT_EQ(rig.billTables.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.billTables[0][0].Value, 20);
    EXPECT_TRUE(rig.sentWithHeader(156).empty());
}

TEST(Tables, LostRepliesEndTheChainWithWhatWasRead)
{
    TableRig rig;
    rig.cc->GetCoinStatus(2);
    // Silence starts once the chain is on channel 4, so channels 1 to 3 are already read and
    // channel 4 never is.
    rig.clock.advanceUntil([&] { return rig.cc->state() == fCoinId4; }, 2000);
    rig.sim().injectFault(ccsim::Fault::Silence, -1, 2);
    rig.clock.advance(3000);
    ASSERT_EQ(rig.coinTables.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.coinTables[0][2].Value, 0.20);
    EXPECT_DOUBLE_EQ(rig.coinTables[0][3].Value, 0);
    EXPECT_EQ(rig.sentWithHeader(184, 2).size(), 5u) << "channel 4 once more, then the end";

    // With every bill reply dropped, header 157 is sent exactly twice and the bill chain still
    // ends in one table event.
    rig.sim().injectFault(ccsim::Fault::Drop, -1, 40);
    rig.cc->GetBillStatus(40);
    rig.clock.advance(3000);
    ASSERT_EQ(rig.billTables.size(), 1u);
    EXPECT_EQ(rig.sentWithHeader(157, 40).size(), 2u);
}

TEST(Tables, LateRepliesAreTakenForTheirOwnRequests)
{
    // A reply late enough to cross the resend is followed by the answer to
    // the resent copy; neither may be taken for the next channel's.
    for (bool bill : {false, true})
        for (int count : {1, -1}) // the reply to channel 3, or every reply
            for (int lateMs : {250, 350, 450}) {
                // 2 devices × 2 counts × 3 delays give 12 cases, each on a fresh rig.
                SCOPED_TRACE(std::string(bill ? "bill" : "coin") + (count == 1 ? ", one reply " : ", all replies ")
                             + std::to_string(lateMs) + " ms late");
                TableRig rig;
                auto& dev = bill ? rig.sim().bill() : rig.sim().coin();
                dev.inhibitMask = 0x8005;
                if (bill)
                    rig.cc->GetBillStatus(40);
                else
                    rig.cc->GetCoinStatus(2);
                // For a single late reply, the fault is armed only once the chain reaches channel
                // 3, so that reply is the delayed one. With -1 it is armed at once and hits every
                // reply.
                if (count == 1)
                    rig.clock.advanceUntil([&] { return rig.cc->state() == (bill ? fCRCBillId3 : fCoinId3); }, 2000);
                rig.sim().injectFault(ccsim::Fault::Late, count, dev.address, lateMs);
                // 60 s of virtual time leaves room for every reply being late and resent.
                ASSERT_TRUE(rig.clock.advanceUntil(
                    [&] { return !(bill ? rig.billTables.empty() : rig.coinTables.empty()); }, 60000));
                expectDefaultTable(bill ? rig.billTables[0] : rig.coinTables[0], bill, 0x8005);
            }
}

TEST(Tables, InhibitAcknowledgementIsNotTakenForAnId)
{
    // A mask written just before a table read: its ACK, on time or late,
    // arrives while the first id is awaited.
    for (bool bill : {false, true})
        for (int lateMs : {0, 250, 350, 450}) {
            SCOPED_TRACE(std::string(bill ? "bill" : "coin") + ", ACK " + std::to_string(lateMs) + " ms late");
            TableRig rig;
            if (lateMs > 0)
                rig.sim().injectFault(ccsim::Fault::Late, 1, bill ? 40 : 2, lateMs);
            if (bill) {
                rig.cc->SetBillInhibit(40, 0x0005);
                rig.cc->GetBillStatus(40);
            } else {
                rig.cc->SetCoinInhibit(2, 0x0005);
                rig.cc->GetCoinStatus(2);
            }
            ASSERT_TRUE(rig.clock.advanceUntil(
                [&] { return !(bill ? rig.billTables.empty() : rig.coinTables.empty()); }, 60000));
            expectDefaultTable(bill ? rig.billTables[0] : rig.coinTables[0], bill, 0x0005);
        }
}

TEST(Tables, NothingGoesToAddressZero)
{
    TableRig rig;
    const auto before = rig.line->sent.size();
    // Address 0 is refused for table reads and for both masks: no frame is written, yet each table
    // chain still reports once.
    rig.cc->GetCoinStatus(0);
    rig.cc->SetCoinInhibit(0, 0xFFFF);
    rig.cc->SetBillInhibit(0, 0xFFFF);
    rig.clock.advance(2000);
    rig.cc->GetBillStatus(0);
    rig.clock.advance(2000);
    EXPECT_EQ(rig.line->sent.size(), before);
    EXPECT_EQ(rig.coinTables.size(), 1u) << "the chain still ends";
    EXPECT_EQ(rig.billTables.size(), 1u);
}

TEST(Tables, InhibitMasksOnTheWire)
{
    TableRig rig;
    rig.cc->SetCoinInhibit(2, 3);
    // Mask 3 goes low byte first as 3, 0. The checksum 17 makes 2 + 2 + 1 + 231 + 3 + 0 + 17 =
    // 256.
    EXPECT_EQ(rig.line->sent.back().bytes, (Bytes{2, 2, 1, 231, 3, 0, 17}));
    EXPECT_EQ(rig.cc->state(), fSetInhibition);
    rig.cc->SetBillInhibit(40, 0x8005);
    EXPECT_TRUE(CheckCRC16(rig.line->sent.back().bytes));
    EXPECT_EQ(rig.line->sent.back().bytes[4], 5);
    EXPECT_EQ(rig.line->sent.back().bytes[5], 128);
    // 100 ms of virtual time covers both mask frames' wire time and the devices' handling of them.
    rig.clock.advance(100);
    EXPECT_EQ(rig.sim().coin().inhibitMask, 3);
    EXPECT_EQ(rig.sim().bill().inhibitMask, 0x8005);
}

} // namespace
} // namespace cctalk::test
