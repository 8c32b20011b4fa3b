/*
 * Runs a throwaway PostgreSQL cluster for tests. start() makes a temporary folder with a private
 * socket subfolder, runs initdb as the server's user and replaces pg_hba.conf; launch() then
 * starts the server on a free loopback port and waits until postmaster.pid reports ready. When the
 * process runs as root, the folder is handed to the system user "postgres" and the server runs
 * under that user. psql() and createDatabase() send SQL over the Unix socket, and stop() shuts the
 * server down and kills leftover processes in the folder. error_ holds the reason for the last
 * failure, and a set dir_ means the cluster already exists, so a later start() only relaunches it.
 */
#include "kv/test/postgres.h"

#include "kv/test/procscan.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

namespace {

// Number of launch tries. Only a log reporting "Address already in use" leads to another try with
// a new port.
constexpr int kStartAttempts = 3;

// Writes @p text to a new file readable only by its owner.
bool writePrivateFile(const std::string& path, const std::string& text, uid_t uid, gid_t gid, bool chownIt)
{
    // Mode 0600 applies only when the file is created; an existing file is emptied but keeps its
    // mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure; partial writes are not retried.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // When running as root, the file is given to the server's user so that initdb and the server
    // can read it.
    if (chownIt && ::fchown(fd, uid, gid) != 0)
        ok = false;
    ::close(fd);
    return ok;
}

// libpq keyword values: quoted when empty or holding spaces, quotes or backslashes.
std::string connValue(const std::string& v)
{
    // Example: secret is returned as it is, an empty value becomes '', a b becomes 'a b', and it's
    // becomes 'it\'s'.
    if (!v.empty() && v.find_first_of(" '\\\t\n") == std::string::npos)
        return v;
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Produces a double-quoted SQL identifier and doubles embedded quotes, so my"db becomes "my""db"
// and keeps its case.
std::string quoteIdentifier(const std::string& name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Keeps the last max characters, where tools print their final error: for a 5000-character log it
// returns characters 3000 to 4999.
std::string tail(const std::string& text, size_t max = 2000)
{
    return text.size() <= max ? text : text.substr(text.size() - max);
}

} // namespace

PostgresServer::PostgresServer() = default;

// Stops the server here; the TempDir held in dir_ is destroyed after this body runs, which removes
// the folder.
PostgresServer::~PostgresServer()
{
    stop();
}

std::string PostgresServer::dir() const
{
    // Returns an empty string before the first start() has made the folder, and after initCluster
    // failed and dropped it.
    return dir_ ? dir_->path() : std::string();
}

std::string PostgresServer::dataDir() const
{
    return dir_ ? dir_->file("data") : std::string();
}

std::string PostgresServer::socketDir() const
{
    return dir_ ? dir_->file("run") : std::string();
}

std::string PostgresServer::logPath() const
{
    return dir_ ? dir_->file("postgres.log") : std::string();
}

std::string PostgresServer::connectionString(const std::string& database) const
{
    // The password and database pass through connValue, so an empty value or one with spaces stays
    // a single keyword value.
    return "host=" + host() + " port=" + std::to_string(port_) + " user=" + connValue(superuser())
        + " password=" + connValue(password_) + " dbname=" + connValue(database);
}

bool PostgresServer::start()
{
    error_.clear();
    // An already running server is left as it is, keeping its port and password.
    if (server_ && server_->running())
        return true;
    // The install is checked before anything is created, so a missing initdb leaves no folder
    // behind.
    if (::access((binDir() + "/initdb").c_str(), X_OK) != 0) {
        error_ = "PostgreSQL 15 is not installed (" + binDir() + "/initdb missing)";
        return false;
    }
    // Only the first start builds the cluster. After stop() or a crash, dir_ remains and only
    // launch() runs again on the same data folder.
    if (!dir_) {
        // uid_ and gid_ decide who owns the written files and, when asPostgres_ is set, the
        // identity the server runs under.
        asPostgres_ = ::geteuid() == 0;
        if (asPostgres_) {
            // The server refuses to run as root: use the packaged system user.
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                error_ = "running as root and there is no system user \"postgres\"";
                return false;
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        } else {
            uid_ = ::geteuid();
            gid_ = ::getegid();
        }
        try {
            // TempDir throws when mkdtemp fails; the exception is turned into error_.
            dir_ = std::make_unique<TempDir>("kv-pg");
        } catch (const std::exception& e) {
            error_ = e.what();
            return false;
        }
        // mkdtemp creates the folder with mode 0700, so the server's user has to own it to enter
        // it.
        if (asPostgres_ && ::chown(dir_->path().c_str(), uid_, gid_) != 0) {
            error_ = "cannot hand " + dir_->path() + " to user postgres: " + std::strerror(errno);
            return false;
        }
        // The socket folder is private (0700) to the server's user; pg_hba.conf trusts every local
        // socket connection and depends on this.
        if (::mkdir(socketDir().c_str(), 0700) != 0
            || (asPostgres_ && ::chown(socketDir().c_str(), uid_, gid_) != 0)) {
            error_ = "cannot make " + socketDir() + ": " + std::strerror(errno);
            return false;
        }
        // 24 characters drawn from a 62-symbol alphabet.
        password_ = randomToken(24);
        if (!initCluster()) {
            // Dropping dir_ removes the half-built folder, so the next start() begins from
            // scratch.
            dir_.reset();
            return false;
        }
    }
    return launch();
}

// Used for both initdb and postgres; dir_ must already be set. The C.UTF-8 locale matches initdb's
// --locale, and HOME points into the private folder.
ChildProcess::Options PostgresServer::serverUserOptions() const
{
    ChildProcess::Options opts;
    opts.workingDir = dir_->path();
    if (asPostgres_) {
        opts.uid = uid_;
        opts.gid = gid_;
    }
    opts.env = {{"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}, {"HOME", dir_->path()}};
    return opts;
}

bool PostgresServer::initCluster()
{
    // The password reaches initdb through a file rather than the command line; the file is removed
    // right after initdb, whether it succeeded or not.
    const std::string pwFile = dir_->file("pwfile");
    if (!writePrivateFile(pwFile, password_ + "\n", uid_, gid_, asPostgres_)) {
        error_ = "cannot write " + pwFile;
        return false;
    }
    std::string out;
    // Waits at most 120 s. runCommand returns -1 when initdb could not start, was killed, or died
    // by a signal, and out holds its combined stdout and stderr.
    int rc = runCommand({binDir() + "/initdb", "-D", dataDir(), "-U", superuser(), "--pwfile=" + pwFile,
                         "-E", "UTF8", "--locale=C.UTF-8", "--no-sync", "--auth-local=trust",
                         "--auth-host=scram-sha-256"},
                        &out, serverUserOptions(), std::chrono::seconds(120));
    ::unlink(pwFile.c_str());
    if (rc != 0) {
        error_ = "initdb failed (exit " + std::to_string(rc) + "): " + tail(out);
        return false;
    }
    // Only the fixture's own tools reach the socket (its folder is private to
    // the server's user and root); everything over TCP needs the password.
    const std::string hba =
        "local all all trust\n"
        "host all all 127.0.0.1/32 scram-sha-256\n";
    if (!writePrivateFile(dataDir() + "/pg_hba.conf", hba, uid_, gid_, asPostgres_)) {
        error_ = "cannot write pg_hba.conf";
        return false;
    }
    return true;
}

bool PostgresServer::launch()
{
    std::string lastLog;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        // Each try takes a fresh port. freeTcpPort releases it before postgres binds, which is why
        // a bind conflict is retried.
        port_ = freeTcpPort();
        if (port_ <= 0) {
            error_ = "no free TCP port";
            return false;
        }
        ChildProcess::Options opts = serverUserOptions();
        // Both streams are appended to one log that also keeps earlier attempts; tail() later
        // shows its end.
        opts.stdoutFile = logPath();
        opts.stderrFile = logPath();
        auto server = std::make_unique<ChildProcess>();
        if (!server->start({binDir() + "/postgres", "-D", dataDir(),
                            "-c", "listen_addresses=127.0.0.1",
                            "-c", "port=" + std::to_string(port_),
                            "-c", "unix_socket_directories=" + socketDir(),
                            "-c", "fsync=off",
                            "-c", "synchronous_commit=off",
                            "-c", "full_page_writes=off",
                            "-c", "shared_buffers=32MB",
                            "-c", "max_connections=50"},
                           opts)) {
            error_ = server->error();
            return false;
        }
        // The server writes "ready" as the status line of postmaster.pid once
        // it accepts connections.
        const std::string pidFile = dataDir() + "/postmaster.pid";
        // The condition is also true when the server has exited, so a crash ends the wait early;
        // the check after it tells the two cases apart.
        bool ready = waitFor([&] {
            if (!server->running())
                return true;
            std::string text;
            if (!readTextFile(pidFile, text))
                return false;
            // A file left by a killed server names another process.
            std::istringstream lines(text);
            std::string line;
            for (int i = 0; i < 8 && std::getline(lines, line); ++i) {
                if (i == 0 && line != std::to_string(server->pid()))
                    return false;
                if (i == 7)
                    return line.rfind("ready", 0) == 0;
            }
            return false;
        }, std::chrono::seconds(60));
        if (ready && server->running()) {
            server_ = std::move(server);
            return true;
        }
        // Kills the failed server's group and then anything else still working in the folder, so
        // the next try starts with none of this attempt's processes.
        server->stop(SIGKILL, std::chrono::seconds(5));
        killProcessesUnder(dir_->path());
        readTextFile(logPath(), lastLog);
        // A port taken between choosing and binding: try another one.
        if (lastLog.find("Address already in use") == std::string::npos)
            break;
    }
    error_ = "postgres did not start: " + tail(lastLog);
    return false;
}

bool PostgresServer::psql(const std::string& sql, std::string* output, const std::string& database)
{
    if (!server_ || !server_->running()) {
        error_ = "server is not running";
        return false;
    }
    // The counter gives every call its own script and output files inside the cluster folder.
    const std::string base = dir_->file("psql-" + std::to_string(++scriptCounter_));
    const std::string script = base + ".sql", out = base + ".out", err = base + ".err";
    {
        std::ofstream f(script, std::ios::binary | std::ios::trunc);
        f << sql << '\n';
        if (!f) {
            error_ = "cannot write " + script;
            return false;
        }
    }
    ChildProcess::Options opts;
    opts.stdoutFile = out;
    opts.stderrFile = err;
    opts.env = {{"PGCONNECT_TIMEOUT", "10"}, {"PGAPPNAME", "kv-test-fixture"}};
    ChildProcess child;
    int code = -1;
    // -X skips startup files, and -q -A -t give bare unaligned rows. ON_ERROR_STOP makes the first
    // failing statement end psql with a nonzero exit. Passing a directory to -h selects the Unix
    // socket in that folder for the given port.
    if (child.start({binDir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                     "-h", socketDir(), "-p", std::to_string(port_), "-U", superuser(),
                     "-d", database, "-f", script},
                    opts)) {
        // wait() returns -1 on timeout, and then psql is killed.
        int st = child.wait(std::chrono::seconds(120));
        if (st == -1)
            st = child.stop(SIGKILL);
        if (st != -1 && WIFEXITED(st))
            code = WEXITSTATUS(st);
    }
    std::string outText, errText;
    readTextFile(out, outText);
    readTextFile(err, errText);
    ::unlink(script.c_str());
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    // The output is handed back even when psql fails, so callers can inspect partial results.
    if (output)
        *output = outText;
    if (code != 0) {
        // When psql never started, ChildProcess's own message is used; otherwise the exit code and
        // the end of stderr are reported.
        error_ = code == -1 && !child.error().empty() ? child.error()
                                                      : "psql failed (exit " + std::to_string(code) + "): " + tail(errText);
        return false;
    }
    return true;
}

bool PostgresServer::createDatabase(const std::string& name)
{
    // The name is quoted, so any text becomes exactly one identifier.
    return psql("CREATE DATABASE " + quoteIdentifier(name));
}

void PostgresServer::stop()
{
    if (server_) {
        // SIGINT is the fast shutdown: sessions are ended, the cluster is
        // left consistent. ChildProcess falls back to SIGKILL of the group.
        server_->stop(SIGINT, std::chrono::seconds(15));
        // After reset(), running() checks on this server fail until launch() runs again.
        server_.reset();
    }
    // Backends that outlived a killed postmaster still sit in the data folder.
    if (dir_)
        killProcessesUnder(dir_->path());
}

} // namespace kv::test
