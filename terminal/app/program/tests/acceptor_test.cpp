// The terminal's acceptors against the device simulator on real
// pseudo-terminals, with winmsg-peer playing the lockdown-terminal program
// "Vantlow".

#include "kiostar/delay.h"
#include "kiostar/messages.h"
#include "kiostar/program/acceptors.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pages.h"
#include "kiostar/settings.h"

#include "cctalk/qt_line.h"
#include "ccsim/pty_sim.h"

#include "kv/atomic_file.h"
#include "kv/test/qt_wait.h"
#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

using namespace std::chrono_literals;

namespace kiostar {
namespace {

// Builds the one QApplication on first call and hands it back on every later call. argc and argv
// are static because Qt keeps referring to them for the whole life of the application object.
// Every test calls this through Rig or directly, so Qt exists before any widget, timer or serial
// line is made.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "kiostar_acceptor_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down at exit after the widgets have been
    // shown crashes in the browser engine's exit routine.
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// Counts the matches of what that do not overlap, resuming the search just past each match. For
// example, "aaaa" with "aa" gives 2. The tests use it to prove a status or credit was sent exactly
// once.
int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

/// Two simulated acceptor ports, a private window-message folder, a cash
/// file, and the acceptors built on them.
struct Rig {
    kv::test::TempDir dir{"kiostar-acceptors"};
    std::string msg = dir.path() + "/msg";
    // simA and simB are two separate pseudo-terminal simulators. Only simB is ever activated, so
    // simA shows whether anything strays onto the other port.
    ccsim::PtySim simA, simB;
    cctalk::QtTimerService timers;
    // This is the cash file the acceptors use until restart() replaces it with reopened.
    CashTotalStore store{QString::fromStdString(dir.path() + "/CashTotal")};
    std::unique_ptr<kv::test::ChildProcess> peer;
    std::string peerLog = dir.path() + "/Vantlow.peer";
    // clock stands in for the current time only while useClock is true. This lets a test step time
    // forward exactly.
    QDateTime clock = QDateTime::currentDateTime();
    bool useClock = false;
    std::unique_ptr<TAcceptors> acc;

    // The constructor resets the process-wide StandAlone, CashTotal and WatchdogSeconds, because
    // every test in the process shares them. The peer is started before build() so that "Vantlow"
    // already exists when activation sends its status. withPeer=false leaves that program absent.
    explicit Rig(bool standAlone = true, bool withPeer = true)
    {
        app();
        // The message folder is made and given owner-only permissions before it is named as the
        // runtime folder for window messages.
        std::filesystem::create_directories(msg);
        ::chmod(msg.c_str(), 0700);
        kv::winmsg::setRuntimeFolder(msg);
        StandAlone = standAlone;
        CashTotal = 0;
        WatchdogSeconds = 3600;
        if (withPeer)
            startPeer();
        build();
    }
    /// (Re)builds the acceptors on the same ports and files, as a restarted
    /// terminal would.
    void build()
    {
        // The old acceptors are released first, so they free the ports before the new ones open
        // the same pseudo-terminals.
        acc.reset();
        ::setenv("KV_CCTALK_EXTRA_PORTS", (simA.path() + ":" + simB.path()).c_str(), 1);
        // This factory gives the acceptors a fresh TCCTalk on a Qt serial line for whatever timer
        // service they pass in.
        auto make = [](cctalk::TimerService& t) {
            return std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), t);
        };
        TAcceptors::Hooks hooks;
        // A send counts as done only when the message is Delivered. Any other result leaves the
        // credit for the acceptors to resend later.
        hooks.sendToVantlow = [](const std::string& command) {
            return SendToWindow("Vantlow", TerminalCommand(command)) == kv::winmsg::SendResult::Delivered;
        };
        hooks.delay = [](int ms) { Delay(ms); };
        hooks.now = [this] { return useClock ? clock : QDateTime::currentDateTime(); };
        // These are short recovery and resend times, so that retries happen many times within the
        // few seconds a test waits.
        hooks.recoveryDelayMs = 300;
        hooks.recoveryMaxBackoffMs = 1200;
        hooks.resendMs = 200;
        // After a restart the acceptors are handed the store that was reopened from disk. Before
        // any restart they get the original store.
        acc = std::make_unique<TAcceptors>(make, std::move(hooks), reopened ? reopened.get() : &store);
        ::unsetenv("KV_CCTALK_EXTRA_PORTS");
    }
    /// A terminal stopped without its orderly stop (the devices keep their
    /// masks) and started again: its files read afresh.
    void restart()
    {
        // The acceptors are dropped without StopPolling, so the simulated devices keep their
        // inhibit masks and still accept money.
        acc.reset();
        reopened = std::make_unique<CashTotalStore>(store.path());
        reopened->load();
        build();
    }
    // This returns whichever store the acceptors are using now, so checks follow them after a
    // restart.
    const CashTotalStore& files() const { return reopened ? *reopened : store; }
    std::unique_ptr<CashTotalStore> reopened;
    // acc is reset in the body because it may point at reopened. Members are destroyed in reverse
    // order, so reopened would otherwise go away first. The runtime folder is then cleared so that
    // later tests do not inherit it.
    ~Rig()
    {
        acc.reset();
        kv::winmsg::setRuntimeFolder({});
    }
    // This runs winmsg-peer as the program "Vantlow", logging what it receives to peerLog. It
    // waits up to 5 s for the window to appear, so that the first send does not race the start-up.
    void startPeer()
    {
        peer = std::make_unique<kv::test::ChildProcess>();
        EXPECT_TRUE(peer->start({kv::test::binDir() + "/winmsg-peer", "--dir", msg, "--log", peerLog, "Vantlow"}));
        EXPECT_TRUE(kv::test::waitFor([&] { return kv::winmsg::windowExists("Vantlow"); }, 5s));
    }
    std::string received() const { return kv::test::slurp(peerLog); }
    QString path(const ccsim::PtySim& s) const { return QString::fromStdString(s.path()); }
    /// Activation on simB through to both kinds of polling.
    void startUp()
    {
        ASSERT_TRUE(acc->Button_ActivateClick(path(simB)));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return acc->state().coinPoll && acc->state().billPoll; }, 30000))
            << "start-up did not reach polling";
        // The masks land after polling started.
        ASSERT_TRUE(simB.waitFor([](ccsim::Simulator& s) { return s.bill().inhibitMask == 0x000F; }, 10s));
    }
};

/// When the host first sent a frame with @p header to @p address at or
/// after @p fromUs (simulator microseconds); -1: not yet.
int64_t firstSent(ccsim::PtySim& sim, uint8_t header, uint8_t address, int64_t fromUs)
{
    return sim.with([&](ccsim::Simulator& s) -> int64_t {
        for (const auto& e : s.log())
            if (e.fromHost && e.us >= fromUs && e.bytes.size() >= 4 && e.bytes[0] == address && e.bytes[3] == header)
                return e.us;
        return -1;
    });
}

// This reads the total through a fresh store, so it reflects the file on disk and not any store's
// memory.
int64_t fileTotal(const CashTotalStore& store)
{
    CashTotalStore reader(store.path());
    return reader.load();
}

/// A first run that credited a 2.00 coin and stopped without its orderly
/// stop (the devices keep their masks).
void firstRunStopped(Rig& rig)
{
    rig.startUp();
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(6); }));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return fileTotal(rig.store) == 200; }, 10000));
    rig.acc.reset();
}

TEST(Acceptors, ConfiguredSecondPortIsOpenedAndReportedActive)
{
    // The Rig offers both simulated ports through the environment, so simA must already be in the
    // list before anything is activated.
    Rig rig;
    ASSERT_TRUE(rig.acc->state().ports.contains(rig.path(rig.simA)));
    EXPECT_TRUE(rig.acc->Button_ActivateClick(rig.path(rig.simB)));
    EXPECT_EQ(rig.acc->state().ports[rig.acc->state().selectedPort], rig.path(rig.simB));
    EXPECT_TRUE(rig.acc->portOpen());
    EXPECT_EQ(rig.acc->port(), rig.simB.path());
    // Once the port is open, the open-port button is disabled.
    EXPECT_FALSE(rig.acc->state().openPortEnabled);
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.received().find("STATUS|ACTIVE") != std::string::npos; }, 5s));
    // The address polls reach the second port only.
    EXPECT_TRUE(rig.simB.waitFor([](ccsim::Simulator& s) { return !s.log().empty(); }, 5s));
    // simA's empty log proves that the address polls went to simB only.
    EXPECT_TRUE(rig.simA.with([](ccsim::Simulator& s) { return s.log().empty(); }));
}

TEST(Acceptors, MissingOrBusyPortIsReportedInactiveOnce)
{
    // There are three ways to fail: no port name, a path that does not exist, and simA already
    // held open by another TCCTalk.
    for (const char* kind : {"empty", "missing", "in use"}) {
        SCOPED_TRACE(kind);
        Rig rig;
        QString port = kind == std::string("empty") ? QString() : QStringLiteral("/dev/ttyS-none");
        std::unique_ptr<cctalk::TCCTalk> holder;
        if (kind == std::string("in use")) {
            ::setenv("KV_CCTALK_EXTRA_PORTS", rig.simA.path().c_str(), 1);
            holder = std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), rig.timers);
            ::unsetenv("KV_CCTALK_EXTRA_PORTS");
            holder->SetPort(rig.simA.path());
            ASSERT_TRUE(holder->OpenPort());
            port = rig.path(rig.simA);
        }
        EXPECT_FALSE(rig.acc->Button_ActivateClick(port));
        EXPECT_FALSE(rig.acc->portOpen());
        ASSERT_TRUE(kv::test::waitFor([&] { return rig.received().find("STATUS|INACTIVE") != std::string::npos; }, 5s));
        // Events are pumped for a further 500 ms, so that a repeated status would have time to
        // reach the peer before the count is taken.
        kv::test::runEventsUntil([] { return false; }, 500);
        EXPECT_EQ(countOf(rig.received(), "STATUS|"), 1) << rig.received();
        // A failed activation schedules no recovery.
        EXPECT_EQ(rig.acc->recoveries(), 0);
    }
}

TEST(Acceptors, StartUpReachesPollingWithTheMasksOfValuedChannels)
{
    Rig rig;
    rig.startUp();
    const auto& st = rig.acc->state();
    // Discovery finds the coin acceptor at address 2 and the bill validator at address 40.
    EXPECT_EQ(rig.acc->coinAddress(), 2);
    EXPECT_EQ(rig.acc->billAddress(), 40);
    ASSERT_EQ(st.devices.size(), 2u);
    EXPECT_EQ(st.devices[0][1], "False");
    EXPECT_EQ(st.devices[1][1], "True");
    EXPECT_EQ(st.coins[1].value, "0.10");
    EXPECT_EQ(st.coins[1].currency, "EU");
    // Coin channels 1 to 6 and bill channels 1 to 4 are ticked. These give the masks 0x003F and
    // 0x000F that the simulator is expected to hold.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(st.coins[i].checked, i < 6) << "coin channel " << i + 1;
        EXPECT_EQ(st.bills[i].checked, i < 4) << "bill channel " << i + 1;
    }
    EXPECT_TRUE(rig.simB.waitFor([](ccsim::Simulator& s) { return s.coin().inhibitMask == 0x003F; }, 5s));
    EXPECT_TRUE(rig.simB.waitFor([](ccsim::Simulator& s) { return s.bill().inhibitMask == 0x000F; }, 5s));
    // While polling, the table buttons are off; the watchdog is armed.
    EXPECT_FALSE(st.getCoinStatusEnabled);
    EXPECT_FALSE(st.getBillStatusEnabled);
    EXPECT_TRUE(rig.acc->Timer_RestartPoll().enabled());
    // The watchdog interval is WatchdogSeconds (3600) × 1000 ms.
    EXPECT_EQ(rig.acc->Timer_RestartPoll().interval(), 3600 * 1000);
}

TEST(Acceptors, StandAloneCreditsAddUpInCentsAndAreOnDisk)
{
    Rig rig;
    rig.startUp();
    // Each coin is awaited before the next is inserted, so each event is counted on its own.
    // Channel 2 is worth 0.10, so ten coins give 100 cents.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(2); }));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->state().coinEvents.size() == i + 1; }, 5000));
    }
    EXPECT_EQ(CashTotal, 100);
    std::string text;
    ASSERT_TRUE(kv::readFile(rig.store.path().toStdString(), text));
    EXPECT_EQ(text.substr(0, 4), "100\n");
    // The file holds the total on its first line, followed by a coin line that carries the counter
    // of the last event (10).
    EXPECT_NE(text.find("\ncoin 658188 10 "), std::string::npos) << "the last credit's counter is written with it";
    EXPECT_EQ(rig.store.load(), 100);
    EXPECT_EQ(rig.acc->state().coinEvents.back(), "EventNo: 10    Value: 0.10");
    // A note: escrow is logged, the credit counts.
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertBill(1); }));
    // Bill channel 1 is worth 5.00, so the total goes from 100 to 600.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return CashTotal == 600; }, 10000)) << CashTotal;
    ASSERT_GE(rig.acc->state().billEvents.size(), 2);
    EXPECT_TRUE(rig.acc->state().billEvents[0].endsWith("Value: 5.00 Escrow"));
    EXPECT_TRUE(rig.acc->state().billEvents[1].endsWith("Value: 5.00 Credit"));
    // In stand-alone mode no credit is sent to "Vantlow".
    EXPECT_EQ(rig.received().find("CREDIT"), std::string::npos);
}

TEST(Acceptors, IntegratedCreditsGoToVantlowNotTheCashTotal)
{
    // With standAlone=false, credits are sent to "Vantlow" as CREDITCOIN or CREDITBILL messages
    // with the value to two decimals.
    Rig rig(false);
    rig.startUp();
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(6); }));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.received().find("CREDITCOIN|2.00") != std::string::npos; }, 10000));
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertBill(1); }));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.received().find("CREDITBILL|5.00") != std::string::npos; }, 10000))
        << rig.acc->state().billEvents.join(u'|').toStdString() << "\n" << rig.received();
    // The note's escrow event is logged but not sent, so there is only one CREDITBILL.
    EXPECT_EQ(countOf(rig.received(), "CREDITBILL|"), 1) << "escrow is not a credit";
    EXPECT_EQ(CashTotal, 0);
}

TEST(Acceptors, CreditsForAnAbsentVantlowArriveLaterInOrderOnce)
{
    Rig rig(false, false);
    // No "Vantlow" yet: the activation's status is lost like any message to
    // an absent program; the credits are not.
    rig.acc->CCTalk1DevicesInfo({});
    for (double v : {0.5, 1.0, 2.0})
        rig.acc->CCTalk1CoinEvent(1, v, "");
    rig.acc->CCTalk1BillEvent(2, 20.0, "Credit");
    // Three coins and one note are queued, because no send can be delivered while the window is
    // missing.
    EXPECT_EQ(rig.acc->pendingCredits(), 4u);
    // During 500 ms with no peer, the queue must not be lost or drained.
    kv::test::runEventsUntil([] { return false; }, 500);
    rig.startPeer();
    // The peer is started only now. The resends, every 200 ms from build(), drain the queue.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->pendingCredits() == 0; }, 10000));
    kv::test::runEventsUntil([] { return false; }, 400);
    const std::string got = rig.received();
    const auto a = got.find("CREDITCOIN|0.50"), b = got.find("CREDITCOIN|1.00"), c = got.find("CREDITCOIN|2.00"),
               d = got.find("CREDITBILL|20.00");
    ASSERT_NE(d, std::string::npos) << got;
    // d is found, and a < b < c < d, so every message arrived and arrived in the order the credits
    // came.
    EXPECT_TRUE(a < b && b < c && c < d) << got;
    // Exactly four CREDIT messages means nothing was delivered twice.
    EXPECT_EQ(countOf(got, "CREDIT"), 4) << got;
}

TEST(Acceptors, UndeliveredCreditsSurviveARestart)
{
    Rig rig(false, false);
    rig.acc->CCTalk1DevicesInfo({});
    for (double v : {0.5, 1.0})
        rig.acc->CCTalk1CoinEvent(1, v, "");
    rig.acc->CCTalk1BillEvent(2, 20.0, "Credit");
    ASSERT_EQ(rig.acc->pendingCredits(), 3u);
    // The queue is mirrored in the file with ".pending" added to its name. The 49 characters are
    // the three lines: 16 + 16 + 17.
    EXPECT_EQ(kv::test::slurp(rig.store.path().toStdString() + ".pending").substr(0, 49),
              "CREDITCOIN|0.50\nCREDITCOIN|1.00\nCREDITBILL|20.00\n");

    // The terminal ends before the café program is back; the next one
    // delivers what the first could not, in order, once each.
    rig.build();
    EXPECT_EQ(rig.acc->pendingCredits(), 3u);
    rig.startPeer();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->pendingCredits() == 0; }, 10000));
    kv::test::runEventsUntil([] { return false; }, 400);
    const std::string got = rig.received();
    const auto a = got.find("CREDITCOIN|0.50"), b = got.find("CREDITCOIN|1.00"), c = got.find("CREDITBILL|20.00");
    ASSERT_NE(c, std::string::npos) << got;
    EXPECT_TRUE(a < b && b < c) << got;
    EXPECT_EQ(countOf(got, "CREDIT"), 3) << got;
    // Once everything is delivered, the pending file holds no credits.
    EXPECT_EQ(kv::test::slurp(rig.store.path().toStdString() + ".pending").find("CREDIT"), std::string::npos);

    // A damaged file is kept aside, never read as credits.
    ASSERT_TRUE(kv::writeFileAtomic(rig.store.path().toStdString() + ".pending", "CREDITCOIN|1.00\nrm -rf /\n"));
    EXPECT_TRUE(rig.store.loadPending().empty());
}

TEST(Acceptors, WatchdogRestartsPollingUnlessACoinJustCame)
{
    Rig rig;
    rig.startUp();
    // From here on, hooks.now returns rig.clock, so the age of the last coin is set by the test.
    rig.useClock = true;
    // Channel 99 with value 0 and an error text is logged as an event, but it does not count as
    // the last coin.
    rig.acc->CCTalk1CoinEvent(99, 0.0, "Coin jam"); // an error is no coin
    rig.acc->CCTalk1CoinEvent(1, 0.2, "");          // a coin, at "clock"
    rig.clock = rig.clock.addSecs(5);
    // Five seconds after a coin, the watchdog leaves polling running and checks again after 60000
    // ms.
    rig.acc->Timer_RestartPollTimer();
    EXPECT_EQ(rig.acc->Timer_RestartPoll().interval(), 60000);
    EXPECT_TRUE(rig.acc->Timer_RestartPoll().enabled());
    EXPECT_TRUE(rig.acc->state().coinPoll);
    EXPECT_EQ(rig.acc->state().coinEvents.front(), "EventNo: 99    Value: Coin jam");

    // Now 15 s have passed since the coin. This time the watchdog restarts polling.
    rig.clock = rig.clock.addSecs(10);
    int changes = 0;
    bool sawOff = false;
    // onChanged records whether coinPoll went off at any point during the restart, since by the
    // end it is back on.
    rig.acc->onChanged = [&] {
        ++changes;
        sawOff = sawOff || !rig.acc->state().coinPoll;
    };
    rig.acc->Timer_RestartPollTimer();
    EXPECT_TRUE(sawOff);
    EXPECT_TRUE(rig.acc->state().coinPoll);
    EXPECT_TRUE(rig.acc->state().billPoll);
    EXPECT_EQ(rig.acc->Timer_RestartPoll().interval(), 3600 * 1000);
    // The restart sets LastCoinTime to the current clock. This counts the next watchdog period
    // from the restart.
    EXPECT_EQ(rig.acc->LastCoinTime(), rig.clock);
}

TEST(Acceptors, HangUpGivesOneRecoveryAtATime)
{
    Rig rig;
    rig.startUp();
    // The simulator hangs up its side of the line, so every reopen and every exchange fails from
    // then on.
    rig.simB.hangUp();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->recoveries() >= 1; }, 10000));
    // The line cannot come back: attempts follow each other with growing
    // waits, never nested and never in a tight loop.
    kv::test::runEventsUntil([] { return false; }, 3000);
    // Recoveries start 300 ms apart and wait at most 1200 ms. Over 3 s that allows some retries,
    // but not an unbounded number, and never overlapping ones.
    EXPECT_GE(rig.acc->recoveries(), 2);
    EXPECT_LE(rig.acc->recoveries(), 5);
    EXPECT_FALSE(rig.acc->portOpen());
    EXPECT_GE(countOf(rig.received(), "STATUS|INACTIVE"), 1);
}

TEST(Acceptors, RecoveryReopensThePort)
{
    Rig rig;
    rig.startUp();
    // A write failure reported by a handler: the port is closed and opened
    // again, discovery runs and polling comes back.
    rig.acc->scheduleRecovery("WriteFile function failed");
    // A second request while one is already pending adds no new recovery. recoveries() stays at 1.
    rig.acc->scheduleRecovery("WriteFile function failed"); // folded into the first
    // The first wait sees the recovery happen, with polling dropped. The second wait sees polling
    // brought back.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->recoveries() == 1 && !rig.acc->state().coinPoll; }, 5000));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->state().coinPoll && rig.acc->state().billPoll; }, 30000));
    EXPECT_EQ(rig.acc->recoveries(), 1);
    EXPECT_TRUE(rig.acc->portOpen());
    // There are two ACTIVE statuses: one from start-up and one from the reopen after recovery.
    EXPECT_EQ(countOf(rig.received(), "STATUS|ACTIVE"), 2);
    // Only the serial port's own exception type counts as a line failure that calls for recovery.
    EXPECT_TRUE(TAcceptors::isSerialFailure(std::make_exception_ptr(cctalk::EComPort("x"))));
    EXPECT_FALSE(TAcceptors::isSerialFailure(std::make_exception_ptr(std::runtime_error("other"))));
}

TEST(Acceptors, DamagedCashFileIsKeptAsideAndReadAsZero)
{
    kv::test::TempDir dir{"kiostar-cash"};
    CashTotalStore store(QString::fromStdString(dir.path() + "/CashTotal"));
    // A file that does not exist yet reads as 0.
    EXPECT_EQ(store.load(), 0);
    ASSERT_TRUE(store.save(1234));
    EXPECT_EQ(store.load(), 1234);
    // Not digits, and more digits than a 64-bit total holds: both are
    // damaged, read as 0 without being summed.
    for (const char* text : {"12x\n", "123456789012345678901234567890\n"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(store.save(1234));
        ASSERT_TRUE(kv::writeFileAtomic(dir.path() + "/CashTotal", text));
        EXPECT_EQ(store.load(), 0);
    }
    ASSERT_TRUE(kv::writeFileAtomic(dir.path() + "/CashTotal", "999999999999999999\n"));
    // 999999999999999999 is below the largest signed 64-bit value, about 9.22 × 10^18, so it is
    // read as it is.
    EXPECT_EQ(store.load(), 999999999999999999) << "18 digits still fit";
    // Each damaged read leaves a file with ".bad-" in its name. The two damaged texts give 2, and
    // the 18-digit file adds none.
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        aside += e.path().filename().string().find(".bad-") != std::string::npos;
    EXPECT_EQ(aside, 2);
}

TEST(Acceptors, TheLargestSequenceNumberIsFollowedByOneTheReaderTakes)
{
    // Both files at the largest number the reader takes: the next write
    // numbers them again, the newer one still the higher, and nothing is
    // set aside or lost.
    kv::test::TempDir dir{"kiostar-cash"};
    const std::string total = dir.path() + "/CashTotal";
    // The total file is 500 cents, a sequence line and a coin line with counter 7. The pending
    // file has one credit and a sequence number one lower.
    ASSERT_TRUE(kv::writeFileAtomic(total, "500\nseq 999999999999999999\ncoin 658188 7\n"));
    ASSERT_TRUE(kv::writeFileAtomic(total + ".pending", "CREDITCOIN|1.00\nseq 999999999999999998\n"));
    {
        CashTotalStore store(QString::fromStdString(total));
        EXPECT_EQ(store.load(), 500);
        DeviceMark mark;
        mark.counter = 8;
        // Crediting 200 cents with counter 8 for that coin device gives 500 + 200 = 700. This
        // forces a write past the largest sequence number.
        EXPECT_EQ(store.credit(200, 658188, false, mark), 700);
    }
    CashTotalStore again(QString::fromStdString(total));
    EXPECT_EQ(again.load(), 700);
    EXPECT_EQ(again.loadPending(), std::deque<std::string>{"CREDITCOIN|1.00"});
    // The device mark read back has the new counter, 8, and not the 7 written before.
    EXPECT_EQ(again.loadMarks().at({658188, false}).counter, 8);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
}

TEST(Acceptors, TheLastSaleTravelsWithEveryWriteOfTheTotal)
{
    kv::test::TempDir dir{"kiostar-cash"};
    const QString path = QString::fromStdString(dir.path() + "/CashTotal");
    {
        CashTotalStore store(path);
        EXPECT_EQ(store.lastSale(), 0);
        // The second argument records a last sale of 42. The next save without it keeps 42.
        ASSERT_TRUE(store.save(0, 42));
        ASSERT_TRUE(store.save(100));   // a coin after the sale
    }
    // A later run reads both; the credits' file written after carries it too.
    CashTotalStore again(path);
    EXPECT_EQ(again.load(), 100);
    EXPECT_EQ(again.lastSale(), 42);
    ASSERT_TRUE(again.savePending({"CREDITCOIN|1.00"}));
    // The total is replaced with a file numbered 1 that has no sale in it. The test expects the
    // pending file written just before to count as the newer one, and to supply 42.
    ASSERT_TRUE(kv::writeFileAtomic(dir.path() + "/CashTotal", "100\nseq 1\n"));
    EXPECT_EQ(CashTotalStore(path).lastSale(), 42) << "the newer of the two files holds";
}

TEST(Acceptors, AnUnsavedCashTotalIsSavedLaterAndShownMeanwhile)
{
    // The total's folder is gone: the credit stays in memory, the page and
    // the log say it is not saved, and it is saved once it can be.
    Rig rig;
    kv::test::TempDir dir{"kiostar-unsaved"};
    // Data is never created before the first credit, so the store cannot write its file.
    const std::string folder = dir.path() + "/Data";
    CashTotalStore store(QString::fromStdString(folder + "/CashTotal"));
    TAcceptors::Hooks hooks;
    // Every send is reported as delivered, so nothing is queued and only the cash file is under
    // test.
    hooks.sendToVantlow = [](const std::string&) { return true; };
    TAcceptors acc(
        [](cctalk::TimerService& t) {
            return std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), t);
        },
        std::move(hooks), &store);
    QWidget form;
    form.setObjectName("FVendrikalo");
    auto* tab = new QWidget(&form);
    (new QVBoxLayout(&form))->addWidget(tab);
    AcceptorsPage page(tab);
    page.attach(&acc);
    form.resize(1100, 720);
    form.show();
    auto* label = form.findChild<QLabel*>("Label_CashWarning");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isHidden());
    // The handler is called directly, and 2.00 gives CashTotal 200 even though the save fails.
    acc.CCTalk1CoinEvent(1, 2.0, "");
    EXPECT_EQ(CashTotal, 200);
    EXPECT_TRUE(store.unsaved());
    EXPECT_TRUE(acc.state().cashWarning.startsWith("Cash total 2.00 not saved")) << acc.state().cashWarning.toStdString();
    EXPECT_FALSE(label->isHidden());
    // The page's label shows exactly the warning the acceptors hold.
    EXPECT_EQ(label->text(), acc.state().cashWarning);
    if (const char* shots = std::getenv("KV_SCREENSHOT_DIR"))
        form.grab().save(QString::fromLocal8Bit(shots) + "/acceptors-cash-unsaved.png");
    acc.CCTalk1CoinEvent(2, 0.5, "");
    // A second coin is credited first, then the folder is created. The retry saves 200 + 50 = 250
    // cents, and the warning clears without another coin.
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return !store.unsaved(); }, 5000));
    kv::test::runEventsUntil([&] { return acc.state().cashWarning.isEmpty(); }, 3000);
    EXPECT_TRUE(acc.state().cashWarning.isEmpty());
    EXPECT_TRUE(label->isHidden());
    EXPECT_EQ(store.load(), 250);
}

TEST(Acceptors, TheStopInhibitsEveryChannelAndCreditsWhatCameBefore)
{
    Rig rig;
    rig.startUp();
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(6); }));
    // A 2.00 coin and a 5.00 note are inserted before the stop.
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertBill(1, false); }));
    rig.acc->StopPolling();
    EXPECT_TRUE(rig.simB.waitFor([](ccsim::Simulator& s) {
        // After the stop, every coin and bill channel is inhibited and the bill validator's master
        // enable is off.
        return s.coin().inhibitMask == 0 && s.bill().inhibitMask == 0 && !s.bill().masterEnabled;
    }, 5s));
    // What went in before the stop is credited; what comes after is refused
    // by the devices themselves.
    kv::test::runEventsUntil([] { return false; }, 300);
    // 200 + 500 = 700: both insertions made before the stop are credited.
    EXPECT_EQ(CashTotal, 700);
    // With every channel inhibited, the simulator refuses the insertions.
    EXPECT_FALSE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(6); }));
    EXPECT_FALSE(rig.simB.with([](ccsim::Simulator& s) { return s.insertBill(2, false); }));
    // Polling stays off: the watchdog does not bring it back.
    rig.acc->Timer_RestartPollTimer();
    EXPECT_FALSE(rig.acc->state().coinPoll);
}

TEST(Acceptors, PageShowsTheDevicesAndIsFoundByPath)
{
    Rig rig;
    QWidget form;
    form.setObjectName("FVendrikalo");
    auto* tab = new QWidget(&form);
    tab->setObjectName("Tab_Acceptors");
    (new QVBoxLayout(&form))->addWidget(tab);
    AcceptorsPage page(tab);
    // The page's tab stays disabled until acceptors are attached.
    ASSERT_FALSE(tab->isEnabled());
    page.attach(rig.acc.get());
    form.resize(1100, 720);
    form.show();
    for (const char* name : {"Combo_Ports", "Combo_BaudRate", "Spin_Poll", "Button_Activate", "Button_CoreInfo",
                             "Button_OpenPort", "Button_ClosePort", "Button_SavePort", "Button_GetCoinStatus",
                             "Button_SetCoinEnable", "Button_GetBillStatus", "Button_SetBillEnable", "ListView1",
                             "Check_Coin_Poll", "Check_Bill_Poll", "Memo_Coin_Events", "Memo_Bill_Events"})
        EXPECT_NE(FindComponentByPath(QStringLiteral("FVendrikalo.") + name), nullptr) << name;
    EXPECT_EQ(form.findChild<QPushButton*>("Button_CoreInfo")->text(), "Initialize");
    EXPECT_EQ(form.findChild<QCheckBox*>("Check_Bill_Poll")->text(), "Activate");
    EXPECT_EQ(form.findChild<QTreeWidget*>("ListView1")->headerItem()->text(8), "Serial No.");
    EXPECT_FALSE(form.findChild<QPushButton*>("Button_GetBillStatus")->isEnabled()) << "no validator known yet";
    // A path without a control part throws. An unknown form gives null, and so does channel 17,
    // which is beyond the 16 channels.
    EXPECT_THROW(FindComponentByPath("FVendrikalo"), std::invalid_argument);
    EXPECT_EQ(FindComponentByPath("NoSuchForm.Combo_Ports"), nullptr);
    EXPECT_EQ(FindComponentByPath("FVendrikalo.Edit_Coin_values17"), nullptr);

    // The Activate button takes its port from the global ConfiguredPort. That global is cleared at
    // the end so that other tests do not see it.
    ConfiguredPort = rig.path(rig.simB);
    form.findChild<QPushButton*>("Button_Activate")->click();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return form.findChild<QCheckBox*>("Check_Bill_Poll")->isChecked(); }, 30000));
    // The lower-case path finds the same control, so lookup ignores case.
    auto* value2 = qobject_cast<QLineEdit*>(FindComponentByPath("fvendrikalo.edit_coin_values2"));
    ASSERT_NE(value2, nullptr);
    EXPECT_EQ(value2->text(), "0.10");
    EXPECT_FALSE(value2->isEnabled());
    EXPECT_EQ(form.findChild<QTreeWidget*>("ListView1")->topLevelItemCount(), 2);
    // Channel 6 is ticked and channel 7 is not, which matches the coin mask 0x003F.
    EXPECT_TRUE(form.findChild<QCheckBox*>("Check_Coin_enables6")->isChecked());
    EXPECT_FALSE(form.findChild<QCheckBox*>("Check_Coin_enables7")->isChecked());
    EXPECT_FALSE(form.findChild<QPushButton*>("Button_OpenPort")->isEnabled());
    // Coin channel 5 is worth 1.00.
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(5); }));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return !form.findChild<QPlainTextEdit*>("Memo_Coin_Events")->toPlainText().isEmpty(); },
                         5000));
    EXPECT_EQ(form.findChild<QPlainTextEdit*>("Memo_Coin_Events")->toPlainText(), "EventNo: 1    Value: 1.00");
    if (const char* dir = std::getenv("KV_SCREENSHOT_DIR"))
        form.grab().save(QString::fromLocal8Bit(dir) + "/acceptors.png");
    // Unticking polling by hand frees the table buttons again.
    form.findChild<QCheckBox*>("Check_Coin_Poll")->click();
    EXPECT_FALSE(rig.acc->state().coinPoll);
    EXPECT_TRUE(form.findChild<QPushButton*>("Button_GetCoinStatus")->isEnabled());
    ConfiguredPort.clear();
}

TEST(Acceptors, CashTotalSurvivesKillingTheTerminal)
{
    // Kiostar.exe itself on the simulator: three coins, SIGKILL, restart.
    kv::test::TempDir dir{"kiostar-kill"};
    const std::string msg = dir.path() + "/msg", run = dir.path() + "/run", prog = dir.path() + "/prog";
    for (const std::string& d : {msg, run, prog + "/XML"})
        std::filesystem::create_directories(d);
    ::chmod(msg.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    ccsim::PtySim sim;
    {
        std::string config = kDefaultConfigText;
        const std::string from = "port=\"COM10\"";
        // The default configuration's port is pointed at the simulator. The program then reaches
        // the device through the same extra-ports variable.
        config.replace(config.find(from), from.size(), "port=\"" + sim.path() + "\"");
        std::ofstream(prog + "/XML/Kiostar_cfg.xml") << config;
    }
    for (const char* file : {"Kiostar.exe", "DBServerDefaults.ini"})
        std::filesystem::copy_file(kv::test::binDir() + "/" + file, dir.path() + "/" + file);
    kv::test::ChildProcess::Options o;
    o.env = {{"KV_WINMSG_DIR", msg},
             {"XDG_RUNTIME_DIR", run},
             {"KIOSTAR_PROGRAM_FOLDER", prog},
             {"KV_CCTALK_EXTRA_PORTS", sim.path()},
             {"QT_QPA_PLATFORM", "offscreen"},
             // The customer pages on a port of their own: tests run side by side.
             {"KIOSTAR_CUSTOMER_PORT", std::to_string(kv::test::freeTcpPort())},
             {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
             {"XDG_CONFIG_HOME", dir.path() + "/config"},
             {"KV_REGISTRY_ROOT", dir.path() + "/registry"}};
    const std::string log1 = dir.path() + "/first.log", log2 = dir.path() + "/second.log";
    o.stderrFile = log1;
    kv::test::ChildProcess first;
    ASSERT_TRUE(first.start({dir.path() + "/Kiostar.exe"}, o)) << first.error();
    // The program is polling once the bill mask 0x000F is set. A cold start is allowed up to 60 s.
    ASSERT_TRUE(sim.waitFor([](ccsim::Simulator& s) { return s.bill().inhibitMask == 0x000F; }, 60s))
        << kv::test::slurp(log1);
    for (int i = 1; i <= 3; ++i) {
        // Coin channel 3 is worth 0.20, so the log shows 0.20, 0.40 and 0.60 after the first,
        // second and third coins.
        ASSERT_TRUE(sim.with([](ccsim::Simulator& s) { return s.insertCoin(3); }));
        const std::string want = "Cash total: 0." + std::to_string(i * 2) + "0";
        ASSERT_TRUE(kv::test::waitFor([&] { return kv::test::slurp(log1).find(want) != std::string::npos; }, 10s))
            << want << "\n" << kv::test::slurp(log1);
    }
    ::kill(first.pid(), SIGKILL);
    first.wait(10s);
    // The devices keep their masks and take money while the terminal is
    // down: four coins and a note, credited at the next start.
    for (int ch : {6, 6, 5, 3})
        ASSERT_TRUE(sim.with([ch](ccsim::Simulator& s) { return s.insertCoin(ch); }));
    ASSERT_TRUE(sim.with([](ccsim::Simulator& s) { return s.insertBill(1, false); }));
    o.stderrFile = log2;
    kv::test::ChildProcess second;
    ASSERT_TRUE(second.start({dir.path() + "/Kiostar.exe"}, o)) << second.error();
    // The second run first reads 0.60 back from the file. It then credits what was buffered: 0.60
    // + 5.20 + 5.00 = 10.80.
    EXPECT_TRUE(kv::test::waitFor(
        [&] { return kv::test::slurp(log2).find("Cash total at start: 0.60") != std::string::npos; }, 30s))
        << kv::test::slurp(log2);
    EXPECT_TRUE(kv::test::waitFor(
        [&] { return kv::test::slurp(log2).find("Cash total: 10.80") != std::string::npos; }, 60s))
        << kv::test::slurp(log2);
    // An orderly stop inhibits every channel: a coin now is handed back.
    ::kill(second.pid(), SIGTERM);
    second.wait(20s);
    EXPECT_FALSE(sim.with([](ccsim::Simulator& s) { return s.insertCoin(6); }));
}

} // namespace
} // namespace kiostar

namespace kiostar {
namespace {

TEST(Acceptors, ARestartPollsTheRememberedDevicesBeforeTheirBuffersOverflow)
{
    // Four coins while the terminal is down and four more while it reads
    // the coin table: more than the five the acceptor buffers, unless it is
    // polled before the table.
    Rig rig;
    // The first run leaves 200 cents on disk and the devices still enabled.
    ASSERT_NO_FATAL_FAILURE(firstRunStopped(rig));
    // Channels 6, 5, 4 and 3 are worth 200, 100, 50 and 20 cents. With the 5.00 note, 870 more
    // cents are inserted while the terminal is down.
    for (int ch : {6, 5, 4, 3})
        ASSERT_TRUE(rig.simB.with([ch](ccsim::Simulator& s) { return s.insertCoin(ch); }));
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertBill(1, false); }));
    // start is the simulator's time before the restart. Only frames sent after it count for this
    // run.
    const int64_t start = rig.simB.nowUs();
    rig.restart();
    ASSERT_TRUE(rig.acc->Button_ActivateClick(rig.path(rig.simB)));
    // The test waits for the frame with header 184 to the coin address 2, as the point where the
    // table read has begun. Four more 2.00 coins are inserted during that read.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return firstSent(rig.simB, 184, 2, start) >= 0; }, 30000));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(6); }));
    // 200 + 370 + 500 + 800 = 1870 cents are expected in total.
    const int64_t inserted = 200 + (200 + 100 + 50 + 20) + 500 + 4 * 200;
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return fileTotal(rig.files()) == inserted; }, 30000))
        << fileTotal(rig.files()) << " of " << inserted << "\n"
        << rig.acc->state().coinEvents.join(u'|').toStdString();
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->state().coinPoll && rig.acc->state().billPoll; }, 30000));
    // After a further 1500 ms with polling on, the total must not have grown.
    kv::test::runEventsUntil([] { return false; }, 1500);
    EXPECT_EQ(fileTotal(rig.files()), inserted) << "nothing credited twice";
    for (const QString& line : rig.acc->state().coinEvents)
        EXPECT_FALSE(line.contains("lost")) << line.toStdString();
    // This prints how long after start the first frames with headers 229 to address 2 and 159 to
    // address 40 were sent, converting microseconds to milliseconds.
    std::cout << "first polls after the activation: coin " << (firstSent(rig.simB, 229, 2, start) - start) / 1000
              << " ms, bill " << (firstSent(rig.simB, 159, 40, start) - start) / 1000 << " ms\n";
}

TEST(Acceptors, AStopBetweenTheFirstPollAndTheTableReadLosesAndDoublesNothing)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(firstRunStopped(rig));
    // 1.00 + 0.50 + 0.20 = 170 cents are inserted while the terminal is down.
    for (int ch : {5, 4, 3})
        ASSERT_TRUE(rig.simB.with([ch](ccsim::Simulator& s) { return s.insertCoin(ch); }));
    int64_t start = rig.simB.nowUs();
    rig.restart();
    ASSERT_TRUE(rig.acc->Button_ActivateClick(rig.path(rig.simB)));
    // The coins were read (held on disk with the counter) and the table
    // read begins: the terminal stops here.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return firstSent(rig.simB, 184, 2, start) >= 0; }, 30000));
    // The acceptors are dropped as soon as that frame has been sent, which stops the terminal in
    // the middle of the read.
    rig.acc.reset();
    // The file still shows only the first run's 200 cents, because the coins read so far are held
    // but not yet valued.
    EXPECT_EQ(fileTotal(rig.files()), 200) << "nothing valued before the table";
    std::string text;
    ASSERT_TRUE(kv::readFile(rig.store.path().toStdString(), text));
    // The file must contain this line, held together with the device counter.
    EXPECT_NE(text.find(" 2 5 1 3 4 1 4 3 1\n"), std::string::npos) << "held with the counter:\n" << text;
    // A 0.10 coin on channel 2 is added while the terminal is down again.
    ASSERT_TRUE(rig.simB.with([](ccsim::Simulator& s) { return s.insertCoin(2); }));
    rig.restart();
    ASSERT_TRUE(rig.acc->Button_ActivateClick(rig.path(rig.simB)));
    // 200 + 170 + 10 = 380 cents. Each coin is counted once, across both interrupted starts.
    const int64_t inserted = 200 + 100 + 50 + 20 + 10;
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return fileTotal(rig.files()) == inserted; }, 30000))
        << fileTotal(rig.files()) << "\n" << rig.acc->state().coinEvents.join(u'|').toStdString();
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->state().coinPoll; }, 30000));
    // One more start: nothing is credited again.
    rig.restart();
    ASSERT_TRUE(rig.acc->Button_ActivateClick(rig.path(rig.simB)));
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->state().coinPoll && rig.acc->state().billPoll; }, 30000));
    kv::test::runEventsUntil([] { return false; }, 1500);
    EXPECT_EQ(fileTotal(rig.files()), inserted);
}

} // namespace
} // namespace kiostar
