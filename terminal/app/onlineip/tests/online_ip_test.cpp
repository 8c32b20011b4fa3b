/*
 * Tests TOnlineIP against fake AddressSource objects while driving the Qt event loop with
 * kv::test::runEventsUntil. ScriptedSource hands out a fixed list of answers and counts look-ups.
 * The tests shrink DispatchInterval to 2 ms, then wait until the source has been asked once more
 * than its script is long. GatedSource blocks every look-up on a condition variable. This shows
 * that look-ups run off the owner's thread, one at a time, and that an answer arriving after the
 * watcher is destroyed is dropped. Further tests cover the watch timer (found by its object name),
 * a handler that throws, and IsLoopbackIP.
 */
#include "kv/test/qt_wait.h"
#include "kiostar/online_ip.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kiostar;

namespace {

// Creates the one QCoreApplication on first call and never deletes it, so every test shares it.
// argc and argv are static because Qt requires them to stay valid for the application's whole
// life.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "online_ip_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

void pumpFor(int ms)
{
    // The predicate never holds, so events are processed for the whole ms.
    kv::test::runEventsUntil([] { return false; }, ms);
}

// One answer of the address source: the addresses of the host's name and of
// its interfaces, or a failure.
struct Answer {
    QStringList host;
    QStringList interfaces;
    bool fail = false;
};

// Builds a successful answer; interfaces default to none, which is the "nothing up" case.
Answer name(QStringList host, QStringList interfaces = {})
{
    Answer a;
    a.host = std::move(host);
    a.interfaces = std::move(interfaces);
    return a;
}

Answer failure()
{
    Answer a;
    a.fail = true;
    return a;
}

// Gives the scripted answers in order, one per look-up; the last one stays.
class ScriptedSource : public AddressSource {
public:
    explicit ScriptedSource(std::vector<Answer> script) : script_(std::move(script)) {}

    QStringList HostAddresses() override
    {
        std::lock_guard lock(mutex_);
        // Clamps the index so the last answer repeats: with two answers, look-ups 0, 1, 2 and 3
        // take answers 0, 1, 1 and 1. The script must not be empty, or size() - 1 wraps around.
        current_ = script_[std::min(lookups_, script_.size() - 1)];
        // Counted before the throw, so a failed look-up still counts toward the waits in the
        // tests.
        ++lookups_;
        if (current_.fail)
            throw std::runtime_error("resolver broke");
        return current_.host;
    }
    QStringList InterfaceAddresses() override
    {
        std::lock_guard lock(mutex_);
        // Returns the interfaces of the answer chosen by the latest HostAddresses call, so the two
        // calls of one look-up agree; before any look-up the list is empty.
        return current_.interfaces;
    }
    size_t lookups()
    {
        std::lock_guard lock(mutex_);
        return lookups_;
    }

private:
    std::mutex mutex_;
    std::vector<Answer> script_;
    Answer current_;
    size_t lookups_ = 0;
};

QTimer* watchTimer(TOnlineIP& w)
{
    // Returns null if the watcher has no child timer with that object name.
    return w.findChild<QTimer*>(QStringLiteral("WatchTimer"));
}

} // namespace

TEST(OnlineIP, AddressAndOnlineStateFollowTheSourceAndOnChangedComesOnlyOnFlips)
{
    app();
    struct Case {
        const char* what;
        std::vector<Answer> script;
        QString ip;
        bool online;
        std::vector<std::string> events; ///< "ip <IP>" and "on|off <IP>" in order
    } cases[] = {
        {"one address", {name({"10.0.0.5"})}, "10.0.0.5", true, {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"several addresses: the last", {name({"10.0.0.5", "192.168.7.20", "10.1.2.3"})}, "10.1.2.3", true,
         {"ip 10.1.2.3", "on 10.1.2.3"}},
        {"the name does not resolve: the last interface address", {name({}, {"192.168.7.20", "10.0.0.5"})},
         "10.0.0.5", true, {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"the name does not resolve and no interface is up", {name({}, {"127.0.0.1"})}, "", false, {}},
        {"127.0.0.1 only, no interface", {name({"127.0.0.1"})}, "127.0.0.1", false, {"ip 127.0.0.1"}},
        {"127.0.1.1 only, no interface: all of 127/8 is offline", {name({"127.0.1.1"})}, "127.0.1.1", false,
         {"ip 127.0.1.1"}},
        {"loopback only: the last interface address", {name({"127.0.1.1"}, {"192.168.7.20", "10.0.0.5"})}, "10.0.0.5",
         true, {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"loopback entries of the name are passed over", {name({"10.0.0.5", "127.0.1.1"}, {"192.168.7.20"})},
         "10.0.0.5", true, {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"an interface in 127/8 does not count", {name({"127.0.1.1"}, {"10.0.0.5", "127.0.0.9"})}, "10.0.0.5", true,
         {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"text that is no address is skipped", {name({"10.0.0.5", "host.example", "10.0.0.256", " 10.0.0.7", ""})},
         "10.0.0.5", true, {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"a change while online: new address, no OnChanged", {name({"10.0.0.5"}), name({"10.0.0.6"})}, "10.0.0.6", true,
         {"ip 10.0.0.5", "on 10.0.0.5", "ip 10.0.0.6"}},
        {"no change: nothing after the first flip", {name({"10.0.0.5"}), name({"10.0.0.5"}), name({"10.0.0.5"})}, "10.0.0.5",
         true, {"ip 10.0.0.5", "on 10.0.0.5"}},
        {"online, then the name stops resolving", {name({"10.0.0.5"}), name({})}, "", false,
         {"ip 10.0.0.5", "on 10.0.0.5", "ip ", "off "}},
        {"online, then loopback only", {name({"10.0.0.5"}), name({"127.0.0.1"})}, "127.0.0.1", false,
         {"ip 10.0.0.5", "on 10.0.0.5", "ip 127.0.0.1", "off 127.0.0.1"}},
        {"online, offline, online again", {name({"10.0.0.5"}), name({}), name({"10.0.0.7"})}, "10.0.0.7", true,
         {"ip 10.0.0.5", "on 10.0.0.5", "ip ", "off ", "ip 10.0.0.7", "on 10.0.0.7"}},
        {"offline to offline: address events only", {name({"127.0.0.1"}), name({})}, "", false, {"ip 127.0.0.1", "ip "}},
        {"a failed look-up changes nothing", {name({"10.0.0.5"}), failure(), name({"10.0.0.5"})}, "10.0.0.5", true,
         {"ip 10.0.0.5", "on 10.0.0.5"}},
    };
    // Each case gets a fresh source and watcher, so events and state never leak between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<ScriptedSource>(c.script);
        TOnlineIP watcher(nullptr, source);
        std::vector<std::string> events;
        // Records the state after each flip as "on <ip>" or "off <ip>", and checks that the
        // handler runs on the application thread with the watcher as sender.
        watcher.OnChanged = [&](QObject* sender) {
            EXPECT_EQ(sender, &watcher);
            EXPECT_EQ(QThread::currentThread(), app().thread());
            events.push_back((watcher.Online() ? "on " : "off ") + watcher.IP().toStdString());
        };
        // Checks that IP() already holds the new address when the signal fires.
        QObject::connect(&watcher, &TOnlineIP::addressChanged, [&](const QString& ip) {
            EXPECT_EQ(ip, watcher.IP());
            events.push_back("ip " + ip.toStdString());
        });
        // Before the event loop runs, no look-up has applied anything.
        EXPECT_FALSE(watcher.Online());
        EXPECT_TRUE(watcher.IP().isEmpty());
        watcher.SetDispatchInterval(2);
        // Look-ups run one after the other, so once the source is asked for
        // one answer past the script, every scripted answer was applied.
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->lookups() > c.script.size(); }));
        EXPECT_EQ(watcher.IP(), c.ip);
        EXPECT_EQ(watcher.Online(), c.online);
        EXPECT_EQ(events, c.events);
    }
}

TEST(OnlineIP, WatchTimerFollowsEnabledAndDispatchInterval)
{
    app();
    auto source = std::make_shared<ScriptedSource>(std::vector<Answer>{name({"10.0.0.5"})});
    TOnlineIP watcher(nullptr, source);
    QTimer* timer = watchTimer(watcher);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(watcher.Enabled());
    EXPECT_EQ(watcher.DispatchInterval(), 1000u);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);

    // The same value leaves the running period alone.
    pumpFor(60);
    watcher.SetDispatchInterval(1000);
    watcher.SetEnabled(true);
    EXPECT_TRUE(timer->isActive());
    // About 940 ms should remain; a timer restarted by either setter would show close to 1000.
    EXPECT_LT(timer->remainingTime(), 990);

    // 0 stops the watcher: no look-up starts any more.
    watcher.SetDispatchInterval(2);
    // Waits until a few look-ups have run at 2 ms before stopping.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->lookups() >= 3; }));
    watcher.SetDispatchInterval(0);
    EXPECT_FALSE(timer->isActive());
    pumpFor(100); // a look-up in flight finishes
    // The count is read after the in-flight look-up has had time to finish; a steady count over
    // the next 200 ms shows no new look-up started.
    const size_t stopped = source->lookups();
    pumpFor(200);
    EXPECT_EQ(source->lookups(), stopped);

    // Back to 1000: the watcher runs again with the full period.
    watcher.SetDispatchInterval(1000);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->lookups() > stopped; }));

    watcher.SetEnabled(false);
    EXPECT_FALSE(timer->isActive());
    watcher.SetEnabled(true);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);

    // Beyond what a timer can hold: the longest period it can.
    watcher.SetDispatchInterval(0xFFFFFFFFu);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), INT_MAX);
}

namespace {

// Holds every look-up until the test lets it go; records the threads it ran
// on and how many ran at once.
class GatedSource : public AddressSource {
public:
    // Records the calling thread and the number of concurrent calls, then blocks until release()
    // grants a permit. Each permit lets exactly one blocked look-up return.
    QStringList HostAddresses() override
    {
        std::unique_lock lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        ++started_;
        released_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
        --running_;
        // Returns one address, the one set by the latest release(). release("") yields a list
        // holding one empty string.
        return {address_};
    }
    QStringList InterfaceAddresses() override { return {}; }

    // The address is shared, so a second release() before the look-up wakes overwrites the first
    // one's address.
    void release(const QString& address)
    {
        std::lock_guard lock(mutex_);
        address_ = address;
        ++permits_;
        released_.notify_all();
    }
    int started()
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int maxRunning()
    {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }
    std::vector<std::thread::id> threads()
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    QString address_;
    int permits_ = 0;
    int running_ = 0;
    int maxRunning_ = 0;
    int started_ = 0;
    std::vector<std::thread::id> threads_;
};

} // namespace

TEST(OnlineIP, ALookUpRunsOffTheOwnersThreadOneAtATime)
{
    app();
    auto source = std::make_shared<GatedSource>();
    auto watcher = std::make_unique<TOnlineIP>(nullptr, source);
    int changes = 0;
    watcher->OnChanged = [&](QObject*) {
        EXPECT_EQ(QThread::currentThread(), app().thread());
        ++changes;
    };
    watcher->SetDispatchInterval(2);

    // A look-up that hangs keeps the event loop running and no other starts.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->started() == 1; }));
    bool loopRan = false;
    // A zero-delay timer that fires while the look-up hangs proves the event loop is not blocked.
    QTimer::singleShot(0, [&] { loopRan = true; });
    pumpFor(150);
    EXPECT_TRUE(loopRan);
    EXPECT_EQ(source->started(), 1);
    EXPECT_EQ(changes, 0);

    source->release("10.0.0.5");
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return watcher->Online(); }));
    EXPECT_EQ(changes, 1);
    // The second look-up starts only after the first has been applied; maxRunning of 1 confirms
    // they never overlapped.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->started() == 2; }));
    EXPECT_EQ(source->maxRunning(), 1);
    // Each look-up ran on a thread other than the test's own.
    for (std::thread::id id : source->threads())
        EXPECT_NE(id, std::this_thread::get_id());

    // The watcher goes while a look-up hangs: its answer is dropped.
    watcher.reset();
    source->release("");
    pumpFor(100);
    EXPECT_EQ(changes, 1);
}

TEST(OnlineIP, AHandlerThatThrowsDoesNotStopTheWatcher)
{
    app();
    // Online, offline, then online again gives three flips, so the throwing handler runs three
    // times.
    auto source = std::make_shared<ScriptedSource>(
        std::vector<Answer>{name({"10.0.0.5"}), name({}), name({"10.0.0.6"})});
    TOnlineIP watcher(nullptr, source);
    int changes = 0;
    watcher.OnChanged = [&](QObject*) {
        ++changes;
        throw std::runtime_error("handler broke");
    };
    watcher.SetDispatchInterval(2);
    // More than three look-ups means all three answers were applied despite each handler throwing.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->lookups() > 3; }));
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(watcher.Online());
    EXPECT_EQ(watcher.IP(), "10.0.0.6");
}

TEST(OnlineIP, LoopbackIsTheWhole127Block)
{
    // Every dotted address with first octet 127 counts, including the block's network and
    // broadcast ends.
    for (const char* ip : {"127.0.0.1", "127.0.1.1", "127.255.255.255", "127.0.0.0"})
        EXPECT_TRUE(IsLoopbackIP(ip)) << ip;
    // Empty text, neighbouring blocks, an out-of-range octet, short and leading-zero forms, and
    // names are not loopback.
    for (const char* ip : {"", "10.0.0.1", "128.0.0.1", "126.255.255.255", "0.0.0.0", "127.0.0.256", "127.1",
                           "0177.0.0.1", "localhost"})
        EXPECT_FALSE(IsLoopbackIP(ip)) << ip;
}
