/*
 * Checks how the terminal's message layer reads and sends inter-process texts. CopyDataHandler
 * turns a received text into calls on a CommandSink; here that sink is a RecordingSink, which
 * writes each call down so the table can compare them in order. BuildEnvelope's layout is checked
 * field by field. Two fixture tests start helper processes that share a runtime folder with the
 * terminal: one reads what the sends deliver, the other dispatches a message that arrives while a
 * reaction waits on the Qt event loop.
 */
#include "kiostar/messages.h"

#include "kv/log.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace kiostar;
using namespace std::chrono_literals;

namespace {

// Writes down every reaction as one text.
struct RecordingSink : CommandSink {
    // One entry per reaction, in call order. Arguments are joined with commas, so an empty value
    // shows as two adjacent commas.
    std::vector<std::string> calls;
    void PaymentSetup() override { calls.push_back("PaymentSetup"); }
    void VantlowOn() override { calls.push_back("VantlowOn"); }
    void VantlowOff() override { calls.push_back("VantlowOff"); }
    void VkHide() override { calls.push_back("VkHide"); }
    void ShowVendrikaloWB() override { calls.push_back("ShowVendrikaloWB"); }
    void ShowSignUp() override { calls.push_back("ShowSignUp"); }
    void ShowPaymentFromMenu(const std::string& title, const std::string& description, const std::string& label,
                             const std::string& label2, const std::string& submit, const std::string& cancel,
                             const std::string& ip, const std::string& mac, const std::string& username) override
    {
        calls.push_back("ShowPaymentFromMenu(" + title + "," + description + "," + label + "," + label2 + "," +
                        submit + "," + cancel + "," + ip + "," + mac + "," + username + ")");
    }
    void ShowPaymentRefillFromMenu(const std::string& ip, const std::string& mac, const std::string& username) override
    {
        calls.push_back("ShowPaymentRefillFromMenu(" + ip + "," + mac + "," + username + ")");
    }
    void ReloadGateways() override { calls.push_back("ReloadGateways"); }
    void Close() override { calls.push_back("Close"); }
    void ShowPricePlans(const Lines& reply) override
    {
        calls.push_back("ShowPricePlans(" + std::to_string(reply.size()) + " lines, PRICEPLANS=" +
                        ValueOf(reply, "PRICEPLANS") + ")");
    }
    void RejectUsername() override { calls.push_back("RejectUsername"); }
    void RejectCard(const std::string& message) override { calls.push_back("RejectCard(" + message + ")"); }
};

// A reply of the café server: the envelope with @p payload from line 13 on.
std::string reply(const std::string& payload)
{
    // Fixed number and time make every call return the same text, which the truncating case relies
    // on when it measures one reply to cut another.
    return BuildEnvelope(payload, "BRWServer", 42, 0);
}

// Appends the trailing NUL that the terminal's own sends carry, as the peer logs below show; the
// table expects it to change nothing.
std::string withNul(std::string text)
{
    text.push_back('\0');
    return text;
}

TEST(CopyDataHandler, DispatchTable)
{
    struct Case {
        std::string text;
        std::vector<std::string> calls;
    };
    // The CLOSE-with-junk case passes an explicit length so the embedded NUL and what follows
    // survive the const char* constructor. Cutting 19 characters, the 17 of USERNAMEAVAILABLE plus
    // CRLF, leaves only the 12 header lines. Three payload lines make 12 + 3 = 15. Title keeps
    // Extend|now because only the first bar splits; NOBAR has no bar and is ignored.
    const std::vector<Case> cases = {
        {"COMMANDFROMVANTLOW\r\nPAYMENTSETUP|", {"PaymentSetup"}},
        {withNul("COMMANDFROMVANTLOW\r\nVANTLOWON|"), {"VantlowOn"}},
        {"COMMANDFROMVANTLOW\nVANTLOWOFF|\n", {"VantlowOff"}},
        {"COMMANDFROMVANTLOW\rVKHIDE|", {"VkHide"}},
        {"COMMANDFROMVANTLOW\r\nSHOWVENDRIKALOWB|", {"ShowVendrikaloWB"}},
        // The header may stand anywhere in line 1; commands compare exactly.
        {"to TFVendrikalo: COMMANDFROMVANTLOW v2\r\nPAYMENTSETUP|", {"PaymentSetup"}},
        {"COMMANDFROMVANTLOW\r\npaymentsetup|", {}},
        {"COMMANDFROMVANTLOW\r\nPAYMENTSETUP", {}},
        {"COMMANDFROMVANTLOW\r\nPAYMENTSETUP| ", {}},
        {"COMMANDFROMVANTLOW", {}},
        {"COMMANDFROMVANTLOW\r\n", {}},
        {"PAYMENTSETUP|", {}},
        {"", {}},
        {"COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|", {"ShowSignUp"}},
        {"COMMANDFROMLOGIN\r\nSHOWPAYSCREENREFILL|", {}},
        // Values by name in any case, everything after the first bar, empty
        // when missing, in the order of the call whatever their order here.
        {"COMMANDFROMMENU\r\nSHOWPAYSCREEN|\r\nusername|bob\r\nTitle|Extend|now\r\nDESCRIPTION|\r\n"
         "LABEL2|b\r\nLABEL|a\r\nSUBMIT|Go\r\nIP|10.0.0.5\r\nmac|00:11\r\nNOBAR",
         {"ShowPaymentFromMenu(Extend|now,,a,b,Go,,10.0.0.5,00:11,bob)"}},
        {"COMMANDFROMMENU\r\nSHOWPAYSCREENREFILL|\r\nIP|1.2.3.4\r\nMAC|aa\r\nUSERNAME|u",
         {"ShowPaymentRefillFromMenu(1.2.3.4,aa,u)"}},
        {"COMMANDFROMCORE\r\nRELOADGATEWAYS|", {"ReloadGateways"}},
        {"COMMANDFROMCORE\r\nCLOSE|", {"Close"}},
        // Only the text before the first NUL counts.
        {std::string("COMMANDFROMCORE\r\nCLOSE|\0junk", 29), {"Close"}},
        {std::string("COMMANDFROMCORE\r\n\0CLOSE|", 24), {}},
        // Envelopes: line 13 decides; 12 lines do nothing.
        {reply("USERNAMEAVAILABLE\r\nCURRENCY|$\r\nPRICEPLANS|0"), {"ShowPricePlans(15 lines, PRICEPLANS=0)"}},
        {reply("USERNAMEAVAILABLE"), {"ShowPricePlans(13 lines, PRICEPLANS=)"}},
        {reply("USERNAMEAVAILABLE").substr(0, reply("USERNAMEAVAILABLE").size() - 19), {}},
        {reply("SIGNUPCHECKUSERNAME|USERNAMENOTAVAILABLE"), {"RejectUsername"}},
        {reply("CCNOTAVAILABLE|\r\nmessage|Card declined|05"), {"RejectCard(Card declined|05)"}},
        {reply("CCNOTAVAILABLE|"), {"RejectCard()"}},
        {reply("SOMETHINGELSE|"), {}},
    };
    // A fresh sink per case keeps one case's calls out of the next; streaming c.text names the
    // failing input.
    for (const Case& c : cases) {
        RecordingSink sink;
        CopyDataHandler(c.text, sink);
        EXPECT_EQ(sink.calls, c.calls) << c.text;
    }
}

TEST(CopyDataHandler, FailingReactionIsDropped)
{
    // Close records before throwing, which shows the reaction ran before failing; ShowPricePlans
    // throws an int, not a std::exception.
    struct Throwing : RecordingSink {
        void Close() override
        {
            RecordingSink::Close();
            throw std::runtime_error("close failed");
        }
        void ShowPricePlans(const Lines&) override { throw 42; }
    } sink;
    std::vector<std::string> logged;
    // The lambda holds the local vector by reference, so the sink is reset before the checks and
    // before the vector goes out of scope.
    kv::log::setSink([&](kv::log::Level, std::string_view line) { logged.emplace_back(line); });
    EXPECT_NO_THROW(CopyDataHandler("COMMANDFROMCORE\r\nCLOSE|", sink));
    EXPECT_NO_THROW(CopyDataHandler(reply("USERNAMEAVAILABLE\r\nPASSWORD|secret-body"), sink));
    // The handling goes on with the next message.
    EXPECT_NO_THROW(CopyDataHandler("COMMANDFROMCORE\r\nRELOADGATEWAYS|", sink));
    kv::log::setSink({});
    // The reaction did run and fail, and its failure was logged without the
    // message's body.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"Close", "ReloadGateways"}));
    // One line per failing reaction: the exception text for Close and "reaction failed" for the
    // int; RELOADGATEWAYS logs nothing.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("close failed"), std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find("reaction failed"), std::string::npos) << logged[1];
    for (const std::string& line : logged) {
        EXPECT_EQ(line.find("CLOSE|"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret-body"), std::string::npos) << line;
    }
}

TEST(Envelope, ThirteenLinesWithThePayloadLength)
{
    // UTC fixes the date line: 86400 + 3723 seconds is one day plus 1 h 2 min 3 s, 1970-01-02
    // 01:02:03.
    setenv("TZ", "UTC", 1);
    tzset();
    // The ninth line is the payload's length, 7 for a, b, CR, LF, c, d, e, and a CRLF closes the
    // payload.
    const std::string text = BuildEnvelope("ab\r\ncde", kEnvelopeSenderTerminal, 123456789, 86400 + 3723);
    EXPECT_EQ(text,
              "123456789\r\n1970-01-02 01:02:03\r\n1\r\n0\r\nPutClientIP\r\nKiostar\r\nPutServerIP\r\n"
              "BRWServer\r\n7\r\n0\r\n\r\n1\r\nab\r\ncde\r\n");
    // Twelve header lines plus two payload lines; the closing CRLF adds no empty line.
    EXPECT_EQ(SplitLines(text).size(), 14u);
    // Fresh numbers below 999999999.
    const std::string a = BuildEnvelope("x", "BRWLogin"), b = BuildEnvelope("x", "BRWLogin");
    EXPECT_NE(SplitLines(a)[0], SplitLines(b)[0]);
    EXPECT_LT(std::stoul(SplitLines(a)[0]), 999999999u);
    EXPECT_EQ(SplitLines(a)[5], "BRWLogin");
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CopyDataProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only named here; the first process test creates it after checking that a send with no
        // listener fails fast.
        folder_ = dir_.file("run");
        kv::winmsg::setRuntimeFolder(folder_);
    }
    void TearDown() override { kv::winmsg::setRuntimeFolder({}); }
    std::string tool(const std::string& name) { return kv::test::binDir() + "/" + name; }

    kv::test::TempDir dir_;
    std::string folder_;
};

// The terminal's texts as the companion programs receive them.
TEST_F(CopyDataProcessTest, CompanionProgramsReceiveCommandsAndEnvelopes)
{
    EXPECT_FALSE(WindowExists(kVantlowWindow));
    // Nobody listening: lost at once, nothing raised.
    auto start = std::chrono::steady_clock::now();
    // With no window registered the send reports NoWindow and must come back within 80 ms.
    EXPECT_EQ(SendToWindow(kVantlowWindow, TerminalCommand("VENDRIKALOON|")), kv::winmsg::SendResult::NoWindow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms);

    mkdir(folder_.c_str(), 0700);
    kv::test::ChildProcess vantlow, core;
    // Each peer registers the window named by its last argument and logs each text it receives,
    // one line per message.
    ASSERT_TRUE(vantlow.start({tool("winmsg-peer"), "--dir", folder_, "--log", dir_.file("vantlow.log"), "Vantlow"}));
    ASSERT_TRUE(core.start({tool("winmsg-peer"), "--dir", folder_, "--log", dir_.file("core.log"), "BRWCore"}));
    ASSERT_TRUE(kv::test::waitFor([] { return WindowExists("Vantlow") && WindowExists("BRWCore"); }));

    EXPECT_EQ(SendToWindow(kVantlowWindow, TerminalCommand("VENDRIKALOON|")), kv::winmsg::SendResult::Delivered);
    EXPECT_EQ(SendCommandToServer("SIGNUPCHECKUSERNAME|\r\nUSERNAME|bob"), kv::winmsg::SendResult::Delivered);
    ASSERT_TRUE(kv::test::waitFor([&] { return !readAll(dir_.file("core.log")).empty(); }));
    ASSERT_TRUE(kv::test::waitFor([&] { return !readAll(dir_.file("vantlow.log")).empty(); }));
    // Sender TFVendrikalo, then 0, then the text with CR, LF and NUL escaped: the
    // COMMANDFROMVENDRIKALO header is added and a NUL ends the text.
    EXPECT_EQ(readAll(dir_.file("vantlow.log")), "TFVendrikalo\t0\tCOMMANDFROMVENDRIKALO\\r\\nVENDRIKALOON|\\0\n");
    const std::string core_log = readAll(dir_.file("core.log"));
    // rfind at 0 tests for a prefix; the envelope's number and time change per run, so the rest is
    // searched for.
    EXPECT_EQ(core_log.rfind("TFVendrikalo\t0\t", 0), 0u) << core_log;
    // The length line reads 34: 20 for SIGNUPCHECKUSERNAME|, 2 for CRLF, 12 for USERNAME|bob.
    EXPECT_NE(core_log.find("\\r\\n1\\r\\n0\\r\\nPutClientIP\\r\\nKiostar\\r\\nPutServerIP\\r\\nBRWServer\\r\\n"
                            "34\\r\\n0\\r\\n\\r\\n1\\r\\nSIGNUPCHECKUSERNAME|\\r\\nUSERNAME|bob\\r\\n\\0\n"),
              std::string::npos)
        << core_log;
}

// A reaction that waits on the event loop (as Delay does) still receives the
// messages that arrive meanwhile, from another process, inside its wait.
TEST_F(CopyDataProcessTest, MessageDuringAWaitingReactionIsDispatchedNested)
{
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    // Provides the event loop the nested QEventLoop and timers need; argc and argv must outlive
    // the application object.
    QCoreApplication app(argc, argv);

    struct WaitingSink : RecordingSink {
        std::function<void()> startSecond;
        bool waiting = false;
        // Starts the second sender from inside the reaction, then runs a nested loop until a
        // second call is recorded, polled every 5 ms, or 5 s pass. Anything dispatched meanwhile
        // lands between ShowSignUp and ShowSignUp done.
        void ShowSignUp() override
        {
            calls.push_back("ShowSignUp");
            waiting = true;
            startSecond();
            QEventLoop wait;
            QTimer::singleShot(5000, &wait, &QEventLoop::quit);
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                if (calls.size() >= 2)
                    wait.quit();
            });
            poll.start(5);
            wait.exec();
            waiting = false;
            calls.push_back("ShowSignUp done");
        }
        // The flag tells whether this call came while ShowSignUp was inside its nested loop.
        void RejectUsername() override { calls.push_back(waiting ? "RejectUsername nested" : "RejectUsername"); }
    } sink;

    CopyDataReceiver receiver(sink);
    ASSERT_TRUE(receiver.open()) << receiver.error();
    EXPECT_TRUE(WindowExists(kTerminalWindow));

    kv::test::ChildProcess login, core;
    sink.startSecond = [&] {
        ASSERT_TRUE(core.start({tool("winmsg-send"), "--dir", folder_, "--escapes", "--nul", "--timeout-ms", "3000",
                                "TFVendrikalo",
                                "1\\r\\n2\\r\\n3\\r\\n4\\r\\n5\\r\\nBRWServer\\r\\n7\\r\\n8\\r\\n20\\r\\n0\\r\\n\\r\\n1\\r\\n"
                                "USERNAMENOTAVAILABLE\\r\\n"}));
    };
    ASSERT_TRUE(login.start({tool("winmsg-send"), "--dir", folder_, "--escapes", "--nul", "--timeout-ms", "3000",
                             "TFVendrikalo", "COMMANDFROMLOGIN\\r\\nSHOWPAYSCREEN|"}));
    // A 10 s guard ends the outer loop if three calls never arrive; the 5 ms poll below quits it
    // as soon as they do.
    QTimer::singleShot(10000, &app, &QCoreApplication::quit);
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (sink.calls.size() >= 3)
            app.quit();
    });
    done.start(5);
    app.exec();
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"ShowSignUp", "RejectUsername nested", "ShowSignUp done"}));
    EXPECT_EQ(login.wait(5s), 0);
    EXPECT_EQ(core.wait(5s), 0);
}

} // namespace
