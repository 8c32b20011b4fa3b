#pragma once
// The database a contract test runs on: a SQLite file, or a private
// PostgreSQL server with the terminal's login. One per test program.

#include "memory_store.h"

#include "kiostar/db/schema.h"

#include <QString>

#include <memory>

namespace kiostar::db::test {

class TestBackend {
public:
    virtual ~TestBackend() = default;
    virtual Backend backend() const = 0;
    /// Starts the server (once per program). False with @p error when it cannot.
    virtual bool start(QString* error) = 0;
    /// Empties every table (and drops what tests added) before a test.
    virtual bool reset(QString* error) = 0;
    /// Writes the registry values that lead the session to this database.
    virtual void configure(MemoryStore& store) = 0;
    /// Runs @p sql as the database's owner.
    virtual bool adminExec(const QString& sql, QString* error) = 0;
    /// SQL that makes every UPDATE of AccountsMoney fail.
    virtual QString failingMoneyTriggerSql() const = 0;
};

/// The backend of this test program (SQLite or PostgreSQL).
TestBackend& testBackend();

} // namespace kiostar::db::test

namespace kv::test {
class PostgresServer;
}
namespace kiostar::db::test {
/// The PostgreSQL server of the service tests.
kv::test::PostgresServer& testPostgres();
}
