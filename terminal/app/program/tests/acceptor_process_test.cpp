// Kiostar.exe itself with kdb-server and the acceptor simulator on a pty:
// coins while the database server is stopped and the terminal is killed,
// and the first polls of a restart. What each run inserted, credited and
// flagged, and how long a coin took to reach the disk, are printed.

#include "terminal_process.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "ccsim/pty_sim.h"

#include "kv/test/support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv::test::occurrences;
using kv::test::slurp;

namespace {

/// A program folder with kdb-server (one plan), the simulator on a pty as
/// the configured acceptor port, and no cash yet.
struct ProcessRig {
    kiostar::test::TerminalFolder folder{"kiostar-acceptor-process", {"Kiostar.exe", "DBServerDefaults.ini"}};
    kiostar::test::KdbWithAdmin db;
    ccsim::PtySim sim;
    std::string program = folder.program;

    void setUp()
    {
        kiostar::test::coreApp("acceptor_process_test");
        ASSERT_NO_FATAL_FAILURE(db.start(folder));
        if (::testing::Test::IsSkipped())
            return;
        plan = db.addPlan("Hour", 2);
        ASSERT_NE(plan, "<error>");
        const std::string configPath = program + "/XML/Kiostar_cfg.xml";
        ASSERT_TRUE(kiostar::WriteDefaultConfigIfMissing(configPath));
        kiostar::TXMLConfig config(configPath, kiostar::kDefaultConfigText);
        config.WriteString("cc-talk", "port", sim.path());
        ASSERT_TRUE(config.Save()) << config.saveError();
        folder.env["KV_CCTALK_EXTRA_PORTS"] = sim.path();
    }

    /// The servers, then Kiostar.exe (first.log) through to polling and its
    /// customer pages. Fails or skips the calling test (see setUp).
    void firstRun(kv::test::ChildProcess& terminal)
    {
        ASSERT_NO_FATAL_FAILURE(setUp());
        if (::testing::Test::IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(start(terminal, "first.log"));
        ASSERT_TRUE(kv::test::waitFor([&] { return pollingReached(); }, 90s)) << log("first.log");
        ASSERT_TRUE(kv::test::waitFor([&] { return log("first.log").find("Customer pages on") != std::string::npos; }, 30s));
    }
    void start(kv::test::ChildProcess& terminal, const std::string& logName)
    {
        kv::test::ChildProcess::Options o;
        o.env = folder.env;
        o.stderrFile = folder.dir.file(logName);
        ASSERT_TRUE(terminal.start({folder.dir.file("bin/Kiostar.exe")}, o));
    }
    std::string log(const std::string& name) { return slurp(folder.dir.file(name)); }

    /// The total on disk in cents (-1: no file yet).
    int64_t totalOnDisk()
    {
        const std::string text = slurp(program + "/Data/CashTotal");
        const auto end = text.find('\n');
        if (end == std::string::npos || end == 0)
            return -1;
        return std::stoll(text.substr(0, end));
    }
    bool coin(int channel)
    {
        return sim.with([channel](ccsim::Simulator& s) { return s.insertCoin(channel); });
    }
    /// The pid of the database cluster's postmaster.
    pid_t postmaster()
    {
        for (const auto& e : fs::recursive_directory_iterator(folder.dir.file("data"), fs::directory_options::skip_permission_denied))
            if (e.path().filename() == "postmaster.pid") {
                std::ifstream in(e.path());
                long pid = 0;
                in >> pid;
                return pid_t(pid);
            }
        return -1;
    }
    /// The postmaster and its children (the sessions' backends): the
    /// whole database server of this rig.
    std::vector<pid_t> databaseProcesses()
    {
        std::vector<pid_t> pids;
        const pid_t pg = postmaster();
        if (pg <= 0)
            return pids;
        pids.push_back(pg);
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = slurp(e.path().string() + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == pg)
                pids.push_back(pid_t(std::stol(name)));
        }
        return pids;
    }
    /// When the host first sent @p header to @p address at or after @p fromUs
    /// (simulator microseconds); -1: not yet.
    int64_t firstSent(uint8_t header, uint8_t address, int64_t fromUs)
    {
        return sim.with([&](ccsim::Simulator& s) -> int64_t {
            for (const auto& e : s.log())
                if (e.fromHost && e.us >= fromUs && e.bytes.size() >= 4 && e.bytes[0] == address && e.bytes[3] == header)
                    return e.us;
            return -1;
        });
    }
    /// The coin acceptor was polled twice after its table was read, after
    /// @p fromUs: a coin it took before the second poll has been read.
    bool polledAfterTable(int64_t fromUs)
    {
        const int64_t table = firstSent(184, 2, fromUs);
        const int64_t poll = table < 0 ? -1 : firstSent(229, 2, table);
        return poll >= 0 && firstSent(229, 2, poll + 1) >= 0;
    }
    bool pollingReached()
    {
        return sim.with([](ccsim::Simulator& s) { return s.bill().inhibitMask == 0x000F && s.coin().inhibitMask == 0x003F; });
    }
    /// A request for the customer page @p path from a thread of its
    /// own: the terminal reads the price plans for it on its GUI thread.
    std::thread requestPage(std::string path)
    {
        const int port = folder.webPort;
        return std::thread([this, port, path] {
            const auto sent = std::chrono::steady_clock::now();
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv{120, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n";
                (void)!::write(fd, req.data(), req.size());
                char buf[4096];
                ssize_t n = 0;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    if (pageAnswer.empty())
                        pageAnswer.assign(buf, std::size_t(n));
            }
            ::close(fd);
            pageMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        });
    }
    std::string pageAnswer;   ///< the start of requestPage's answer
    int64_t pageMs = -1;      ///< how long it took
    std::string plan;         ///< the plan's ID
};

TEST(AcceptorProcess, CoinsWhileTheDatabaseServerIsStoppedSurviveAKill)
{
    // Fourteen coins in 40 s while the database server is stopped and a
    // customer page waits on it; then SIGKILL and a restart.
    ProcessRig rig;
    kv::test::ChildProcess first;
    ASSERT_NO_FATAL_FAILURE(rig.firstRun(first));
    if (::testing::Test::IsSkipped())
        return;
    const std::vector<pid_t> pg = rig.databaseProcesses();
    ASSERT_GE(pg.size(), 2u) << "the postmaster and the terminal's session";
    for (pid_t p : pg)
        ASSERT_EQ(::kill(p, SIGSTOP), 0);
    std::thread page = rig.requestPage("/cashin");
    const int channels[] = {6, 5, 4, 3, 2, 1, 6, 5, 4, 3, 2, 1, 6, 5};
    const int64_t values[] = {200, 100, 50, 20, 10, 5, 200, 100, 50, 20, 10, 5, 200, 100};
    int64_t inserted = 0, onDisk = 0, worstMs = 0, sumMs = 0;
    const auto stopped = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size(channels); ++i) {
        const auto at = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig.coin(channels[i]));
        inserted += values[i];
        const int64_t want = inserted;
        if (kv::test::waitFor([&] { return rig.totalOnDisk() == want; }, 5s)) {
            ++onDisk;
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
            worstMs = std::max(worstMs, ms);
            sumMs += ms;
        }
        std::this_thread::sleep_until(at + 2800ms);
    }
    std::this_thread::sleep_until(stopped + 40s);
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.wait(10s);
    const int64_t atKill = rig.totalOnDisk();
    for (pid_t p : pg)
        ::kill(p, SIGCONT);
    page.join();
    const int64_t restart = rig.sim.nowUs();
    kv::test::ChildProcess second;
    ASSERT_NO_FATAL_FAILURE(rig.start(second, "second.log"));
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.polledAfterTable(restart); }, 90s)) << rig.log("second.log");
    const std::string logs = rig.log("first.log") + rig.log("second.log");
    const size_t flagged = occurrences(logs, "Events lost");
    std::cout << "database stopped 40 s, then SIGKILL: inserted " << std::size(channels) << " coins (" << inserted
              << " cents), on disk before the kill " << atKill << " cents (" << onDisk << " coins within 5 s, mean "
              << (onDisk ? sumMs / onDisk : 0) << " ms, worst " << worstMs << " ms), after the restart "
              << rig.totalOnDisk() << " cents, flagged " << flagged << "; the page was answered after " << rig.pageMs
              << " ms: " << rig.pageAnswer.substr(0, rig.pageAnswer.find('\r')) << "\n";
    EXPECT_EQ(atKill, inserted);
    EXPECT_EQ(rig.totalOnDisk(), inserted);
    EXPECT_EQ(flagged, 0u);
    second.stop(SIGTERM, 20s);
}

TEST(AcceptorProcess, ARestartPollsTheDevicesOfTheLastRunAtOnce)
{
    // Coins while the terminal is down and in its first seconds, then a
    // coin acceptor swapped while it is down.
    ProcessRig rig;
    kv::test::ChildProcess first;
    ASSERT_NO_FATAL_FAILURE(rig.firstRun(first));
    if (::testing::Test::IsSkipped())
        return;
    ASSERT_TRUE(rig.coin(6));
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.totalOnDisk() == 200; }, 10s));
    ::kill(first.pid(), SIGKILL);
    first.wait(10s);
    for (int ch : {6, 5, 4, 3})
        ASSERT_TRUE(rig.coin(ch));
    const int64_t start = rig.sim.nowUs();
    kv::test::ChildProcess second;
    ASSERT_NO_FATAL_FAILURE(rig.start(second, "second.log"));
    // Five coins in the first seconds, one every 300 ms from the port's
    // opening: with the four before, more than the acceptor buffers unless
    // it is polled before its table is read.
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.log("second.log").find("Acceptors: port") != std::string::npos; }, 60s))
        << rig.log("second.log");
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(rig.coin(6));
        std::this_thread::sleep_for(300ms);
    }
    const int64_t inserted = 200 + 370 + 5 * 200;
    EXPECT_TRUE(kv::test::waitFor([&] { return rig.totalOnDisk() == inserted; }, 60s)) << rig.totalOnDisk();
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.pollingReached(); }, 60s));
    const double coinMs = double(rig.firstSent(229, 2, start) - start) / 1000, billMs = double(rig.firstSent(159, 40, start) - start) / 1000;
    const double tableMs = double(rig.firstSent(184, 2, start) - start) / 1000;
    const double firstFrameMs = double(rig.firstSent(242, 40, start) - start) / 1000;
    std::cout << "restart: first frame (a serial number request) " << firstFrameMs
              << " ms, first poll of the coin acceptor " << coinMs << " ms, of the bill validator " << billMs
              << " ms, coin table read from " << tableMs << " ms after Kiostar.exe started; inserted " << inserted
              << " cents, credited " << rig.totalOnDisk() << ", flagged " << occurrences(rig.log("second.log"), "Events lost")
              << "\n";
    EXPECT_EQ(occurrences(rig.log("second.log"), "Events lost"), 0u);
    ::kill(second.pid(), SIGKILL);
    second.wait(10s);

    // Swapped while the terminal is down: another serial number at address 2.
    rig.sim.with([](ccsim::Simulator& s) {
        s.coin().serial = 0x0A0B0D;
        return true;
    });
    for (int ch : {6, 6})
        ASSERT_TRUE(rig.coin(ch));
    const int64_t start3 = rig.sim.nowUs();
    kv::test::ChildProcess third;
    ASSERT_NO_FATAL_FAILURE(rig.start(third, "third.log"));
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.firstSent(253, 0, start3) >= 0; }, 60s)) << "the discovery runs";
    // Polling after the new device's table: its first reply (the baseline)
    // is in once the poll after it went out.
    ASSERT_TRUE(kv::test::waitFor([&] { return rig.polledAfterTable(start3); }, 90s)) << rig.log("third.log");
    EXPECT_EQ(rig.totalOnDisk(), inserted) << "the new device's buffer is not credited from the old counter";
    ASSERT_TRUE(rig.coin(5));
    EXPECT_TRUE(kv::test::waitFor([&] { return rig.totalOnDisk() == inserted + 100; }, 10s));
    std::cout << "swapped coin acceptor: 2 coins it took before the start not credited (its first reply is its "
                 "baseline), the next one credited; bill validator first polled "
              << double(rig.firstSent(159, 40, start3) - start3) / 1000 << " ms after the start\n";
    third.stop(SIGTERM, 20s);
}

} // namespace
