#pragma once
// Small helpers shared by the tests of every folder.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kv::test {

/// True when the environment says CI=true: a fixture that cannot start then
/// fails its test instead of skipping it.
bool underCI();

/// Skips the current test with @p reason, or fails it under CI. Use as
///   if (!server.start()) KV_SERVICE_UNAVAILABLE(server.error());
#define KV_SERVICE_UNAVAILABLE(reason)                                        \
    do {                                                                      \
        if (::kv::test::underCI())                                            \
            GTEST_FAIL() << "required service unavailable under CI: " << (reason); \
        else                                                                  \
            GTEST_SKIP() << "service unavailable: " << (reason);              \
    } while (0)

/// A temporary folder removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    /// Leave the folder in place (for looking at it after a failure).
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

/// True while a process with this id exists and is not a zombie.
bool processAlive(pid_t pid);

/// Waits up to @p timeout for @p cond, checking every few milliseconds.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A child process started from an argument list (never a shell), in its own
/// process group, stopped by its process id when the object goes.
class ChildProcess {
public:
    struct Options {
        std::string workingDir;                    ///< empty: inherit
        std::map<std::string, std::string> env;    ///< added to / overriding the environment
        std::optional<uid_t> uid;                  ///< run as this user (root only)
        std::optional<gid_t> gid;
        std::string stdoutFile;                    ///< empty: inherit
        std::string stderrFile;                    ///< empty: inherit
        bool pipeStdin = false;                    ///< give the child a pipe on stdin
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts argv[0] (looked up in PATH) with the arguments. False when
    /// fork or exec failed (error() says why).
    bool start(const std::vector<std::string>& argv, const Options& options);
    bool start(const std::vector<std::string>& argv) { return start(argv, Options{}); }

    pid_t pid() const { return pid_; }
    bool running();
    /// Writes to the child's stdin (pipeStdin must be set).
    bool writeStdin(const std::string& data);
    void closeStdin();
    /// Sends @p sig to the process and waits up to @p timeout for it to end,
    /// then SIGKILLs its whole group. Returns the wait status (-1 if unknown).
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Waits for the child to end by itself. Returns the wait status, or -1
    /// on time-out (the child keeps running).
    int wait(std::chrono::milliseconds timeout);
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int status_ = -1;
    std::string error_;
};

/// Runs a command to its end and returns its exit code (-1 when it could not
/// run); its standard output and error go to @p output when given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const ChildProcess::Options& options = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// The whole contents of a file, or an empty string when it cannot be read.
std::string slurp(const std::string& path);

/// How many times @p what occurs in @p text (lines of a log, requests of a
/// peer), counted without overlap.
size_t occurrences(const std::string& text, const std::string& what);

/// Full path of a program in PATH, or empty.
std::string findProgram(const std::string& name);

/// The folder the build puts programs and libraries in (bin/ of the build
/// tree), from KV_BIN_DIR or next to the running test program.
std::string binDir();

/// An account made for a test with useradd (root only), removed with
/// userdel when the object goes. No home folder is made; @p home, when
/// given, is the account's home, @p groups its extra groups (comma-separated).
class TestAccount {
public:
    explicit TestAccount(const std::string& name, const std::string& groups = {}, const std::string& home = {});
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool made() const { return made_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    /// argv run as this account with its groups (through setpriv).
    std::vector<std::string> run(const std::vector<std::string>& argv) const;

private:
    std::string name_;
    std::string error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

} // namespace kv::test
