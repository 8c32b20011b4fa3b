// The database-server install in a temporary root with the stand-in server
// (which listens on a port the test picks) and configurator: what it writes,
// the server started once and waited for, the configurator's result checked.

#include "flows_fixture.h"

#include "kiostar/db/session.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTcpSocket>

#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace flowtest;

namespace {

class DbServer : public FlowTest {
public:
    int port = kv::test::freeTcpPort();
    std::vector<qint64> pids;

    void SetUp() override
    {
        FlowTest::SetUp();
        options.payload = standinPayload();
        options.databasePort = port;
        options.databaseWaitMs = 20000;
        options.startDetached = [this](const QString& program, const QString& folder, const QString& output) {
            started << program;
            write(program + QStringLiteral(".standin"), "listen=" + std::to_string(port) + " stay");
            const qint64 pid = startDetachedWithOutput(program, folder, output);
            if (pid > 0)
                pids.push_back(pid);
            return pid;
        };
    }
    void TearDown() override
    {
        for (qint64 pid : pids) {
            ::kill(pid_t(pid), SIGKILL);
            kv::test::waitFor([&] { return !kv::test::processAlive(pid_t(pid)); });
        }
        FlowTest::TearDown();
    }
    QString db(const QString& rest = {}) const { return c(QStringLiteral("Korvellin/DBServer/") + rest); }
};

TEST_F(DbServer, FreshInstallStartsTheServerWaitsForItAndConfigures)
{
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageDatabase)) << w.log(Log::Database).toStdString();
    EXPECT_TRUE(w.databaseInstalled);
    EXPECT_TRUE(QFileInfo(db(QStringLiteral("Database"))).isDir());
    EXPECT_EQ(userValue(keys::dbServer, "InstallPath"), db().toStdString());
    EXPECT_EQ(userValue(keys::run, "Korvellin DBServer"), db(QStringLiteral("KDBServer.exe")).toStdString());
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKeyReadOnly(keys::run));
        EXPECT_EQ(reg.tryReadInteger("Korvellin DBServer AsService"), 0);
    }
    // The server starts with the machine, by its unit: no logon of the user
    // (whose autostart could not start it) is needed.
    EXPECT_FALSE(exists(options.autostartDir + QStringLiteral("/Korvellin DBServer.desktop")));
    EXPECT_TRUE(InstallRecord::load(QStringLiteral("DBServer")).entries.contains(QStringLiteral("service ") +
                                                                                 QLatin1String(databaseUnitName)));
    const std::string unit = read(databaseUnitPath());
    EXPECT_EQ(unitCommands(unit), (std::vector<std::vector<std::string>>{{db(QStringLiteral("KDBServer.exe")).toStdString()}}));
    EXPECT_NE(unit.find("\nWorkingDirectory=" + db().toStdString() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
    // What the server says at boot lands where the install reads why it stopped.
    EXPECT_NE(unit.find("\nStandardError=append:" + db(QStringLiteral("KDBServer.log")).toStdString() + "\n"),
              std::string::npos) << unit;
    EXPECT_EQ(QFileInfo(root + QStringLiteral("/etc/systemd/system/multi-user.target.wants/") +
                        QLatin1String(databaseUnitName)).symLinkTarget(), databaseUnitPath());
    const std::string analyze = kv::test::findProgram("systemd-analyze");
    if (!analyze.empty()) {
        std::string said;
        EXPECT_EQ(kv::test::runCommand({analyze, "verify", databaseUnitPath().toStdString()}, &said), 0) << said;
    }
    EXPECT_TRUE(exists(options.programsDir + QStringLiteral("/Korvellin DBServer/KDBServer.desktop")));
    EXPECT_TRUE(w.rebootEnabled(PageDatabase));
    EXPECT_EQ(started, QStringList{db(QStringLiteral("KDBServer.exe"))});
    const auto r = runs();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].value("name").toString(), QStringLiteral("KDBConfigurator.exe"));
    EXPECT_EQ(r[1].value("argv").toArray().last().toString(), QStringLiteral("/silent"));
    EXPECT_EQ(r[1].value("cwd").toString() + u'/', db());
    EXPECT_EQ(w.log(Log::Database), QStringLiteral("Installing ...\rKorvellin DBServer has been installed. Please reboot."
                                                   "\rKorvellin DBServer has been allowed in the Windows Firewall"));
    EXPECT_EQ(w.log(Log::Installation), QStringLiteral("Configuring database ...\r"));
    EXPECT_EQ(InstallRecord::load(QStringLiteral("DBServer")).folder, db());

    // Again while the server runs: its file stays, no second server, the
    // Run value pointing elsewhere is put back, "configured".
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey(keys::run, true));
        reg.writeString("Korvellin DBServer", "/elsewhere/KDBServer.exe");
        reg.writeBool("Korvellin DBServer AsService", true);
    }
    const auto inode = QFileInfo(db(QStringLiteral("KDBServer.exe"))).fileTime(QFileDevice::FileModificationTime);
    ASSERT_TRUE(w.clickInstall(PageDatabase));
    EXPECT_EQ(QFileInfo(db(QStringLiteral("KDBServer.exe"))).fileTime(QFileDevice::FileModificationTime), inode);
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(userValue(keys::run, "Korvellin DBServer"), db(QStringLiteral("KDBServer.exe")).toStdString());
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKeyReadOnly(keys::run));
        EXPECT_EQ(reg.tryReadInteger("Korvellin DBServer AsService"), 0);
    }
    EXPECT_EQ(w.log(Log::Database), QStringLiteral("Installing ...\rKorvellin DBServer has been configured. Please reboot."));
}

TEST_F(DbServer, RunningConfiguratorIsEndedAndReplaced)
{
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageDatabase));
    write(db(QStringLiteral("KDBConfigurator.exe.standin")), "ignore-term ready=" + dir.file("ready") + " stay");
    QProcess old;
    old.start(db(QStringLiteral("KDBConfigurator.exe")), {});
    ASSERT_TRUE(kv::test::waitFor([&] { return exists(QString::fromStdString(dir.file("ready"))); }));
    QFile::remove(db(QStringLiteral("KDBConfigurator.exe.standin")));
    ASSERT_TRUE(w.clickInstall(PageDatabase));
    EXPECT_TRUE(old.state() == QProcess::NotRunning || old.waitForFinished(10000));
    EXPECT_TRUE(w.databaseInstalled);
    EXPECT_TRUE(w.log(Log::Database).contains(QStringLiteral("has been configured")));
}

TEST_F(DbServer, FailuresAreReportedNeverInstalled)
{
    struct Case {
        const char* name;
        std::function<void(DbServer&)> prepare;
        const char* reason;
    } cases[] = {
        {"configurator fails",
         [](DbServer& t) {
             t.write(t.db(QStringLiteral("KDBConfigurator.exe.standin")), "exit=4");
             t.options.databaseWaitMs = 2000;
         },
         "exit code 4"},
        {"server never answers",
         [](DbServer& t) {
             t.options.databaseWaitMs = 500;
             // Started, and alive (it is this test), but never listening.
             t.options.startDetached = [](const QString&, const QString&, const QString&) { return qint64(::getpid()); };
         },
         "does not answer"},
        {"server cannot start",
         [](DbServer& t) { t.options.startDetached = [](const QString&, const QString&, const QString&) { return qint64(0); }; },
         "cannot be started"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (qint64 pid : pids)
            ::kill(pid_t(pid), SIGKILL);
        for (qint64 pid : pids)
            kv::test::waitFor([&] { return !kv::test::processAlive(pid_t(pid)); });
        pids.clear();
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt/Korvellin/DBServer"));
        SetUp();
        k.prepare(*this);
        WizardController& w = start();
        EXPECT_FALSE(w.clickInstall(PageDatabase));
        EXPECT_FALSE(w.databaseInstalled);
        EXPECT_TRUE(w.log(Log::Database).startsWith(QStringLiteral("Installing ...\r")));
        EXPECT_TRUE(w.log(Log::Database).contains(QLatin1String(k.reason))) << w.log(Log::Database).toStdString();
        EXPECT_FALSE(w.log(Log::Database).contains(QStringLiteral("has been")));
        EXPECT_TRUE(w.log(Log::Server).endsWith(QStringLiteral("Error installing Korvellin DBServer\r")));
        EXPECT_TRUE(firewall->added.isEmpty());
    }
}

} // namespace

namespace {

// The installed launcher brings up a real PostgreSQL on the terminal's
// default port, the installed schema tool configures it, and the terminal's
// database session connects with its own settings and sells a ticket.
class DbServerReal : public FlowTest {};

// The real launcher on a machine without PostgreSQL's programs (hidden in
// a mount namespace of the test's own) stops at once: the install stops
// with it instead of waiting for the port, and its log says why.
TEST_F(DbServerReal, LauncherThatStopsEndsTheWaitAndSaysWhy)
{
    // Its own network too: a server elsewhere on the default port must not
    // answer for it.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        KV_SERVICE_UNAVAILABLE(std::string("no mount namespace: ") + std::strerror(errno));
    if (QFileInfo(QStringLiteral("/usr/lib/postgresql")).isDir() &&
        ::mount("kv-no-postgresql", "/usr/lib/postgresql", "tmpfs", 0, nullptr) != 0)
        KV_SERVICE_UNAVAILABLE(std::string("cannot hide PostgreSQL: ") + std::strerror(errno));
    const std::string ip = kv::test::findProgram("ip");
    if (ip.empty() || kv::test::runCommand({ip, "link", "set", "lo", "up"}) != 0)
        KV_SERVICE_UNAVAILABLE("cannot bring the namespace's loopback up");
    ASSERT_NO_FATAL_FAILURE(useRealDatabaseServer());
    // Long enough that a wait that missed the launcher's end fails the test.
    options.databaseWaitMs = 600000;
    WizardController& w = start();
    EXPECT_FALSE(w.clickInstall(PageDatabase));
    const QStringList lines = w.log(Log::Database).split(u'\r');
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "KDBServer.exe has stopped: kdb-server: initdb failed: cannot run /usr/lib/postgresql/15/bin/initdb: "
        "No such file or directory; see %1Database/initdb.log").arg(c(QStringLiteral("Korvellin/DBServer/")))))
        << w.log(Log::Database).toStdString();
    EXPECT_TRUE(w.log(Log::Server).endsWith(QStringLiteral("Error installing Korvellin DBServer\r")));
    EXPECT_FALSE(w.databaseInstalled);
}

TEST_F(DbServerReal, InstalledServerServesTheTerminal)
{
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    // The launcher listens on the terminal's fixed default port: the test
    // runs in a network namespace of its own, so that a server on this
    // machine's port is not in the way.
    if (::unshare(CLONE_NEWNET) != 0)
        KV_SERVICE_UNAVAILABLE(std::string("no network namespace: ") + std::strerror(errno));
    const std::string ip = kv::test::findProgram("ip");
    if (ip.empty() || kv::test::runCommand({ip, "link", "set", "lo", "up"}) != 0)
        KV_SERVICE_UNAVAILABLE("cannot bring the namespace's loopback up");
    {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(kiostar::db::kDefaultPort));
        if (probe.waitForConnected(500))
            KV_SERVICE_UNAVAILABLE("the terminal's default database port is in use");
    }
    ASSERT_NO_FATAL_FAILURE(useRealDatabaseServer());
    WizardController& w = start();
    const bool installed = w.clickInstall(PageDatabase);
    const QString db = c(QStringLiteral("Korvellin/DBServer/"));
    ASSERT_TRUE(installed) << w.log(Log::Database).toStdString();
    EXPECT_EQ(w.log(Log::Database), QStringLiteral("Installing ...\rKorvellin DBServer has been installed. Please reboot."
                                                   "\rKorvellin DBServer has been allowed in the Windows Firewall"));
    EXPECT_EQ(QFile(db + QStringLiteral("DBServerDefaults.ini")).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              0);

    using namespace kiostar::db;
    const InstallDefaults defaults = readInstallDefaults(db + QStringLiteral("DBServerDefaults.ini"));
    ASSERT_TRUE(defaults.valid);
    auto store = makeRegistryStore();
    auto box = makeSecretBox();
    DbSession session(*store, *box, defaults);
    ASSERT_TRUE(session.LoadDBSettings());
    ASSERT_TRUE(session.ConnectDB()) << session.lastError().toStdString();
    QSqlQuery q(session.database());
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO PricePlans (Description, Price, ExpireIn) VALUES ('Day', 3, 1)")));
    TicketSale sale;
    sale.selectedPlan = 1;
    sale.appName = QStringLiteral("VNT");
    sale.appId = 1;
    EXPECT_NO_THROW(session.GenerateTicketAccount(sale));
    EXPECT_EQ(session.NewAccountID(), 1);
    session.DisconnectDB();

    // After a restart the unit starts the server: its command line, run as
    // systemd runs it (root, in its working folder, nobody logged on),
    // brings the same database back.
    ::kill(pid_t(databasePid), SIGTERM);
    ASSERT_TRUE(kv::test::waitFor([&] { return !kv::test::processAlive(pid_t(databasePid)); }, std::chrono::seconds(60)));
    databasePid = 0;
    const std::string unit = read(databaseUnitPath());
    const auto commands = unitCommands(unit);
    ASSERT_EQ(commands.size(), 1u) << unit;
    const size_t at = unit.find("\nWorkingDirectory=");
    ASSERT_NE(at, std::string::npos) << unit;
    kv::test::ChildProcess::Options asUnit;
    asUnit.workingDir = unit.substr(at + 18, unit.find('\n', at + 1) - at - 18);
    asUnit.stderrFile = dir.file("unit.log");
    kv::test::ChildProcess server;
    ASSERT_TRUE(server.start(commands[0], asUnit)) << server.error();
    DbSession again(*store, *box, defaults);
    ASSERT_TRUE(again.LoadDBSettings());
    EXPECT_TRUE(kv::test::waitFor([&] { return again.ConnectDB(); }, std::chrono::seconds(120)))
        << again.lastError().toStdString() << kv::test::slurp(dir.file("unit.log"));
    QSqlQuery count(again.database());
    EXPECT_TRUE(count.exec(QStringLiteral("SELECT COUNT(*) FROM PricePlans")) && count.next() && count.value(0).toInt() == 1);
    again.DisconnectDB();
    EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(60)), 0);
}

} // namespace
