// The component on a real pseudo-terminal through QSerialPort, against the
// device simulator running on its own thread.

#include "cctalk/cctalk.h"
#include "cctalk/qt_line.h"

#include "ccsim/pty_sim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kv/test/qt_wait.h"
#include "kv/test/support.h"

namespace cctalk {
namespace {

// Builds the single QCoreApplication of the process on the first call, and later calls return that
// same instance. argc and argv are static because Qt keeps using them for the application's whole
// life.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "cctalk_pty_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Members are built in declaration order and torn down in reverse. The pty therefore exists before
// the component opens it, and the timer service outlives the TCCTalk it is handed to.
struct PtyRig {
    ccsim::PtySim sim;
    QtTimerService timers;
    std::unique_ptr<TCCTalk> cc;

    PtyRig()
    {
        app();
        ::setenv("KV_CCTALK_EXTRA_PORTS", sim.path().c_str(), 1);
        // The pty's path sits in the extra-port variable only while the component is constructed
        // and is removed right after, so it reaches no later rig in this process.
        cc = std::make_unique<TCCTalk>(std::make_unique<QtSerialLine>(), timers);
        ::unsetenv("KV_CCTALK_EXTRA_PORTS");
        cc->SetPort(sim.path());
    }
};

TEST(Pty, BothDevicesFoundAndIdentifiedInTime)
{
    PtyRig rig;
    // Echo is on and sent back in 3-byte pieces, so discovery has to cope with echoed frames that
    // arrive split.
    rig.sim.with([](ccsim::Simulator& s) { s.setEcho(true, 3); });
    ASSERT_TRUE(rig.cc->OpenPort());
    std::vector<ARR_CUSTOM_CCTALK_COREINFO> infos;
    rig.cc->onDevicesInfo = [&](TCCTalk*, const ARR_CUSTOM_CCTALK_COREINFO& d) { infos.push_back(d); };
    QElapsedTimer t;
    t.start();
    rig.cc->Initialize();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return !infos.empty(); }, 15000));
    const qint64 elapsed = t.elapsed();
    // 3 s of address polls, then seven 300 ms ticks for each device (the
    // upper bound leaves room for a loaded machine).
    EXPECT_GE(elapsed, 6800);
    // With the numbers in the comment above, about 3000 + 2 × 7 × 300 = 7200 ms is expected, and
    // 6800 leaves 400 ms of slack below that.
    EXPECT_LE(elapsed, 12000);
    // Keeps the event loop running for 400 ms with no exit condition, so a second device report
    // would still show up in the size check below.
    kv::test::runEventsUntil([] { return false; }, 400);
    ASSERT_EQ(infos.size(), 1u);
    ASSERT_EQ(infos[0].size(), 2u);
    EXPECT_TRUE(rig.cc->echo());
    EXPECT_EQ(infos[0][0].Address, 2);
    EXPECT_EQ(infos[0][0].Category, 1);
    EXPECT_EQ(infos[0][0].SerialNumber, 0x0A0B0C);
    EXPECT_EQ(infos[0][1].Address, 40);
    EXPECT_EQ(infos[0][1].Category, 2);
    EXPECT_EQ(infos[0][1].SoftwareVersion, "2.1.0");
    EXPECT_EQ(infos[0][1].SerialNumber, 0x010203);
    std::cout << "discovery over the pty took " << elapsed << " ms\n";
}

TEST(Pty, EveryRateIsSetOnTheLine)
{
    PtyRig rig;
    // Walks every enumerator from br_Custom to br_256000 by integer, so their values are taken to
    // be consecutive.
    for (int r = br_Custom; r <= br_256000; ++r) {
        const auto rate = static_cast<TCCTalkBaudRate>(r);
        SCOPED_TRACE(baudRateValue(rate));
        rig.cc->SetBaudRate(rate);
        // Each rate is opened, read back from the pty through termios2 (input and output speed),
        // and closed again, so every pass starts from a closed port.
        ASSERT_TRUE(rig.cc->OpenPort());
        const auto [in, out] = rig.sim.lineRate();
        EXPECT_EQ(out, baudRateValue(rate));
        EXPECT_EQ(in, baudRateValue(rate));
        EXPECT_TRUE(rig.cc->ClosePort());
    }
}

TEST(Pty, HangUpGivesOneLineFailure)
{
    PtyRig rig;
    ASSERT_TRUE(rig.cc->OpenPort());
    int failures = 0;
    rig.cc->onLineError = [&](TCCTalk*, const std::string&) { ++failures; };
    rig.cc->Initialize(); // keeps writing while the line is gone
    // 100 ms lets the start-up traffic get going before the line disappears.
    kv::test::runEventsUntil([] { return false; }, 100);
    rig.sim.hangUp();
    // 1.7 s more of the component writing on a dead line must still give exactly one error report
    // and leave the port closed.
    kv::test::runEventsUntil([] { return false; }, 1700);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(rig.cc->isOpen());
}

TEST(Pty, PortInUseAndForeignPathsAreRefused)
{
    PtyRig first;
    ASSERT_TRUE(first.cc->OpenPort());
    // The first rig holds the pty open. The second component gets that same path again as an extra
    // port, plus a regular file and a relative path.
    QtTimerService timers;
    ::setenv("KV_CCTALK_EXTRA_PORTS", (first.sim.path() + ":/etc/passwd:relative").c_str(), 1);
    TCCTalk second(std::make_unique<QtSerialLine>(), timers);
    ::unsetenv("KV_CCTALK_EXTRA_PORTS");
    EXPECT_EQ(std::count(second.PortList().begin(), second.PortList().end(), "/etc/passwd"), 0)
        << "only character devices are listed";
    second.SetPort(first.sim.path());
    // Opening a port another component already holds throws EComPort, and the refusal leaves the
    // first holder open.
    EXPECT_THROW(second.OpenPort(), EComPort);
    EXPECT_TRUE(first.cc->isOpen());
}

TEST(Pty, TablesReadRightThroughLateStrayAndJunkReplies)
{
    PtyRig rig;
    ASSERT_TRUE(rig.cc->OpenPort());
    std::vector<CCTALK_COINS> coinTables;
    std::vector<CCTALK_BILLS> billTables;
    rig.cc->onCoinStatus = [&](TCCTalk*, const CCTALK_COINS& t) { coinTables.push_back(t); };
    rig.cc->onBillStatus = [&](TCCTalk*, const CCTALK_BILLS& t) { billTables.push_back(t); };
    for (bool bill : {false, true}) {
        SCOPED_TRACE(bill ? "bill table" : "coin table");
        const int address = bill ? 40 : 2;
        // In reply order: the mask's ACK 350 ms late, a stray frame before
        // the first id, junk before the second, the third 450 ms late (after
        // the resend, whose answer comes first).
        rig.sim.with([&](ccsim::Simulator& s) {
            // Each fault hits one reply from this address. They are used up in the order the
            // replies go out, as the comment above describes.
            s.injectFault(ccsim::Fault::Late, 1, address, 350);
            s.injectFault(ccsim::Fault::Stray, 1, address);
            s.injectFault(ccsim::Fault::Garbage, 1, address);
            s.injectFault(ccsim::Fault::Late, 1, address, 450);
        });
        // Mask 0x0005 sets bits 0 and 2, which enables channels 1 and 3, matching the
        // ChannelEnabled check below.
        if (bill) {
            rig.cc->SetBillInhibit(40, 0x0005);
            rig.cc->GetBillStatus(40);
            ASSERT_TRUE(kv::test::runEventsUntil([&] { return billTables.size() == 1; }, 10000));
        } else {
            rig.cc->SetCoinInhibit(2, 0x0005);
            rig.cc->GetCoinStatus(2);
            ASSERT_TRUE(kv::test::runEventsUntil([&] { return coinTables.size() == 1; }, 10000));
        }
        const auto& t = bill ? billTables[0] : coinTables[0];
        const std::vector<double> values =
            bill ? std::vector<double>{5, 10, 20, 50} : std::vector<double>{0.05, 0.10, 0.20, 0.50, 1.00, 2.00};
        // All 16 channels are checked. The first values.size() carry EU values, and the rest are
        // unused, with value 0 and country "..".
        for (std::size_t i = 0; i < 16; ++i) {
            SCOPED_TRACE("channel " + std::to_string(i + 1));
            EXPECT_DOUBLE_EQ(t[i].Value, i < values.size() ? values[i] : 0.0);
            EXPECT_EQ(t[i].CountryCode, i < values.size() ? "EU" : "..");
            EXPECT_EQ(t[i].ChannelEnabled, i == 0 || i == 2);
        }
    }
}

TEST(Pty, MoneyRun)
{
    PtyRig rig;
    // Counters near 0x0D, 0x11 and 0x13: those bytes must cross the line unharmed.
    rig.sim.with([](ccsim::Simulator& s) { s.coin().counter = 0x0C; });
    // From counter 0x0C, the three coins count 0x0D to 0x0F and the later events 0x10 to 0x12.
    // Error codes 0x11 and 0x13 follow, and these are the bytes a tty treats as carriage return,
    // XON and XOFF.
    ASSERT_TRUE(rig.cc->OpenPort());
    struct Event {
        int num;
        double value;
        std::string text;
        qint64 atMs;
    };
    QElapsedTimer clock;
    clock.start();
    std::vector<Event> coins, bills;
    std::vector<ARR_CUSTOM_CCTALK_COREINFO> infos;
    int coinTables = 0, billTables = 0;
    rig.cc->onDevicesInfo = [&](TCCTalk*, const ARR_CUSTOM_CCTALK_COREINFO& d) { infos.push_back(d); };
    rig.cc->onCoinStatus = [&](TCCTalk*, const CCTALK_COINS&) { ++coinTables; };
    rig.cc->onBillStatus = [&](TCCTalk*, const CCTALK_BILLS&) { ++billTables; };
    rig.cc->onCoinEvent = [&](TCCTalk*, int32_t n, double v, const std::string& e) {
        coins.push_back({n, v, e, clock.elapsed()});
    };
    rig.cc->onBillEvent = [&](TCCTalk*, int32_t n, double v, const std::string& e) {
        bills.push_back({n, v, e, clock.elapsed()});
    };

    // The terminal's start-up: devices, coin table and mask, bill table and
    // mask, then polling every 200 ms.
    rig.cc->Initialize();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return !infos.empty(); }, 15000));
    ASSERT_EQ(infos[0].size(), 2u);
    rig.cc->GetCoinStatus(2);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return coinTables == 1; }, 4000));
    rig.cc->SetCoinInhibit(2, 0x0037); // channels 1-6 but 4
    rig.cc->GetBillStatus(40);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return billTables == 1; }, 4000));
    rig.cc->SetBillInhibit(40, 0x000F);
    kv::test::runEventsUntil([] { return false; }, 50);
    rig.cc->SetCoinPolling(200, true);
    rig.cc->SetBillPolling(200, true);
    // 700 ms of 200 ms polling gives both devices several polls. The counters already present must
    // not be reported as coins.
    kv::test::runEventsUntil([] { return false; }, 700);
    ASSERT_TRUE(coins.empty());

    // Three coins and one note between two polls.
    rig.sim.with([](ccsim::Simulator& s) {
        EXPECT_TRUE(s.insertCoin(1));
        EXPECT_TRUE(s.insertCoin(6));
        EXPECT_TRUE(s.insertCoin(5));
        EXPECT_TRUE(s.insertBill(3));
    });
    const qint64 inserted = clock.elapsed();
    // The escrowed note gives two events, escrow and then credit, so two bill events are awaited
    // alongside the three coins.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return coins.size() == 3 && bills.size() == 2; }, 3000));
    // Counters follow on from 0x0C, and the values are those of channels 1, 6 and 5 in the default
    // coin table.
    const std::pair<int, double> expected[] = {{0x0D, 0.05}, {0x0E, 2.00}, {0x0F, 1.00}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(coins[i].num, expected[i].first);
        EXPECT_DOUBLE_EQ(coins[i].value, expected[i].second);
        EXPECT_EQ(coins[i].text, "");
    }
    EXPECT_EQ(bills[0].text, "Escrow");
    EXPECT_EQ(bills[1].text, "Credit");
    EXPECT_DOUBLE_EQ(bills[1].value, 20.00);
    rig.sim.with([](ccsim::Simulator& s) {
        EXPECT_EQ(s.bill().escrowChannel, 0);
        EXPECT_EQ(s.bill().events[0], (std::pair<uint8_t, uint8_t>{3, 0})) << "the note was stacked";
    });
    std::cout << "coin-to-event latency over the pty (poll 200 ms): " << coins[0].atMs - inserted << " ms\n";

    // An inhibited channel is refused by the device and reported; the error
    // codes 0x11 and 0x13 arrive as sent.
    rig.sim.with([](ccsim::Simulator& s) {
        // Channel 4 was left out of mask 0x0037, so the device refuses this coin and buffers an
        // error event instead of a credit.
        EXPECT_FALSE(s.insertCoin(4));
        // A raw event with A = 0 carries an error code in B. Here the codes 0x11 and 0x13
        // themselves must cross the line intact.
        ccsim::Simulator::pushEvent(s.coin(), 0, 0x11);
        ccsim::Simulator::pushEvent(s.coin(), 0, 0x13);
    });
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return coins.size() == 6; }, 3000));
    EXPECT_EQ(coins[3].num, 0x10);
    EXPECT_EQ(coins[3].text, "Inhibited coin ( Type 4 )");
    EXPECT_EQ(coins[4].num, 0x11);
    EXPECT_EQ(coins[4].text, "Coin going backwards");
    EXPECT_EQ(coins[5].text, "Coin too slow ( over credit sensor )");
    EXPECT_DOUBLE_EQ(coins[3].value + coins[4].value + coins[5].value, 0);

    // Latency of single coins inserted at arbitrary moments.
    qint64 worst = 0;
    for (int k = 0; k < 5; ++k) {
        // Pauses of 37, 90, 143, 196 and 249 ms put each coin at a different point in the 200 ms
        // poll cycle, so the worst latency covers several phases.
        kv::test::runEventsUntil([] { return false; }, 37 + 53 * k);
        const auto before = coins.size();
        const qint64 at = clock.elapsed();
        rig.sim.with([](ccsim::Simulator& s) { s.insertCoin(6); });
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return coins.size() > before; }, 2000));
        worst = std::max(worst, coins.back().atMs - at);
    }
    std::cout << "worst coin-to-event latency over the pty, 5 coins: " << worst << " ms\n";
}

} // namespace
} // namespace cctalk
