// Where the database settings live and what is written when they are absent.

#include "memory_store.h"

#include "kiostar/db/session.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kiostar::db;
using namespace kiostar::db::test;

namespace {

InstallDefaults factoryDefaults()
{
    // Valid defaults, so LoadDBSettings may write a login when none is stored.
    InstallDefaults d;
    d.userName = QStringLiteral("Administrator");
    d.password = QStringLiteral("factory-pw");
    d.valid = true;
    return d;
}

TEST(DbSettings, EmptyKeyGetsEveryDefault)
{
    MemoryStore store;
    TestCodec codec;
    DbSession session(store, codec, factoryDefaults());
    // On an empty store the load writes every default.
    ASSERT_TRUE(session.LoadDBSettings());

    // The local machine key is created even though the values go to the current user.
    EXPECT_TRUE(store.keyExists(Hive::LocalMachine, kKorvellinKey));
    // Six values: the five read below plus the password.
    EXPECT_EQ(store.valueCount(Hive::CurrentUser, kDBServerKey), 6);
    EXPECT_EQ(store.raw(Hive::CurrentUser, kDBServerKey, "DBServerIP").toString(), "127.0.0.1");
    // The port is stored as an integer, while settings().port holds it as text "12010".
    EXPECT_EQ(store.raw(Hive::CurrentUser, kDBServerKey, "DBServerPort").toInt(), 12010);
    EXPECT_EQ(store.raw(Hive::CurrentUser, kDBServerKey, "DBServerUsername").toString(), "Administrator");
    EXPECT_EQ(store.raw(Hive::CurrentUser, kDBServerKey, "DatabaseName").toString(), "KorvellinDB");
    EXPECT_EQ(store.raw(Hive::CurrentUser, kDBServerKey, "SessionName").toString(), "RemoteSession");
    // The password is kept only through the secret box.
    const QString stored = store.raw(Hive::CurrentUser, kDBServerKey, "DBServerPassword").toString();
    EXPECT_TRUE(codec.isProtected(stored));
    EXPECT_FALSE(stored.contains("factory-pw"));

    const DbPageFields& page = session.pageFields();
    EXPECT_EQ(page.serverIP, "127.0.0.1");
    EXPECT_EQ(page.serverPort, 12010);
    EXPECT_EQ(page.userName, "Administrator");
    // The page shows the clear password, unsealed from the stored text.
    EXPECT_EQ(page.password, "factory-pw");
    EXPECT_EQ(session.settings().port, "12010");
    EXPECT_EQ(session.settings().databaseName, "KorvellinDB");
    EXPECT_EQ(session.settings().sessionName, "RemoteSession");
}

TEST(DbSettings, LocalMachineOnlyWhenItHoldsInstallPath)
{
    struct Case {
        const char* name;
        bool installPath;
        Hive expected;
    } cases[] = {
        {"with InstallPath", true, Hive::LocalMachine},
        {"other values only", false, Hive::CurrentUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStore store;
        TestCodec codec;
        // The local machine key exists in both cases; only InstallPath decides which hive is used.
        store.createKey(Hive::LocalMachine, kDBServerKey);
        store.writeString(Hive::LocalMachine, kDBServerKey, "DBServerIP", "10.0.0.9");
        if (c.installPath)
            store.writeString(Hive::LocalMachine, kDBServerKey, "InstallPath", "/opt/korvellin/");
        DbSession session(store, codec, factoryDefaults());
        ASSERT_TRUE(session.LoadDBSettings());
        EXPECT_EQ(dbServerHive(store), c.expected);
        EXPECT_EQ(session.pageFields().serverIP, c.installPath ? "10.0.0.9" : "127.0.0.1");

        // IP, port, user name and password, in that order.
        DbPageFields fields{"192.168.1.5", 5433, "kiosk", "new-secret"};
        // The save goes to whichever hive dbServerHive chose.
        EXPECT_TRUE(session.Button_SaveDatabaseSettingsClick(fields)) << session.lastError().toStdString();
        EXPECT_EQ(store.raw(c.expected, kDBServerKey, "DBServerIP").toString(), "192.168.1.5");
        EXPECT_EQ(store.raw(c.expected, kDBServerKey, "DBServerPort").toInt(), 5433);
        EXPECT_FALSE(store.raw(c.expected, kDBServerKey, "DBServerPassword").toString().contains("new-secret"));
        // Saved, then reloaded.
        EXPECT_EQ(session.pageFields().userName, "kiosk");
        EXPECT_EQ(session.pageFields().password, "new-secret");
        EXPECT_EQ(session.settings().host, "192.168.1.5");
        EXPECT_EQ(session.settings().port, "5433");
        if (!c.installPath) {
            EXPECT_EQ(store.raw(Hive::LocalMachine, kDBServerKey, "DBServerIP").toString(), "10.0.0.9")
                << "the local machine's key is left alone";
        }
    }
}

// The installation's settings under the local machine: sealed with the
// machine key; an account that cannot open that key gets the error, not
// settings of its own; one that may not write there is told its save failed.
TEST(DbSettings, MachineSettingsUseTheMachineKeyAndReportWhatTheAccountMayNotDo)
{
    MemoryStore store;
    TestCodec codec;
    store.createKey(Hive::LocalMachine, kDBServerKey);
    store.writeString(Hive::LocalMachine, kDBServerKey, "InstallPath", "/opt/korvellin/");
    store.writeInteger(Hive::LocalMachine, kDBServerKey, "DBServerPort", 5433);
    {
        // The installer session fills the missing values under the local machine and is gone
        // before the checks.
        DbSession installer(store, codec, factoryDefaults());
        ASSERT_TRUE(installer.LoadDBSettings());
    }
    // Sealed for the machine hive, so only a codec that can open the machine key reads it back.
    EXPECT_TRUE(store.raw(Hive::LocalMachine, kDBServerKey, "DBServerPassword").toString().startsWith("mbox:"));
    // Nothing is written to the current user's key.
    EXPECT_EQ(store.valueCount(Hive::CurrentUser, kDBServerKey), 0);

    // An account outside the group: an error naming it, and nothing read.
    TestCodec outsider;
    outsider.machineKeyReadable = false;
    // This codec throws on every local machine protect or unprotect.
    DbSession refused(store, outsider, factoryDefaults());
    EXPECT_FALSE(refused.LoadDBSettings());
    EXPECT_TRUE(refused.lastError().contains("korvellin")) << refused.lastError().toStdString();
    EXPECT_TRUE(refused.pageFields().userName.isEmpty());
    // The session does not fall back to its defaults when the machine's settings cannot be opened.
    EXPECT_TRUE(refused.settings().userName.isEmpty()) << "no defaults of its own";

    // A kiosk account in the group reads them, and may not change them.
    store.readOnlyLocalMachine = true;
    // With readOnlyLocalMachine set, every write to the machine hive throws in the store.
    DbSession kiosk(store, codec, factoryDefaults());
    ASSERT_TRUE(kiosk.LoadDBSettings()) << kiosk.lastError().toStdString();
    EXPECT_EQ(kiosk.settings().port, "5433");
    // The password is the one the installer session wrote from the factory defaults.
    EXPECT_EQ(kiosk.settings().password, "factory-pw");
    // The store's exception surfaces as false with a message, not as a throw.
    EXPECT_FALSE(kiosk.Button_SaveDatabaseSettingsClick({"10.0.0.1", 1, "x", "y"}));
    EXPECT_TRUE(kiosk.lastError().startsWith("The database settings were not saved")) << kiosk.lastError().toStdString();
    EXPECT_EQ(store.raw(Hive::LocalMachine, kDBServerKey, "DBServerPort").toInt(), 5433);
    EXPECT_EQ(kiosk.settings().port, "5433") << "the session goes on with what the registry holds";
    // Once writes are allowed, the same save succeeds and the session reloads.
    store.readOnlyLocalMachine = false;
    EXPECT_TRUE(kiosk.Button_SaveDatabaseSettingsClick({"10.0.0.1", 1, "x", "y"}));
    EXPECT_EQ(kiosk.settings().host, "10.0.0.1");
}

TEST(DbSettings, ClearPasswordFromAnOlderInstallIsProtected)
{
    MemoryStore store;
    TestCodec codec;
    store.createKey(Hive::CurrentUser, kDBServerKey);
    // Clear text: unprotect returns it unchanged, and the load rewrites it sealed.
    store.writeString(Hive::CurrentUser, kDBServerKey, "DBServerPassword", "plain-old");
    DbSession session(store, codec, factoryDefaults());
    ASSERT_TRUE(session.LoadDBSettings());
    EXPECT_EQ(session.settings().password, "plain-old");
    EXPECT_TRUE(codec.isProtected(store.raw(Hive::CurrentUser, kDBServerKey, "DBServerPassword").toString()));
}

TEST(DbSettings, RegistryFailuresAndMissingDefaults)
{
    // A kiosk user who may not write the local machine still gets settings.
    MemoryStore store;
    TestCodec codec;
    // On this empty store, creating the local machine key throws, yet the load must still succeed.
    store.readOnlyLocalMachine = true;
    DbSession kiosk(store, codec, factoryDefaults());
    EXPECT_TRUE(kiosk.LoadDBSettings());
    EXPECT_EQ(kiosk.pageFields().userName, "Administrator");

    // Settings of the local machine that this user may not write: the save
    // says so, and the page is refilled with what is really stored.
    MemoryStore machine;
    machine.createKey(Hive::LocalMachine, kDBServerKey);
    machine.writeString(Hive::LocalMachine, kDBServerKey, "InstallPath", "/opt/korvellin/");
    DbSession operatorSession(machine, codec, factoryDefaults());
    ASSERT_TRUE(operatorSession.LoadDBSettings());
    // Writes are refused only after the load, so the defaults are already stored.
    machine.readOnlyLocalMachine = true;
    EXPECT_FALSE(operatorSession.Button_SaveDatabaseSettingsClick({"10.9.9.9", 5433, "kiosk", "pw-not-kept"}));
    EXPECT_FALSE(operatorSession.lastError().isEmpty());
    EXPECT_EQ(operatorSession.pageFields().serverIP, "127.0.0.1");

    // Without the installation's defaults the login cannot be written: false,
    // and nothing made up.
    MemoryStore empty;
    // Default-constructed defaults are invalid, so no login may be written.
    DbSession noDefaults(empty, codec, InstallDefaults{});
    EXPECT_FALSE(noDefaults.LoadDBSettings());
    EXPECT_FALSE(empty.valueExists(Hive::CurrentUser, kDBServerKey, "DBServerUsername"));
    EXPECT_TRUE(noDefaults.pageFields().userName.isEmpty());
}

TEST(DbSettings, PlatformRegistryKeepsThePasswordSealed)
{
    kv::test::TempDir dir;
    ::setenv("KV_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
    ::setenv("KV_SECRETBOX_KEY", dir.file("secretbox.key").c_str(), 1);
    auto store = makeRegistryStore();
    auto box = makeSecretBox();
    {
        // The first session saves and is destroyed before another session reloads from the same
        // files.
        DbSession session(*store, *box, factoryDefaults());
        ASSERT_TRUE(session.LoadDBSettings()) << session.lastError().toStdString();
        EXPECT_TRUE(session.Button_SaveDatabaseSettingsClick({"10.1.1.1", 5432, "kiosk", "saved-secret"}));
    }
    DbSession reloaded(*store, *box, factoryDefaults());
    ASSERT_TRUE(reloaded.LoadDBSettings());
    EXPECT_EQ(reloaded.pageFields().password, "saved-secret");
    EXPECT_EQ(reloaded.pageFields().serverPort, 5432);
    // The user hive file must hold the IP in plain text but neither password.
    std::ifstream hive(dir.file("registry/user/user.reg"));
    const std::string text((std::istreambuf_iterator<char>(hive)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("10.1.1.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("saved-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("factory-pw"), std::string::npos) << text;
    ::unsetenv("KV_REGISTRY_ROOT");
    ::unsetenv("KV_SECRETBOX_KEY");
}

TEST(DbSettings, InstallDefaultsFile)
{
    kv::test::TempDir dir;
    const std::string path = dir.file("DBServerDefaults.ini");
    // A complete file: both names under [DBServer].
    std::ofstream(path) << "[DBServer]\nDefaultUsername=Administrator\nDefaultPassword=QuoxPimlar\n";
    const InstallDefaults d = readInstallDefaults(QString::fromStdString(path));
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.userName, "Administrator");
    EXPECT_EQ(d.password, "QuoxPimlar");

    QString error;
    // A missing file gives invalid defaults and fills the error.
    EXPECT_FALSE(readInstallDefaults(QString::fromStdString(dir.file("missing.ini")), &error).valid);
    EXPECT_FALSE(error.isEmpty());
    std::ofstream(dir.file("half.ini")) << "[DBServer]\nDefaultUsername=Administrator\n";
    // A missing password alone makes the defaults invalid.
    EXPECT_FALSE(readInstallDefaults(QString::fromStdString(dir.file("half.ini"))).valid);
}

TEST(DbSettings, ConnectionOptions)
{
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"localhost", true}, {"::1", true},
                 {"/run/kdb", true}, {"192.168.1.10", false}, {"db.example", false}, {"1270.0.0.1", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
        const QString options = postgresConnectOptions(c.host, std::chrono::seconds(5));
        // TLS and channel binding are required only for hosts that are not loopback; the timeout
        // appears in seconds.
        EXPECT_EQ(options.contains("sslmode=require"), !c.loopback) << c.host;
        EXPECT_EQ(options.contains("channel_binding=require"), !c.loopback) << c.host;
        EXPECT_TRUE(options.contains("connect_timeout=5"));
    }
}

TEST(DbSettings, UnreachableServerFailsCleanly)
{
    MemoryStore store;
    TestCodec codec;
    store.createKey(Hive::CurrentUser, kDBServerKey);
    // Only the port is set; the other values come from the defaults, so the host is 127.0.0.1.
    store.writeInteger(Hive::CurrentUser, kDBServerKey, "DBServerPort", kv::test::freeTcpPort());
    DbSession session(store, codec, factoryDefaults());
    ASSERT_TRUE(session.LoadDBSettings());
    EXPECT_FALSE(session.ConnectDB());
    EXPECT_FALSE(session.DBConnected());
    EXPECT_FALSE(session.lastError().isEmpty());
    // The error must not contain the default password.
    EXPECT_FALSE(session.lastError().contains("factory-pw"));
    // Look-ups give empty text and a sale fails with an error.
    EXPECT_EQ(session.GetPricePlanPrice(1), QString());
    TicketSale sale;
    // A sale on an unconnected session throws DbError, even with a default-built sale.
    EXPECT_THROW(session.GenerateTicketAccount(sale), DbError);
}

} // namespace
