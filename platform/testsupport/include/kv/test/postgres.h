#pragma once
// A private PostgreSQL 15 server for one test: its own cluster in a temporary
// folder, a free port on 127.0.0.1, password (SCRAM) logins over TCP.

#include "kv/test/support.h"

#include <atomic>
#include <memory>
#include <string>
#include <sys/types.h>

namespace kv::test {

class PostgresServer {
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    /// Makes the cluster (as the system user "postgres" when running as
    /// root, since the server refuses to run as root) and starts the server.
    /// False when it cannot; error() says why.
    bool start();
    std::string error() const { return error_; }

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    /// Superuser role; TCP logins need password().
    std::string superuser() const { return "postgres"; }
    /// The superuser's password, made fresh for each server.
    std::string password() const { return password_; }
    /// libpq keyword form: "host=127.0.0.1 port=N user=... password=... dbname=...".
    std::string connectionString(const std::string& database = "postgres") const;

    /// CREATE DATABASE with the name quoted as an identifier.
    bool createDatabase(const std::string& name);
    /// Runs @p sql (one or more statements; stops at the first error) as the
    /// superuser through the server's private socket. Query results, unaligned
    /// and without headers, go to @p output. On failure error() holds psql's
    /// messages.
    bool psql(const std::string& sql, std::string* output = nullptr,
              const std::string& database = "postgres");

    /// The fixture's folder (cluster in data/, socket and logs beside it).
    std::string dir() const;
    std::string dataDir() const;
    /// Folder of the socket psql uses (for "host=" in local connections).
    std::string socketDir() const;
    std::string binDir() const { return "/usr/lib/postgresql/15/bin"; }
    /// The server's log (its standard error).
    std::string logPath() const;
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    /// Fast shutdown (SIGINT), then SIGKILL; ends every process of the server.
    void stop();

private:
    bool initCluster();
    bool launch();
    /// Options of a program that runs as the server's user in its folder.
    ChildProcess::Options serverUserOptions() const;

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> server_;
    std::string error_;
    std::string password_;
    int port_ = -1;
    bool asPostgres_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::atomic<unsigned> scriptCounter_{0};
};

} // namespace kv::test
