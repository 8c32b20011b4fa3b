// kdb-server: runs the database server of the payment terminals, a private
// PostgreSQL cluster in a data folder, in the foreground.
#include "kv/program_info.h"
#include "setup.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"

#include "kv/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed by --help and handed to answeredHelpOrVersion; the defaults it states match the initial
// values in Options and the fallbacks in main, so a changed default has to change in both.
const char kHelp[] =
    "Usage: kdb-server [--data DIR] [options]\n"
    "Runs the database server of the payment terminals: a private PostgreSQL 15\n"
    "cluster in DIR (made on the first start), set up with kdb-schema's steps\n"
    "(database KorvellinDB, schema, the terminal's login from its settings), in\n"
    "the foreground until SIGINT or SIGTERM, which shut the server down cleanly.\n"
    "\n"
    "  --data DIR        data folder (cluster in DIR/cluster, socket in DIR/run);\n"
    "                    default: the folder Database beside this program\n"
    "  --port N          TCP port (default 12010)\n"
    "  --listen ADDRS    addresses to listen on, comma-separated (default\n"
    "                    127.0.0.1); other than loopback, logins need TLS, with a\n"
    "                    self-signed certificate made in DIR on first use\n"
    "  --user NAME       unprivileged system user the server runs as when started\n"
    "                    as root (default postgres)\n"
    "  --pg-bin DIR      PostgreSQL programs (default /usr/lib/postgresql/15/bin)\n"
    "  --defaults FILE   the installation's default login (default:\n"
    "                    DBServerDefaults.ini beside this program)\n"
    "  --point-terminal  once ready, set the port in the terminal's database\n"
    "                    settings to N when they name this machine\n"
    "  --terminal-user NAME  the account that runs the terminal, whose settings\n"
    "                    give its login (default: run as root through sudo or\n"
    "                    pkexec, the user who asked; else this account)\n"
    "  --help            this text\n"
    "Prints \"kdb-server: ready on port N\" once terminals can connect. Exit status\n"
    "0 after a shutdown by signal, 1 when the server cannot start or ends by itself,\n"
    "2 on bad arguments.\n";

/// Makes this account's terminal settings name @p port when their server is
/// this machine (the terminal would otherwise look for the default port).
void pointTerminalAt(int port)
{
    using namespace kiostar::db;
    // Any exception from the store is caught below and only reported: the server is already up,
    // and a settings failure leaves it running.
    try {
        auto store = makeRegistryStore();
        const Hive hive = dbServerHive(*store);
        // A missing DBServerIP value reads as an empty host, which counts as this machine below.
        const QString host = store->valueExists(hive, kDBServerKey, QStringLiteral("DBServerIP"))
            ? store->readString(hive, kDBServerKey, QStringLiteral("DBServerIP"))
            : QString();
        const bool local = host.isEmpty() || host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."));
        if (!local) {
            std::fprintf(stderr, "kdb-server: the terminal's settings name the server %s: left as they are\n",
                         qPrintable(host));
            return;
        }
        store->createKey(hive, kDBServerKey);
        store->writeInteger(hive, kDBServerKey, QStringLiteral("DBServerPort"), port);
        std::fprintf(stderr, "kdb-server: the terminal's database settings name port %d\n", port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kdb-server: the terminal's settings were not changed: %s\n", e.what());
    }
}

// Command-line settings, starting from the defaults --help lists; data and defaults are filled in
// main when not given, and an empty terminalUser lets terminalAccount choose.
struct Options {
    QString data;
    int port = 12010;
    QString listen = QStringLiteral("127.0.0.1");
    QString user = QStringLiteral("postgres");
    QString pgBin = QStringLiteral("/usr/lib/postgresql/15/bin");
    QString defaults;
    QString terminalUser;
    bool pointTerminal = false;
};

// Who spawned programs run as: switchUser is set only when the launcher is root, and only then are
// uid and gid used; name is set in both cases and goes into the pg_ident.conf map.
struct RunAs {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// Writes one prefixed line to stderr; fmt may hold at most one %s, which takes a, and a format
// without one ignores a.
void say(const char* fmt, const std::string& a = std::string())
{
    std::fprintf(stderr, "kdb-server: ");
    std::fprintf(stderr, fmt, a.c_str());
    std::fputc('\n', stderr);
}

// Starts argv as the server's user. Signals blocked in the launcher are
// unblocked in the child.
pid_t spawn(const std::vector<std::string>& args, const RunAs& runAs, const std::string& stdoutFile = std::string())
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Made before the fork: the child only writes it.
    const std::string cannotRun = "cannot run " + args.at(0) + ": ";
    const pid_t parent = getpid();
    // A failed fork returns -1, which goes straight back; callers treat a negative pid as a
    // failure to start.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Own process group: a Ctrl-C on the terminal reaches the launcher only,
    // which then shuts the server down in order.
    setpgid(0, 0);
    if (!stdoutFile.empty()) {
        // O_CLOEXEC closes this descriptor at exec, while the dup2 copies on 1 and 2 lack the
        // flag, so the program keeps only stdout and stderr on the log; if the open fails, output
        // stays on the launcher's streams.
        const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
    }
    if (runAs.switchUser) {
        // Supplementary groups and the gid are changed while still root, before setuid gives up
        // the right to change them; failing any step exits 126, which waitExit passes on as a
        // non-zero status.
        if (setgroups(0, nullptr) != 0 || setgid(runAs.gid) != 0 || setuid(runAs.uid) != 0)
            _exit(126);
    }
    // Should the launcher be killed outright, the server still shuts down
    // (set after the user change, which clears it).
    prctl(PR_SET_PDEATHSIG, SIGINT);
    // If the launcher died between fork and prctl, no death signal would ever come; the child has
    // then been reparented, so it gives up with 125 rather than run a server nobody stops.
    if (getppid() != parent)
        _exit(125);
    execv(argv[0], argv.data());
    // Said where the program's own output would have gone (its log).
    const char* why = strerror(errno);
    if (write(2, cannotRun.data(), cannotRun.size()) >= 0 && write(2, why, strlen(why)) >= 0)
        (void)!write(2, "\n", 1);
    // Like 125 and 126 above, a status the waiting launcher sees as failure.
    _exit(127);
}

// Blocks until pid ends, repeating waits cut short by a signal; gives the exit code, or 128 plus
// the signal number for a killed process, e.g. 137 for SIGKILL (9).
int waitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes path a 0700 folder owned by the server's user; an existing folder is accepted and brought
// to that owner and mode, while an existing non-folder of that name fails.
bool makeOwnedDir(const std::string& path, const RunAs& runAs)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Changes the owner only when switching users and it differs, so a launcher that is not root
    // never needs chown on its own folders.
    if (runAs.switchUser && (st.st_uid != runAs.uid) && ::chown(path.c_str(), runAs.uid, runAs.gid) != 0)
        return false;
    return ::chmod(path.c_str(), 0700) == 0;
}

// Writes the whole file at mode 0600 and, when the server runs as another user, hands it to that
// user so postgres can read it; a failed write is reported here, a failed chown only returns
// false.
bool writeOwned(const std::string& path, const std::string& text, const RunAs& runAs)
{
    const kv::WriteResult written = kv::writeFileAtomic(path, text, 0600);
    if (!written) {
        say("cannot write %s", written.message);
        return false;
    }
    return !runAs.switchUser || ::chown(path.c_str(), runAs.uid, runAs.gid) == 0;
}

bool isLoopbackList(const QString& listen)
{
    for (const QString& a : listen.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!kiostar::db::isLoopbackHost(a.trimmed()))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Help and version requests end with status 0 before any signal or Qt setup.
    if (kv::answeredHelpOrVersion(argc, argv, "kdb-server",
                                  kHelp))
        return 0;
    // SIGINT and SIGTERM are taken synchronously below, from the first moment,
    // so that a stop request always shuts the server down in order.
    sigset_t waitSet;
    sigemptyset(&waitSet);
    sigaddset(&waitSet, SIGINT);
    sigaddset(&waitSet, SIGTERM);
    sigaddset(&waitSet, SIGCHLD);
    // Blocked before QCoreApplication exists, so any thread started later inherits the mask; the
    // signals then stay pending for sigtimedwait and sigwaitinfo, and SIGCHLD among them lets the
    // end of postgres wake those waits.
    sigprocmask(SIG_BLOCK, &waitSet, nullptr);

    QCoreApplication app(argc, argv);
    Options opt;
    opt.defaults = kiostar::db::defaultInstallDefaultsPath();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the option's value; an option last in argv with no value ends the process with
        // status 2.
        auto next = [&]() -> QString {
            if (i + 1 >= argc) {
                say("%s needs a value", a);
                std::exit(2);
            }
            return QString::fromLocal8Bit(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--data") {
            opt.data = next();
        } else if (a == "--port") {
            bool ok = false;
            opt.port = next().toInt(&ok);
            // toInt fails on text such as "12x", and 0 or anything above 65535 is no TCP port;
            // each gives status 2.
            if (!ok || opt.port <= 0 || opt.port > 65535) {
                say("bad port");
                return 2;
            }
        } else if (a == "--listen") {
            opt.listen = next();
        } else if (a == "--user") {
            opt.user = next();
        } else if (a == "--pg-bin") {
            opt.pgBin = next();
        } else if (a == "--defaults") {
            opt.defaults = next();
        } else if (a == "--point-terminal") {
            opt.pointTerminal = true;
        } else if (a == "--terminal-user") {
            opt.terminalUser = next();
        } else {
            say("unknown argument %s (see --help)", a);
            return 2;
        }
    }
    // Started without arguments (as the database-server install starts it),
    // the server keeps its data beside the program.
    if (opt.data.isEmpty())
        opt.data = QCoreApplication::applicationDirPath() + QStringLiteral("/Database");
    // Addresses go into the server's command line; keep them to what an
    // address list can hold.
    for (QChar c : opt.listen) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char(':') || c == QLatin1Char(',')
              || c == QLatin1Char('-') || c == QLatin1Char('*'))) {
            say("bad --listen list");
            return 2;
        }
    }

    // The terminal's settings are its user's, also when root starts the
    // server for that user.
    {
        std::optional<kv::Account> account;
        QString error;
        // An unknown --terminal-user, or one with no home folder, is a usage error with status 2.
        if (!kdb::terminalAccount(opt.terminalUser, &account, &error)) {
            say("%s", error.toStdString());
            return 2;
        }
        // Done before anything reads the registry or secret box, so configureServer and
        // pointTerminalAt later see that account's settings.
        kdb::actForTerminalAccount(account);
    }

    RunAs runAs;
    if (geteuid() == 0) {
        // PostgreSQL refuses to run as root.
        const struct passwd* pw = getpwnam(opt.user.toLocal8Bit().constData());
        // A missing user, or one with uid 0, would leave postgres running as root, so the launcher
        // stops with status 1.
        if (!pw || pw->pw_uid == 0) {
            say("no unprivileged user %s to run the server as", opt.user.toStdString());
            return 1;
        }
        runAs = RunAs{true, pw->pw_uid, pw->pw_gid, pw->pw_name};
    } else {
        const struct passwd* pw = getpwuid(geteuid());
        // Without root the server runs as this account; its name, or the bare uid when it has no
        // passwd entry, goes into the ident map.
        runAs.name = pw ? pw->pw_name : std::to_string(geteuid());
    }

    // Made absolute so every path built from it stays valid whatever working folder the programs
    // it is handed to use.
    const std::string data = QDir(opt.data).absolutePath().toStdString();
    const std::string cluster = data + "/cluster";
    const std::string run = kdb::socketDirOf(QString::fromStdString(data)).toStdString();
    const std::string bin = opt.pgBin.toStdString();
    // Both folders are 0700 and owned by the server's user before initdb runs, since the cluster
    // and the socket live under them.
    if (!makeOwnedDir(data, runAs) || !makeOwnedDir(run, runAs)) {
        say("cannot prepare the data folder %s", data);
        return 1;
    }

    // initdb writes PG_VERSION into the cluster folder, so its absence means no cluster yet; a
    // start on an existing cluster skips this step.
    if (!QFileInfo::exists(QString::fromStdString(cluster + "/PG_VERSION"))) {
        say("creating the cluster in %s", cluster);
        // The superuser has no password: it logs in only through the socket
        // in the data folder, as the system users mapped below.
        const pid_t init = spawn({bin + "/initdb", "-D", cluster, "-U", "postgres", "-E", "UTF8", "--locale=C",
                                  "--auth-local=peer", "--auth-host=scram-sha-256"},
                                 runAs, data + "/initdb.log");
        // A negative pid or any non-zero exit, including spawn's own 125 to 127, counts as
        // failure.
        if (init < 0 || waitExit(init) != 0) {
            // initdb's last words say why (a program missing, no space...).
            std::string reason;
            {
                QFile log(QString::fromStdString(data + "/initdb.log"));
                if (log.open(QIODevice::ReadOnly)) {
                    const QStringList lines = QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
                    // Walks back from the last line to the first one not blank after trimming;
                    // SkipEmptyParts drops empty lines, but whitespace-only lines still reach the
                    // loop.
                    for (auto it = lines.crbegin(); it != lines.crend() && reason.empty(); ++it)
                        reason = it->trimmed().toStdString();
                }
            }
            say("initdb failed: %s", (reason.empty() ? std::string("no reason given") : reason) + "; see " + data +
                                         "/initdb.log");
            return 1;
        }
    }

    const bool loopbackOnly = isLoopbackList(opt.listen);
    // Rewritten at each start so the rules follow the current --listen: the socket admits only the
    // postgres role through the map below, and TCP logins to the database are limited to loopback
    // unless other addresses are listened on.
    std::string hba =
        "# Written by kdb-server at every start.\n"
        "local all postgres peer map=kdb\n"
        "host KorvellinDB all 127.0.0.1/32 scram-sha-256\n"
        "host KorvellinDB all ::1/128 scram-sha-256\n";
    // Other addresses get only hostssl lines, so a plain TCP login from another machine matches no
    // rule and is refused.
    if (!loopbackOnly)
        hba += "hostssl KorvellinDB all 0.0.0.0/0 scram-sha-256\n"
               "hostssl KorvellinDB all ::/0 scram-sha-256\n";
    // The kdb map lets root and the server's own system user log in as postgres over the socket,
    // which is how the launcher's admin connection gets in without a password.
    std::string ident = "# Written by kdb-server at every start.\nkdb root postgres\nkdb " + runAs.name + " postgres\n";
    if (!writeOwned(cluster + "/pg_hba.conf", hba, runAs) || !writeOwned(cluster + "/pg_ident.conf", ident, runAs))
        return 1;

    // Settings given with -c override postgresql.conf, so port, addresses and socket folder are
    // always those of this launch.
    std::vector<std::string> args = {bin + "/postgres", "-D", cluster,
                                     "-c", "port=" + std::to_string(opt.port),
                                     "-c", "listen_addresses=" + opt.listen.toStdString(),
                                     "-c", "unix_socket_directories=" + run,
                                     "-c", "password_encryption=scram-sha-256",
                                     "-c", "log_min_error_statement=panic"};
    if (!loopbackOnly) {
        const std::string crt = data + "/server.crt", key = data + "/server.key";
        // Key and certificate are made together once; a later start that finds the key reuses
        // them.
        if (!QFileInfo::exists(QString::fromStdString(key))) {
            // -nodes leaves the key unencrypted so postgres can load it at start without a
            // passphrase.
            const pid_t ssl = spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "3650",
                                     "-subj", "/CN=kdb-server", "-keyout", key, "-out", crt},
                                    runAs, data + "/openssl.log");
            if (ssl < 0 || waitExit(ssl) != 0) {
                say("cannot make the TLS certificate; see %s", data + "/openssl.log");
                return 1;
            }
        }
        args.insert(args.end(), {"-c", "ssl=on", "-c", "ssl_cert_file=" + crt, "-c", "ssl_key_file=" + key});
    }

    // No log file here: postgres writes to the launcher's own stdout and stderr.
    const pid_t server = spawn(args, runAs);
    if (server < 0) {
        say("cannot start postgres");
        return 1;
    }
    say("starting PostgreSQL (process %s)", std::to_string(server));

    // Sends how to postgres and blocks until it has exited, returning its code as waitExit gives
    // it; every caller sends SIGINT, postgres's fast shutdown.
    auto shutdown = [&](int how) {
        kill(server, how);
        return waitExit(server);
    };

    // Wait until the server takes logins, then configure it. A signal
    // meanwhile stops it again.
    kdb::AdminConnection admin;
    admin.host = QString::fromStdString(run);
    admin.port = opt.port;
    // The socket file postgres creates in the run folder, e.g. run/.s.PGSQL.12010 for port 12010;
    // no connection is tried until it exists.
    const std::string socket = run + "/.s.PGSQL." + std::to_string(opt.port);
    bool configured = false;
    QString error;
    // A loaded machine may take minutes for the first start (initdb, then
    // recovery): the wait is bounded by the clock, not by a count of tries.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!configured && std::chrono::steady_clock::now() < giveUp) {
        timespec tick{0, 100 * 1000 * 1000};
        siginfo_t info;
        // Waits at most 100 ms for a signal; a timeout returns -1 and falls through to the socket
        // check.
        const int sig = sigtimedwait(&waitSet, &info, &tick);
        if (sig == SIGINT || sig == SIGTERM) {
            shutdown(SIGINT);
            return 0;
        }
        // A SIGCHLD may still be pending from initdb or openssl, already reaped; WNOHANG gives 0
        // while postgres runs, so only its own end aborts the start.
        if (sig == SIGCHLD && waitpid(server, nullptr, WNOHANG) == server) {
            say("postgres ended during start-up");
            return 1;
        }
        if (::access(socket.c_str(), F_OK) != 0)
            continue;
        QString login;
        configured = kdb::configureServer(admin, opt.defaults, &login, &error);
        // Only connection failures, whose text withConnection starts with "cannot connect", are
        // retried; any other error stops the server with status 1.
        if (!configured && !error.contains(QLatin1String("cannot connect"))) {
            say("%s", error.toStdString());
            shutdown(SIGINT);
            return 1;
        }
    }
    // Reached after four minutes; error holds the last connection failure.
    if (!configured) {
        say("the server did not come up: %s", error.toStdString());
        shutdown(SIGINT);
        return 1;
    }
    // Done before the ready line, so whoever waits for that line finds the settings already naming
    // this port.
    if (opt.pointTerminal)
        pointTerminalAt(opt.port);
    std::printf("kdb-server: ready on port %d\n", opt.port);
    // stdout may be a pipe or file, where it is fully buffered; the flush lets a watcher see the
    // line at once.
    std::fflush(stdout);

    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&waitSet, &info);
        if (sig == SIGINT || sig == SIGTERM) {
            say("stopping");
            const int rc = shutdown(SIGINT);
            // Exit 0 only when postgres itself ended its shutdown with status 0.
            return rc == 0 ? 0 : 1;
        }
        if (sig == SIGCHLD) {
            int status = 0;
            // A SIGCHLD that is not from postgres is ignored; the end of postgres ends the
            // launcher with status 1.
            if (waitpid(server, &status, WNOHANG) == server) {
                say("postgres ended by itself");
                return 1;
            }
        }
    }
}
