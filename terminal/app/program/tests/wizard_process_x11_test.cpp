// Kiostar.exe's wizard in integrated mode on a private X server, xdotool as
// the customer's mouse and keyboard, winmsg-peer as the core program:
// - the menu program's refill request opens the wizard, and a click on its
//   Refill button sends the refill envelope from "BRWLogin", with an empty
//   code;
// - a sign-up paid through PayPal Express Checkout with the program's own
//   defaults: the terminal runs in a private network namespace whose only
//   interface carries a test address, so the network watcher reports that
//   address, the callback server listens on its default port 83 and the
//   return addresses name both; fake-payment-peer (inside the namespace)
//   plays PayPal's API and its web page, which sends WB_Pay back to "/OK".

#include "../../customer/tests/terminal_process.h"

#include "kiostar/messages.h"

#include "kv/test/certs.h"
#include "kv/test/netns.h"
#include "kv/test/support.h"
#include "kv/test/xvfb.h"
#include "kv/winmsg.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string tool(const char* name)
{
    return kv::test::binDir() + "/" + name;
}


class WizardProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kv::test::findProgram("xdotool").empty())
            KV_SERVICE_UNAVAILABLE("xdotool is not installed");
        if (!xvfb.start())
            KV_SERVICE_UNAVAILABLE(xvfb.error());
        terminal = std::make_unique<kiostar::test::TerminalFolder>(
            "kiostar-wizard", std::initializer_list<const char*>{"Kiostar.exe", "DBServerDefaults.ini"});
        folder = terminal->program;
        msg = folder + "/msg";
        o.env = terminal->env;
        o.env["DISPLAY"] = xvfb.display();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        x.env = xvfb.env();
    }

    void TearDown() override
    {
        if (kiostar.running()) {
            ::kill(kiostar.pid(), SIGTERM);
            kiostar.wait(30s);
        }
        core.stop();
    }

    /// Gateway record 1 written by gateway-records (@p args after "set"),
    /// with @p secret as its password.
    void writeRecord(const std::vector<std::string>& args, const std::string& secret)
    {
        kv::test::ChildProcess records;
        kv::test::ChildProcess::Options ro = o;
        ro.pipeStdin = true;
        std::vector<std::string> argv = {tool("gateway-records"), "--file", folder + "/Data/KiostarGateways.KConfig",
                                         "set", "--number", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--secrets-stdin");
        ASSERT_TRUE(records.start(argv, ro));
        records.writeStdin(secret + "\n");
        records.closeStdin();
        const int status = records.wait(30s);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    /// The core program, then Kiostar.exe (through @p wrap, e.g. into a
    /// network namespace): integrated mode.
    void startTerminal(const std::function<std::vector<std::string>(std::vector<std::string>)>& wrap = {})
    {
        ASSERT_TRUE(core.start({tool("winmsg-peer"), "--dir", msg, "--log", dir().file("core.log"), "BRWCore"}));
        ASSERT_TRUE(kv::test::waitFor([] { return kv::winmsg::windowExists("BRWCore"); }));
        kv::test::ChildProcess::Options ko = o;
        ko.stderrFile = dir().file("kiostar.log");
        const std::vector<std::string> argv = {dir().file("bin/Kiostar.exe")};
        ASSERT_TRUE(kiostar.start(wrap ? wrap(argv) : argv, ko)) << kiostar.error();
        ASSERT_TRUE(kv::test::waitFor([&] { return log().find("Running from") != std::string::npos; }, 60s)) << log();
        EXPECT_NE(log().find("Integrated mode"), std::string::npos) << log();
    }

    void send(const std::string& command)
    {
        std::string text = command;
        text.push_back('\0');
        ASSERT_TRUE(kv::test::waitFor(
            [&] { return kv::winmsg::send("TFVendrikalo", text) == kv::winmsg::SendResult::Delivered; }, 30s));
    }

    /// The wizard's window once it shows @p width px wide: X, Y, WIDTH, HEIGHT.
    std::map<std::string, int> wizardGeometry(int width)
    {
        std::string geometry;
        EXPECT_TRUE(kv::test::waitFor(
            [&] {
                geometry.clear();
                return kv::test::runCommand({"xdotool", "search", "--onlyvisible", "--name", "^KPay",
                                             "getwindowgeometry", "--shell"},
                                            &geometry, x) == 0 &&
                    geometry.find("WIDTH=" + std::to_string(width)) != std::string::npos;
            },
            60s))
            << geometry << log();
        std::map<std::string, int> g;
        std::istringstream in(geometry);
        for (std::string line; std::getline(in, line);)
            if (const size_t eq = line.find('='); eq != std::string::npos)
                g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        return g;
    }

    /// Clicks the wizard's Next button (left in the bottom bar) until
    /// @p done holds: a click that came before the step was filled does
    /// nothing, so the customer clicks again.
    bool clickNextUntil(const std::map<std::string, int>& g, const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (kv::test::runCommand({"xdotool", "mousemove", std::to_string(g.at("X") + 53 + 75),
                                      std::to_string(g.at("Y") + 525 - 25), "click", "1"},
                                     nullptr, x) != 0)
                return false;
            if (kv::test::waitFor(done, 3s))
                return true;
        }
        return false;
    }

    std::string log() { return kv::test::slurp(dir().file("kiostar.log")); }
    std::string coreLog() { return kv::test::slurp(dir().file("core.log")); }

    const kv::test::TempDir& dir() const { return terminal->dir; }

    kv::test::XvfbServer xvfb{"1280x1024x24"};
    std::unique_ptr<kiostar::test::TerminalFolder> terminal;
    std::string msg, folder;
    kv::test::ChildProcess::Options o, x;
    kv::test::ChildProcess core, kiostar;
};

TEST_F(WizardProcess, RefillRequestOpensTheWizardAndItsButtonSendsTheRefill)
{
    // A primary gateway record: the wizard is configured.
    ASSERT_NO_FATAL_FAILURE(writeRecord({"--id", "2", "--user", "an-login"}, "tr4ns+key"));
    ASSERT_NO_FATAL_FAILURE(startTerminal());
    send("COMMANDFROMMENU\r\nSHOWPAYSCREENREFILL|\r\nIP|10.0.0.7\r\nMAC|AA-BB\r\nUSERNAME|BOB");

    // The wizard's window, centred: its Refill button sits in the bottom bar.
    const auto g = wizardGeometry(460);
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g.at("X"), 1280 / 2 - 460 / 2);
    EXPECT_EQ(g.at("HEIGHT"), 525);
    ASSERT_TRUE(clickNextUntil(g, [&] { return coreLog().find("VKREFILL|") != std::string::npos; })) << log();
    EXPECT_EQ(coreLog().find("VKREFILL|"), coreLog().rfind("VKREFILL|")) << "sent once";
    EXPECT_NE(coreLog().find("PutClientIP\\r\\nBRWLogin\\r\\n"), std::string::npos) << coreLog();
    EXPECT_NE(coreLog().find("VKREFILL|\\r\\nIP|10.0.0.7\\r\\nMAC|AA-BB\\r\\nUSERNAME|BOB\\r\\nREFIL|\\r\\n"),
              std::string::npos)
        << coreLog();

    ::kill(kiostar.pid(), SIGTERM);
    const int status = kiostar.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
}

TEST_F(WizardProcess, PayPalSignUpWithTheDefaultCallbackPortCreatesTheAccountOnce)
{
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("network namespaces need root");
    // The terminal's host: a namespace with one interface and its address.
    kv::test::NetNamespace host("kvpp"), other("kvpq");
    if (!host.create() || !other.create())
        KV_SERVICE_UNAVAILABLE("network namespace: " + host.error() + other.error());
    const std::string address = "10.213.7.1";
    std::string error;
    ASSERT_TRUE(kv::test::makeVethPair({&host, kv::test::uniqueInterfaceName("kvp"), address + "/24"},
                                       {&other, kv::test::uniqueInterfaceName("kvq"), "10.213.7.2/24"}, &error))
        << error;

    // PayPal inside the namespace: its API over HTTPS and its web page.
    kv::test::TestCA ca;
    fs::create_directories(dir().file("ca"));
    if (!ca.create(dir().file("ca")))
        KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
    const auto cert = ca.issueServer("127.0.0.1");
    ASSERT_TRUE(cert.ok()) << ca.error();
    const std::string apiPort = std::to_string(kv::test::freeTcpPort());
    const std::string web = "http://127.0.0.1:" + std::to_string(kv::test::freeTcpPort());
    kv::test::ChildProcess payPal;
    kv::test::ChildProcess::Options po;
    po.stdoutFile = dir().file("paypal.log");
    ASSERT_TRUE(payPal.start(host.wrap({tool("fake-payment-peer"), "--cert", cert.certPath, "--key", cert.keyPath,
                                        "--port", apiPort, "--answer", "paypal", "--user", "api-user", "--password",
                                        "api-pw", "--web-port", web.substr(web.rfind(':') + 1)}),
                             po));
    auto payPalLog = [&] { return kv::test::slurp(dir().file("paypal.log")); };
    ASSERT_TRUE(kv::test::waitFor([&] { return payPalLog().find("listening") != std::string::npos; }, 30s))
        << payPalLog();

    // The terminal: PayPal at the peer, its page allowed to WB_Pay through
    // the hosts setting; the callback server and the public port at their
    // defaults.
    {
        std::ofstream config(folder + "/XML/Kiostar_cfg.xml");
        config << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Configuration>\r\n"
               << "    <payment paypal=\"https://127.0.0.1:" << apiPort << "/nvp\" ca-file=\"" << ca.caCertPath()
               << "\" paypal-web-page=\"" << web << "/cgi-bin/webscr\" paypal-web-hosts=\"" << web << "\"/>\r\n"
               << "</Configuration>\r\n";
    }
    ASSERT_NO_FATAL_FAILURE(
        writeRecord({"--id", "1", "--paypal-mode", "3", "--user", "api-user", "--currency", "USD"}, "api-pw"));
    // The host's name resolves to nothing, whatever this machine's hosts
    // file says (as on a fresh system whose hosts file lacks the name): the
    // watcher finds the host's address on its interface.
    ASSERT_NO_FATAL_FAILURE(startTerminal([&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"unshare", "--uts", "sh", "-c",
                                   "hostname kv-unnamed-" + std::to_string(::getpid()) + ".invalid && exec \"$0\" \"$@\""});
        return host.wrap(argv);
    }));
    ASSERT_TRUE(kv::test::waitFor(
        [&] {
            const std::string l = log();
            return l.find("PayPal callback server listening on port 83") != std::string::npos &&
                l.find("Network watcher: host address " + address) != std::string::npos;
        },
        60s))
        << log();

    // The login program asks for a sign-up: the customer clicks into each
    // field of step 1 (centred, 128, 194 and 260 px from the top), types BOB
    // and the password twice, and clicks Next; input that came before the
    // step was ready is typed again.
    send("COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|");
    const auto g = wizardGeometry(460);
    ASSERT_FALSE(g.empty());
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return kv::test::runCommand(args, nullptr, x) == 0;
    };
    bool checked = false;
    for (int attempt = 0; attempt < 10 && !checked; ++attempt) {
        for (const auto& [top, text] : {std::pair{128, "bob"}, {194, "s3cret"}, {260, "s3cret"}}) {
            ASSERT_TRUE(xdotool({"mousemove", std::to_string(g.at("X") + 230), std::to_string(g.at("Y") + top),
                                 "click", "1"}));
            ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
            ASSERT_TRUE(xdotool({"type", "--delay", "50", text}));
        }
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(g.at("X") + 53 + 75), std::to_string(g.at("Y") + 525 - 25),
                             "click", "1"}));
        checked = kv::test::waitFor([&] { return coreLog().find("SIGNUPCHECKUSERNAME|") != std::string::npos; }, 3s);
    }
    ASSERT_TRUE(checked) << log();
    EXPECT_NE(coreLog().find("SIGNUPCHECKUSERNAME|\\r\\nUSERNAME|BOB"), std::string::npos) << coreLog();

    // The café server offers a plan; Next takes PayPal's road, and WB_Pay
    // comes back from PayPal's page to "/OK" on the host's address, port 83.
    send(kiostar::BuildEnvelope("USERNAMEAVAILABLE|\r\nCURRENCY|$\r\nPRICEPLANS|1\r\n1|0070000001250Two hours",
                                "BRWServer"));
    ASSERT_TRUE(clickNextUntil(g, [&] { return kv::test::occurrences(coreLog(), "SIGNUPCREATEACCOUNT|") >= 1; }))
        << log() << payPalLog();
    EXPECT_EQ(kv::test::occurrences(payPalLog(), "WEB GET /cgi-bin/webscr redirected"), 1u) << payPalLog();
    EXPECT_EQ(kv::test::occurrences(payPalLog(), ",PAYERID"), 1u) << payPalLog();
    EXPECT_NE(coreLog().find("SIGNUPCREATEACCOUNT|\\r\\nUSERNAME|BOB\\r\\nPASSWORD|S3CRET\\r\\nFIRSTNAME|\\r\\n"),
              std::string::npos)
        << coreLog();

    // The same return again, from inside the terminal's host: the callback
    // server answers, and no completion is journalled or sent to PayPal (a
    // completion is journalled before the answer goes out).
    std::string replay;
    host.exec({"curl", "-sg", "-o", "/dev/null", "-w", "%{http_code}",
               "http://" + address + ":83/OK[BOB]?token=EC-TOKEN1&PayerID=PAYER0001"},
              &replay);
    EXPECT_EQ(replay, "200");
    const std::string journal = kv::test::slurp(folder + "/Data/PaymentJournal.log");
    EXPECT_EQ(kv::test::occurrences(journal, " send "), 1u) << journal;
    EXPECT_EQ(kv::test::occurrences(journal, " fulfilled "), 1u) << journal;
    EXPECT_EQ(kv::test::occurrences(payPalLog(), ",PAYERID"), 1u) << payPalLog();
    EXPECT_EQ(kv::test::occurrences(coreLog(), "SIGNUPCREATEACCOUNT|"), 1u) << coreLog();

    ::kill(kiostar.pid(), SIGTERM);
    const int status = kiostar.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    payPal.stop();
}

} // namespace
