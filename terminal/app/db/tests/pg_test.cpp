// What only a real server shows: concurrent terminals, refused logins, lost
// connections, the terminal login's rights.

#include "backend.h"
#include "memory_store.h"

#include "kiostar/db/server_admin.h"
#include "kiostar/db/session.h"

#include "kv/test/postgres.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <thread>

using namespace kiostar::db;
using namespace kiostar::db::test;

namespace {

class PgSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Start is attempted once per process. The remembered error makes every later test report
        // the same failure instead of retrying.
        static QString startError;
        static bool started = false;
        if (!started) {
            started = true;
            // A failed start with no message still gets one, so the check below sees the failure.
            if (!testBackend().start(&startError) && startError.isEmpty())
                startError = QStringLiteral("PostgreSQL did not start");
        }
        if (!startError.isEmpty())
            KV_SERVICE_UNAVAILABLE(startError.toStdString());
        QString error;
        // Each test begins with empty tables; configure then fills this fixture's fresh store with
        // the server's address and sealed login.
        ASSERT_TRUE(testBackend().reset(&error)) << error.toStdString();
        testBackend().configure(store);
        // Valid placeholder defaults, so a session is not refused for lacking install defaults.
        defaults.userName = defaults.password = QStringLiteral("unused");
        defaults.valid = true;
    }
    std::unique_ptr<DbSession> connected()
    {
        // EXPECT rather than ASSERT: gtest's ASSERT cannot return a value, so failures are
        // recorded and the session is still returned.
        auto s = std::make_unique<DbSession>(store, codec, defaults);
        EXPECT_TRUE(s->LoadDBSettings());
        EXPECT_TRUE(s->ConnectDB()) << s->lastError().toStdString();
        return s;
    }
    std::string psqlValue(const std::string& sql)
    {
        std::string out;
        EXPECT_TRUE(testPostgres().psql(sql, &out, "KorvellinDB")) << testPostgres().error();
        // Trailing newlines from psql are dropped so results compare with plain strings.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    MemoryStore store;
    TestCodec codec;
    InstallDefaults defaults;
};

TEST_F(PgSession, TwoTerminalsSellingAtOnceGetTheirOwnAccountsAndInvoices)
{
    // After RESTART IDENTITY this first plan gets ID 1, which selectedPlan = 1 below refers to.
    ASSERT_TRUE(testPostgres().psql("INSERT INTO PricePlans (Description, Price) VALUES ('P', 1.5)", nullptr, "KorvellinDB"));
    constexpr int perTerminal = 15;
    struct Sold {
        qint64 account, invoice;
        QString code;
    };
    std::vector<Sold> sold[2];
    std::string failure[2];
    // Each terminal has its own settings (the in-memory store is not shared
    // between threads).
    MemoryStore settings[2] = {store, store};
    auto terminal = [&](int n) {
        // Every thread opens its own session and connection; only the codec and defaults are
        // shared.
        DbSession s(settings[n], codec, defaults);
        if (!s.LoadDBSettings() || !s.ConnectDB()) {
            failure[n] = s.lastError().toStdString();
            return;
        }
        TicketSale sale;
        sale.selectedPlan = 1;
        sale.appName = QStringLiteral("VNT");
        sale.appId = 100 + n;
        try {
            for (int i = 0; i < perTerminal; ++i) {
                s.GenerateTicketAccount(sale);
                // The IDs and code are read right after each sale, before the next sale replaces
                // them.
                sold[n].push_back({s.NewAccountID(), s.NewInvoiceID(), s.NewAccountCode()});
            }
        } catch (const DbError& e) {
            failure[n] = e.what();
        }
    };
    std::thread a(terminal, 0), b(terminal, 1);
    a.join();
    b.join();
    // Failures are kept as strings and checked only after both threads have joined.
    ASSERT_EQ(failure[0], "");
    ASSERT_EQ(failure[1], "");

    QSet<qint64> accounts, invoices;
    for (int n = 0; n < 2; ++n) {
        for (const Sold& s : sold[n]) {
            accounts.insert(s.account);
            invoices.insert(s.invoice);
            // The invoice names the terminal's own account and was written by it.
            const std::string row = psqlValue("SELECT i.AppID || ' ' || it.Description FROM Invoices i JOIN InvoiceItems it "
                                              "ON it.InvoiceID = i.ID WHERE i.ID = " + std::to_string(s.invoice));
            EXPECT_EQ(row, std::to_string(100 + n) + " Quantity: 1 Account: " + s.code.toStdString() + "  (ID "
                               + std::to_string(s.account) + ") Description P");
        }
    }
    // The sets drop duplicates, so 30 entries mean no two sales shared an account or an invoice.
    EXPECT_EQ(accounts.size(), 2 * perTerminal);
    EXPECT_EQ(invoices.size(), 2 * perTerminal);
    EXPECT_EQ(psqlValue("SELECT COUNT(DISTINCT CreatedID) FROM Accounts"), std::to_string(2 * perTerminal));
}

TEST_F(PgSession, RefusedLoginsFailCleanly)
{
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool closedPort;
    } cases[] = {
        {"wrong password", nullptr, "not-the-password", false},
        {"unknown login", "nobody", "x", false},
        {"closed port", nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so one case's changes never reach the next.
        MemoryStore s = store;
        if (c.user)
            s.writeString(Hive::CurrentUser, kDBServerKey, "DBServerUsername", c.user);
        if (c.password)
            s.writeString(Hive::CurrentUser, kDBServerKey, "DBServerPassword", codec.protect(Hive::CurrentUser, c.password));
        if (c.closedPort)
            s.writeInteger(Hive::CurrentUser, kDBServerKey, "DBServerPort", kv::test::freeTcpPort());
        DbSession session(s, codec, defaults);
        // Loading still succeeds; the failure must come at connect time.
        ASSERT_TRUE(session.LoadDBSettings());
        EXPECT_FALSE(session.ConnectDB());
        EXPECT_FALSE(session.DBConnected());
        EXPECT_FALSE(session.lastError().isEmpty());
        if (c.password) {
            // The error text must not reveal the password that was tried.
            EXPECT_FALSE(session.lastError().contains(c.password));
        }
        // A look-up on an unconnected session gives empty text rather than throwing.
        EXPECT_EQ(session.GetPricePlanDescription(1), QString());
    }
}

TEST_F(PgSession, TheFirstCallAfterTheServerDroppedTheSessionReconnects)
{
    ASSERT_TRUE(testPostgres().psql("INSERT INTO PricePlans (Description, Price) VALUES ('back again', 2)", nullptr, "KorvellinDB"));
    auto s = connected();
    auto backendPid = [&] {
        QSqlQuery q(s->database());
        // pg_backend_pid names the server process behind this connection, so a new value shows a
        // reconnect; -1 on any failure.
        return q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next() ? q.value(0).toInt() : -1;
    };
    auto dropSession = [&] {
        const int before = backendPid();
        ASSERT_GT(before, 0);
        // Runs on psql's default database, since the terminate call is not tied to the test
        // tables.
        ASSERT_TRUE(testPostgres().psql("SELECT pg_terminate_backend(" + std::to_string(before) + ")"));
        // The server ends the backend asynchronously: wait until it is gone.
        ASSERT_TRUE(kv::test::waitFor([&] {
            // Polls until the terminated backend no longer appears in pg_stat_activity.
            return psqlValue("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + std::to_string(before)) == "0";
        }));
    };
    const int pid = backendPid();
    EXPECT_EQ(s->GetPricePlanDescription(1), QStringLiteral("back again"));
    EXPECT_EQ(s->GetPricePlanPrice(1), QStringLiteral("2"));
    EXPECT_EQ(backendPid(), pid) << "look-ups on an open session do not reconnect";

    QStringList shown;
    // Collects any messages the session would show; a silent reconnect must leave this empty.
    s->setMessageSink([&](const QString& m) { shown << m; });
    dropSession();
    // A dropped session is not detected until the next call uses the connection.
    EXPECT_TRUE(s->DBConnected()) << "not noticed before the next call";
    EXPECT_EQ(s->GetPricePlanDescription(1), QStringLiteral("back again"));
    EXPECT_TRUE(shown.isEmpty()) << shown.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(s->DBConnected());
    // A different pid proves the look-up reconnected instead of failing.
    EXPECT_NE(backendPid(), pid);

    dropSession();
    // Collecting price plans must also reconnect after a drop.
    s->CollectPricePlans();
    ASSERT_EQ(s->pricePlanCollection().size(), 1u);
    EXPECT_EQ(s->pricePlanCollection()[0].description, QStringLiteral("back again"));

    // A sale right after a drop is made on a fresh session, whole.
    dropSession();
    TicketSale sale;
    sale.selectedPlan = 1;
    sale.appName = QStringLiteral("VNT");
    sale.appId = 7;
    ASSERT_NO_THROW(s->GenerateTicketAccount(sale));
    ASSERT_GT(s->NewAccountID(), 0);
    EXPECT_EQ(psqlValue("SELECT a.Account || ' ' || a.GroupPlanID || ' ' || i.Total FROM Accounts a, Invoices i WHERE a.ID = "
                        + std::to_string(s->NewAccountID()) + " AND i.ID = " + std::to_string(s->NewInvoiceID())),
              s->NewAccountCode().toStdString() + " 1 2");
}

TEST_F(PgSession, HangingStatementsAndTransactionsLeftOpenAreCut)
{
    DbSession::Options options;
    // 300 ms is far below the 20 s sleep, so the server must cancel the statement.
    options.statementTimeout = std::chrono::milliseconds(300);
    DbSession s(store, codec, defaults, options);
    ASSERT_TRUE(s.LoadDBSettings());
    ASSERT_TRUE(s.ConnectDB());
    QSqlQuery q(s.database());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.exec(QStringLiteral("SELECT pg_sleep(20)")));
    // A loose bound that still proves the sleep was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A terminal that froze inside a sale, holding the writer lock, stops the
    // other terminals' sales only until the server ends its session.
    ASSERT_TRUE(testPostgres().psql("INSERT INTO PricePlans (Description, Price) VALUES ('P', 4)", nullptr, "KorvellinDB"));
    // The same options go on, so the frozen session also keeps the 300 ms statement limit; 1 s
    // idle in a transaction ends it.
    options.idleInTransactionTimeout = std::chrono::milliseconds(1000);
    DbSession frozen(store, codec, defaults, options);
    ASSERT_TRUE(frozen.LoadDBSettings() && frozen.ConnectDB());
    QSqlQuery lock(frozen.database());
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN")));
    // This mode conflicts with itself and with the row-exclusive lock INSERT takes, so the other
    // session's sale has to wait.
    ASSERT_TRUE(lock.exec(QStringLiteral("LOCK TABLE Accounts IN SHARE ROW EXCLUSIVE MODE")));
    const auto locked = std::chrono::steady_clock::now();
    DbSession::Options patient;
    // 30 s is long enough that the waiting sale is not cut before the frozen session is ended.
    patient.statementTimeout = std::chrono::seconds(30);
    DbSession other(store, codec, defaults, patient);
    ASSERT_TRUE(other.LoadDBSettings() && other.ConnectDB());
    TicketSale sale;
    sale.selectedPlan = 1;
    sale.appName = QStringLiteral("VNT");
    sale.appId = 8;
    ASSERT_NO_THROW(other.GenerateTicketAccount(sale));
    const auto waited = std::chrono::steady_clock::now() - locked;
    // The lock is released only when the server ends the frozen session
    // after its idle time: the sale cannot have finished earlier. (The upper
    // bound is the statement time-out, which would have thrown.)
    EXPECT_GE(waited, options.idleInTransactionTimeout);
    // "1 4" means one account row and an invoice total equal to the plan's price of 4.
    EXPECT_EQ(psqlValue("SELECT COUNT(*) || ' ' || MIN(i.Total) FROM Accounts a JOIN Invoices i ON i.ID = "
                        + std::to_string(other.NewInvoiceID()) + " WHERE a.ID = " + std::to_string(other.NewAccountID())),
              "1 4");
    // The frozen session is gone, and its lock with it.
    EXPECT_FALSE(frozen.connectionAlive());
}

TEST_F(PgSession, TerminalLoginHasOnlyTheRightsItNeeds)
{
    auto s = connected();
    QSqlDatabase db = s->database();
    // Each statement is expected to fail for the terminal login.
    const char* refused[] = {
        "DROP TABLE Accounts",
        "CREATE TABLE Intruder (x INTEGER)",
        "DELETE FROM Accounts",
        "DELETE FROM Invoices",
        "ALTER TABLE Accounts ADD COLUMN x INTEGER",
        "CREATE ROLE other LOGIN",
    };
    for (const char* sql : refused) {
        QSqlQuery q(db);
        EXPECT_FALSE(q.exec(QString::fromLatin1(sql))) << sql;
    }
    QSqlQuery q(db);
    // The connected role must not be a superuser.
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT rolsuper FROM pg_roles WHERE rolname = current_user")));
    ASSERT_TRUE(q.next());
    EXPECT_FALSE(q.value(0).toBool());
}

TEST_F(PgSession, SetUpRunsAgainWithoutHarm)
{
    // Inserted without a price; the row must survive the setup being run again.
    ASSERT_TRUE(testPostgres().psql("INSERT INTO PricePlans (Description) VALUES ('kept')", nullptr, "KorvellinDB"));
    {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("again"));
        admin.setHostName(QStringLiteral("127.0.0.1"));
        admin.setPort(testPostgres().port());
        admin.setUserName(QString::fromStdString(testPostgres().superuser()));
        admin.setPassword(QString::fromStdString(testPostgres().password()));
        // Connects straight to the target database as superuser, bypassing the session.
        admin.setDatabaseName(kDatabaseName);
        ASSERT_TRUE(admin.open());
        QString error;
        EXPECT_TRUE(ensureDatabase(admin, &error)) << error.toStdString();
        EXPECT_TRUE(applySchema(admin, &error)) << error.toStdString();
        // Running the setup again leaves the schema at the current version.
        EXPECT_EQ(schemaVersion(admin), kSchemaVersion);
        // The operator changed the password: the login follows.
        EXPECT_TRUE(ensureTerminalLogin(admin, QStringLiteral("Kiosk Terminal"), QStringLiteral("changed"), &error));
        // A superuser is never turned into the terminal's login.
        EXPECT_FALSE(ensureTerminalLogin(admin, QString::fromStdString(testPostgres().superuser()), QStringLiteral("x"), &error));
        admin.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("again"));
    // The store is given the changed password so connected() can log in.
    store.writeString(Hive::CurrentUser, kDBServerKey, "DBServerPassword", codec.protect(Hive::CurrentUser, "changed"));
    auto s = connected();
    EXPECT_EQ(s->GetPricePlanDescription(1), QStringLiteral("kept"));
    // Back to the password the other tests use.
    s.reset();
    QString error;
    // The single quote is doubled for the SQL literal so the role gets back the backend's test
    // password. Later tests share this server and need it.
    QString restore = QStringLiteral("ALTER ROLE \"Kiosk Terminal\" PASSWORD '%1'").arg(QStringLiteral("te''st\\pw \"1"));
    ASSERT_TRUE(testBackend().adminExec(restore, &error)) << error.toStdString();
}

} // namespace
