// The database work of one ticket sale (account, plan values, invoice, in one
// transaction) on the embedded SQLite backend and on a private PostgreSQL
// server. Run by hand: build/bin/kiostar_db_bench
#include "kv/program_info.h"
#include "kv/test/procscan.h"
#include "../tests/memory_store.h"

#include "kiostar/db/server_admin.h"
#include "kiostar/db/session.h"

#include "kv/test/postgres.h"
#include "kv/test/support.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSqlQuery>

using namespace kiostar::db;
using namespace kiostar::db::test;

namespace {

// Fills in an install login and marks it valid so a DbSession can be built from it.
InstallDefaults unusedDefaults()
{
    InstallDefaults d;
    d.userName = d.password = QStringLiteral("unused");
    d.valid = true;
    return d;
}

// Each iteration sells one ticket through a session connected with whatever settings the store
// holds; a failed load or connect skips the benchmark with the session's error text.
void sell(benchmark::State& state, MemoryStore& store)
{
    TestCodec codec;
    DbSession session(store, codec, unusedDefaults());
    if (!session.LoadDBSettings() || !session.ConnectDB()) {
        state.SkipWithError(session.lastError().toStdString().c_str());
        return;
    }
    // Puts one plan into the freshly created database so the sale's selectedPlan of 1 can find it
    // as the first row.
    QSqlQuery(session.database()).exec(QStringLiteral(
        "INSERT INTO PricePlans (Description, Price, Money, Time, ExpireIn) VALUES ('Hour', 2.5, 0, 3600, 30)"));
    TicketSale sale;
    sale.selectedPlan = 1;
    sale.codeLength = 8;
    sale.appName = QStringLiteral("VNT");
    sale.appId = 1;
    // Only this loop is timed, so connecting and inserting the plan stay out of the measurement.
    for (auto _ : state)
        session.GenerateTicketAccount(sale);
    // kIsRate divides the iteration count by the elapsed time: 1000 sales in 2 seconds show as 500
    // accounts/s.
    state.counters["accounts/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SaleSqlite(benchmark::State& state)
{
    // The temporary folder holds the SQLite file and outlives sell, which runs inside this
    // function.
    kv::test::TempDir dir("kiostar-db-bench");
    MemoryStore store;
    store.createKey(Hive::CurrentUser, kDBServerKey);
    store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBBackend"), QStringLiteral("SQLite"));
    store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBFile"), QString::fromStdString(dir.file("bench.sqlite")));
    sell(state, store);
}

void BM_SalePostgres(benchmark::State& state)
{
    // Each run gets its own PostgreSQL server, so the schema, the login and the single plan start
    // fresh.
    kv::test::PostgresServer server;
    if (!server.start() || !server.createDatabase("KorvellinDB")) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    bool ok = false;
    {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-admin"));
        admin.setHostName(QStringLiteral("127.0.0.1"));
        admin.setPort(server.port());
        admin.setUserName(QString::fromStdString(server.superuser()));
        admin.setPassword(QString::fromStdString(server.password()));
        admin.setDatabaseName(kDatabaseName);
        QString error;
        // The schema and the terminal's login are set up over a superuser connection, before the
        // terminal-style session connects as that login.
        ok = admin.open() && applySchema(admin, &error)
             && ensureTerminalLogin(admin, QStringLiteral("terminal"), QStringLiteral("bench-pw"), &error);
        admin.close();
    }
    // Removed only after the block has ended, once no QSqlDatabase object refers to the connection
    // any longer.
    QSqlDatabase::removeDatabase(QStringLiteral("bench-admin"));
    if (!ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    MemoryStore store;
    TestCodec codec;
    store.createKey(Hive::CurrentUser, kDBServerKey);
    store.writeInteger(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerPort"), server.port());
    store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerUsername"), QStringLiteral("terminal"));
    // The password goes into the store in protected form, as the codec produces it.
    store.writeString(Hive::CurrentUser, kDBServerKey, QStringLiteral("DBServerPassword"), codec.protect(Hive::CurrentUser, QStringLiteral("bench-pw")));
    sell(state, store);
}

// Real time is measured because the database work runs partly in another process, such as the
// PostgreSQL server.
BENCHMARK(BM_SaleSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SalePostgres)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "kiostar_db_bench",
                                  "usage: kiostar_db_bench [benchmark options]\n"
    "The database work of one ticket sale on SQLite and on a private PostgreSQL\n"
    "(Google Benchmark).\n"))
        return 0;
    // The private PostgreSQL goes with the run, also when it is interrupted.
    if (kv::test::isSupervisor())
        return kv::test::superviseRun(argv);
    // Qt's SQL drivers need an application object before any database is opened.
    QCoreApplication app(argc, argv);
    // Takes the benchmark options from the command line.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
