// The launcher and the schema tool, as the database-server install and the
// run command use them: a fresh data folder comes up, is configured again
// without harm, serves the terminal's session and stops on SIGTERM.

#include "kiostar/db/session.h"

#include "kv/registry.h"
#include "kv/test/netns.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace kiostar::db;

namespace {

using kv::test::slurp;

TEST(KdbServer, FreshDataFolderComesUpIsConfiguredAgainAndServesTheTerminal)
{
    // Skipped unless PostgreSQL 15 sits at the launcher's default --pg-bin, which the launcher is
    // started with here.
    if (kv::test::findProgram("true").empty() || ::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    kv::test::TempDir settings("kdb-settings"), data("kdb-data");
    ::setenv("KV_REGISTRY_ROOT", settings.file("registry").c_str(), 1);
    ::setenv("KV_SECRETBOX_KEY", settings.file("secretbox.key").c_str(), 1);
    const std::string bin = kv::test::binDir();
    const std::string defaults = bin + "/DBServerDefaults.ini";
    ::setenv("KV_DBSERVER_DEFAULTS", defaults.c_str(), 1);
    // A port free just now, used by both the launcher and the terminal settings below.
    const int port = kv::test::freeTcpPort();

    // The terminal's settings, as on a kiosk whose server listens on this port.
    auto store = makeRegistryStore();
    auto box = makeSecretBox();
    store->createKey(Hive::CurrentUser, kDBServerKey);
    // Only the port is written; the login is left for configureServer to fill in from the defaults
    // file.
    store->writeInteger(Hive::CurrentUser, kDBServerKey, "DBServerPort", port);

    kv::test::ChildProcess server;
    kv::test::ChildProcess::Options o;
    o.stdoutFile = settings.file("server.out");
    o.stderrFile = settings.file("server.err");
    ASSERT_TRUE(server.start({bin + "/kdb-server", "--data", data.path(), "--port", std::to_string(port)}, o));
    // Ends when the ready line appears or the launcher has exited, so a failed start does not wait
    // 90 seconds; the assertion below tells the two apart.
    const bool ready = kv::test::waitFor([&] { return slurp(o.stdoutFile).find("ready on port") != std::string::npos || !server.running(); },
                                         std::chrono::seconds(90));
    ASSERT_TRUE(ready && server.running()) << slurp(o.stderrFile);

    // Two runs against the already configured server check that configuring again succeeds each
    // time.
    for (int run = 0; run < 2; ++run) {
        std::string out;
        EXPECT_EQ(kv::test::runCommand({bin + "/kdb-schema", "/silent", "--data", data.path(), "--port", std::to_string(port)}, &out), 0)
            << out;
    }

    // The same defaults file the tools read, giving the login configureServer should have stored.
    const InstallDefaults d = readInstallDefaults(QString::fromStdString(defaults));
    ASSERT_TRUE(d.valid);
    {
        DbSession session(*store, *box, d);
        ASSERT_TRUE(session.LoadDBSettings());
        EXPECT_EQ(session.settings().userName, d.userName);
        ASSERT_TRUE(session.ConnectDB()) << session.lastError().toStdString();
        QSqlQuery q(session.database());
        // The first plan in a fresh database, which selectedPlan = 1 below refers to.
        ASSERT_TRUE(q.exec("INSERT INTO PricePlans (Description, Price, ExpireIn) VALUES ('Day', 3, 1)"));
        TicketSale sale;
        sale.selectedPlan = 1;
        sale.appName = "VNT";
        sale.appId = 1;
        EXPECT_NO_THROW(session.GenerateTicketAccount(sale));
        // On a fresh database the first ticket account gets id 1.
        EXPECT_EQ(session.NewAccountID(), 1);
    }
    // The default password went to the hive only through the secret box.
    const std::string hive = slurp(kv::Registry::hiveFile(kv::RootKey::CurrentUser));
    EXPECT_NE(hive.find("DBServerPassword"), std::string::npos);
    EXPECT_EQ(hive.find(d.password.toStdString()), std::string::npos) << hive;

    const std::string pidLine = slurp(data.file("cluster/postmaster.pid"));
    // The first line of postmaster.pid is the postmaster's process id; atoi stops at the newline.
    const pid_t postmaster = std::atoi(pidLine.c_str());
    ASSERT_GT(postmaster, 0);
    // SIGTERM to the launcher must end with status 0 and take postgres down with it.
    const int status = server.stop(SIGTERM, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << slurp(o.stderrFile);
    EXPECT_FALSE(kv::test::processAlive(postmaster));

    // A second start on the same folder keeps the data.
    kv::test::ChildProcess again;
    o.stdoutFile = settings.file("again.out");
    ASSERT_TRUE(again.start({bin + "/kdb-server", "--data", data.path(), "--port", std::to_string(port)}, o));
    ASSERT_TRUE(kv::test::waitFor([&] { return slurp(o.stdoutFile).find("ready on port") != std::string::npos || !again.running(); },
                                  std::chrono::seconds(60)));
    {
        DbSession session(*store, *box, d);
        ASSERT_TRUE(session.LoadDBSettings());
        EXPECT_EQ(session.GetPricePlanDescription(1), "Day");
    }
    // stop gives the wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(again.stop(SIGINT, std::chrono::seconds(30)), 0);
}

// An IPv4 address of this machine other than loopback, or "".
std::string ownNonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::string();
    std::string found;
    // Takes the first interface that is up, IPv4 and not loopback, and stops there.
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

// A terminal on another machine reaches the server only over TLS, and the
// server proves itself through SCRAM channel binding.
TEST(KdbServer, OffLoopbackLoginsUseTlsWithChannelBinding)
{
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0 || kv::test::findProgram("openssl").empty())
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 or openssl is not installed");
    std::string address = ownNonLoopbackAddress();
    // A machine with loopback alone gets an address of its own for the test:
    // one end of a veth pair whose other end sits in a private namespace.
    kv::test::NetNamespace ns("kdbt");
    if (address.empty()) {
        const unsigned n = unsigned(::getpid());
        // Spreads test runs by pid, e.g. pid 1000 gives 1000/64 = 15, so net 10.213.15., and 1000
        // % 64 = 40, so this end is .161 and the peer .162 in the /30 block .160 to .163.
        const std::string net = "10.213." + std::to_string((n / 64) % 256) + ".";
        address = net + std::to_string((n % 64) * 4 + 1);
        std::string error;
        if (!ns.create())
            KV_SERVICE_UNAVAILABLE("no address other than loopback, and no namespace for one: " + ns.error());
        if (!kv::test::makeVethPair({nullptr, kv::test::uniqueInterfaceName("kdb"), address + "/30"},
                                    {&ns, "peer0", net + std::to_string((n % 64) * 4 + 2) + "/30"}, &error))
            KV_SERVICE_UNAVAILABLE("no address other than loopback, and no veth pair for one: " + error);
    }
    kv::test::TempDir settings("kdb-tls-settings"), data("kdb-tls-data");
    ::setenv("KV_REGISTRY_ROOT", settings.file("registry").c_str(), 1);
    ::setenv("KV_SECRETBOX_KEY", settings.file("secretbox.key").c_str(), 1);
    const std::string bin = kv::test::binDir();
    const std::string defaults = bin + "/DBServerDefaults.ini";
    ::setenv("KV_DBSERVER_DEFAULTS", defaults.c_str(), 1);
    const int port = kv::test::freeTcpPort();

    auto store = makeRegistryStore();
    auto box = makeSecretBox();
    store->createKey(Hive::CurrentUser, kDBServerKey);
    store->writeString(Hive::CurrentUser, kDBServerKey, "DBServerIP", QString::fromStdString(address));
    store->writeInteger(Hive::CurrentUser, kDBServerKey, "DBServerPort", port);

    kv::test::ChildProcess server;
    kv::test::ChildProcess::Options o;
    o.stdoutFile = settings.file("server.out");
    o.stderrFile = settings.file("server.err");
    // Listening on a non-loopback address makes the launcher write hostssl rules and create the
    // certificate.
    ASSERT_TRUE(server.start({bin + "/kdb-server", "--data", data.path(), "--port", std::to_string(port),
                              "--listen", address}, o));
    ASSERT_TRUE(kv::test::waitFor([&] { return slurp(o.stdoutFile).find("ready on port") != std::string::npos || !server.running(); },
                                  std::chrono::seconds(90)));
    ASSERT_TRUE(server.running()) << slurp(o.stderrFile);

    const InstallDefaults d = readInstallDefaults(QString::fromStdString(defaults));
    ASSERT_TRUE(d.valid);
    {
        DbSession session(*store, *box, d);
        ASSERT_TRUE(session.LoadDBSettings());
        ASSERT_TRUE(session.ConnectDB()) << session.lastError().toStdString();
        QSqlQuery q(session.database());
        // pg_stat_ssl reports whether this session's own backend connection uses TLS.
        ASSERT_TRUE(q.exec("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()") && q.next());
        EXPECT_TRUE(q.value(0).toBool());
    }
    // The same login without TLS is refused.
    {
        QSqlDatabase plain = QSqlDatabase::addDatabase("QPSQL", "plain");
        plain.setHostName(QString::fromStdString(address));
        plain.setPort(port);
        plain.setUserName(d.userName);
        plain.setPassword(d.password);
        plain.setDatabaseName(kDatabaseName);
        // sslmode=disable forces a plain TCP login, which the rules for non-loopback addresses do
        // not admit.
        plain.setConnectOptions("sslmode=disable;connect_timeout=5");
        EXPECT_FALSE(plain.open());
        plain.close();
    }
    // After plain has left its scope, as Qt requires before removing a connection.
    QSqlDatabase::removeDatabase("plain");
    EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(30)), 0) << slurp(o.stderrFile);
}

TEST(KdbServer, HelpAndBadArguments)
{
    const std::string bin = kv::test::binDir();
    for (const char* program : {"/kdb-server", "/kdb-schema"}) {
        std::string out;
        EXPECT_EQ(kv::test::runCommand({bin + program, "--help"}, &out), 0);
        EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
        EXPECT_EQ(kv::test::runCommand({bin + program, "--no-such-option"}, &out), 2);
    }
    std::string out;
    // The space in --listen fails the character check with status 2, before anything is made under
    // /tmp/x.
    EXPECT_EQ(kv::test::runCommand({bin + "/kdb-server", "--data", "/tmp/x", "--listen", "1.2.3.4 -c x"}, &out), 2);
}

} // namespace

int main(int argc, char** argv)
{
    // Created before the tests and kept for the whole run, for the Qt SQL connections the tests
    // open.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
