// The README's run command: scripts/run with the build already made brings up
// the database server (when built) and Kiostar.exe, which answers on its
// window-message endpoint, connects, and everything stops on Ctrl+C.

#include "kiostar/settings.h"
#include "kv/registry.h"
#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kv::test::slurp;

/// Sends one command line to cctalk-sim's control socket.
bool simCommand(const std::string& socketPath, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path)
        return ::close(fd), false;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    std::this_thread::sleep_for(100ms); // let the simulator read it before the close
    ::close(fd);
    return ok;
}

} // namespace

TEST(RunScript, BringsUpTheTerminalAndStopsEverythingOnCtrlC)
{
    kv::test::TempDir dir("kiostar-run");
    ::chmod(dir.path().c_str(), 0755); // the database server runs as its own user
    const std::string msg = dir.path() + "/msg", run = dir.path() + "/run";
    fs::create_directories(msg);
    fs::create_directories(run);
    ::chmod(msg.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    kv::winmsg::setRuntimeFolder(msg);

    // The database server on a port of this run: the run command points the
    // terminal's fresh settings at it.
    const int dbPort = kv::test::freeTcpPort();
    const int pagesPort = kv::test::freeTcpPort();
    const std::string registryRoot = dir.path() + "/registry";

    const std::string bin = kv::test::binDir();
    // A configuration that names no acceptor present on this PC: the run
    // command attaches the device simulator.
    fs::create_directories(dir.path() + "/prog/XML");
    {
        std::ofstream(dir.path() + "/prog/XML/Kiostar_cfg.xml") << kiostar::kDefaultConfigText;
    }
    // The pages and the ticket template, as the installer places them.
    fs::copy(bin + "/www", dir.path() + "/prog/www", fs::copy_options::recursive);
    fs::copy(bin + "/Templates", dir.path() + "/prog/Templates", fs::copy_options::recursive);
    const std::string output = dir.path() + "/run.log";
    kv::test::ChildProcess::Options options;
    options.env = {{"BUILD_DIR", fs::path(bin).parent_path().string()},
                   {"KIOSTAR_RUN_SKIP_BUILD", "1"},
                   {"KIOSTAR_RUN_STATE", dir.path() + "/state"},
                   {"KIOSTAR_DB_PORT", std::to_string(dbPort)},
                   {"KIOSTAR_CUSTOMER_PORT", std::to_string(pagesPort)},
                   {"KIOSTAR_PROGRAM_FOLDER", dir.path() + "/prog"},
                   {"KV_WINMSG_DIR", msg},
                   {"XDG_RUNTIME_DIR", run},
                   {"XDG_CONFIG_HOME", dir.path() + "/config"},
                   {"KV_REGISTRY_ROOT", registryRoot},
                   {"DISPLAY", ""},
                   {"WAYLAND_DISPLAY", ""},
                   {"QT_QPA_PLATFORM", ""}};
    options.stdoutFile = output;
    options.stderrFile = output;
    kv::test::ChildProcess script;
    ASSERT_TRUE(script.start({KIOSTAR_SOURCE_DIR "/scripts/run"}, options)) << script.error();

    ASSERT_TRUE(kv::test::waitFor([] { return kv::winmsg::windowExists("TFVendrikalo"); }, 120s)) << slurp(output);
    std::string vkhide = "COMMANDFROMVANTLOW\r\nVKHIDE|";
    vkhide.push_back('\0');
    // A terminal busy starting on a loaded machine may not acknowledge within
    // the 100 ms of one send: sent again until it does (a second hide is
    // harmless).
    EXPECT_TRUE(kv::test::waitFor(
        [&] { return kv::winmsg::send("TFVendrikalo", vkhide) == kv::winmsg::SendResult::Delivered; }, 120s));
    EXPECT_NE(slurp(output).find("offscreen"), std::string::npos);

    if (fs::exists(bin + "/kdb-server")) {
        EXPECT_NE(slurp(output).find("database server ready"), std::string::npos) << slurp(output);
        // One second after start the stand-alone terminal connects for its front end.
        EXPECT_TRUE(kv::test::waitFor(
            [&] { return slurp(output).find("Connected to the database server") != std::string::npos; }, 120s))
            << slurp(output);
        EXPECT_EQ(slurp(output).find("DBServer error"), std::string::npos) << slurp(output);
    }
    // A coin inserted as the run command says reaches the cash total.
    const std::string ctl = dir.path() + "/state/cctalk0.ctl";
    ASSERT_NE(slurp(output).find("insert a coin"), std::string::npos) << slurp(output);
    ASSERT_TRUE(kv::test::waitFor(
        [&] { return slurp(output).find("bill validator at 40") != std::string::npos; }, 180s))
        << slurp(output);
    // Polling runs and the masks are sent a little after the bill table.
    // Coins are refused until the mask is sent: one a second until one counts.
    bool credited = false;
    const auto giveUp = std::chrono::steady_clock::now() + 180s;
    while (!credited && std::chrono::steady_clock::now() < giveUp) {
        simCommand(ctl, "coin 5\n");
        credited = kv::test::waitFor(
            [&] { return slurp(output).find("Cash total: ") != std::string::npos; }, 1s);
    }
    ASSERT_TRUE(credited) << slurp(output);
    // The coin buys a ticket on the customer pages the run command names.
    const std::string pages = "http://127.0.0.1:" + std::to_string(pagesPort);
    ASSERT_TRUE(kv::test::waitFor(
        [&] { return slurp(output).find("customer pages: " + pages + "/cashin") != std::string::npos; }, 180s))
        << slurp(output);
    std::string start;
    ASSERT_EQ(kv::test::runCommand({"curl", "-s", pages + "/cashin"}, &start), 0);
    // One coin a second until one counts: on a loaded machine a second one
    // may count too. The page shows what the log last said.
    const std::string log = slurp(output);
    const auto at = log.rfind("Cash total: ") + std::string("Cash total: ").size();
    const std::string cash = log.substr(at, log.find_first_not_of("0123456789.,", at) - at);
    EXPECT_NE(start.find(cash + "</b>"), std::string::npos) << cash << "\n" << start;
    const auto plan = start.find("\" class=\"xlink\">One hour");
    ASSERT_NE(plan, std::string::npos) << start;
    const std::string id = start.substr(start.rfind('"', plan - 1) + 1, plan - start.rfind('"', plan - 1) - 1);
    std::string receipt;
    // BUY as the start page's script sends it (a request without the
    // browser's proof of our own page spends nothing).
    ASSERT_EQ(kv::test::runCommand({"curl", "-s", pages + "/ppbuy?selected=" + id}, &receipt), 0);
    EXPECT_NE(receipt.find("did not come from the terminal"), std::string::npos) << receipt;
    ASSERT_EQ(kv::test::runCommand({"curl", "-s", "-H", "Sec-Fetch-Site: same-origin", pages + "/ppbuy?selected=" + id},
                                   &receipt), 0);
    EXPECT_NE(receipt.find("Your ticket"), std::string::npos) << receipt;
    EXPECT_TRUE(kv::test::waitFor([&] { return slurp(dir.path() + "/prog/Data/CashTotal").rfind("0", 0) == 0; }, 60s))
        << slurp(dir.path() + "/prog/Data/CashTotal");

    // Ctrl+C reaches the whole foreground group; an impatient second Ctrl+C
    // (or timeout(1), which signals the script and then its group) must not
    // cut the stopping short.
    ::kill(-script.pid(), SIGINT);
    std::this_thread::sleep_for(200ms);
    ::kill(script.pid(), SIGINT);
    const int status = script.wait(180s);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status)) << slurp(output);
    EXPECT_FALSE(kv::winmsg::windowExists("TFVendrikalo"));
    // The terminal's browser helper processes end when the terminal does and
    // are then reaped by init: the group empties a moment later.
    EXPECT_TRUE(kv::test::waitFor(
        [&] {
            errno = 0;
            return ::kill(-script.pid(), 0) != 0 && errno == ESRCH;
        },
        60s))
        << "a child of the run command is left";
    kv::winmsg::setRuntimeFolder({});
}
