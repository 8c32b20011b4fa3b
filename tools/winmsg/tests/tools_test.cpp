// The two tools as separate processes: what one sends the other logs, a hung
// program times the sender out, and another user's programs are refused in
// both directions.

#include "kv/winmsg.h"

#include "kv/test/support.h"

#include <fstream>
#include <sstream>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kv::winmsg;
using namespace std::chrono_literals;
using kv::test::ChildProcess;

namespace {

// User and group ids given to ChildProcess::Options for the processes that play the stranger.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Returns the whole file as one string. A missing or empty file gives "".
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class WinmsgToolsTest : public ::testing::Test {
protected:
    // Each test gets its own runtime folder with mode 0700. This process uses that folder too, so
    // in-process calls and tools started with `--dir folder_` see the same endpoints.
    void SetUp() override
    {
        folder_ = dir_.file("run");
        mkdir(folder_.c_str(), 0700);
        setRuntimeFolder(folder_);
    }
    void TearDown() override { setRuntimeFolder({}); }

    std::string tool(const std::string& name) { return kv::test::binDir() + "/" + name; }

    // Prepends `--dir folder_`, then returns the exit status from runCommand, allowing it 10 s.
    int sendTool(const std::vector<std::string>& args, std::string* output = nullptr, ChildProcess::Options options = {})
    {
        std::vector<std::string> argv = {tool("winmsg-send"), "--dir", folder_};
        argv.insert(argv.end(), args.begin(), args.end());
        return kv::test::runCommand(argv, output, options, 10s);
    }

    kv::test::TempDir dir_;
    std::string folder_;
};

TEST_F(WinmsgToolsTest, PeerLogsOneLinePerMessageFromAnotherProcess)
{
    ChildProcess peer;
    ASSERT_TRUE(peer.start({tool("winmsg-peer"), "--dir", folder_, "--log", dir_.file("peer.log"), "Vantlow"}));
    // Waits for the peer to register, so the send cannot return NoWindow because it ran too early.
    ASSERT_TRUE(kv::test::waitFor([] { return windowExists("Vantlow"); }));
    std::string out;
    EXPECT_EQ(sendTool({"--from", "TFVendrikalo", "--escapes", "--nul", "--timeout-ms", "2000", "Vantlow",
                        "COMMANDFROMVENDRIKALO\\r\\nVENDRIKALOON|"},
                       &out),
              0)
        << out;
    EXPECT_EQ(out, "Delivered\n");
    // Sender "TFVendrikalo", number 7 and a 2 s timeout; the 7 appears in the second log line.
    SendOptions options{"TFVendrikalo", 7, 2s};
    EXPECT_EQ(send("Vantlow", "COMMANDFROMVENDRIKALO\r\nCREDITCOIN|0.50", options), SendResult::Delivered);
    // Each expected line is 56 bytes, so a size above 90 means the second line has been written,
    // since the peer writes and flushes whole lines.
    ASSERT_TRUE(kv::test::waitFor([&] { return readAll(dir_.file("peer.log")).size() > 90; }));
    EXPECT_EQ(readAll(dir_.file("peer.log")),
              "TFVendrikalo\t0\tCOMMANDFROMVENDRIKALO\\r\\nVENDRIKALOON|\\0\n"
              "TFVendrikalo\t7\tCOMMANDFROMVENDRIKALO\\r\\nCREDITCOIN|0.50\n");

    // The peer removes its endpoint when it ends.
    peer.stop();
    EXPECT_FALSE(windowExists("Vantlow"));
    // Once the endpoint is gone, the tool prints NoWindow and exits with status 2.
    EXPECT_EQ(sendTool({"Vantlow", "x"}, &out), 2);
    EXPECT_EQ(out, "NoWindow\n");
    EXPECT_EQ(sendTool({"--exists", "Vantlow"}), 2);
}

TEST_F(WinmsgToolsTest, ProgramThatNeverTakesAMessageTimesTheSenderOut)
{
    ChildProcess peer;
    ASSERT_TRUE(peer.start({tool("winmsg-peer"), "--dir", folder_, "--no-accept", "BRWCore"}));
    ASSERT_TRUE(kv::test::waitFor([] { return access(endpointPath("BRWCore").c_str(), F_OK) == 0; }));
    auto start = std::chrono::steady_clock::now();
    // The peer registers but never accepts. The send must give up within one second (100 ms + 900
    // ms) instead of hanging with the peer.
    EXPECT_EQ(send("BRWCore", "SIGNUPCHECKUSERNAME|"), SendResult::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms + 900ms);
}

// Tests run as root; the stranger is a process running as "nobody". The
// shared folder is opened up so that only the uid check stands in the way.
TEST_F(WinmsgToolsTest, AnotherUsersProgramIsRefusedBothWays)
{
    // Skipped without root, because only root can start a child under another uid.
    if (geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("needs root to run a process as another user");
    // The parent folder must be traversable, and the runtime folder world-writable with the sticky
    // bit, so that nobody can create endpoints there.
    chmod(dir_.path().c_str(), 0755);
    chmod(folder_.c_str(), 01777);
    ChildProcess::Options asNobody;
    asNobody.uid = kNobody;
    asNobody.gid = kNogroup;

    // A stranger's endpoint never gets our message.
    const std::string strangerLog = folder_ + "/stranger.log";
    ChildProcess stranger;
    ASSERT_TRUE(stranger.start({tool("winmsg-peer"), "--dir", folder_, "--log", strangerLog, "BRWCore"}, asNobody));
    ASSERT_TRUE(kv::test::waitFor([] { return access(endpointPath("BRWCore").c_str(), F_OK) == 0; }));
    // The peer's uid differs from ours, so the message is refused instead of delivered.
    EXPECT_EQ(send("BRWCore", "SIGNUPCREATEACCOUNT|\r\nPASSWORD|secret", {"t", 0, 2s}), SendResult::PeerRejected);
    EXPECT_FALSE(windowExists("BRWCore"));
    stranger.stop();
    // An empty log shows the stranger handled nothing.
    EXPECT_EQ(readAll(strangerLog), "");

    // Nor does a stranger's program that hangs count as a window of ours.
    ChildProcess hung;
    ASSERT_TRUE(hung.start({tool("winmsg-peer"), "--dir", folder_, "--no-accept", "BRWMenu"}, asNobody));
    ASSERT_TRUE(kv::test::waitFor([] { return access(endpointPath("BRWMenu").c_str(), F_OK) == 0; }));
    std::vector<int> backlog; // fill its queue of unaccepted connections
    // Connects without blocking until one attempt fails, which means the unaccepted queue is full.
    // Each fd is stored before connect so it is closed later even when its connect fails.
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, endpointPath("BRWMenu").c_str());
        backlog.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            break;
    }
    // A full queue gives Busy; the next line checks that the stranger's endpoint still does not
    // count as our window.
    EXPECT_EQ(send("BRWMenu", "x"), SendResult::Busy);
    EXPECT_FALSE(windowExists("BRWMenu"));
    for (int fd : backlog)
        close(fd);
    hung.stop();

    // A stranger's message never reaches our handler.
    Endpoint endpoint;
    ASSERT_TRUE(endpoint.open("TFVendrikalo")) << endpoint.error();
    // Opened to everyone so the file mode does not stop the stranger; only the uid check remains
    // to refuse it.
    chmod(endpoint.path().c_str(), 0777);
    ChildProcess sender;
    ASSERT_TRUE(sender.start({tool("winmsg-send"), "--dir", folder_, "--timeout-ms", "3000", "TFVendrikalo",
                              "COMMANDFROMCORE\r\nCLOSE|"},
                             asNobody));
    int handled = 0;
    int status = -1;
    // wait returns -1 while the sender is still running. Between waits the endpoint is served, so
    // any message that got through would add to `handled`.
    while ((status = sender.wait(10ms)) == -1)
        handled += endpoint.waitAndDispatch(10ms, [](const Message&) {});
    EXPECT_EQ(handled, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The sender's own exit status must report the refusal as PeerRejected (5).
    EXPECT_EQ(WEXITSTATUS(status), 5); // PeerRejected
}

} // namespace
