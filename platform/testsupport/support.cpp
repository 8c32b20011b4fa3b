/*
 * Test helpers for temporary folders, a free loopback port, process liveness, polling, PATH
 * lookup, the build's bin folder and temporary system accounts. ChildProcess forks and execs with
 * output redirection, environment overrides, an optional user switch and its own process group,
 * and runCommand is built on it. A child is tracked through pid_ and through status_, which stays
 * -1 until the child is reaped. running(), wait() and stop() all reap through waitpid and store
 * the raw status, so once it is stored later calls return the same value.
 */
#include "kv/test/support.h"

#include "kv/test/procscan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The inherited environment, copied into each child's envp by ChildProcess::start.
extern char** environ;

namespace kv::test {

bool underCI()
{
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts.
    return ci && std::string(ci) == "true";
}

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters and
    // creates the folder with mode 0700.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // With keep_ set, the folder stays; removal errors are ignored.
    if (!keep_) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

// Binding to port 0 lets the kernel choose. The socket is closed before returning, so another
// process may take the port before the caller binds it.
int freeTcpPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool processAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    // Only ESRCH means the process is gone; EPERM (another user's process) still counts as
    // existing.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name in parentheses may contain spaces or ')', so the last ')' is used and the
    // state is two characters after it: in "7 (a) b) Z 1", the state is Z. An unreadable stat
    // gives false, and an unexpected layout gives true.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return true;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

// cond runs before any sleep, so a condition that is already true returns at once and a zero
// timeout checks it once; otherwise it polls every 5 ms.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ChildProcess::~ChildProcess()
{
    // A child that was never reaped gets SIGTERM, and after 3 s its whole group is killed.
    if (pid_ > 0 && status_ == -1)
        stop(SIGTERM, std::chrono::seconds(3));
    closeStdin();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const Options& options)
{
    error_.clear();
    // A previous child's status is forgotten, and pid_ is replaced once the new fork succeeds.
    status_ = -1;
    if (argv.empty()) {
        error_ = "empty command";
        return false;
    }
    int inPipe[2] = {-1, -1};
    if (options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    // Reports exec failure to the parent through a close-on-exec pipe.
    int errPipe[2];
    // Exec success closes the write end through O_CLOEXEC, so the parent reads end of file; on
    // failure the child writes its errno instead.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return false;
    }
    std::vector<std::string> envStrings;
    // Inherited variables whose names appear in options.env are dropped and the option values
    // appended, so the options override the environment.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && options.env.count(kv.substr(0, eq)))
            continue;
        envStrings.push_back(kv);
    }
    for (const auto& [k, v] : options.env)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy)
        args.push_back(s.data());
    args.push_back(nullptr);
    // A bare name is looked up before forking, so a missing program is reported without creating a
    // child.
    std::string program = argv[0].find('/') == std::string::npos ? findProgram(argv[0]) : argv[0];
    if (program.empty()) {
        error_ = "program not found: " + argv[0];
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return false;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        error_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        auto fail = [&](int err) {
            (void)!::write(errPipe[1], &err, sizeof err);
            ::_exit(127);
        };
        if (options.pipeStdin) {
            ::dup2(inPipe[0], 0);
        }
        if (!options.stdoutFile.empty()) {
            // Output files are appended to, not truncated; naming the same file for both streams
            // merges them.
            int fd = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0) fail(errno);
            ::dup2(fd, 1);
        }
        if (!options.stderrFile.empty()) {
            int fd = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0) fail(errno);
            ::dup2(fd, 2);
        }
        if (!options.workingDir.empty() && ::chdir(options.workingDir.c_str()) != 0)
            fail(errno);
        // Order matters: supplementary groups and the gid must change while the process still has
        // root rights, before setuid gives them up.
        if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0))
            fail(errno);
        if (options.uid && ::setuid(*options.uid) != 0)
            fail(errno);
        ::execve(program.c_str(), args.data(), envp.data());
        fail(errno);
    }
    ::close(errPipe[1]);
    if (options.pipeStdin) {
        ::close(inPipe[0]);
        stdinFd_ = inPipe[1];
    }
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(errPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    pid_ = pid;
    // A complete int means the child failed before exec and already exited, so it is reaped here
    // and status_ is set.
    if (n == sizeof childErr) {
        ::waitpid(pid, &status_, 0);
        error_ = "cannot start " + program + ": " + std::strerror(childErr);
        return false;
    }
    return true;
}

bool ChildProcess::running()
{
    if (pid_ <= 0 || status_ != -1)
        return false;
    int st = 0;
    // With WNOHANG, a result of 0 means the child is still running.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

bool ChildProcess::writeStdin(const std::string& data)
{
    if (stdinFd_ < 0)
        return false;
    const char* p = data.data();
    size_t left = data.size();
    // Loops over partial writes; a closed reader ends the loop with false.
    while (left > 0) {
        ssize_t n = ::write(stdinFd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeStdin()
{
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    if (status_ != -1)
        return status_;
    // Returns -1 if the child is still running when timeout expires.
    waitFor([&] { return !running(); }, timeout);
    return status_;
}

int ChildProcess::stop(int sig, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    if (status_ != -1)
        return status_;
    ::kill(pid_, sig);
    // If the child outlives the timeout, the group and the child itself get SIGKILL, followed by a
    // blocking reap.
    if (wait(timeout) == -1) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    return status_;
}

// Returns the exit code, or -1 on start failure, on a kill after timeout, or on death by signal.
// With output, stdout and stderr are merged through a temporary file in /tmp.
int runCommand(const std::vector<std::string>& argv, std::string* output,
               const ChildProcess::Options& options, std::chrono::milliseconds timeout)
{
    ChildProcess::Options opts = options;
    std::string outFile;
    char tmpl[] = "/tmp/kv-run-XXXXXX";
    if (output) {
        int fd = ::mkstemp(tmpl);
        if (fd < 0)
            return -1;
        ::close(fd);
        outFile = tmpl;
        opts.stdoutFile = outFile;
        opts.stderrFile = outFile;
    }
    ChildProcess child;
    int code = -1;
    if (child.start(argv, opts)) {
        int st = child.wait(timeout);
        if (st == -1)
            st = child.stop(SIGKILL);
        if (st != -1 && WIFEXITED(st))
            code = WEXITSTATUS(st);
    } else if (output) {
        *output = child.error();
    }
    if (output && !outFile.empty()) {
        std::string all;
        readTextFile(outFile, all);
        // Example: if exec fails, output holds "cannot start ..." and the file is empty, so that
        // message is kept.
        if (code != -1 || output->empty())
            *output = all;
        ::unlink(outFile.c_str());
    }
    return code;
}

std::string slurp(const std::string& path)
{
    std::string text;
    readTextFile(path, text);
    return text;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    if (what.empty())
        return 0;
    size_t n = 0;
    // Counts matches that do not overlap: "aa" occurs twice in "aaaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A name containing '/' is only checked for being executable. Otherwise the sbin folders are
// searched after PATH, so tools such as useradd are found even when PATH lacks them.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    p += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    // The <= makes the entry after the last ':' count; empty entries are skipped by end > start.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

std::string binDir()
{
    // KV_BIN_DIR, when set, overrides the location derived from the running executable.
    if (const char* env = std::getenv("KV_BIN_DIR"))
        return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    // Test programs live in <build>/tests, programs and libraries in <build>/bin.
    return (exe.parent_path().parent_path() / "bin").string();
}

TestAccount::TestAccount(const std::string& name, const std::string& groups, const std::string& home) : name_(name)
{
    std::vector<std::string> argv = {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin"};
    if (!groups.empty())
        argv.insert(argv.end(), {"--groups", groups});
    if (!home.empty())
        argv.insert(argv.end(), {"--home-dir", home});
    argv.push_back(name);
    // useradd refuses while another one holds the password files' lock.
    waitFor([&] { return runCommand(argv, &error_) == 0; }, std::chrono::seconds(120));
    if (const passwd* p = ::getpwnam(name.c_str())) {
        uid_ = p->pw_uid;
        gid_ = p->pw_gid;
        made_ = true;
    }
}

TestAccount::~TestAccount()
{
    if (made_)
        waitFor([&] { return runCommand({"userdel", name_}) == 0; }, std::chrono::seconds(120));
}

std::vector<std::string> TestAccount::run(const std::vector<std::string>& argv) const
{
    // Builds a command line for the caller to run; the group is given by the account's name, and
    // --init-groups loads that user's supplementary groups.
    std::vector<std::string> r = {"setpriv", "--reuid", name_, "--regid", name_, "--init-groups", "--"};
    r.insert(r.end(), argv.begin(), argv.end());
    return r;
}

} // namespace kv::test
