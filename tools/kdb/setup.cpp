/*
 * Configures a running PostgreSQL server for the payment terminals, and picks whose terminal
 * settings the tools use. configureServer reads the terminal's login through the registry store
 * and secret box, so actForTerminalAccount must already have pointed them at the right account. It
 * then connects to the postgres database and takes a session advisory lock. Under that lock it
 * creates the terminal database, opens a second connection into that database to apply the schema
 * and the login, and finally releases the lock. withConnection gives each of those connections its
 * own Qt name and removes it afterwards. terminalAccount resolves an explicit name, or for root
 * the SUDO_USER, PKEXEC_UID and login uid in turn.
 */
#include "setup.h"

#include "kiostar/db/schema.h"
#include "kiostar/db/server_admin.h"
#include "kiostar/db/settings.h"

#include "kv/registry.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kdb {

using namespace kiostar::db;

QString socketDirOf(const QString& dataDir)
{
    return dataDir + QStringLiteral("/run");
}

namespace {

// Root, a null entry or a home that is not an absolute path gives nullopt, which callers read as
// the process's own account.
std::optional<kv::Account> accountOf(const passwd* pw)
{
    if (!pw || pw->pw_uid == 0 || pw->pw_dir == nullptr || pw->pw_dir[0] != '/')
        return std::nullopt;
    return kv::Account{pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

std::optional<kv::Account> accountById(uid_t uid)
{
    passwd pw{};
    passwd* out = nullptr;
    char buf[16384];
    // Reentrant lookup into a local 16 KiB buffer; an error or unknown uid leaves out null, and so
    // gives nullopt.
    return ::getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 ? accountOf(out) : std::nullopt;
}

/// Advisory-lock key of the server's configuration.
constexpr qint64 kConfigureLock = 0x4b44425f43464721;

bool withConnection(const AdminConnection& admin, const QString& database, QString* error,
                    const std::function<bool(QSqlDatabase&)>& work)
{
    // Named per database, so the connection to the terminal database, opened while the one to
    // postgres is open, gets a name of its own.
    const QString name = QStringLiteral("kdb-admin-") + database;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(admin.host);
        db.setPort(admin.port);
        db.setUserName(admin.user);
        if (!admin.password.isEmpty())
            db.setPassword(admin.password);
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("connect_timeout=10;application_name=kdb-schema"));
        // The error text begins "cannot connect", which the launcher's start-up loop takes as "not
        // ready yet" and retries.
        if (!db.open()) {
            *error = QStringLiteral("cannot connect to the database server as %1: %2").arg(admin.user, db.lastError().text());
        } else {
            ok = work(db);
            db.close();
        }
    }
    // Called only after db has left its scope, since Qt wants no handle of a connection alive when
    // it is removed.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

bool terminalAccount(const QString& named, std::optional<kv::Account>* account, QString* error)
{
    account->reset();
    if (!named.isEmpty()) {
        passwd pw{};
        passwd* out = nullptr;
        char buf[16384];
        const QByteArray name = named.toLocal8Bit();
        if (::getpwnam_r(name.constData(), &pw, buf, sizeof buf, &out) != 0 || !out) {
            *error = QStringLiteral("there is no account %1").arg(named);
            return false;
        }
        // Root passes this check and yields nullopt, meaning root's own settings; any other
        // account needs an absolute home folder.
        if (out->pw_uid != 0 && !accountOf(out)) {
            *error = QStringLiteral("the account %1 has no home folder").arg(named);
            return false;
        }
        *account = accountOf(out);
        return true;
    }
    // Not root and no name: nullopt, this account's own settings.
    if (::geteuid() != 0)
        return true;
    // sudo and pkexec name the user who asked; a program started by either
    // (the installer, and through it this tool) acts for that user.
    if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && *sudoUser) {
        passwd pw{};
        passwd* out = nullptr;
        char buf[16384];
        if (::getpwnam_r(sudoUser, &pw, buf, sizeof buf, &out) == 0 && out) {
            *account = accountOf(out);
            return true;
        }
    }
    bool ok = false;
    // An unknown SUDO_USER falls through to here; PKEXEC_UID counts only if it parses as a number.
    const uint pkexecUid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
    if (ok) {
        *account = accountById(uid_t(pkexecUid));
        return true;
    }
    QFile loginUid(QStringLiteral("/proc/self/loginuid"));
    if (loginUid.open(QIODevice::ReadOnly)) {
        const qulonglong uid = loginUid.readAll().trimmed().toULongLong(&ok);
        if (ok && uid != 4294967295ULL) // not set: started by the system
            *account = accountById(uid_t(uid));
    }
    return true;
}

void actForTerminalAccount(const std::optional<kv::Account>& account)
{
    kv::Registry::setUserAccount(account);
}

bool configureServer(const AdminConnection& admin, const QString& defaultsFile, QString* loginName, QString* error)
{
    QString dummy;
    if (!error)
        error = &dummy;
    // The terminal's login comes from the settings the terminal reads.
    auto store = makeRegistryStore();
    auto box = makeSecretBox();
    QString defaultsError;
    const InstallDefaults defaults = readInstallDefaults(defaultsFile, &defaultsError);
    DbPageFields page;
    QString settingsError;
    // The defaults file's own error is appended only when it was invalid too, as it may explain
    // why the settings could not be read.
    if (!readDBSettings(*store, *box, defaults, &page, nullptr, &settingsError)) {
        *error = QStringLiteral("cannot read the database settings: %1").arg(settingsError);
        if (!defaults.valid)
            *error += QStringLiteral(" (%1)").arg(defaultsError);
        return false;
    }
    if (loginName)
        *loginName = page.userName;

    // The launcher configures its server at every start, and the installer
    // runs this tool as soon as the server answers: two configurations at
    // once would both create the database and one of them fail (ending the
    // launcher with it). They take turns under one lock of the session.
    return withConnection(admin, QStringLiteral("postgres"), error, [&](QSqlDatabase& admin_db) {
        QSqlQuery lock(admin_db);
        // Waits until any other session holding the same key lets go; being a session lock, it is
        // also freed if this connection drops.
        if (!lock.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kConfigureLock))) {
            *error = QStringLiteral("cannot take the configuration lock: %1").arg(lock.lastError().text());
            return false;
        }
        // The database must exist before the inner connection into it can open; the lock stays
        // held on admin_db throughout.
        const bool ok = ensureDatabase(admin_db, error) &&
                        withConnection(admin, kDatabaseName, error, [&](QSqlDatabase& db) {
                            return applySchema(db, error) &&
                                   ensureTerminalLogin(db, page.userName, page.password, error);
                        });
        // Runs whatever ok is, so a failed step does not leave the lock held on the open
        // connection.
        QSqlQuery(admin_db).exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kConfigureLock));
        return ok;
    });
}

} // namespace kdb
