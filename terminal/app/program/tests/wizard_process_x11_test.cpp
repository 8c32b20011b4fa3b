// Kiostar.exe's wizard in integrated mode on a private X server: the menu
// program's refill request opens the wizard, a click on its Refill button
// (xdotool as the mouse) sends the refill envelope from "BRWLogin" to the
// core program (winmsg-peer), with an empty code.

#include "../../customer/tests/terminal_process.h"

#include "kv/test/support.h"
#include "kv/test/xvfb.h"
#include "kv/winmsg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string tool(const char* name)
{
    return kv::test::binDir() + "/" + name;
}

TEST(Kiostar, RefillRequestOpensTheWizardAndItsButtonSendsTheRefill)
{
    if (kv::test::findProgram("xdotool").empty())
        KV_SERVICE_UNAVAILABLE("xdotool is not installed");
    kv::test::XvfbServer xvfb("1280x1024x24");
    if (!xvfb.start())
        KV_SERVICE_UNAVAILABLE(xvfb.error());

    kiostar::test::TerminalFolder terminal("kiostar-wizard", {"Kiostar.exe", "DBServerDefaults.ini"});
    const kv::test::TempDir& dir = terminal.dir;
    const std::string msg = terminal.program + "/msg", folder = terminal.program;
    std::map<std::string, std::string> env = terminal.env;
    env["DISPLAY"] = xvfb.display();
    env["QT_QPA_PLATFORM"] = "xcb";
    kv::test::ChildProcess::Options o;
    o.env = env;

    // A primary gateway record: the wizard is configured.
    {
        kv::test::ChildProcess records;
        o.pipeStdin = true;
        ASSERT_TRUE(records.start({tool("gateway-records"), "--file", folder + "/Data/KiostarGateways.KConfig", "set",
                                   "--number", "1", "--id", "2", "--user", "an-login", "--secrets-stdin"},
                                  o));
        records.writeStdin("tr4ns+key\n");
        records.closeStdin();
        const int status = records.wait(30s);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        o.pipeStdin = false;
    }
    // The core program runs before the terminal starts: integrated mode.
    kv::test::ChildProcess core;
    ASSERT_TRUE(core.start({tool("winmsg-peer"), "--dir", msg, "--log", dir.file("core.log"), "BRWCore"}));
    ASSERT_TRUE(kv::test::waitFor([] { return kv::winmsg::windowExists("BRWCore"); }));

    kv::test::ChildProcess kiostar;
    o.stderrFile = dir.file("kiostar.log");
    ASSERT_TRUE(kiostar.start({dir.file("bin/Kiostar.exe")}, o)) << kiostar.error();
    auto log = [&] { return kv::test::slurp(dir.file("kiostar.log")); };
    ASSERT_TRUE(kv::test::waitFor([&] { return log().find("Running from") != std::string::npos; }, 60s)) << log();
    EXPECT_NE(log().find("Integrated mode"), std::string::npos) << log();

    std::string text = "COMMANDFROMMENU\r\nSHOWPAYSCREENREFILL|\r\nIP|10.0.0.7\r\nMAC|AA-BB\r\nUSERNAME|BOB";
    text.push_back('\0');
    ASSERT_TRUE(kv::test::waitFor(
        [&] { return kv::winmsg::send("TFVendrikalo", text) == kv::winmsg::SendResult::Delivered; }, 30s));

    // The wizard's window, centred: its Refill button sits in the bottom bar.
    kv::test::ChildProcess::Options x;
    x.env = xvfb.env();
    std::string geometry;
    ASSERT_TRUE(kv::test::waitFor(
        [&] {
            geometry.clear();
            return kv::test::runCommand({"xdotool", "search", "--onlyvisible", "--name", "^KPay", "getwindowgeometry",
                                         "--shell"},
                                        &geometry, x) == 0 &&
                geometry.find("WIDTH=460") != std::string::npos;
        },
        60s))
        << geometry << log();
    std::map<std::string, int> g;
    std::istringstream in(geometry);
    for (std::string line; std::getline(in, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    EXPECT_EQ(g["X"], 1280 / 2 - 460 / 2);
    EXPECT_EQ(g["HEIGHT"], 525);
    // The request shows the window first and fills its step a moment later
    // (events go on meanwhile): a click that came too early does nothing,
    // so the customer clicks again.
    auto coreLog = [&] { return kv::test::slurp(dir.file("core.log")); };
    bool sent = false;
    for (int attempt = 0; attempt < 20 && !sent; ++attempt) {
        ASSERT_EQ(kv::test::runCommand({"xdotool", "mousemove", std::to_string(g["X"] + 53 + 75),
                                        std::to_string(g["Y"] + 525 - 25), "click", "1"},
                                       nullptr, x),
                  0);
        sent = kv::test::waitFor([&] { return coreLog().find("VKREFILL|") != std::string::npos; }, 3s);
    }
    ASSERT_TRUE(sent) << log();
    EXPECT_EQ(coreLog().find("VKREFILL|"), coreLog().rfind("VKREFILL|")) << "sent once";
    EXPECT_NE(coreLog().find("PutClientIP\\r\\nBRWLogin\\r\\n"), std::string::npos) << coreLog();
    EXPECT_NE(coreLog().find("VKREFILL|\\r\\nIP|10.0.0.7\\r\\nMAC|AA-BB\\r\\nUSERNAME|BOB\\r\\nREFIL|\\r\\n"),
              std::string::npos)
        << coreLog();

    ::kill(kiostar.pid(), SIGTERM);
    const int status = kiostar.wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    core.stop();
}

} // namespace
