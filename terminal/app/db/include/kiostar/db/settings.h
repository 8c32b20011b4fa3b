#pragma once
// Where the terminal finds its database server: the registry key
// \Software\Korvellin\DBServer (shared with the installer and the schema
// tool), with the defaults of the installation for what is absent.

#include "kiostar/db/schema.h"

#include <QString>

#include <memory>
#include <stdexcept>

namespace kiostar::db {

enum class Hive { LocalMachine, CurrentUser };

/// A registry failure (a key that cannot be created, a value that cannot be
/// written or read).
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The registry as the database settings use it. Every call names its hive
/// and key path; failures throw SettingsError.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    /// Creates the key (and its parents) when missing.
    virtual void createKey(Hive hive, const QString& path) = 0;
    /// False also when the key does not exist.
    virtual bool valueExists(Hive hive, const QString& path, const QString& name) = 0;
    virtual QString readString(Hive hive, const QString& path, const QString& name) = 0;
    virtual int readInteger(Hive hive, const QString& path, const QString& name) = 0;
    virtual void writeString(Hive hive, const QString& path, const QString& name, const QString& value) = 0;
    virtual void writeInteger(Hive hive, const QString& path, const QString& name, int value) = 0;
};

/// Protects secrets at rest: a value stored under a hive is sealed with that
/// hive's key (the user's own, or the machine key that root and the group
/// korvellin may read). unprotect() passes values that were never protected
/// through unchanged. Both throw SettingsError when the key cannot be used;
/// the message says why (for the machine key: which group may read it).
class SecretCodec {
public:
    virtual ~SecretCodec() = default;
    virtual QString protect(Hive hive, const QString& clear) = 0;
    virtual QString unprotect(Hive hive, const QString& stored) = 0;
    virtual bool isProtected(const QString& stored) = 0;
};

/// The registry store of the platform (kv::Registry), when it is built.
std::unique_ptr<SettingsStore> makeRegistryStore();
/// The platform's secret box (kv::SecretBox); the user hive's key is that of
/// the account the registry acts for (kv::Registry::setUserAccount), when set.
std::unique_ptr<SecretCodec> makeSecretBox();

/// The login that a freshly installed database server accepts: settings of
/// the installation, read from an INI file ([DBServer] DefaultUsername and
/// DefaultPassword), never built into the program.
struct InstallDefaults {
    QString userName;
    QString password;
    bool valid = false;
};

/// Reads @p path; valid is false (and @p error says why) when the file or a
/// value is missing.
InstallDefaults readInstallDefaults(const QString& path, QString* error = nullptr);
/// The defaults file shipped beside the program: DBServerDefaults.ini in the
/// folder of the running program, or the file that KV_DBSERVER_DEFAULTS names.
QString defaultInstallDefaultsPath();

inline const QString kKorvellinKey = QStringLiteral("\\Software\\Korvellin");
inline const QString kDBServerKey = QStringLiteral("\\Software\\Korvellin\\DBServer");
inline const QString kDefaultHost = QStringLiteral("127.0.0.1");
inline constexpr int kDefaultPort = 12010;
inline const QString kDatabaseName = QStringLiteral("KorvellinDB");
inline const QString kSessionName = QStringLiteral("RemoteSession");

/// The four fields of the back-office window's database page.
struct DbPageFields {
    QString serverIP;
    int serverPort = kDefaultPort;
    QString userName;
    QString password;   ///< shown masked
};

/// What the session connects with.
struct DbSettings {
    QString host = kDefaultHost;
    QString port = QString::number(kDefaultPort);   ///< decimal text
    QString userName;
    QString password;
    QString databaseName = kDatabaseName;
    QString sessionName = kSessionName;
    /// The embedded backend is chosen by the optional value DBBackend
    /// ("SQLite"); its file by DBFile.
    Backend backend = Backend::PostgreSQL;
    QString databaseFile;
};

/// The hive of the DBServer key: the local machine when its key holds
/// InstallPath, else the current user. A machine hive that cannot be read
/// throws SettingsError: the current user's key is never taken in its place
/// silently.
Hive dbServerHive(SettingsStore& store);

/// Reads the settings, writing the defaults that are absent (the password
/// through @p codec). Returns false and fills @p error on a registry error;
/// @p page and @p settings are then left as they were.
bool readDBSettings(SettingsStore& store, SecretCodec& codec, const InstallDefaults& defaults,
                    DbPageFields* page, DbSettings* settings, QString* error);

/// Writes the four page fields into the DBServer key (the password through
/// @p codec). Throws SettingsError (for the machine's key without the right
/// to change it: "only root may change the machine settings ...").
void writeDBSettings(SettingsStore& store, SecretCodec& codec, const DbPageFields& page);

} // namespace kiostar::db
