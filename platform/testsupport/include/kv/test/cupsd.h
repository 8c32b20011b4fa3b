#pragma once
// A private CUPS scheduler for one test: its own configuration, spool and
// queues in a temporary folder, reached through a socket there. The system's
// cupsd and its queues are never touched.

#include "kv/test/support.h"

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace kv::test {

class CupsServer {
public:
    CupsServer();
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    /// Writes cupsd.conf and cups-files.conf into a new folder and starts
    /// cupsd there in the foreground. False when it cannot; error() says why.
    bool start();
    std::string error() const { return error_; }

    /// The socket cupsd listens on: the value for CUPS_SERVER.
    std::string socketPath() const;
    /// {"CUPS_SERVER", socketPath()}, for ChildProcess::Options::env.
    std::map<std::string, std::string> env() const;
    /// Points libcups in this process at the server: sets CUPS_SERVER and,
    /// when libcups is already loaded, tells it directly (it keeps the name
    /// it read first).
    void applyToThisProcess();

    /// Makes the program @p program available to this server as the backend
    /// @p name (owner root, mode 0700, so cupsd runs it as root). Call before
    /// start(): the server then gets a private ServerBin that mirrors the
    /// system's and adds the backend, so the system's folders stay untouched.
    void addBackend(const std::string& name, const std::string& program);
    /// Makes @p folder itself the server's backend folder (its ServerBin's
    /// backend/ leads there), so that cupsd runs the backends installed
    /// there and no others. Call before start(); the folder must satisfy
    /// cupsd's checks (root's, not writable by others).
    void useBackendFolder(const std::string& folder);

    /// Call before start(): cupsd.conf is Debian's own (the package's
    /// default), listening only on this server's socket, in place of the
    /// open one that lets every local client administer.
    void useDebianConfiguration() { debianConf_ = true; }
    /// Call before start(): lines added to the end of cupsd.conf.
    void addConfigLines(const std::string& lines) { extraConf_ += lines; }

    /// Adds an enabled, accepting queue that prints to /dev/null through the
    /// generic text driver (never a raw queue: those drop file output).
    bool addQueue(const std::string& name);
    /// Runs an administration or client program (lpadmin, lp, lpstat, ...)
    /// against this server. Returns its exit code; output gets stdout+stderr.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr);

    /// Stops cupsd and starts it again on the same folder and socket; queues
    /// and held jobs are kept.
    bool restart();

    std::string dir() const;
    /// The scheduler's error log.
    std::string errorLogPath() const;
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    /// SIGTERM, then SIGKILL; also ends filters and backends it left.
    void stop();

private:
    bool writeConfig();
    bool writeServerBin();
    bool launch();

    std::map<std::string, std::string> backends_;
    std::string backendFolder_;
    bool debianConf_ = false;
    std::string extraConf_;

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> server_;
    std::string error_;
};

} // namespace kv::test
