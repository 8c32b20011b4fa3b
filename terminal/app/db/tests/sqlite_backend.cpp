/*
 * Implements the SQLite test backend: start always succeeds, and reset moves to a new database
 * file name instead of deleting anything. configure points the memory store's server key at the
 * current file. adminExec runs one statement on a short-lived named connection, and testBackend
 * hands out one shared instance.
 */
#include "backend.h"

#include "kv/test/support.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace kiostar::db::test {

namespace {

class SqliteBackend : public TestBackend {
public:
    Backend backend() const override { return Backend::SQLite; }
    bool start(QString*) override { return true; }
    bool reset(QString*) override
    {
        // Each reset changes the name that file() returns, so the next connection gets an empty
        // database: db-0.sqlite becomes db-1.sqlite.
        ++generation_;
        return true;
    }
    void configure(MemoryStore& store) override
    {
        store.createKey(Hive::CurrentUser, kDBServerKey);
        store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBBackend"), QStringLiteral("SQLite"));
        store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBFile"), file());
    }
    bool adminExec(const QString& sql, QString* error) override
    {
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sqlite-admin"));
            db.setDatabaseName(file());
            if (db.open()) {
                QSqlQuery q(db);
                ok = q.exec(sql);
                if (!ok && error)
                    *error = q.lastError().text();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("sqlite-admin"));
        return ok;
    }
    QString failingMoneyTriggerSql() const override
    {
        return QStringLiteral("CREATE TRIGGER FailMoney BEFORE UPDATE ON AccountsMoney "
                              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }

private:
    QString file() const
    {
        return QString::fromStdString(dir_.file("db-" + std::to_string(generation_) + ".sqlite"));
    }
    kv::test::TempDir dir_{"kiostar-db"};
    int generation_ = 0;
};

} // namespace

TestBackend& testBackend()
{
    // A function-local static, so every test shares this one backend and its temporary folder
    // lives until the program ends.
    static SqliteBackend backend;
    return backend;
}

} // namespace kiostar::db::test
