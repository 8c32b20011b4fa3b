/*
 * A PostgreSQL TestBackend that starts a throwaway server, prepares the database, schema and
 * terminal login, and points a MemoryStore at it. start() first connects as superuser to the
 * maintenance database "postgres" to make sure the target database exists. It then reopens the
 * same connection on kDatabaseName to apply the schema and set up the login. reset() empties the
 * tables between tests, and configure() writes the connection values into the current-user key.
 * One instance lives as a function-local static behind testBackend(), and testPostgres() reaches
 * its server through it.
 */
#include "backend.h"

#include "kiostar/db/server_admin.h"

#include "kv/test/postgres.h"

#include <QSqlDatabase>
#include <QSqlError>

namespace kiostar::db::test {

namespace {

class PostgresBackend : public TestBackend {
public:
    Backend backend() const override { return Backend::PostgreSQL; }
    bool start(QString* error) override
    {
        // A server that fails to start reports its own message rather than a driver error.
        if (!server_.start()) {
            *error = QString::fromStdString(server_.error());
            return false;
        }
        bool ok = false;
        {
            // The handle lives in an inner scope so it is destroyed before removeDatabase below;
            // Qt warns about removing a connection that is still in use.
            QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("pg-admin"));
            admin.setHostName(QString::fromStdString(server_.host()));
            admin.setPort(server_.port());
            admin.setUserName(QString::fromStdString(server_.superuser()));
            admin.setPassword(QString::fromStdString(server_.password()));
            admin.setDatabaseName(QStringLiteral("postgres"));
            // The target database may not exist yet, so this step must run against "postgres".
            ok = admin.open() && ensureDatabase(admin, error);
            // A helper's own message is kept; the driver's last error fills in only when none was
            // set.
            if (!ok && error->isEmpty())
                *error = admin.lastError().text();
            admin.close();
            if (ok) {
                // After close() the same connection is pointed at the target database and
                // reopened.
                admin.setDatabaseName(kDatabaseName);
                ok = admin.open() && applySchema(admin, error) && ensureTerminalLogin(admin, login(), password(), error);
                if (!ok && error->isEmpty())
                    *error = admin.lastError().text();
                admin.close();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("pg-admin"));
        return ok;
    }
    bool reset(QString* error) override
    {
        // RESTART IDENTITY makes IDs start at 1 again, which lets tests name the first inserted
        // price plan as plan 1. CASCADE also empties referencing rows, and the trigger from
        // failingMoneyTriggerSql is dropped first.
        return adminExec(QStringLiteral(
            "DROP TRIGGER IF EXISTS FailMoney ON AccountsMoney; "
            "TRUNCATE Accounts, AccountsQuorlen, AccountsTime, AccountsMoney, Invoices, InvoiceItems, PricePlans "
            "RESTART IDENTITY CASCADE"), error);
    }
    void configure(MemoryStore& store) override
    {
        // The password is sealed with the same test codec the tests pass to their sessions, so a
        // session can unprotect it.
        TestCodec codec;
        store.createKey(Hive::CurrentUser, kDBServerKey);
        store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerIP"), QString::fromStdString(server_.host()));
        store.writeInteger(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerPort"), server_.port());
        store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerUsername"), login());
        store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerPassword"), codec.protect(Hive::CurrentUser, password()));
    }
    bool adminExec(const QString& sql, QString* error) override
    {
        // Runs on kDatabaseName with no output wanted; the error pointer may be null.
        if (server_.psql(sql.toStdString(), nullptr, kDatabaseName.toStdString()))
            return true;
        if (error)
            *error = QString::fromStdString(server_.error());
        return false;
    }
    QString failingMoneyTriggerSql() const override
    {
        // Every update of AccountsMoney raises, so a sale fails partway. CREATE OR REPLACE lets
        // the function be reinstalled, because reset drops only the trigger.
        return QStringLiteral(
            "CREATE OR REPLACE FUNCTION FailMoney() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$; "
            "CREATE TRIGGER FailMoney BEFORE UPDATE ON AccountsMoney FOR EACH ROW EXECUTE FUNCTION FailMoney()");
    }

    kv::test::PostgresServer& server() { return server_; }
    static QString login() { return QStringLiteral("Kiosk Terminal"); }
    // The password holds a single quote, a backslash, a space and a double quote, so login setup
    // and connection must quote them correctly.
    static QString password() { return QStringLiteral("te'st\\pw \"1"); }

private:
    kv::test::PostgresServer server_;
};

} // namespace

TestBackend& testBackend()
{
    // One server serves the whole test process; its start is left to the tests.
    static PostgresBackend backend;
    return backend;
}

kv::test::PostgresServer& testPostgres()
{
    // The cast holds because testBackend() only ever returns this PostgresBackend.
    return static_cast<PostgresBackend&>(testBackend()).server();
}

} // namespace kiostar::db::test
