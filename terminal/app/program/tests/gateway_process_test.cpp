// Kiostar.exe with its gateway file: records written by gateway-records are
// taken at start and again on "RELOADGATEWAYS|" from the café server's
// window; a damaged file is kept aside and the terminal runs on.

#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Session {
    kv::test::TempDir dir{"kiostar-gateways"};
    std::string msg = dir.file("msg");
    std::string folder = dir.file("prog");
    std::string gatewayFile = folder + "/Data/KiostarGateways.KConfig";

    Session()
    {
        for (const std::string& d : {msg, dir.file("run"), dir.file("bin"), folder + "/Data"})
            fs::create_directories(d);
        ::chmod(msg.c_str(), 0700);
        ::chmod(dir.file("run").c_str(), 0700);
        kv::winmsg::setRuntimeFolder(msg);
        // One terminal per program file: a copy of our own.
        for (const char* file : {"Kiostar.exe", "DBServerDefaults.ini"})
            fs::copy_file(kv::test::binDir() + "/" + file, dir.file("bin/") + file);
    }
    ~Session() { kv::winmsg::setRuntimeFolder({}); }

    std::map<std::string, std::string> env() const
    {
        return {{"KV_WINMSG_DIR", msg},
                {"XDG_RUNTIME_DIR", dir.file("run")},
                {"KIOSTAR_PROGRAM_FOLDER", folder},
                {"QT_QPA_PLATFORM", "offscreen"},
                // The customer pages on a port of their own: tests run side by side.
                {"KIOSTAR_CUSTOMER_PORT", std::to_string(kv::test::freeTcpPort())},
                {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                {"XDG_CONFIG_HOME", dir.file("config")},
                {"KV_SECRETBOX_KEY", dir.file("secretbox.key")},
                {"KV_SECRETBOX_MACHINE_KEY", dir.file("machine.key")},
                {"KV_REGISTRY_ROOT", dir.file("registry")}};
    }
    int tool(std::vector<std::string> args, const std::string& secrets = {})
    {
        args.insert(args.begin(), {kv::test::binDir() + "/gateway-records", "--file", gatewayFile});
        kv::test::ChildProcess p;
        kv::test::ChildProcess::Options o;
        o.env = env();
        o.pipeStdin = true;
        EXPECT_TRUE(p.start(args, o)) << p.error();
        p.writeStdin(secrets);
        p.closeStdin();
        const int status = p.wait(30s);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::unique_ptr<kv::test::ChildProcess> start()
    {
        auto p = std::make_unique<kv::test::ChildProcess>();
        kv::test::ChildProcess::Options o;
        o.env = env();
        o.stderrFile = dir.file("kiostar.log");
        EXPECT_TRUE(p->start({dir.file("bin/Kiostar.exe")}, o)) << p->error();
        return p;
    }
    std::string log() const { return kv::test::slurp(dir.file("kiostar.log")); }
    bool logged(const std::string& text, std::chrono::milliseconds wait = 15s) const
    {
        return kv::test::waitFor([&] { return log().find(text) != std::string::npos; }, wait);
    }
    void reload()
    {
        std::string text = "COMMANDFROMCORE\r\nRELOADGATEWAYS|";
        text.push_back('\0');
        // A terminal busy with its windows under load does not take a
        // message within the send's limit: it is sent again (a reload twice
        // reads the same file twice).
        ASSERT_TRUE(kv::test::waitFor(
            [&] { return kv::winmsg::send("TFVendrikalo", text) == kv::winmsg::SendResult::Delivered; }));
    }
};

} // namespace

TEST(Kiostar, TakesTheBackupRecordOnReload)
{
    Session s;
    ASSERT_EQ(s.tool({"set", "--number", "1", "--id", "2", "--user", "an-login", "--secrets-stdin"}, "tr4ns+key\n"), 0);
    auto k = s.start();
    ASSERT_TRUE(s.logged("Running from")) << s.log();
    EXPECT_TRUE(s.logged("Gateway records: primary Authorize.Net (enabled), backup none")) << s.log();

    ASSERT_EQ(s.tool({"set", "--number", "2", "--id", "73", "--user", "pg", "--secrets-stdin"}, "pg-secret\n"), 0);
    s.reload();
    EXPECT_TRUE(s.logged("Gateway records reloaded: primary Authorize.Net (enabled), backup PayGate (South Africa, "
                         "Mauritius) (enabled)"))
        << s.log();

    // A damaged file on reload: kept aside, reported, and the terminal runs on.
    std::string bytes = kv::test::slurp(s.gatewayFile);
    bytes[bytes.size() / 2] ^= 0x20;
    {
        std::FILE* f = std::fopen(s.gatewayFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    s.reload();
    EXPECT_TRUE(s.logged("Gateway file failed")) << s.log();
    EXPECT_TRUE(kv::test::waitFor([&] {
        for (const auto& e : fs::directory_iterator(s.folder + "/Data"))
            if (e.path().filename().string().rfind("KiostarGateways.KConfig.bad-", 0) == 0)
                return true;
        return false;
    }));
    EXPECT_EQ(s.log().find("tr4ns+key"), std::string::npos);
    EXPECT_EQ(s.log().find("pg-secret"), std::string::npos);
    ::kill(k->pid(), SIGTERM);
    const int status = k->wait(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.log();
}
