// Kiostar.exe as a whole program: single instance, its announcements to the
// lockdown-terminal program, mode decision and both orderly ends. The
// window-message tools play the companion programs.

#include "kiostar/single_instance.h"
#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <csignal>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using kv::test::slurp;

int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

/// Sends @p message to the terminal until it acknowledges receipt: a
/// terminal busy on a loaded machine may not answer within the 100 ms of
/// one send, and a second close is harmless.
bool deliver(const std::string& message)
{
    return kv::test::waitFor(
        [&] { return kv::winmsg::send("TFVendrikalo", message) == kv::winmsg::SendResult::Delivered; }, 120s);
}

bool exitedWith(int status, int code)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A private session: its own window-message folder, runtime folder and
// program folder, and its own copy of the program (one terminal runs per
// program file on the whole machine, so tests running side by side must not
// share the built one).
struct Session {
    kv::test::TempDir dir{"kiostar-proc"};
    std::string msg = dir.path() + "/msg";
    std::string run = dir.path() + "/run";
    std::string exe = dir.path() + "/bin/Kiostar.exe";
    std::vector<std::unique_ptr<kv::test::ChildProcess>> peers;

    Session()
    {
        fs::create_directories(msg);
        fs::create_directories(run);
        ::chmod(msg.c_str(), 0700);
        ::chmod(run.c_str(), 0700);
        kv::winmsg::setRuntimeFolder(msg);
        copyProgram(dir.path() + "/bin");
    }
    /// Puts a copy of the program and its installation defaults into @p folder.
    void copyProgram(const std::string& folder) const
    {
        fs::create_directories(folder);
        for (const char* file : {"Kiostar.exe", "DBServerDefaults.ini"})
            fs::copy_file(kv::test::binDir() + "/" + file, folder + "/" + file, fs::copy_options::overwrite_existing);
    }
    ~Session() { kv::winmsg::setRuntimeFolder({}); }

    kv::test::ChildProcess::Options options(const std::string& name) const
    {
        kv::test::ChildProcess::Options o;
        o.env = {{"KV_WINMSG_DIR", msg},
                 {"XDG_RUNTIME_DIR", run},
                 {"KIOSTAR_PROGRAM_FOLDER", dir.path() + "/" + name},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 // The customer pages on a port of their own: tests run side by side.
                 {"KIOSTAR_CUSTOMER_PORT", std::to_string(kv::test::freeTcpPort())},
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
        return kv::test::waitFor([&] { return log(name).find("Running from") != std::string::npos; }, 120s);
    }

    /// A window-message peer that logs what it receives to <window>.peer.
    std::string peer(const std::string& window)
    {
        auto p = std::make_unique<kv::test::ChildProcess>();
        const std::string file = dir.path() + "/" + window + ".peer";
        EXPECT_TRUE(p->start({kv::test::binDir() + "/winmsg-peer", "--dir", msg, "--log", file, window}));
        EXPECT_TRUE(kv::test::waitFor([&] { return kv::winmsg::windowExists(window); }, 60s));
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
        ASSERT_TRUE(kv::test::waitFor([&] { return slurp(vantlow).find("VENDRIKALOON|") != std::string::npos; }, 60s));
        EXPECT_NE(s.log("k").find("Stand-alone mode"), std::string::npos);
        EXPECT_TRUE(fs::exists(s.dir.path() + "/k/XML/Kiostar_cfg.xml"));
        EXPECT_TRUE(fs::is_directory(s.dir.path() + "/k/Data"));

        if (bySignal) {
            ::kill(k->pid(), SIGTERM);
        } else {
            std::string close = "COMMANDFROMCORE\r\nCLOSE|";
            close.push_back('\0');
            ASSERT_TRUE(deliver(close)) << s.log("k");
        }
        EXPECT_TRUE(exitedWith(k->wait(120s), 0)) << s.log("k");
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

    // Any other text on the guard's socket is not an activation request.
    const std::string name = kiostar::SingleInstance(s.exe).name();
    EXPECT_EQ(kiostar::SingleInstance::ask(name, "COMMANDFROMCORE\r\nCLOSE|", 120s),
              kiostar::SingleInstance::AskResult::Refused);
    EXPECT_TRUE(kv::test::waitFor([&] { return s.log("first").find("Ignored a call") != std::string::npos; }, 60s));
    EXPECT_EQ(s.log("first").find("Activated by a second start"), std::string::npos);

    // A second start from the same file ends at once and brings the first
    // forward, whatever its runtime and temporary folders.
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
    } seconds[] = {
        {"same", {}},
        {"other-folders", {{"XDG_RUNTIME_DIR", s.dir.path() + "/run2"}, {"TMPDIR", s.dir.path() + "/tmp2"}}},
        {"no-folders", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", ""}}},
    };
    fs::create_directories(s.dir.path() + "/run2");
    fs::create_directories(s.dir.path() + "/tmp2");
    ::chmod((s.dir.path() + "/run2").c_str(), 0700);
    int activations = 0;
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.name);
        auto opts = s.options(second.name);
        for (const auto& [k, v] : second.env)
            opts.env[k] = v;
        kv::test::ChildProcess k;
        ASSERT_TRUE(k.start({s.exe}, opts)) << k.error();
        EXPECT_TRUE(exitedWith(k.wait(120s), 0)) << s.log(second.name);
        ++activations;
        EXPECT_TRUE(kv::test::waitFor([&] { return countOf(s.log("first"), "Activated by a second start") == activations; }, 60s))
            << s.log("first");
        EXPECT_NE(s.log(second.name).find("asked to come forward"), std::string::npos) << s.log(second.name);
        EXPECT_EQ(s.log(second.name).find("Running from"), std::string::npos);
    }
    EXPECT_TRUE(first->running());

    // A copy in another folder is a terminal of its own.
    s.copyProgram(s.dir.path() + "/copy");
    auto copy = s.start("copy", s.dir.path() + "/copy/Kiostar.exe");
    EXPECT_TRUE(s.running("copy")) << s.log("copy");
    EXPECT_TRUE(copy->running());

    // A killed first instance leaves nothing behind that blocks the next start.
    ::kill(first->pid(), SIGKILL);
    first->wait(60s);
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
    EXPECT_TRUE(exitedWith(k.wait(120s), 1)) << s.log("k");
    EXPECT_NE(s.log("k").find("was not found any version of Qt WebEngine"), std::string::npos) << s.log("k");
    EXPECT_FALSE(fs::exists(s.dir.path() + "/k/XML"));
    EXPECT_EQ(slurp(vantlow), "");
}

// Before it creates anything: the informational options answer and end, and
// a missing display is one clear line and exit code 2 instead of an abort
// inside Qt.
TEST(Kiostar, HelpVersionAndAMissingDisplay)
{
    Session s;
    std::string out;
    EXPECT_EQ(kv::test::runCommand({s.exe, "--version"}, &out), 0);
    EXPECT_EQ(out.rfind("Kiostar.exe ", 0), 0u) << out;
    EXPECT_EQ(kv::test::runCommand({s.exe, "--help"}, &out), 0);
    EXPECT_NE(out.find("--program-folder"), std::string::npos) << out;
    EXPECT_NE(out.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << out;

    const struct {
        const char* name;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"no-display", {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
        {"dead-display", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":" + std::to_string(1000 + ::getpid() % 5000)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opts = s.options(c.name);
        for (const auto& [k, v] : c.env)
            opts.env[k] = v;
        kv::test::ChildProcess k;
        ASSERT_TRUE(k.start({s.exe}, opts)) << k.error();
        EXPECT_TRUE(exitedWith(k.wait(120s), 2)) << s.log(c.name);
        const std::string log = s.log(c.name);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("no display"), std::string::npos) << log;
        EXPECT_NE(log.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(s.dir.path() + "/" + c.name + "/XML")) << "nothing set up";
    }

    // As root the browser engine cannot start with its sandbox: said at
    // once, before "STATUS|..." or anything else goes out.
    if (::geteuid() == 0) {
        const std::string vantlow = s.peer("Vantlow");
        auto opts = s.options("root");
        opts.env["QTWEBENGINE_DISABLE_SANDBOX"] = "";
        kv::test::ChildProcess k;
        ASSERT_TRUE(k.start({s.exe}, opts)) << k.error();
        EXPECT_TRUE(exitedWith(k.wait(60s), 2)) << s.log("root");
        EXPECT_NE(s.log("root").find("QTWEBENGINE_DISABLE_SANDBOX=1"), std::string::npos) << s.log("root");
        EXPECT_FALSE(fs::exists(s.dir.path() + "/root/XML")) << "nothing set up";
        EXPECT_EQ(slurp(vantlow), "");
    }
}

// The operator PIN is chosen at the console, never at the kiosk: the option
// stores only a hash (0600) in the program folder's Data folder and starts
// no terminal; a PIN that is too short changes nothing.
TEST(Kiostar, SetOperatorPinAtTheConsole)
{
    Session s;
    const std::string file = s.dir.path() + "/pin/Data/OperatorPin";
    const struct {
        const char* input;
        int code;
    } cases[] = {{"12\n", 1}, {"", 1}, {"4711-pin\n", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto opts = s.options("pin");
        opts.pipeStdin = true;
        kv::test::ChildProcess k;
        ASSERT_TRUE(k.start({s.exe, "--set-operator-pin"}, opts)) << k.error();
        k.writeStdin(c.input);
        k.closeStdin();
        EXPECT_TRUE(exitedWith(k.wait(120s), c.code)) << s.log("pin");
        EXPECT_EQ(fs::exists(file), c.code == 0) << s.log("pin");
    }
    const std::string stored = slurp(file);
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(stored.find("4711"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(s.dir.path() + "/pin/XML")) << "no terminal started";
    EXPECT_FALSE(kv::winmsg::windowExists("TFVendrikalo"));
}
