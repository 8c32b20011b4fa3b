#include "kiostar/dates.h"
#include "kiostar/delay.h"
#include "kiostar/single_instance.h"
#include "kiostar/timer.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "runtime_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

TEST(Delay, RunsPostedEventsInsideWithoutSpinning)
{
    app();
    bool ran = false;
    QTimer::singleShot(20, [&] { ran = true; });
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = cpuSeconds();
    kiostar::Delay(300);
    const double cpu = cpuSeconds() - cpu0;
    EXPECT_TRUE(ran);
    EXPECT_GE(wall.elapsed(), 300);
    // A spinning wait would burn the whole 300 ms of CPU.
    EXPECT_LT(cpu, 0.1) << "CPU seconds used during a 300 ms wait";
}

TEST(Delay, AQuitRequestDuringTheWaitNeitherShortensItNorMakesItSpin)
{
    app();
    bool ranAfterQuit = false;
    qint64 waited = -1;
    double cpu = -1;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(20, [] { QCoreApplication::quit(); });
        QTimer::singleShot(100, [&] { ranAfterQuit = true; });
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = cpuSeconds();
        kiostar::Delay(300);
        cpu = cpuSeconds() - cpu0;
        waited = wall.elapsed();
    });
    QCoreApplication::exec();
    EXPECT_GE(waited, 300);
    EXPECT_TRUE(ranAfterQuit) << "events after the quit request were not handled during the wait";
    EXPECT_LT(cpu, 0.1) << "CPU seconds used during a 300 ms wait";
}

TEST(Delay, ZeroAndNegativeReturnAtOnce)
{
    app();
    for (int ms : {0, -5}) {
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        kiostar::Delay(ms);
        EXPECT_FALSE(ran) << "Delay(" << ms << ") processed events";
        QCoreApplication::processEvents();
        EXPECT_TRUE(ran);
    }
}

TEST(Delay, NestedWaitsEachWaitTheirFullTime)
{
    app();
    QElapsedTimer inner;
    qint64 innerMs = -1;
    QTimer::singleShot(10, [&] {
        inner.start();
        kiostar::Delay(150);
        innerMs = inner.elapsed();
    });
    QElapsedTimer outer;
    outer.start();
    kiostar::Delay(50);
    EXPECT_GE(innerMs, 150);
    EXPECT_GE(outer.elapsed(), 150) << "outer wait returns only after the nested handler ends";
}

TEST(Timer, EnablingARunningTimerDoesNotRestartIt)
{
    app();
    // Margins are wide: a restarted period would end 300 ms after the kept one.
    kiostar::Timer t(nullptr, 400);
    int fired = 0;
    QElapsedTimer clock;
    qint64 firedAt = -1;
    t.setHandler([&] {
        ++fired;
        firedAt = clock.elapsed();
        t.setEnabled(false);
    });
    clock.start();
    t.setEnabled(true);
    kiostar::Delay(300);
    if (fired == 0) {
        t.setEnabled(true); // already on: keeps its period
        t.setInterval(400); // same value: keeps its period
    }
    kiostar::Delay(550);
    EXPECT_EQ(fired, 1);
    EXPECT_LT(firedAt, 650) << "the period was restarted";

    // Disable then enable starts a period; a new interval restarts it with
    // the new value.
    fired = 0;
    clock.restart();
    t.setEnabled(true);
    t.setInterval(50);
    ASSERT_TRUE(kv::test::waitFor([&] {
        QCoreApplication::processEvents();
        return fired == 1;
    }, std::chrono::seconds(5)));
    EXPECT_LT(firedAt, 350) << "the new interval was not taken";
}

TEST(Dates, Helpers)
{
    using namespace kiostar;
    const DateTime now = Now();
    const DateTime eightAgo = now - 8.0 / 86400.0;
    EXPECT_NEAR(SecondsDiff(now, eightAgo), 8.0, 1e-4);
    EXPECT_NEAR(SecondsDiff(eightAgo, now), -8.0, 1e-4);
    struct Case { double a, b; bool same; };
    const double ms = 1.0 / 86400000.0;
    for (auto c : {Case{now, now, true}, Case{now, now + 0.5 * ms, true},
                   Case{now, now + 2 * ms, false}, Case{0, 1, false}}) {
        EXPECT_EQ(SameMoment(c.a, c.b), c.same) << c.a << " " << c.b;
        if (c.same) {
            EXPECT_EQ(SecondsDiff(c.a, c.b), 0.0);
        }
    }
    EXPECT_DOUBLE_EQ(AddDays(10.25, 1.5), 11.75);
    EXPECT_EQ(toDateTime(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
    EXPECT_DOUBLE_EQ(toDateTime(QDateTime(QDate(1900, 1, 1), QTime(18, 0))), 2.75);
    const QDateTime back = fromDateTime(toDateTime(QDateTime(QDate(2026, 12, 14), QTime(13, 5, 7))));
    EXPECT_EQ(back, QDateTime(QDate(2026, 12, 14), QTime(13, 5, 7)));
    const QDate today = QDate::currentDate();
    EXPECT_EQ(TodayYear(), today.year());
    EXPECT_EQ(TodayMonth(), today.month());
    EXPECT_EQ(TodayDay(), today.day());
    EXPECT_LT(NowHour(), 24);
    EXPECT_LT(NowMinute(), 60);
    EXPECT_LT(NowSecond(), 61);
}

TEST(SingleInstance, OnePerProgramPathAndFreedWhenTheHolderDies)
{
    kv::test::TempDir dir;
    std::filesystem::create_directories(dir.file("a"));
    std::filesystem::create_directories(dir.file("b"));
    kiostar::SingleInstance first(dir.file("a/Kiostar.exe"), dir.path());
    ASSERT_TRUE(first.acquire()) << first.error();
    // The same program reached through another spelling of its path.
    kiostar::SingleInstance second(dir.file("a/../a/./Kiostar.exe"), dir.path());
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(second.error().empty());
    EXPECT_EQ(first.endpointName(), second.endpointName());
    kiostar::SingleInstance copy(dir.file("b/Kiostar.exe"), dir.path());
    EXPECT_TRUE(copy.acquire());
    EXPECT_NE(copy.endpointName(), first.endpointName());

    // A holder killed with SIGKILL leaves no stale lock.
    const std::string other = dir.file("c/Kiostar.exe");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        kiostar::SingleInstance held(other, dir.path());
        char ok = held.acquire() ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    kiostar::SingleInstance blocked(other, dir.path());
    EXPECT_FALSE(blocked.acquire());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(blocked.acquire());
}

TEST(SingleInstance, WithoutRuntimeFolderUsesAPrivateFolderUnderTmp)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string keep = saved ? saved : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    kiostar::SingleInstance guard("/opt/nowhere/Kiostar.exe");
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    const std::string folder = "/tmp/kiostar-" + std::to_string(::getuid());
    EXPECT_EQ(guard.lockPath().rfind(folder + "/", 0), 0u) << guard.lockPath();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
}
