// Coins inserted while the GUI thread waits on a database or a printer that
// does not answer: the acceptors poll on a thread of their own, so every
// coin is credited once when the GUI thread is free again.

#include "kiostar/delay.h"
#include "kiostar/program/acceptors.h"
#include "kiostar/program/globals.h"
#include "kiostar/tickets/printers.h"

#include "cctalk/qt_line.h"
#include "ccsim/pty_sim.h"

#include "kv/atomic_file.h"
#include "kv/test/cupsd.h"
#include "kv/test/postgres.h"
#include "kv/test/qt_wait.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <iostream>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kiostar {
namespace {

// Builds the one application object on first call and never deletes it. The argument count and
// vector are static because a QCoreApplication keeps referring to them for as long as it lives.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "kiostar_acceptor_wait_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

// Only a CI value of exactly "true" counts. Under it, a PostgreSQL or CUPS server that cannot
// start fails the case instead of skipping it.
bool required() { return std::getenv("CI") && std::string(std::getenv("CI")) == "true"; }

/// The acceptors on the simulator, started through to polling.
struct Rig {
    // Each Rig has a temporary folder of its own, so every case starts with no stored cash total.
    // dir is declared before store, and members are built in declaration order, so the folder
    // exists when the store's path is made.
    kv::test::TempDir dir{"kiostar-acceptor-wait"};
    ccsim::PtySim sim;
    CashTotalStore store{QString::fromStdString(dir.path() + "/CashTotal")};
    std::unique_ptr<TAcceptors> acc;

    // The globals are reset for each Rig. Zeroing CashTotal makes the final comparisons count only
    // the coins of this round. The extra-ports variable names the simulator's pseudo-terminal, and
    // it is set only while the acceptors are constructed.
    Rig()
    {
        app();
        StandAlone = true;
        CashTotal = 0;
        WatchdogSeconds = 3600;
        ::setenv("KV_CCTALK_EXTRA_PORTS", sim.path().c_str(), 1);
        TAcceptors::Hooks hooks;
        hooks.sendToVantlow = [](const std::string&) { return true; };
        hooks.delay = [](int ms) { Delay(ms); };
        // The factory builds a ccTalk engine on a Qt serial line for whatever timer service the
        // acceptors hand it.
        acc = std::make_unique<TAcceptors>(
            [](cctalk::TimerService& t) {
                return std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), t);
            },
            std::move(hooks), &store);
        ::unsetenv("KV_CCTALK_EXTRA_PORTS");
    }
    // Activation on the simulator's port must succeed before anything else. The event loop then
    // runs until both coin and bill polling are on, waiting up to 30 s.
    void startUp()
    {
        ASSERT_TRUE(acc->Button_ActivateClick(QString::fromStdString(sim.path())));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return acc->state().coinPoll && acc->state().billPoll; }, 30000));
        // A bill table that could not be read whole under load is read
        // again 10 s later (a timer of the GUI thread), and only then is the
        // mask sent: events run while waiting.
        ASSERT_TRUE(kv::test::runEventsUntil(
            [&] { return sim.with([](ccsim::Simulator& s) { return s.bill().inhibitMask == 0x000F; }); }, 60000));
    }
};

/// A TCP port that takes connections and never says a word.
struct SilentServer {
    // An fd of -1 or a port of 0 means the socket could not be set up. The DatabaseSilent case
    // asserts that the port is above zero before using it.
    int fd = -1;
    int port = 0;
    SilentServer()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The address is zero-initialised, so sin_port is 0 and the kernel picks a free loopback
        // port. getsockname then reads that port back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // With a listen backlog, the kernel completes TCP handshakes without any accept. Clients
        // therefore connect and then wait for a greeting that never comes.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentServer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Registers a QPSQL connection under the given name and opens it. connect_timeout bounds the
// connect in seconds. The handle is returned whether or not the open worked, and callers check
// isOpen or lastError.
QSqlDatabase openDb(const QString& name, const QString& host, int port, const QString& user, const QString& password,
                    int connectTimeoutS)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(host);
    db.setPort(port);
    db.setDatabaseName(QStringLiteral("postgres"));
    db.setUserName(user);
    db.setPassword(password);
    db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(connectTimeoutS));
    db.open();
    return db;
}

// For each of three kinds of wait, eight coins go in over at least 3.6 s while the main thread is
// blocked. Each credit must reach the cash-total file during the hold and be counted exactly once
// afterwards.
TEST(AcceptorWait, CoinsWhileTheGuiThreadWaitsAreEachCreditedOnce)
{
    // Eight coins, more than the five an acceptor buffers, go in while the
    // GUI thread is held by each kind of wait.
    enum Kind { DatabaseLocked, DatabaseSilent, PrintingHangs };
    // A fresh Rig and fresh servers per kind keep one kind's state out of the next.
    for (Kind kind : {DatabaseLocked, DatabaseSilent, PrintingHangs}) {
        // Indexed by Kind: the enumerators are 0, 1 and 2, in the order of these names.
        const char* names[] = {"database locked", "database never answers", "printing hangs"};
        SCOPED_TRACE(names[kind]);
        Rig rig;
        rig.startUp();

        // What holds the GUI thread, and what lets it go.
        std::function<void()> block;
        std::function<void()> release = [] {};
        kv::test::PostgresServer pg;
        SilentServer silent;
        kv::test::CupsServer cups;
        std::unique_ptr<tickets::PrinterSystem> printers;
        // A second connection opens a transaction and holds an exclusive lock on the table for the
        // rest of the round. The blocked SELECT then waits on that lock until the 6000 ms
        // statement timeout cancels it.
        if (kind == DatabaseLocked) {
            // FAIL returns from the test, so the skip is reached only when CI does not require the
            // server.
            if (!pg.start()) {
                if (required())
                    FAIL() << pg.error();
                GTEST_SKIP() << pg.error();
            }
            ASSERT_TRUE(pg.psql("CREATE TABLE plans (id int)"));
            const QString user = QString::fromStdString(pg.superuser());
            const QString pw = QString::fromStdString(pg.password());
            QSqlDatabase locker = openDb("locker", "127.0.0.1", pg.port(), user, pw, 5);
            ASSERT_TRUE(locker.isOpen()) << locker.lastError().text().toStdString();
            QSqlQuery lock(locker);
            ASSERT_TRUE(lock.exec("BEGIN"));
            ASSERT_TRUE(lock.exec("LOCK TABLE plans IN ACCESS EXCLUSIVE MODE"));
            block = [&pg, user, pw] {
                QSqlDatabase db = openDb("waiter", "127.0.0.1", pg.port(), user, pw, 5);
                QSqlQuery q(db);
                q.exec("SET statement_timeout = 6000");
                EXPECT_FALSE(q.exec("SELECT * FROM plans")) << "the lock held the statement to its time-out";
            };
        } else if (kind == DatabaseSilent) {
            // The TCP connect succeeds, but the server never speaks. The open hangs until the 6 s
            // connect timeout and fails.
            ASSERT_GT(silent.port, 0);
            block = [&] {
                QSqlDatabase db = openDb("silent", "127.0.0.1", silent.port, "kiosk", "x", 6);
                EXPECT_FALSE(db.isOpen());
            };
        } else {
            if (!cups.start()) {
                if (required())
                    FAIL() << cups.error();
                GTEST_SKIP() << cups.error();
            }
            ASSERT_TRUE(cups.addQueue("ticketq"));
            cups.applyToThisProcess();
            // The printer system is made while CUPS still answers. SIGSTOP comes afterwards, so
            // only printers() hangs. release sends SIGCONT after the last coin, and that is what
            // lets block return.
            printers = tickets::makeCupsPrinters();
            ::kill(cups.pid(), SIGSTOP); // the print service stops answering
            block = [&] { printers->printers(); };
            release = [&] { ::kill(cups.pid(), SIGCONT); };
        }

        // The values are the coins' amounts in cents, in the same order. Their sum is 880.
        const int coins[] = {6, 5, 4, 3, 6, 2, 5, 6}; // 2.00 1.00 0.50 0.20 2.00 0.10 1.00 2.00
        const int64_t values[] = {200, 100, 50, 20, 200, 10, 100, 200};
        const int64_t inserted = 200 + 100 + 50 + 20 + 200 + 10 + 100 + 200;
        // Each credit is on disk while the GUI thread still waits: a kill
        // then loses nothing. How long each took is measured, not judged.
        std::atomic<bool> holding{true};
        // Only the inserter thread writes onDiskWhileHeld and worstMs. The main thread reads them
        // only after join.
        int onDiskWhileHeld = 0;
        qint64 worstMs = 0;
        // The first line of the store file is compared as text with the running sum. After the
        // first two coins it must read "300".
        auto totalOnDisk = [&] {
            std::string text;
            kv::readFile(rig.store.path().toStdString(), text);
            return text.substr(0, text.find('\n'));
        };
        // For each coin, the thread inserts it, waits up to 5 s for the file to show the new sum,
        // and then pads the step to 450 ms. Eight steps take at least 3600 ms.
        std::thread inserter([&] {
            int64_t sum = 0;
            for (std::size_t i = 0; i < std::size(coins); ++i) {
                QElapsedTimer t;
                t.start();
                rig.sim.with([ch = coins[i]](ccsim::Simulator& s) { return s.insertCoin(ch); });
                sum += values[i];
                const std::string want = std::to_string(sum);
                // holding is read after the wait. A credit that is seen only once the main thread
                // is free again is not counted.
                if (kv::test::waitFor([&] { return totalOnDisk() == want; }, 5s) && holding)
                    ++onDiskWhileHeld;
                worstMs = std::max(worstMs, t.elapsed());
                std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(0, 450 - t.elapsed())));
            }
            release();
        });
        QElapsedTimer held;
        held.start();
        // block runs on the main thread and runs no events. Credits that land during it must
        // therefore come from the acceptors' own polling thread.
        block();
        holding = false;
        const qint64 heldMs = held.elapsed();
        inserter.join();
        // 3500 ms sits just under the 8 × 450 = 3600 ms that the inserter needs.
        EXPECT_GE(heldMs, 3500) << "the coins went in while the GUI thread waited";
        EXPECT_EQ(onDiskWhileHeld, 8) << "credits on disk while the GUI thread waited";
        std::cout << names[kind] << ": each coin on disk within " << worstMs << " ms of its insertion\n";
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return rig.acc->state().coinEvents.size() >= 8; }, 10000))
            << rig.acc->state().coinEvents.join(u'|').toStdString();
        // Events run for another full second, with a condition that never holds, so a duplicate
        // credit would have time to raise the count checked next.
        kv::test::runEventsUntil([] { return false; }, 1000);
        EXPECT_EQ(rig.acc->state().coinEvents.size(), 8) << rig.acc->state().coinEvents.join(u'|').toStdString();
        EXPECT_EQ(CashTotal, inserted);
        EXPECT_EQ(rig.store.load(), inserted);
        std::cout << names[kind] << ": GUI thread held " << heldMs << " ms, 8 coins inserted ("
                  << inserted / 100.0 << "), credited " << CashTotal / 100.0 << "\n";
        // Removing the named connections lets the next round add connections under the same names
        // afresh.
        QSqlDatabase::removeDatabase("locker");
        QSqlDatabase::removeDatabase("waiter");
        QSqlDatabase::removeDatabase("silent");
    }
}

} // namespace
} // namespace kiostar
