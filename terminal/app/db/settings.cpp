/*
 * Keeps the database connection settings under the DBServer key of a settings store, and reads the
 * installer's default login from an INI file. readInstallDefaults and defaultInstallDefaultsPath
 * find and parse that INI. dbServerHive picks the hive: local machine when it already holds
 * InstallPath, otherwise the current user. readDBSettings and writeDBSettings both open the key
 * through openDBServerKey, so reads and writes land in the same hive. Passwords pass through
 * SecretCodec::protect on write and unprotect on read. readDBSettings turns a SettingsError into
 * false plus text, while writeDBSettings lets it propagate.
 */
#include "kiostar/db/settings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace kiostar::db {

InstallDefaults readInstallDefaults(const QString& path, QString* error)
{
    InstallDefaults d;
    // QSettings opens a missing file without reporting an error status, so a missing file is
    // detected here instead.
    if (!QFileInfo(path).isFile()) {
        if (error)
            *error = QStringLiteral("installation defaults not found: %1").arg(path);
        return d;
    }
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("installation defaults unreadable: %1").arg(path);
        return d;
    }
    d.userName = ini.value(QStringLiteral("DBServer/DefaultUsername")).toString();
    d.password = ini.value(QStringLiteral("DBServer/DefaultPassword")).toString();
    // Both values must be non-empty. With a user name but an empty password, valid is false and
    // the error is set, yet the returned struct still carries the user name.
    d.valid = !d.userName.isEmpty() && !d.password.isEmpty();
    if (!d.valid && error)
        *error = QStringLiteral("installation defaults lack DefaultUsername or DefaultPassword: %1").arg(path);
    return d;
}

QString defaultInstallDefaultsPath()
{
    // A non-empty environment variable overrides the path next to the executable.
    const QByteArray env = qgetenv("KV_DBSERVER_DEFAULTS");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    // Without a QCoreApplication, applicationDirPath cannot be used. The canonical path of
    // /proc/self/exe names the executable file itself, so the next step cuts it to its directory.
    QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                               : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!QCoreApplication::instance())
        dir = QFileInfo(dir).absolutePath();
    return dir + QStringLiteral("/DBServerDefaults.ini");
}

Hive dbServerHive(SettingsStore& store)
{
    // Only the presence of InstallPath in the local-machine key decides; its value is never read.
    return store.valueExists(Hive::LocalMachine, kDBServerKey, QStringLiteral("InstallPath")) ? Hive::LocalMachine
                                                                                              : Hive::CurrentUser;
}

namespace {

// Opens the DBServer key by the rule of dbServerHive, creating it. The
// local-machine keys are created when possible; a kiosk user who may not
// write there still opens them when they exist, and without InstallPath gets
// the current user's key.
Hive openDBServerKey(SettingsStore& store)
{
    // Creating the local-machine keys may fail for an account without write access there; that
    // failure is ignored and the hive choice below decides.
    try {
        store.createKey(Hive::LocalMachine, kKorvellinKey);
        store.createKey(Hive::LocalMachine, kDBServerKey);
    } catch (const SettingsError&) {
    }
    const Hive hive = dbServerHive(store);
    // A failure here is not caught and reaches the caller as a SettingsError.
    store.createKey(hive, kDBServerKey);
    return hive;
}

} // namespace

// page and settings are optional and are written only on success; on failure only error is set.
bool readDBSettings(SettingsStore& store, SecretCodec& codec, const InstallDefaults& defaults,
                    DbPageFields* page, DbSettings* settings, QString* error)
{
    try {
        const Hive hive = openDBServerKey(store);
        const QString& key = kDBServerKey;
        auto has = [&](const char* name) { return store.valueExists(hive, key, QLatin1String(name)); };
        // Throws only when a missing login value has to be filled in, so an installation whose key
        // already holds the login needs no defaults.
        auto needDefaults = [&]() {
            if (!defaults.valid)
                throw SettingsError("the installation's default database login is not available");
        };

        // Each missing value is written first and then read back, so the stored value is what gets
        // used. IP and port are written even if a later step throws for lack of defaults.
        if (!has("DBServerIP"))
            store.writeString(hive, key, QStringLiteral("DBServerIP"), kDefaultHost);
        const QString ip = store.readString(hive, key, QStringLiteral("DBServerIP"));
        if (!has("DBServerPort"))
            store.writeInteger(hive, key, QStringLiteral("DBServerPort"), kDefaultPort);
        const int port = store.readInteger(hive, key, QStringLiteral("DBServerPort"));
        if (!has("DBServerUsername")) {
            needDefaults();
            store.writeString(hive, key, QStringLiteral("DBServerUsername"), defaults.userName);
        }
        const QString user = store.readString(hive, key, QStringLiteral("DBServerUsername"));
        if (!has("DBServerPassword")) {
            needDefaults();
            // The password is protected for the hive it is stored in, the same hive passed to
            // unprotect below.
            store.writeString(hive, key, QStringLiteral("DBServerPassword"), codec.protect(hive, defaults.password));
        }
        QString stored = store.readString(hive, key, QStringLiteral("DBServerPassword"));
        // A password that an older installation wrote in the clear is
        // protected now.
        // (A key the user may not write keeps it as it is.)
        if (!stored.isEmpty() && !codec.isProtected(stored)) {
            try {
                store.writeString(hive, key, QStringLiteral("DBServerPassword"), codec.protect(hive, stored));
                stored = store.readString(hive, key, QStringLiteral("DBServerPassword"));
            } catch (const SettingsError&) {
            }
        }
        const QString password = codec.unprotect(hive, stored);
        // Written for the installer's sake only (the session always uses
        // these names): an account that may not write the key goes on.
        try {
            if (!has("DatabaseName"))
                store.writeString(hive, key, QStringLiteral("DatabaseName"), kDatabaseName);
            if (!has("SessionName"))
                store.writeString(hive, key, QStringLiteral("SessionName"), kSessionName);
        } catch (const SettingsError&) {
        }

        DbSettings s;
        // The names come from the constants, not from the stored DatabaseName and SessionName
        // values.
        s.databaseName = kDatabaseName;
        s.sessionName = kSessionName;
        s.host = ip;
        s.port = QString::number(port);
        s.userName = user;
        s.password = password;
        // SQLite is chosen only when DBBackend matches case-insensitively (for example "sqlite");
        // any other value or a missing one leaves the DbSettings default.
        if (has("DBBackend")
            && store.readString(hive, key, QStringLiteral("DBBackend")).compare(QLatin1String("SQLite"), Qt::CaseInsensitive) == 0)
            s.backend = Backend::SQLite;
        if (has("DBFile"))
            s.databaseFile = store.readString(hive, key, QStringLiteral("DBFile"));

        // The page keeps the port as an integer, while DbSettings holds it as text.
        if (page)
            *page = DbPageFields{ip, port, user, password};
        if (settings)
            *settings = s;
        return true;
    } catch (const SettingsError& e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
}

// Nothing is caught here, and the password is always stored in protected form, whatever its
// earlier form was.
void writeDBSettings(SettingsStore& store, SecretCodec& codec, const DbPageFields& page)
{
    const Hive hive = openDBServerKey(store);
    store.writeString(hive, kDBServerKey, QStringLiteral("DBServerIP"), page.serverIP);
    store.writeInteger(hive, kDBServerKey, QStringLiteral("DBServerPort"), page.serverPort);
    store.writeString(hive, kDBServerKey, QStringLiteral("DBServerUsername"), page.userName);
    store.writeString(hive, kDBServerKey, QStringLiteral("DBServerPassword"), codec.protect(hive, page.password));
}

} // namespace kiostar::db
