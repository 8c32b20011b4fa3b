// Kiostar.exe as a whole program: single instance, its announcements to the
// lockdown-terminal program, mode decision and both orderly ends. The
// window-message tools play the companion programs.

#include "kiostar/single_instance.h"
#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kv::test::slurp;

bool exitedWith(int status, int code)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A private session: its own window-message folder, lock folder and program
// folder.
struct Session {
    kv::test::TempDir dir{"kiostar-proc"};
    std::string msg = dir.path() + "/msg";
    std::string run = dir.path() + "/run";
    std::string exe = kv::test::binDir() + "/Kiostar.exe";
    std::vector<std::unique_ptr<kv::test::ChildProcess>> peers;

    Session()
    {
        fs::create_directories(msg);
        fs::create_directories(run);
        ::chmod(msg.c_str(), 0700);
        ::chmod(run.c_str(), 0700);
        kv::winmsg::setRuntimeFolder(msg);
    }
    ~Session() { kv::winmsg::setRuntimeFolder({}); }

    kv::test::ChildProcess::Options options(const std::string& name) const
    {
        kv::test::ChildProcess::Options o;
        o.env = {{"KV_WINMSG_DIR", msg},
                 {"XDG_RUNTIME_DIR", run},
                 {"KIOSTAR_PROGRAM_FOLDER", dir.path() + "/" + name},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                 {"XDG_CONFIG_HOME", dir.path() + "/config"},
                 {"KV_REGISTRY_ROOT", dir.path() + "/registry"}};
        o.stderrFile = dir.path() + "/" + name + ".log";
        return o;
    }
    std::string log(const std::string& name) const { return slurp(dir.path() + "/" + name + ".log"); }

    /// Starts Kiostar.exe (or @p program) logging to <name>.log.
    std::unique_ptr<kv::test::ChildProcess> start(const std::string& name, const std::string& program = {})
    {
        auto p = std::make_unique<kv::test::ChildProcess>();
        EXPECT_TRUE(p->start({program.empty() ? exe : program}, options(name))) << p->error();
        return p;
    }
    bool running(const std::string& name)
    {
        return kv::test::waitFor([&] { return log(name).find("Running from") != std::string::npos; }, 10s);
    }

    /// A window-message peer that logs what it receives to <window>.peer.
    std::string peer(const std::string& window)
    {
        auto p = std::make_unique<kv::test::ChildProcess>();
        const std::string file = dir.path() + "/" + window + ".peer";
        EXPECT_TRUE(p->start({kv::test::binDir() + "/winmsg-peer", "--dir", msg, "--log", file, window}));
        EXPECT_TRUE(kv::test::waitFor([&] { return kv::winmsg::windowExists(window); }, 5s));
        peers.push_back(std::move(p));
        return file;
    }
};

} // namespace

TEST(Kiostar, AnnouncesItselfAndEndsInOrderOnCloseOrTermination)
{
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "CLOSE|");
        Session s;
        const std::string vantlow = s.peer("Vantlow");
        auto k = s.start("k");
        ASSERT_TRUE(s.running("k")) << s.log("k");
        ASSERT_TRUE(kv::test::waitFor([&] { return slurp(vantlow).find("VENDRIKALOON|") != std::string::npos; }, 5s));
        EXPECT_NE(s.log("k").find("Stand-alone mode"), std::string::npos);
        EXPECT_TRUE(fs::exists(s.dir.path() + "/k/XML/Kiostar_cfg.xml"));
        EXPECT_TRUE(fs::is_directory(s.dir.path() + "/k/Data"));

        if (bySignal) {
            ::kill(k->pid(), SIGTERM);
        } else {
            std::string close = "COMMANDFROMCORE\r\nCLOSE|";
            close.push_back('\0');
            ASSERT_EQ(kv::winmsg::send("TFVendrikalo", close), kv::winmsg::SendResult::Delivered);
        }
        EXPECT_TRUE(exitedWith(k->wait(10s), 0)) << s.log("k");
        const std::string received = slurp(vantlow);
        const auto on = received.find("VENDRIKALOON|");
        const auto off = received.find("VENDRIKALOFF|");
        ASSERT_NE(off, std::string::npos) << received;
        EXPECT_LT(on, off);
        EXPECT_NE(s.log("k").find("acceptor polling off"), std::string::npos);
    }
}

TEST(Kiostar, OneInstancePerProgramFile)
{
    Session s;
    auto first = s.start("first");
    ASSERT_TRUE(s.running("first")) << s.log("first");

    // Any other text on the activation endpoint is not an activation request.
    const std::string endpoint = kiostar::SingleInstance(s.exe, s.run).endpointName();
    ASSERT_EQ(kv::winmsg::send(endpoint, "COMMANDFROMCORE\r\nCLOSE|"), kv::winmsg::SendResult::Delivered);
    EXPECT_TRUE(kv::test::waitFor([&] { return s.log("first").find("Ignored a message") != std::string::npos; }, 5s));
    EXPECT_EQ(s.log("first").find("Activated by a second start"), std::string::npos);

    // A second start from the same file ends at once and brings the first forward.
    auto second = s.start("second");
    EXPECT_TRUE(exitedWith(second->wait(10s), 0)) << s.log("second");
    EXPECT_TRUE(kv::test::waitFor([&] { return s.log("first").find("Activated by a second start") != std::string::npos; }, 5s));
    EXPECT_TRUE(first->running());

    // A copy in another folder is a terminal of its own.
    const std::string copyDir = s.dir.path() + "/copy";
    fs::create_directories(copyDir);
    fs::copy_file(s.exe, copyDir + "/Kiostar.exe");
    auto copy = s.start("copy", copyDir + "/Kiostar.exe");
    EXPECT_TRUE(s.running("copy")) << s.log("copy");
    EXPECT_TRUE(copy->running());

    // A killed first instance leaves nothing behind that blocks the next start.
    ::kill(first->pid(), SIGKILL);
    first->wait(5s);
    auto third = s.start("third");
    EXPECT_TRUE(s.running("third")) << s.log("third");
    EXPECT_TRUE(third->running());
}

TEST(Kiostar, ACafeWindowMeansIntegratedMode)
{
    Session s;
    s.peer("BRWCore");
    auto k = s.start("k");
    ASSERT_TRUE(s.running("k")) << s.log("k");
    EXPECT_NE(s.log("k").find("Integrated mode"), std::string::npos);
}

TEST(Kiostar, WithoutTheBrowserEngineItEndsBeforeSettingAnythingUp)
{
    Session s;
    const std::string vantlow = s.peer("Vantlow");
    auto opts = s.options("k");
    opts.env["QTWEBENGINEPROCESS_PATH"] = s.dir.path() + "/no-such-engine";
    kv::test::ChildProcess k;
    ASSERT_TRUE(k.start({s.exe}, opts));
    EXPECT_TRUE(exitedWith(k.wait(10s), 1)) << s.log("k");
    EXPECT_NE(s.log("k").find("was not found any version"), std::string::npos) << s.log("k");
    EXPECT_FALSE(fs::exists(s.dir.path() + "/k/XML"));
    EXPECT_EQ(slurp(vantlow), "");
}
