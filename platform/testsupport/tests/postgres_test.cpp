#include "kv/test/postgres.h"
#include "kv/test/procscan.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kv::test {
namespace {

// psql over TCP with a libpq connection string, as a client of the system would connect.
int tcpQuery(const PostgresServer& pg, const std::string& conninfo, const std::string& sql, std::string* out)
{
    return runCommand({pg.binDir() + "/psql", "-X", "-A", "-t", "-w", "-d", conninfo, "-c", sql}, out);
}

void expectGone(pid_t pid, const std::string& dir)
{
    EXPECT_FALSE(processAlive(pid));
    EXPECT_TRUE(processesUnder(dir).empty()) << "a server process is left in " << dir;
}

TEST(PostgresServer, ServesPasswordLoginsOverTcpAndStopsClean)
{
    PostgresServer pg;
    if (!pg.start())
        KV_SERVICE_UNAVAILABLE(pg.error());
    ASSERT_GT(pg.pid(), 0);
    EXPECT_EQ(pg.host(), "127.0.0.1");

    std::string out;
    ASSERT_EQ(tcpQuery(pg, pg.connectionString(), "SELECT 40 + 2", &out), 0) << out;
    EXPECT_EQ(out, "42\n");

    // The password is checked over TCP, and it is not a fixed one.
    std::string bad = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=" + pg.superuser()
        + " password=wrong dbname=postgres";
    EXPECT_NE(tcpQuery(pg, bad, "SELECT 1", &out), 0);
    EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
    std::string none = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " user=" + pg.superuser() + " dbname=postgres";
    EXPECT_NE(tcpQuery(pg, none, "SELECT 1", &out), 0);
    EXPECT_GE(pg.password().size(), 16u);

    // A database whose name needs quoting, reached through its connection string.
    ASSERT_TRUE(pg.createDatabase("kv \"test\" db")) << pg.error();
    ASSERT_EQ(tcpQuery(pg, pg.connectionString("kv \"test\" db"), "SELECT current_database()", &out), 0) << out;
    EXPECT_EQ(out, "kv \"test\" db\n");

    // psql runs a script, stops at the first error and reports it.
    ASSERT_TRUE(pg.psql("CREATE TABLE t(v int); INSERT INTO t VALUES (1), (2);\n"
                        "CREATE FUNCTION two() RETURNS int AS $$ BEGIN RETURN 2; END $$ LANGUAGE plpgsql;\n"
                        "SELECT sum(v) + two() FROM t;", &out)) << pg.error();
    EXPECT_EQ(out, "5\n");
    EXPECT_FALSE(pg.psql("SELECT * FROM missing; INSERT INTO t VALUES (3);"));
    EXPECT_NE(pg.error().find("missing"), std::string::npos) << pg.error();
    ASSERT_TRUE(pg.psql("SELECT count(*) FROM t", &out));
    EXPECT_EQ(out, "2\n");

    const pid_t pid = pg.pid();
    const std::string dir = pg.dir();
    pg.stop();
    expectGone(pid, dir);
    EXPECT_NE(tcpQuery(pg, pg.connectionString(), "SELECT 1", &out), 0);
}

TEST(PostgresServer, RestartKeepsDataAndKilledServerLeavesNothingBehind)
{
    PostgresServer pg;
    if (!pg.start())
        KV_SERVICE_UNAVAILABLE(pg.error());
    ASSERT_TRUE(pg.psql("CREATE TABLE kept(v text); INSERT INTO kept VALUES ('still here');")) << pg.error();
    pg.stop();
    ASSERT_TRUE(pg.start()) << pg.error();
    std::string out;
    ASSERT_TRUE(pg.psql("SELECT v FROM kept", &out)) << pg.error();
    EXPECT_EQ(out, "still here\n");

    // With the postmaster killed outright its helpers must still be ended.
    const pid_t pid = pg.pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    pg.stop();
    expectGone(pid, pg.dir());

    // It starts again over what the killed server left (its pid file among it).
    ASSERT_TRUE(pg.start()) << pg.error();
    ASSERT_TRUE(pg.psql("SELECT v FROM kept", &out)) << pg.error();
    EXPECT_EQ(out, "still here\n");
}

TEST(PostgresServer, TwoServersRunSideBySide)
{
    PostgresServer a, b;
    if (!a.start())
        KV_SERVICE_UNAVAILABLE(a.error());
    ASSERT_TRUE(b.start()) << b.error();
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.password(), b.password());
    std::string out;
    EXPECT_NE(tcpQuery(a, "host=127.0.0.1 port=" + std::to_string(b.port()) + " user=postgres password="
                           + a.password() + " dbname=postgres", "SELECT 1", &out), 0);
}

} // namespace
} // namespace kv::test
