/*
 * Finds and kills processes tied to a folder by scanning /proc, and provides small helpers: file
 * reading with plain read(2), random tokens and a supervised run. superviseRun re-executes the
 * test program in a child whose TMPDIR points into a fresh folder, so every TempDir the fixtures
 * make falls under it. When the child ends, anything still working there is killed. isSupervisor
 * tells the two roles apart through KV_SUPERVISED_RUN.
 */
#include "kv/test/procscan.h"

#include "kv/test/support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

namespace {

// Matches on a path-component boundary: /tmp/a is inside /tmp/a and /tmp/a/b, but not inside
// /tmp/ab.
bool inside(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
                              && path[folder.size()] == '/');
}

} // namespace

// Plain read(2): a /proc file of a process that ends while it is read fails
// with ESRCH, which a stream buffer iterator would throw out of the caller.
bool readTextFile(const std::string& path, std::string& out)
{
    // out is emptied even when the file cannot be opened.
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of file (n == 0) means success; on any other error, false is returned and out keeps
        // what was read so far.
        ok = n == 0;
        break;
    }
    ::close(fd);
    return ok;
}

std::vector<pid_t> processesUnder(const std::string& folder)
{
    std::vector<pid_t> found;
    // An empty folder or / would match nearly every process, so nothing is returned.
    if (folder.empty() || folder == "/")
        return found;
    std::error_code ec;
    // /proc cwd links hold resolved paths, so both the resolved and the given form of the folder
    // are compared.
    std::string canonical = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec || canonical.empty())
        canonical = folder;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // The calling process is never listed, so killProcessesUnder cannot kill its own caller;
        // zombies are skipped.
        if (pid == self || !processAlive(pid))
            continue;
        std::error_code linkEc;
        // When the cwd link cannot be read, for example for another user's process, only the
        // command line is checked.
        std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", linkEc).string();
        bool match = !linkEc && (inside(cwd, canonical) || inside(cwd, folder));
        if (!match) {
            std::string cmdline;
            if (readTextFile(entry.path().string() + "/cmdline", cmdline)) {
                // Arguments are separated by NULs; turning them into spaces lets a plain substring
                // search run over the whole line, with no path-boundary check unlike the cwd test.
                for (char& c : cmdline)
                    if (c == '\0')
                        c = ' ';
                match = cmdline.find(folder) != std::string::npos
                        || cmdline.find(canonical) != std::string::npos;
            }
        }
        if (match)
            found.push_back(pid);
    }
    return found;
}

// Sends SIGKILL to each match. Returns true only if all of them died within timeout and a second
// scan finds nothing new in the folder.
bool killProcessesUnder(const std::string& folder, std::chrono::milliseconds timeout)
{
    std::vector<pid_t> pids = processesUnder(folder);
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    return waitFor([&] {
        for (pid_t pid : pids)
            if (processAlive(pid))
                return false;
        return true;
    }, timeout) && processesUnder(folder).empty();
}

// Throws runtime_error when /dev/urandom cannot be opened or read.
std::string randomToken(size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom)
        throw std::runtime_error("cannot read /dev/urandom");
    std::string out;
    while (out.size() < length) {
        unsigned char byte = 0;
        urandom.read(reinterpret_cast<char*>(&byte), 1);
        if (!urandom)
            throw std::runtime_error("cannot read /dev/urandom");
        // Example: byte 70 gives 70 % 62 = 8, which is 'I'; byte 250 is dropped and another byte
        // is read.
        if (byte < 248) // 248 = 4 * 62: keeps every character equally likely
            out.push_back(alphabet[byte % 62]);
    }
    return out;
}

bool isSupervisor()
{
    // True when the variable is unset, that is, in the outer process that has not yet re-executed
    // itself.
    return std::getenv("KV_SUPERVISED_RUN") == nullptr;
}

// argv must end with nullptr, as execv needs. The root folder is removed when this function
// returns.
int superviseRun(char** argv)
{
    TempDir root("supervised-run");
    ::chmod(root.path().c_str(), 0755); // the database server's own user enters it
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        ::setenv("TMPDIR", root.path().c_str(), 1);
        ::setenv("KV_SUPERVISED_RUN", "1", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("exec");
        ::_exit(127);
    }
    // Ctrl+C goes to the child as well; a termination is passed on to it.
    static pid_t running = 0;
    running = child;
    struct sigaction pass = {};
    pass.sa_handler = [](int sig) { ::kill(running, sig); };
    sigemptyset(&pass.sa_mask);
    sigaction(SIGTERM, &pass, nullptr);
    sigaction(SIGHUP, &pass, nullptr);
    ::signal(SIGINT, SIG_IGN);
    int status = 0;
    // Retries while signal handlers interrupt waitpid.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!processesUnder(root.path()).empty()) {
        std::fprintf(stderr, "stopping what the run left behind\n");
        killProcessesUnder(root.path());
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A death by signal is reported as 128 plus the signal, as shells do: SIGKILL (9) gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace kv::test
