/*
 * Tests window messaging between endpoints and senders in one process, each test with its own
 * runtime folder and with the log captured, so that TearDown can check that no message body marked
 * SECRET ever reached the log. The cases cover exact delivery of binary bodies with sender and
 * number, name encoding, absent and hung receivers, a message whose sender gave up never being
 * handed out later, replacement of a dead owner's socket, refusal of malformed frames, the private
 * default folder, and nested dispatch on the Qt event loop.
 */
#include "kv/winmsg.h"
#include "kv/winmsg_qt.h"

#include "kv/log.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kv::winmsg;
using namespace std::chrono_literals;

namespace {

class WinmsgTest : public ::testing::Test {
protected:
    // Every test gets a fresh fixture and so a runtime folder of its own, which keeps endpoints of
    // different tests apart.
    void SetUp() override
    {
        setRuntimeFolder(dir_.file("run"));
        kv::log::setSink([this](kv::log::Level, std::string_view line) { logged_ += std::string(line) + "\n"; });
    }
    // An empty folder restores the default lookup for code run after the test.
    void TearDown() override
    {
        kv::log::setSink({});
        setRuntimeFolder({});
        // Bodies never reach the log, whatever happened in the test.
        EXPECT_EQ(logged_.find("SECRET"), std::string::npos) << logged_;
    }

    // Runs the endpoint on a thread of its own until stopped, collecting
    // every message.
    struct Receiver {
        // Receiver keeps only a reference: the endpoint must outlive it.
        Endpoint& endpoint;
        std::vector<Message> messages;
        std::atomic<bool> stop{false};
        // Declared after the other members, so they are all set up before the constructor body
        // starts the thread.
        std::thread thread;
        explicit Receiver(Endpoint& e) : endpoint(e)
        {
            thread = std::thread([this] {
                while (!stop)
                    endpoint.waitAndDispatch(20ms, [this](const Message& m) { messages.push_back(m); });
            });
        }
        // The stop flag is read between 20 ms waits, so the join returns within about one wait; a
        // std::thread destroyed while joinable would end the program.
        ~Receiver()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    };

    // A raw socket bound at the endpoint path of @p name, listening but never
    // accepting (a hung program).
    int rawListener(const std::string& name, int backlog)
    {
        // No Endpoint has created the folder here, so it is made with the same 0700 mode that open
        // demands.
        std::string path = endpointPath(name);
        mkdir(runtimeFolder().c_str(), 0700);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        return fd;
    }

    kv::test::TempDir dir_;
    std::string logged_;
};

TEST_F(WinmsgTest, DeliversDataExactlyWithSenderAndNumber)
{
    Endpoint endpoint;
    ASSERT_TRUE(endpoint.open("Vantlow")) << endpoint.error();
    struct stat st{};
    ASSERT_EQ(stat(runtimeFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Bodies with embedded NULs, an empty one and one of exactly kMaxData bytes check that data
    // travels by its declared length, not as a C string; the explicit lengths keep the trailing
    // NULs.
    const std::vector<std::string> bodies = {
        std::string("COMMANDFROMVENDRIKALO\r\nVENDRIKALOON|\0", 37),
        std::string(),
        std::string("a\0b\0SECRET", 10),
        std::string(kMaxData, 'x'),
    };
    {
        Receiver receiver(endpoint);
        for (size_t i = 0; i < bodies.size(); ++i) {
            SendOptions options;
            options.sender = "TFVendrikalo";
            options.number = 1000 + i;
            options.timeout = 2s; // a loaded machine must not fail the test
            EXPECT_EQ(send("Vantlow", bodies[i], options), SendResult::Delivered) << i;
        }
        // The thread is stopped and joined before the messages are read, so nothing writes to the
        // vector any more.
        ASSERT_TRUE(kv::test::waitFor([&] { return receiver.messages.size() == bodies.size(); }));
        receiver.stop = true;
        receiver.thread.join();
        for (size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_EQ(receiver.messages[i].data, bodies[i]) << i;
            EXPECT_EQ(receiver.messages[i].sender, "TFVendrikalo");
            EXPECT_EQ(receiver.messages[i].number, 1000 + i);
            // Sender and receiver share this process, so the peer pid is our own.
            EXPECT_EQ(receiver.messages[i].peerPid, getpid());
        }
    }
    // One byte over kMaxData, and then a sender name one character over kMaxName, each give
    // Failed.
    EXPECT_EQ(send("Vantlow", std::string(kMaxData + 1, 'x')), SendResult::Failed);
    EXPECT_EQ(send("Vantlow", "x", {std::string(kMaxName + 1, 's'), 0, kSendTimeout}), SendResult::Failed);
}

TEST_F(WinmsgTest, NamesAreEncodedAndExact)
{
    Endpoint endpoint;
    // A name with "..", slashes, a space and a non-ASCII letter must still land as one file
    // directly in the folder.
    ASSERT_TRUE(endpoint.open("../Café Server/x")) << endpoint.error();
    EXPECT_EQ(endpoint.path().find("/..", runtimeFolder().size()), std::string::npos);
    // The last slash sitting right after the folder prefix means the encoded name holds no slash
    // of its own.
    EXPECT_EQ(endpoint.path().rfind('/'), runtimeFolder().size());
    EXPECT_TRUE(windowExists("../Café Server/x"));
    // Lookup is exact: a name differing only in case finds nothing.
    EXPECT_FALSE(windowExists("../café server/x"));
    EXPECT_FALSE(windowExists(""));
    EXPECT_FALSE(endpoint.open(""));
}

TEST_F(WinmsgTest, AbsentWindowReturnsAtOnce)
{
    auto start = std::chrono::steady_clock::now();
    // With no socket file the answer comes at once, well below the default 100 ms time limit.
    EXPECT_EQ(send("BRWCore", "SECRET"), SendResult::NoWindow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms);
    EXPECT_FALSE(windowExists("BRWCore"));
}

TEST_F(WinmsgTest, HungReceiverTimesOutWithinTheLimitOrIsBusy)
{
    // With backlog 0 the one queue slot is easily taken, so the send may be refused as Busy before
    // any wait.
    int fd = rawListener("Hung", 0);
    EXPECT_TRUE(windowExists("Hung")); // takes the one backlog slot
    auto start = std::chrono::steady_clock::now();
    SendResult result = send("Hung", "SECRET");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Nobody accepts: the queue is full (Busy at once) or the message waits
    // in it unread (Timeout after the limit). Either way within the bound.
    EXPECT_TRUE(result == SendResult::Busy || result == SendResult::Timeout) << toString(result);
    // The 100 ms default limit plus 900 ms of slack for a loaded machine.
    EXPECT_LT(elapsed, 100ms + 900ms);
    close(fd);

    // With room in the queue the frame is accepted by the kernel but never read, so no receipt
    // comes and the sender must wait out its limit, which is why at least 90 ms must pass.
    fd = rawListener("Hung2", 16);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(send("Hung2", "SECRET"), SendResult::Timeout);
    elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 90ms);
    EXPECT_LT(elapsed, 100ms + 900ms);
    close(fd);
}

// A sender told "not delivered" may send again (a credit is queued and
// resent): the first copy must then never reach the handler late.
TEST_F(WinmsgTest, MessageOfASenderThatTimedOutIsNeverHandedOut)
{
    Endpoint endpoint;
    ASSERT_TRUE(endpoint.open("Vantlow")) << endpoint.error();
    const std::string credit = "COMMANDFROMVENDRIKALO\r\nCREDITCOIN|1.00";
    // Nobody reads while the sender waits: it gives up.
    EXPECT_EQ(send("Vantlow", credit, {"TFVendrikalo", 1, 30ms}), SendResult::Timeout);
    int late = 0;
    // Five 20 ms rounds let the endpoint accept and read the late frame; lacking the sender's
    // confirmation it must hand out nothing and drop the connection.
    for (int i = 0; i < 5; ++i)
        late += endpoint.waitAndDispatch(20ms, [](const Message&) {});
    EXPECT_EQ(late, 0);
    EXPECT_TRUE(endpoint.pendingFds().empty());

    Receiver receiver(endpoint);
    EXPECT_EQ(send("Vantlow", credit, {"TFVendrikalo", 2, 2s}), SendResult::Delivered);
    ASSERT_TRUE(kv::test::waitFor([&] { return !receiver.messages.empty(); }));
    // A short pause gives a late copy of the first message time to show up before the count is
    // checked.
    std::this_thread::sleep_for(50ms);
    receiver.stop = true;
    receiver.thread.join();
    ASSERT_EQ(receiver.messages.size(), 1u);
    EXPECT_EQ(receiver.messages[0].number, 2u);
}

TEST_F(WinmsgTest, LeftoverSocketOfADeadOwnerIsReplacedLiveOneIsNot)
{
    pid_t child = fork();
    if (child == 0) {
        Endpoint endpoint;
        // _exit skips destructors, so the socket file stays behind without a listener.
        _exit(endpoint.open("BRWLogin") ? 0 : 1); // dies without removing its socket
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Exit status 0 means the child's open succeeded and left its file.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(access(endpointPath("BRWLogin").c_str(), F_OK), 0);
    // The file exists but nobody listens on it, which counts as no window.
    EXPECT_EQ(send("BRWLogin", "x"), SendResult::NoWindow);
    EXPECT_FALSE(windowExists("BRWLogin"));

    Endpoint endpoint;
    ASSERT_TRUE(endpoint.open("BRWLogin")) << endpoint.error();
    EXPECT_TRUE(windowExists("BRWLogin"));
    Endpoint second;
    // A second open of a name whose owner is alive fails and says the name is in use.
    EXPECT_FALSE(second.open("BRWLogin"));
    EXPECT_NE(second.error().find("in use"), std::string::npos);
    endpoint.close();
    EXPECT_NE(access(endpointPath("BRWLogin").c_str(), F_OK), 0);
}

TEST_F(WinmsgTest, MalformedFramesAreRefusedWithoutAMessage)
{
    Endpoint endpoint;
    ASSERT_TRUE(endpoint.open("BRWMenu"));
    // Builds a frame by hand with an empty sender name and a data length written least significant
    // byte first, so 6 becomes 06 00 00 00, followed by the given data.
    auto frame = [](uint32_t declared, const std::string& data) {
        std::string f = "KVWM";
        f += '\1';
        f += '\0';
        f += std::string("\0\0", 2); // sender length
        for (int i = 0; i < 4; ++i)
            f += static_cast<char>((declared >> (8 * i)) & 0xff);
        f += std::string(8, '\0');
        return f + data;
    };
    const std::vector<std::string> frames = {
        frame(4, "SECRET"),            // more than declared
        frame(100, "SECRET"),          // less than declared
        frame(0xffffffffu, "SECRET"),  // absurd length
        "XXXX" + frame(6, "SECRET").substr(4), // wrong magic
        "KV",                          // shorter than a header
    };
    for (const std::string& f : frames) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, endpoint.path().c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::send(fd, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
        // Three 100 ms rounds give the endpoint time to read the frame; none of them may yield a
        // message.
        int handled = 0;
        for (int i = 0; i < 3; ++i)
            handled += endpoint.waitAndDispatch(100ms, [](const Message&) {});
        EXPECT_EQ(handled, 0);
        char receipt = 0;
        // Each malformed frame is answered with the one-byte receipt 'E', and the connection is
        // then no longer pending.
        EXPECT_EQ(recv(fd, &receipt, 1, 0), 1);
        EXPECT_EQ(receipt, 'E');
        close(fd);
        EXPECT_TRUE(endpoint.pendingFds().empty());
    }
}

TEST_F(WinmsgTest, DefaultFolderMustBePrivate)
{
    // With no override and no KV_WINMSG_DIR, the folder becomes kv-winmsg under XDG_RUNTIME_DIR,
    // pointed here at the test's temporary folder.
    setRuntimeFolder({});
    const char* oldXdg = std::getenv("XDG_RUNTIME_DIR");
    std::string saved = oldXdg ? oldXdg : "";
    unsetenv("KV_WINMSG_DIR");
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    Endpoint endpoint;
    EXPECT_TRUE(endpoint.open("A")) << endpoint.error();
    endpoint.close();
    // A folder open to everyone must make open fail with an error naming it not private.
    chmod((dir_.path() + "/kv-winmsg").c_str(), 0777);
    EXPECT_FALSE(endpoint.open("A"));
    EXPECT_NE(endpoint.error().find("private"), std::string::npos);
    if (oldXdg)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// A handler that waits in a nested event loop still receives the messages
// that arrive meanwhile, inside its wait.
TEST_F(WinmsgTest, QtEndpointDispatchesNestedWhileAHandlerWaits)
{
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    // QCoreApplication keeps a reference to argc, so argc must outlive it; it gives the endpoint
    // its event loop.
    QCoreApplication app(argc, argv);
    QtEndpoint endpoint;
    ASSERT_TRUE(endpoint.open("TFVendrikalo")) << endpoint.error();
    std::vector<std::string> events;
    bool insideFirst = false;
    std::thread second;
    // The handler marks messages that arrive while "first" is waiting as nested; "boom" throws to
    // show the endpoint drops the exception and keeps dispatching.
    endpoint.setHandler([&](const Message& m) {
        events.push_back(m.data + (insideFirst ? " nested" : ""));
        if (m.data == "boom")
            throw std::runtime_error("handler error"); // dropped by the endpoint
        if (m.data == "first") {
            insideFirst = true;
            second = std::thread([] { send("TFVendrikalo", "second", {"t", 0, 2s}); });
            // The nested loop ends once "second" has arrived (three events) or after 5 s.
            QEventLoop wait;
            QTimer::singleShot(5000, &wait, &QEventLoop::quit);
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (events.size() >= 3)
                    wait.quit();
            });
            poll.start(5);
            wait.exec();
            insideFirst = false;
            events.push_back("first done");
        }
    });
    // The two sends run in order on one thread, so "boom" is dispatched before "first" is sent.
    std::thread first([] {
        send("TFVendrikalo", "boom", {"t", 0, 2s});
        send("TFVendrikalo", "first", {"t", 0, 2s});
    });
    // A 10 s limit quits the loop even if the events never come; the poll timer quits as soon as
    // all four have been recorded.
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (events.size() >= 4)
            app.quit();
    });
    done.start(5);
    app.exec();
    first.join();
    if (second.joinable())
        second.join();
    // Expected order: "second" runs inside the wait of "first", before "first done" is recorded.
    EXPECT_EQ(events, (std::vector<std::string>{"boom", "first", "second nested", "first done"}));
}

} // namespace
