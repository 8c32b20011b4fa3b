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

#include "kv/test/support.h"

namespace cctalk {
namespace {

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "cctalk_pty_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

/// Runs the event loop until @p cond holds or @p ms pass.
bool runUntil(const std::function<bool()>& cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

struct PtyRig {
    ccsim::PtySim sim;
    QtTimerService timers;
    std::unique_ptr<TCCTalk> cc;

    PtyRig()
    {
        app();
        ::setenv("KV_CCTALK_EXTRA_PORTS", sim.path().c_str(), 1);
        cc = std::make_unique<TCCTalk>(std::make_unique<QtSerialLine>(), timers);
        ::unsetenv("KV_CCTALK_EXTRA_PORTS");
        cc->SetPort(sim.path());
    }
};

TEST(Pty, BothDevicesFoundAndIdentifiedInTime)
{
    PtyRig rig;
    rig.sim.with([](ccsim::Simulator& s) { s.setEcho(true, 3); });
    ASSERT_TRUE(rig.cc->OpenPort());
    std::vector<ARR_CUSTOM_CCTALK_COREINFO> infos;
    rig.cc->onDevicesInfo = [&](TCCTalk*, const ARR_CUSTOM_CCTALK_COREINFO& d) { infos.push_back(d); };
    QElapsedTimer t;
    t.start();
    rig.cc->Initialize();
    ASSERT_TRUE(runUntil([&] { return !infos.empty(); }, 10000));
    const qint64 elapsed = t.elapsed();
    // 3 s of address polls, then seven 300 ms ticks for each device.
    EXPECT_GE(elapsed, 6800);
    EXPECT_LE(elapsed, 7800);
    runUntil([] { return false; }, 400);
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
    for (int r = br_Custom; r <= br_256000; ++r) {
        const auto rate = static_cast<TCCTalkBaudRate>(r);
        SCOPED_TRACE(baudRateValue(rate));
        rig.cc->SetBaudRate(rate);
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
    runUntil([] { return false; }, 100);
    rig.sim.hangUp();
    runUntil([] { return false; }, 1700);
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(rig.cc->isOpen());
}

TEST(Pty, PortInUseAndForeignPathsAreRefused)
{
    PtyRig first;
    ASSERT_TRUE(first.cc->OpenPort());
    QtTimerService timers;
    ::setenv("KV_CCTALK_EXTRA_PORTS", (first.sim.path() + ":/etc/passwd:relative").c_str(), 1);
    TCCTalk second(std::make_unique<QtSerialLine>(), timers);
    ::unsetenv("KV_CCTALK_EXTRA_PORTS");
    EXPECT_EQ(std::count(second.PortList().begin(), second.PortList().end(), "/etc/passwd"), 0)
        << "only character devices are listed";
    second.SetPort(first.sim.path());
    EXPECT_THROW(second.OpenPort(), EComPort);
    EXPECT_TRUE(first.cc->isOpen());
}

} // namespace
} // namespace cctalk
