/*
 * Runs a private cupsd as root in a temporary folder, listening only on a Unix socket there.
 * start() makes the folder and writes the configuration once (writeConfig, then writeServerBin if
 * backends were added), then launch() starts cupsd in the foreground and waits until its socket
 * accepts a connection. restart() launches again on the same folder and configuration, and stop()
 * ends cupsd and any process still running under the folder. addBackend() and useBackendFolder()
 * take effect only if called before the first start(). env() and applyToThisProcess() point
 * clients at the socket; error_ holds the latest failure.
 */
#include "kv/test/cupsd.h"

#include "kv/test/procscan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

namespace {

const char* const kCupsd = "/usr/sbin/cupsd";
const char* const kSystemServerBin = "/usr/lib/cups";
const char* const kDebianConf = "/usr/share/cups/cupsd.conf.default";

bool canConnect(const std::string& socketPath)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path was zeroed and at most its size minus one is copied, so the path stays
    // NUL-terminated even when cut.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string tail(const std::string& text, size_t max = 2000)
{
    // Keeps only the last max characters, where errors usually appear.
    return text.size() <= max ? text : text.substr(text.size() - max);
}

} // namespace

CupsServer::CupsServer() = default;

CupsServer::~CupsServer()
{
    stop();
}

std::string CupsServer::dir() const
{
    // The path getters return empty strings until start() has made the folder.
    return dir_ ? dir_->path() : std::string();
}

std::string CupsServer::socketPath() const
{
    return dir_ ? dir_->file("cups.sock") : std::string();
}

std::string CupsServer::errorLogPath() const
{
    return dir_ ? dir_->file("log/error_log") : std::string();
}

std::map<std::string, std::string> CupsServer::env() const
{
    return {{"CUPS_SERVER", socketPath()}};
}

void CupsServer::applyToThisProcess()
{
    ::setenv("CUPS_SERVER", socketPath().c_str(), 1);
    // libcups remembers the server it found first; reset it when the test
    // program has libcups loaded (looked up at run time so that fixtures
    // need not link it).
    using SetServer = void (*)(const char*);
    // dlsym returns null when no loaded library provides cupsSetServer, and then only the variable
    // is set.
    if (auto set = reinterpret_cast<SetServer>(::dlsym(RTLD_DEFAULT, "cupsSetServer")))
        set(socketPath().c_str());
}

bool CupsServer::writeConfig()
{
    const std::string d = dir_->path();
    const group* lp = ::getgrnam("lp");
    const gid_t lpGid = lp ? lp->gr_gid : 7;
    const bool root = ::geteuid() == 0;
    // Runs after the folder exists; on failure start() removes the folder again.
    if (!root) {
        error_ = "a private cupsd needs root (it drops to user lp for filters)";
        return false;
    }
    if (!::getpwnam("lp")) {
        error_ = "there is no system user \"lp\" for cupsd's filters";
        return false;
    }
    // Only root and the filters' group reach the folder and its socket.
    struct Folder { const char* name; mode_t mode; };
    // The entry with an empty name is the temporary folder itself, which exists already and only
    // gets its owner and mode; tmp carries the sticky bit.
    const Folder folders[] = {{"", 0750}, {"spool", 0710}, {"tmp", 01770}, {"cache", 0770},
                              {"state", 0755}, {"log", 0755}, {"ppd", 0755}, {"ssl", 0700}};
    for (const Folder& f : folders) {
        std::string path = *f.name ? d + "/" + f.name : d;
        if (*f.name && ::mkdir(path.c_str(), f.mode) != 0) {
            error_ = "cannot make " + path + ": " + std::strerror(errno);
            return false;
        }
        // Every folder becomes owned by root and the lp group, and the mode is set again because
        // mkdir's mode is reduced by the umask.
        if (::chown(path.c_str(), 0, lpGid) != 0 || ::chmod(path.c_str(), f.mode) != 0) {
            error_ = "cannot set owner of " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    std::ofstream conf(d + "/cupsd.conf", std::ios::trunc);
    conf << "Listen " << socketPath() << "\n"
         << "Browsing No\n"
            "BrowseLocalProtocols none\n"
            "WebInterface No\n"
            "LogLevel info\n";
    // When debianConf_ is set, the package's default file is copied except lines whose first word
    // sets listening, ports, browsing, the web interface, idle exit or log level; indented lines
    // inside blocks are matched by their first word too.
    if (debianConf_) {
        // The package's own rules, without its sockets, browsing and idle exit.
        std::string debian;
        if (!readTextFile(kDebianConf, debian)) {
            error_ = std::string("cannot read ") + kDebianConf;
            return false;
        }
        std::istringstream lines(debian);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            if (key != "Listen" && key != "Port" && key != "Browsing" && key != "WebInterface" &&
                key != "BrowseLocalProtocols" && key != "IdleExitTimeout" && key != "LogLevel")
                conf << line << "\n";
        }
    } else {
        // Without the package rules, every location, admin included, is open to all clients of the
        // socket.
        conf << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n";
    }
    // Extra configuration comes last, after the package rules or the open locations.
    conf << extraConf_;
    std::ofstream files(d + "/cups-files.conf", std::ios::trunc);
    files << "ServerRoot " << d << "\n"
          << "RequestRoot " << d << "/spool\n"
          << "TempDir " << d << "/tmp\n"
          << "CacheDir " << d << "/cache\n"
          << "StateDir " << d << "/state\n"
          << "ServerKeychain " << d << "/ssl\n"
          << "ErrorLog " << d << "/log/error_log\n"
          << "AccessLog " << d << "/log/access_log\n"
          << "PageLog " << d << "/log/page_log\n"
          << (backends_.empty() && backendFolder_.empty() ? "" : "ServerBin " + d + "/serverbin\n")
          << "FileDevice Yes\n"
             "User lp\n"
             "Group lp\n"
             "SystemGroup root\n";
    conf.close();
    files.close();
    // Both files are closed first so that a failed flush shows in the stream state.
    if (!conf || !files) {
        error_ = "cannot write the cupsd configuration in " + d;
        return false;
    }
    return (backends_.empty() && backendFolder_.empty()) || writeServerBin();
}

void CupsServer::addBackend(const std::string& name, const std::string& program)
{
    // Adding a name twice keeps the later program.
    backends_[name] = program;
}

void CupsServer::useBackendFolder(const std::string& folder)
{
    backendFolder_ = folder;
}

// serverbin/ links every entry of the system's ServerBin except backend/,
// which is a folder of links to the system's backends plus copies of the
// added ones, or a link to the folder useBackendFolder() named. cupsd
// follows the links when it checks a backend's mode.
bool CupsServer::writeServerBin()
{
    const std::string bin = dir_->file("serverbin");
    const std::string backend = bin + "/backend";
    if (::mkdir(bin.c_str(), 0755) != 0) {
        error_ = "cannot make " + bin + ": " + std::strerror(errno);
        return false;
    }
    // A named backend folder is linked, not copied into, so added backends cannot be combined with
    // it.
    if (!backendFolder_.empty() && !backends_.empty()) {
        error_ = "added backends would be copied into " + backendFolder_;
        return false;
    }
    if (!backendFolder_.empty() && ::symlink(backendFolder_.c_str(), backend.c_str()) != 0) {
        error_ = "cannot link " + backend + " to " + backendFolder_ + ": " + std::strerror(errno);
        return false;
    }
    if (backendFolder_.empty() && ::mkdir(backend.c_str(), 0755) != 0) {
        error_ = "cannot make " + backend + ": " + std::strerror(errno);
        return false;
    }
    auto linkEntries = [&](const std::string& from, const std::string& to, bool skipBackend) {
        DIR* dir = ::opendir(from.c_str());
        if (!dir)
            return false;
        bool ok = true;
        while (dirent* e = ::readdir(dir)) {
            const std::string n = e->d_name;
            if (n == "." || n == ".." || (skipBackend && n == "backend"))
                continue;
            // Links point at the resolved target, so a chain of the system's links becomes one
            // link; entries that do not resolve are skipped.
            char* target = ::realpath((from + "/" + n).c_str(), nullptr);
            if (!target)
                continue;  // a dangling link of the system's
            // The link is made before ok is consulted, so one failure does not stop the remaining
            // entries from being linked.
            ok = ::symlink(target, (to + "/" + n).c_str()) == 0 && ok;
            std::free(target);
        }
        ::closedir(dir);
        return ok;
    };
    if (!linkEntries(kSystemServerBin, bin, true) ||
        (backendFolder_.empty() && !linkEntries(std::string(kSystemServerBin) + "/backend", backend, false))) {
        error_ = "cannot mirror " + std::string(kSystemServerBin) + " in " + bin;
        return false;
    }
    for (const auto& [name, program] : backends_) {
        const std::string target = backend + "/" + name;
        std::string data;
        if (!readTextFile(program, data)) {
            error_ = "cannot read the backend " + program;
            return false;
        }
        ::unlink(target.c_str());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << data;
        out.close();
        // Each added backend is a copy owned by root with mode 0700.
        if (!out || ::chown(target.c_str(), 0, 0) != 0 || ::chmod(target.c_str(), 0700) != 0) {
            error_ = "cannot install the backend " + target;
            return false;
        }
    }
    return true;
}

bool CupsServer::start()
{
    error_.clear();
    // A running server is left alone and counts as started.
    if (server_ && server_->running())
        return true;
    if (::access(kCupsd, X_OK) != 0) {
        error_ = std::string("cupsd is not installed (") + kCupsd + " missing)";
        return false;
    }
    if (!dir_) {
        try {
            dir_ = std::make_unique<TempDir>("kv-cups");
        } catch (const std::exception& e) {
            error_ = e.what();
            return false;
        }
        // A folder whose configuration failed is dropped, so the next start() begins again with a
        // new one.
        if (!writeConfig()) {
            dir_.reset();
            return false;
        }
    }
    return launch();
}

bool CupsServer::launch()
{
    ::unlink(socketPath().c_str());
    ChildProcess::Options opts;
    opts.workingDir = dir_->path();
    opts.stdoutFile = dir_->file("log/cupsd.out");
    opts.stderrFile = dir_->file("log/cupsd.out");
    // Keep cupsd and its filters away from any CUPS_SERVER of the caller.
    opts.env = {{"CUPS_SERVER", socketPath()}};
    auto server = std::make_unique<ChildProcess>();
    // -f keeps cupsd in the foreground as this child; -c and -s point it at the two files
    // writeConfig() wrote.
    if (!server->start({kCupsd, "-f", "-c", dir_->file("cupsd.conf"), "-s", dir_->file("cups-files.conf")}, opts)) {
        error_ = server->error();
        return false;
    }
    const std::string sock = socketPath();
    // Waiting ends early if cupsd exits; at most 20 seconds.
    bool ready = waitFor([&] { return !server->running() || canConnect(sock); }, std::chrono::seconds(20));
    if (ready && server->running()) {
        server_ = std::move(server);
        return true;
    }
    // On failure cupsd and anything it started are killed, and the error ends with the tail of its
    // output and error log; an exit code is added only for a normal exit.
    const int status = server->stop(SIGKILL);
    killProcessesUnder(dir_->path());
    std::string out, log;
    readTextFile(dir_->file("log/cupsd.out"), out);
    readTextFile(errorLogPath(), log);
    error_ = "cupsd did not start";
    if (status != -1 && WIFEXITED(status))
        error_ += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    error_ += ": " + tail(out + log);
    return false;
}

int CupsServer::run(const std::vector<std::string>& argv, std::string* output)
{
    ChildProcess::Options opts;
    opts.env = env();
    // Commands run with CUPS_SERVER set to this server's socket and at most 30 seconds.
    return runCommand(argv, output, opts, std::chrono::seconds(30));
}

bool CupsServer::addQueue(const std::string& name)
{
    if (!server_ || !server_->running()) {
        error_ = "cupsd is not running";
        return false;
    }
    std::string out;
    // The queue is enabled and accepting, prints to /dev/null through a file: device, which
    // FileDevice Yes permits, and uses the text-only driver.
    int rc = run({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", "file:///dev/null",
                  "-m", "drv:///cupsfilters.drv/textonly.ppd"},
                 &out);
    if (rc != 0) {
        error_ = "lpadmin failed for queue " + name + ": " + tail(out);
        return false;
    }
    return true;
}

bool CupsServer::restart()
{
    // Without a folder there is no configuration yet, so a full start is needed.
    if (!dir_)
        return start();
    stop();
    error_.clear();
    return launch();
}

void CupsServer::stop()
{
    if (server_) {
        // cupsd gets SIGTERM and up to 10 seconds to end.
        server_->stop(SIGTERM, std::chrono::seconds(10));
        server_.reset();
    }
    // Filters and backends of jobs that were printing when cupsd went.
    if (dir_)
        killProcessesUnder(dir_->path());
}

} // namespace kv::test
