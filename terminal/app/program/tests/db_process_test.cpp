// Kiostar.exe with its database server and as the kiosk's ordinary account:
// a session the server dropped is opened again by the first show of the
// front end; a stopped server is reported to the lockdown-terminal program;
// the machine's settings are read by an account of the group korvellin and
// refused, with a clear error, to one outside it.

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kv/registry.h"
#include "kv/secretbox.h"
#include "kv/test/support.h"
#include "kv/winmsg.h"

#include <QCoreApplication>
#include <QSqlQuery>

#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv::test::slurp;

namespace {

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "db_process_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

/// A folder tree for one terminal: its copy of the program, program folder,
/// window-message folder and settings, and the environment that leads the
/// program (and the tools) there.
struct Site {
    kv::test::TempDir dir{"kiostar-db"};
    std::string exe = dir.file("bin/Kiostar.exe");
    std::map<std::string, std::string> env;

    Site()
    {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir.file("bin"));
        for (const char* file : {"Kiostar.exe", "DBServerDefaults.ini"})
            fs::copy_file(kv::test::binDir() + "/" + file, dir.file(std::string("bin/") + file));
        env = {{"KV_REGISTRY_ROOT", dir.file("registry")},
               {"KV_SECRETBOX_KEY", dir.file("user.key")},
               {"KV_SECRETBOX_MACHINE_KEY", dir.file("machine.key")},
               {"KV_DBSERVER_DEFAULTS", dir.file("bin/DBServerDefaults.ini")},
               {"QT_QPA_PLATFORM", "offscreen"},
               // The customer pages on a port of their own: tests run side by side.
               {"KIOSTAR_CUSTOMER_PORT", std::to_string(kv::test::freeTcpPort())},
               {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~Site()
    {
        for (const auto& [k, v] : env)
            ::unsetenv(k.c_str());
        kv::winmsg::setRuntimeFolder({});
    }

    /// Folders of one account's terminal, owned by it.
    std::map<std::string, std::string> accountEnv(const std::string& name, uid_t uid, gid_t gid) const
    {
        std::map<std::string, std::string> e = env;
        for (const char* sub : {"program", "msg", "run", "config"}) {
            const std::string folder = dir.file(name + "/" + sub);
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0700);
            [[maybe_unused]] int rc = ::chown(folder.c_str(), uid, gid);
        }
        ::chmod(dir.file(name).c_str(), 0755);
        e["KIOSTAR_PROGRAM_FOLDER"] = dir.file(name + "/program");
        e["KV_WINMSG_DIR"] = dir.file(name + "/msg");
        e["XDG_RUNTIME_DIR"] = dir.file(name + "/run");
        e["XDG_CONFIG_HOME"] = dir.file(name + "/config");
        e["HOME"] = dir.file(name + "/config");
        return e;
    }
};

/// The DBServer settings of the machine: the installation's key with
/// InstallPath, the server on @p port, the password sealed with the machine key.
void writeMachineSettings(int port, const kiostar::db::InstallDefaults& login)
{
    using namespace kiostar::db;
    auto store = makeRegistryStore();
    auto codec = makeSecretBox();
    store->createKey(Hive::LocalMachine, kDBServerKey);
    store->writeString(Hive::LocalMachine, kDBServerKey, "InstallPath", "/opt/korvellin/");
    writeDBSettings(*store, *codec, {"127.0.0.1", port, login.userName, login.password});
    // What the schema tool's first reading adds (DatabaseName, SessionName).
    QString error;
    readDBSettings(*store, *codec, login, nullptr, nullptr, &error);
}

kiostar::db::InstallDefaults installDefaults()
{
    return kiostar::db::readInstallDefaults(QString::fromStdString(kv::test::binDir() + "/DBServerDefaults.ini"));
}

/// Starts kdb-server on a private data folder; false when it does not come up.
bool startServer(kv::test::ChildProcess& server, const Site& site, int port, std::string* why)
{
    kv::test::ChildProcess::Options o;
    o.stdoutFile = site.dir.file("server.out");
    o.stderrFile = site.dir.file("server.err");
    o.env = site.env;
    if (!server.start({kv::test::binDir() + "/kdb-server", "--data", site.dir.file("data"), "--port",
                       std::to_string(port)}, o)) {
        *why = server.error();
        return false;
    }
    const bool ready = kv::test::waitFor([&] { return contains(slurp(o.stdoutFile), "ready on port") || !server.running(); },
                                         240s);
    if (!ready || !server.running()) {
        *why = "kdb-server did not come up: " + slurp(o.stderrFile);
        return false;
    }
    return true;
}

std::string sqlValue(kiostar::db::DbSession& session, const QString& sql)
{
    QSqlQuery q(session.database());
    if (!q.exec(sql) || !q.next())
        return "<error>";
    return q.value(0).toString().toStdString();
}

} // namespace

// The terminal's session is ended by the server; one show of the front end
// opens it again and reads the plans. With the server stopped instead, the
// show reports "DBSERVER|" to the lockdown-terminal program.
TEST(KiostarDatabase, FirstShowAfterADropReconnectsAndAStoppedServerIsReported)
{
    app();
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    Site site;
    const int port = kv::test::freeTcpPort();
    const kiostar::db::InstallDefaults login = installDefaults();
    ASSERT_TRUE(login.valid);
    writeMachineSettings(port, login);
    kv::test::ChildProcess server;
    std::string why;
    if (!startServer(server, site, port, &why))
        KV_SERVICE_UNAVAILABLE(why);

    auto store = kiostar::db::makeRegistryStore();
    auto codec = kiostar::db::makeSecretBox();
    kiostar::db::DbSession admin(*store, *codec, login);
    ASSERT_TRUE(admin.LoadDBSettings()) << admin.lastError().toStdString();
    ASSERT_TRUE(admin.ConnectDB()) << admin.lastError().toStdString();
    ASSERT_EQ(sqlValue(admin, "INSERT INTO PricePlans (Description, Price) VALUES ('Hour', 2), ('Day', 9) RETURNING 1"), "1");

    // The terminal (this account: root) and the lockdown-terminal program.
    auto env = site.accountEnv("k", ::geteuid(), ::getegid());
    kv::winmsg::setRuntimeFolder(env["KV_WINMSG_DIR"]);
    const std::string vantlow = site.dir.file("vantlow.log");
    kv::test::ChildProcess peer;
    ASSERT_TRUE(peer.start({kv::test::binDir() + "/winmsg-peer", "--dir", env["KV_WINMSG_DIR"], "--log", vantlow, "Vantlow"}));
    ASSERT_TRUE(kv::test::waitFor([] { return kv::winmsg::windowExists("Vantlow"); }, 60s));
    kv::test::ChildProcess terminal;
    kv::test::ChildProcess::Options o;
    o.env = env;
    o.stderrFile = site.dir.file("k.log");
    ASSERT_TRUE(terminal.start({site.exe}, o));
    auto log = [&] { return slurp(o.stderrFile); };
    auto terminalBackends = [&] {
        return sqlValue(admin, "SELECT string_agg(pid::text, ',') FROM pg_stat_activity "
                               "WHERE application_name = 'Kiostar' AND pid <> pg_backend_pid()");
    };
    // Stand-alone: the front end is shown a second after the start.
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Price plans read: 2"); }, 120s)) << log();
    EXPECT_TRUE(contains(log(), "from the machine's settings")) << log();
    const std::string first = terminalBackends();
    ASSERT_NE(first, "");

    ASSERT_EQ(sqlValue(admin, "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE application_name = 'Kiostar' AND pid <> pg_backend_pid()"), "1");
    ASSERT_TRUE(kv::test::waitFor([&] { return terminalBackends() == ""; }, 60s));
    const std::string show = std::string("COMMANDFROMVANTLOW\r\nSHOWVENDRIKALOWB|") + '\0';
    // The terminal answers messages within a tenth of a second; while its
    // window thread is busy (the browser engine starting on a loaded machine)
    // a message times out undelivered, so the peer sends it again.
    auto sendShow = [&] {
        return kv::test::waitFor(
            [&] { return kv::winmsg::send("TFVendrikalo", show) == kv::winmsg::SendResult::Delivered; }, 60s);
    };
    ASSERT_TRUE(sendShow());
    ASSERT_TRUE(kv::test::waitFor([&] {
        const std::string l = log();
        const auto at = l.find("dropped the terminal's session");
        return at != std::string::npos && l.find("Price plans read: 2", at) != std::string::npos;
    }, 60s)) << log();
    const std::string second = terminalBackends();
    EXPECT_NE(second, "");
    EXPECT_NE(second, first);
    EXPECT_FALSE(contains(slurp(vantlow), "DBSERVER|")) << slurp(vantlow);

    // The server stops: the next show reports it.
    admin.DisconnectDB();
    EXPECT_EQ(WEXITSTATUS(server.stop(SIGTERM, 120s)), 0);
    ASSERT_TRUE(sendShow());
    EXPECT_TRUE(kv::test::waitFor([&] { return contains(slurp(vantlow), "DBSERVER|"); }, 60s)) << log();
    EXPECT_TRUE(terminal.running());
}

using kv::test::TestAccount;

// The kiosk's account reads the machine's settings when it is in the group
// korvellin; outside the group it gets an error that names the group and
// never a silent fall-back to defaults of its own.
TEST(KiostarDatabase, OrdinaryAccountsReadTheMachineSettingsOnlyInTheGroup)
{
    app();
    if (::geteuid() != 0 || kv::test::findProgram("useradd").empty() || kv::test::findProgram("setpriv").empty())
        KV_SERVICE_UNAVAILABLE("needs root, useradd and setpriv to run the terminal as ordinary accounts");
    std::string out;
    ASSERT_EQ(kv::test::runCommand({"groupadd", "--force", kv::SecretBox::kMachineGroup}, &out), 0) << out;
    const std::string tag = std::to_string(::getpid());
    TestAccount member("kvtm" + tag, kv::SecretBox::kMachineGroup), outsider("kvto" + tag);
    if (!member.made() || !outsider.made())
        KV_SERVICE_UNAVAILABLE("cannot make test accounts: " + member.error() + outsider.error());

    Site site;
    // Root sets the machine up as the installer does; the server itself is
    // not needed to see which settings the terminal reads.
    const int port = kv::test::freeTcpPort();
    writeMachineSettings(port, installDefaults());
    struct stat st {};
    ASSERT_EQ(::stat(site.dir.file("machine.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(kv::Registry::hiveFile(kv::RootKey::LocalMachine).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const struct {
        const TestAccount& account;
        bool reads;
    } cases[] = {{member, true}, {outsider, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account.name());
        kv::test::ChildProcess::Options o;
        o.env = site.accountEnv(c.account.name(), c.account.uid(), c.account.gid());
        o.stderrFile = site.dir.file(c.account.name() + ".log");
        kv::test::ChildProcess terminal;
        ASSERT_TRUE(terminal.start(c.account.run({site.exe}), o)) << terminal.error();
        auto log = [&] { return slurp(o.stderrFile); };
        ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Running from") || !terminal.running(); }, 120s)) << log();
        if (c.reads) {
            EXPECT_TRUE(contains(log(), "Database server settings: 127.0.0.1:" + std::to_string(port) +
                                            " from the machine's settings")) << log();
            EXPECT_FALSE(contains(log(), "DBServer settings failed")) << log();
        } else {
            EXPECT_TRUE(contains(log(), "DBServer settings failed")) << log();
            EXPECT_TRUE(contains(log(), "must be a member of the group korvellin")) << log();
            EXPECT_FALSE(contains(log(), "Database server settings:")) << log();
        }
        terminal.stop(SIGTERM, 60s);
    }
}
