// The README's run command: scripts/run with the build already made brings up
// the database server (when built) and Kiostar.exe, which answers on its
// window-message endpoint, connects, and everything stops on Ctrl+C.

#include "kv/registry.h"
#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kv::test::slurp;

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

    // The terminal's database settings name the port of this run's server.
    const int dbPort = kv::test::freeTcpPort();
    const std::string registryRoot = dir.path() + "/registry";
    ::setenv("KV_REGISTRY_ROOT", registryRoot.c_str(), 1);
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey("\\Software\\Korvellin\\DBServer", true));
        reg.writeInteger("DBServerPort", dbPort);
    }
    ::unsetenv("KV_REGISTRY_ROOT");

    const std::string bin = kv::test::binDir();
    const std::string output = dir.path() + "/run.log";
    kv::test::ChildProcess::Options options;
    options.env = {{"BUILD_DIR", fs::path(bin).parent_path().string()},
                   {"KIOSTAR_RUN_SKIP_BUILD", "1"},
                   {"KIOSTAR_RUN_STATE", dir.path() + "/state"},
                   {"KIOSTAR_DB_PORT", std::to_string(dbPort)},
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
    EXPECT_EQ(kv::winmsg::send("TFVendrikalo", vkhide), kv::winmsg::SendResult::Delivered);
    EXPECT_NE(slurp(output).find("offscreen"), std::string::npos);

    if (fs::exists(bin + "/kdb-server")) {
        EXPECT_NE(slurp(output).find("database server ready"), std::string::npos) << slurp(output);
        // One second after start the stand-alone terminal connects for its front end.
        EXPECT_TRUE(kv::test::waitFor(
            [&] { return slurp(output).find("Connected to the database server") != std::string::npos; }, 10s))
            << slurp(output);
    }
    // The run command promises nothing the terminal does not do yet: no
    // acceptor is driven and no customer page is served.
    for (const char* promise : {"coin", "customer pages", "9090"})
        EXPECT_EQ(slurp(output).find(promise), std::string::npos) << promise << " in\n" << slurp(output);

    // Ctrl+C reaches the whole foreground group; an impatient second Ctrl+C
    // (or timeout(1), which signals the script and then its group) must not
    // cut the stopping short.
    ::kill(-script.pid(), SIGINT);
    std::this_thread::sleep_for(200ms);
    ::kill(script.pid(), SIGINT);
    const int status = script.wait(60s);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status)) << slurp(output);
    EXPECT_FALSE(kv::winmsg::windowExists("TFVendrikalo"));
    errno = 0;
    EXPECT_TRUE(::kill(-script.pid(), 0) != 0 && errno == ESRCH) << "a child of the run command is left";
    kv::winmsg::setRuntimeFolder({});
}
