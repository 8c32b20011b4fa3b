// kdb-schema: makes a PostgreSQL server ready for the payment terminals.
#include "kv/program_info.h"
#include "setup.h"

#include "kiostar/db/schema.h"
#include "kiostar/db/settings.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// kHelp is printed both by answeredHelpOrVersion and by the --help branch of the option loop.
const char kHelp[] =
    "Usage: kdb-schema [options]\n"
    "Creates the database KorvellinDB, its tables and SP_Generate_Timecodes, and the\n"
    "payment terminal's login, on a running PostgreSQL server. Running it again\n"
    "changes nothing but the login's password, which follows the settings.\n"
    "\n"
    "The login's name and password are the terminal's own database settings (the\n"
    "registry key \\Software\\Korvellin\\DBServer); when they are absent the\n"
    "installation's defaults are written there first.\n"
    "\n"
    "  --data DIR             connect to the server that kdb-server runs on DIR,\n"
    "                         through its socket, as its superuser (default:\n"
    "                         the folder Database beside this program)\n"
    "  --host HOST            instead connect to HOST (address or socket folder)\n"
    "  --port N               the server's port (default 12010)\n"
    "  --admin-user NAME      superuser to connect as (default postgres)\n"
    "  --admin-password-file F  read that superuser's password from F\n"
    "                         (else libpq's PGPASSWORD, or none)\n"
    "  --defaults FILE        the installation's defaults (default:\n"
    "                         DBServerDefaults.ini beside this program)\n"
    "  --terminal-user NAME   use the settings of the account NAME, which runs\n"
    "                         the terminal (default: run as root through sudo\n"
    "                         or pkexec, the user who asked; else this account)\n"
    "  /silent, --silent      accepted for the installer; this tool never asks\n"
    "  --help                 this text\n"
    "Exit status 0 when the server is ready, 1 on an error, 2 on bad arguments.\n";

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "kdb-schema",
                                  kHelp))
        return 0;
    // QCoreApplication must exist before applicationDirPath is used below.
    QCoreApplication app(argc, argv);
    kdb::AdminConnection admin;
    admin.host = kiostar::db::kDefaultHost;
    QString defaults = kiostar::db::defaultInstallDefaultsPath();
    QString dataDir;
    QString terminalUser;
    bool hostGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Returns the argument after the current one and advances i. A missing value ends the
        // program at once with std::exit(2).
        auto next = [&]() -> QString {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kdb-schema: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return QString::fromLocal8Bit(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "/silent" || a == "--silent") {
        } else if (a == "--data") {
            dataDir = next();
        } else if (a == "--host") {
            admin.host = next();
            hostGiven = true;
        } else if (a == "--port") {
            bool ok = false;
            admin.port = next().toInt(&ok);
            // The port must parse as a number from 1 to 65535: "0" and "70000" both exit with 2.
            if (!ok || admin.port <= 0 || admin.port > 65535) {
                std::fprintf(stderr, "kdb-schema: bad port\n");
                return 2;
            }
        } else if (a == "--admin-user") {
            admin.user = next();
        } else if (a == "--admin-password-file") {
            QFile f(next());
            if (!f.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "kdb-schema: cannot read %s\n", qPrintable(f.fileName()));
                return 1;
            }
            // trimmed drops the file's trailing newline and spaces so that they are not taken as
            // part of the password.
            admin.password = QString::fromUtf8(f.readAll()).trimmed();
        } else if (a == "--defaults") {
            defaults = next();
        } else if (a == "--terminal-user") {
            terminalUser = next();
        } else {
            std::fprintf(stderr, "kdb-schema: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Without --host or --data, the server's data folder is Database beside the program.
    if (!hostGiven && dataDir.isEmpty())
        dataDir = QCoreApplication::applicationDirPath() + QStringLiteral("/Database");
    // --data takes precedence over --host, because this check comes last: with "--host h --data d"
    // the host becomes d's socket folder.
    if (!dataDir.isEmpty())
        admin.host = kdb::socketDirOf(dataDir);

    // Run by root for a user (the database-server install under sudo), the
    // terminal's settings are that user's, not root's own; the superuser
    // login to the server stays root's.
    std::optional<kv::Account> account;
    QString error;
    // Failing to resolve the account is treated as a bad argument, exit code 2.
    if (!kdb::terminalAccount(terminalUser, &account, &error)) {
        std::fprintf(stderr, "kdb-schema: %s\n", qPrintable(error));
        return 2;
    }
    // Must come before configureServer, which reads or writes the login settings of whichever
    // account is in effect.
    kdb::actForTerminalAccount(account);

    QString login;
    // On success login holds the terminal login's name for the message below. Any failure exits
    // with 1.
    if (!kdb::configureServer(admin, defaults, &login, &error)) {
        std::fprintf(stderr, "kdb-schema: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("kdb-schema: %s is ready (schema version %d, terminal login \"%s\")\n",
                qPrintable(kiostar::db::kDatabaseName), kiostar::db::kSchemaVersion, qPrintable(login));
    return 0;
}
