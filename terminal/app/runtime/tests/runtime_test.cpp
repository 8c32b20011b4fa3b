/*
 * Tests for the runtime helpers. Delay must wait its full time while still handling events,
 * without burning CPU, even across quit requests and nested calls. Timer must keep its running
 * period when told something it already knows. The date helpers must handle days stored as
 * doubles. SingleInstance must guard one program path per account through an abstract local
 * socket, and answer only exact activation requests from the same account.
 */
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
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One QCoreApplication shared by every test, created on first use and never deleted; argc and argv
// are static because the application keeps referring to them for its whole life.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "runtime_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

// CPU time of the whole process in seconds, so a test can tell a wait that sleeps from one that
// loops.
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
    // ran can only turn true if Delay runs the event loop, since this timer falls due 20 ms into
    // the 300 ms wait.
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
    // Delay runs inside exec() so the quit request meets a running loop. The quit at 20 ms must
    // not end the wait, and the timer due at 100 ms must still be handled during it. The test
    // counts on exec() returning once this handler ends.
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
    // A zero-time timer is already posted, so Delay(0) or Delay(-5) handling events would be
    // visible; processEvents then runs it, which also clears it before the next round.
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
    // This handler runs at about 10 ms inside the outer Delay(50) and itself waits 150 ms. The
    // outer call cannot return before it, so the outer wait lasts at least 10 + 150 ms although it
    // asked for 50.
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
    // The handler disables the timer, so fired stays at 1 whether the period was kept or
    // restarted; only firedAt tells them apart.
    t.setHandler([&] {
        ++fired;
        firedAt = clock.elapsed();
        t.setEnabled(false);
    });
    clock.start();
    t.setEnabled(true);
    kiostar::Delay(300);
    // Re-enabling only before the first firing, because once the handler has disabled the timer,
    // enabling would start a fresh period.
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
    // Enabling starts a 400 ms period, then the changed interval restarts it at 50 ms; firing
    // before 350 ms shows that 50 was taken.
    t.setEnabled(true);
    t.setInterval(50);
    // waitFor polls this predicate for up to 5 s; processEvents inside it is what lets the timer
    // fire.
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
    // DateTime counts days as a double, so 8 seconds is 8/86400 of a day.
    const DateTime eightAgo = now - 8.0 / 86400.0;
    EXPECT_NEAR(SecondsDiff(now, eightAgo), 8.0, 1e-4);
    EXPECT_NEAR(SecondsDiff(eightAgo, now), -8.0, 1e-4);
    struct Case { double a, b; bool same; };
    // One millisecond in days. SameMoment must take half a millisecond apart as the same moment
    // and two milliseconds as different, and equal moments must differ by exactly 0.0 seconds.
    const double ms = 1.0 / 86400000.0;
    for (auto c : {Case{now, now, true}, Case{now, now + 0.5 * ms, true},
                   Case{now, now + 2 * ms, false}, Case{0, 1, false}}) {
        EXPECT_EQ(SameMoment(c.a, c.b), c.same) << c.a << " " << c.b;
        if (c.same) {
            EXPECT_EQ(SecondsDiff(c.a, c.b), 0.0);
        }
    }
    EXPECT_DOUBLE_EQ(AddDays(10.25, 1.5), 11.75);
    // Day 0 is 1899-12-30 at midnight, so 1900-01-01 18:00 is two days plus 0.75 = 2.75.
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
    // 61 leaves room for a leap second.
    EXPECT_LT(NowSecond(), 61);
}

TEST(SingleInstance, OnePerProgramPathAndFreedWhenTheHolderDies)
{
    kv::test::TempDir dir;
    std::filesystem::create_directories(dir.file("a"));
    std::filesystem::create_directories(dir.file("b"));
    // The guard goes by the program's path, so a path spelled with ".." and "." gets the same
    // name. A false acquire with an empty error means held elsewhere, not failed.
    kiostar::SingleInstance first(dir.file("a/Kiostar.exe"));
    ASSERT_TRUE(first.acquire()) << first.error();
    // The same program reached through another spelling of its path.
    kiostar::SingleInstance second(dir.file("a/../a/./Kiostar.exe"));
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(second.error().empty());
    EXPECT_EQ(first.name(), second.name());
    // The same file name in another folder counts as another program with its own name.
    kiostar::SingleInstance copy(dir.file("b/Kiostar.exe"));
    EXPECT_TRUE(copy.acquire());
    EXPECT_NE(copy.name(), first.name());

    // A holder killed with SIGKILL leaves nothing behind that blocks.
    const std::string other = dir.file("c/Kiostar.exe");
    // The child reports through the pipe after acquire; the parent's blocking read makes sure
    // blocked.acquire is tried only while the child holds the name.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        kiostar::SingleInstance held(other);
        char ok = held.acquire() ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        // pause keeps the child holding until SIGKILL; _exit leaves the test framework's exit
        // handlers unrun in the child.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    kiostar::SingleInstance blocked(other);
    EXPECT_FALSE(blocked.acquire());
    // SIGKILL allows no cleanup; waitpid makes sure the child is gone before the retry, so success
    // shows the name is freed by the holder's death alone.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(blocked.acquire());
}

// The guard depends on the program file alone: a caller with other runtime
// and temporary folders meets the same name, and nothing is created in them.
TEST(SingleInstance, TheCallersFoldersDoNotMatter)
{
    kv::test::TempDir dir;
    const std::string program = dir.file("Kiostar.exe");
    kiostar::SingleInstance first(program);
    ASSERT_TRUE(first.acquire()) << first.error();
    // Saved to restore afterwards; an empty value is restored as unset.
    const std::string keepRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    const std::string keepTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    for (const char* variant : {"unset", "other"}) {
        SCOPED_TRACE(variant);
        // create_directories does nothing when the folders already exist from the first round.
        std::filesystem::create_directories(dir.file("other-run"));
        std::filesystem::create_directories(dir.file("other-tmp"));
        // First both variables are removed, then pointed at fresh empty folders. In each round the
        // name must be unchanged and both folders must stay empty.
        if (std::string(variant) == "unset") {
            ::unsetenv("XDG_RUNTIME_DIR");
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("XDG_RUNTIME_DIR", dir.file("other-run").c_str(), 1);
            ::setenv("TMPDIR", dir.file("other-tmp").c_str(), 1);
        }
        kiostar::SingleInstance second(program);
        EXPECT_FALSE(second.acquire());
        EXPECT_EQ(second.error(), "");
        EXPECT_EQ(second.name(), first.name());
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("other-run")));
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("other-tmp")));
    }
    keepRuntime.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
    keepTmp.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", keepTmp.c_str(), 1);
}

// The holder answers a second start of its own account, and only its
// activation request; nobody answers for a free name.
TEST(SingleInstance, ActivationRequestsOverTheGuardsSocket)
{
    using Ask = kiostar::SingleInstance::AskResult;
    using Request = kiostar::SingleInstance::Request;
    kv::test::TempDir dir;
    kiostar::SingleInstance holder(dir.file("Kiostar.exe"));
    // Before acquire nobody listens, so ask reports NoInstance within its 100 ms.
    EXPECT_EQ(kiostar::SingleInstance::ask(holder.name(), "ACTIVATE", std::chrono::milliseconds(100)), Ask::NoInstance);
    ASSERT_TRUE(holder.acquire());
    // With no caller connected, takeRequest returns None instead of blocking.
    EXPECT_EQ(holder.takeRequest(), Request::None) << "nobody called";

    // The caller waits for the answer in another process.
    auto askFromChild = [&](const std::string& text) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const char r = char(kiostar::SingleInstance::ask(holder.name(), text, std::chrono::seconds(20)));
            (void)!write(out[1], &r, 1);
            _exit(0);
        }
        close(out[1]);
        return std::make_pair(pid, out[0]);
    };
    struct Case {
        std::string text;
        Request request;
        Ask answer;
    } cases[] = {
        {"ACTIVATE", Request::Activate, Ask::Accepted},
        {"COMMANDFROMCORE\r\nCLOSE|", Request::Ignored, Ask::Refused},
        {"ACTIVATE now", Request::Ignored, Ask::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto [pid, answerFd] = askFromChild(c.text);
        Request got = Request::None;
        // Polls until takeRequest reports anything; the assignment keeps that result for the check
        // below.
        ASSERT_TRUE(kv::test::waitFor([&] { return (got = holder.takeRequest()) != Request::None; }));
        EXPECT_EQ(got, c.request);
        char answer = -1;
        EXPECT_EQ(read(answerFd, &answer, 1), 1);
        EXPECT_EQ(Ask(answer), c.answer);
        close(answerFd);
        waitpid(pid, nullptr, 0);
    }

    // A caller that connects and says nothing holds the holder only briefly.
    int mute = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, holder.name().data(), holder.name().size());
    ASSERT_EQ(connect(mute, reinterpret_cast<sockaddr*>(&addr),
                      socklen_t(offsetof(sockaddr_un, sun_path) + 1 + holder.name().size())), 0);
    QElapsedTimer t;
    t.start();
    // A caller that sends nothing still gives Ignored, within 5 s instead of hanging the holder.
    EXPECT_EQ(holder.takeRequest(), Request::Ignored);
    EXPECT_LT(t.elapsed(), 5000);
    close(mute);
}

// Another account's program is neither asked nor answered.
TEST(SingleInstance, AnotherAccountIsNeitherAskedNorAnswered)
{
    // Only root can switch a forked child to another user.
    if (geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("needs root to run a process as another user");
    using Ask = kiostar::SingleInstance::AskResult;
    kv::test::TempDir dir;
    const std::string program = dir.file("Kiostar.exe");
    const uid_t nobody = 65534;

    // A stranger holds the name: not asked.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // setgid comes before setuid, because once the user ID is dropped the group can no longer
        // be changed.
        if (setgid(65534) != 0 || setuid(nobody) != 0)
            _exit(1);
        kiostar::SingleInstance held(program);
        char ok = held.acquire() ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    kiostar::SingleInstance mine(program);
    EXPECT_FALSE(mine.acquire());
    // The name is held by another account, so askToComeForward reports OtherAccount.
    EXPECT_EQ(mine.askToComeForward(std::chrono::seconds(1)), Ask::OtherAccount);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // We hold it: a stranger's request is refused.
    ASSERT_TRUE(mine.acquire());
    pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(nobody) != 0)
            _exit(1);
        // The child's exit status carries its AskResult.
        _exit(int(kiostar::SingleInstance::ask(mine.name(), "ACTIVATE", std::chrono::seconds(20))));
    }
    kiostar::SingleInstance::Request got = kiostar::SingleInstance::Request::None;
    ASSERT_TRUE(kv::test::waitFor([&] { return (got = mine.takeRequest()) != kiostar::SingleInstance::Request::None; }));
    EXPECT_EQ(got, kiostar::SingleInstance::Request::Ignored);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // Refused, or (when its text came after the answer) no answer at all.
    EXPECT_NE(Ask(WEXITSTATUS(status)), Ask::Accepted);

    // A stranger that connects and says nothing is answered at once.
    pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(nobody) != 0)
            _exit(1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, mine.name().data(), mine.name().size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + mine.name().size())) != 0)
            _exit(2);
        pause();
        _exit(0);
    }
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(kv::test::waitFor([&] { return (got = mine.takeRequest()) != kiostar::SingleInstance::Request::None; }));
    EXPECT_EQ(got, kiostar::SingleInstance::Request::Ignored);
    EXPECT_LT(t.elapsed(), 150) << "waited for a stranger's text";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
