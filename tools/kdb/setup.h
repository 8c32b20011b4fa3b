#pragma once
// What the schema tool and the launcher share: configuring a running
// PostgreSQL server for the payment terminals.

#include "kv/account.h"

#include <QString>

#include <optional>

namespace kdb {

/// How to reach the server as its superuser.
struct AdminConnection {
    QString host;        ///< address, or the folder of the server's Unix socket
    int port = 12010;
    QString user = QStringLiteral("postgres");
    QString password;    ///< empty: peer authentication on the socket, or libpq's PGPASSWORD
};

/// Creates KorvellinDB, applies the schema and creates or updates the
/// terminal's login from the terminal's registry settings (writing their
/// defaults, from @p defaultsFile, when absent). Idempotent. On failure
/// returns false with @p error (which never holds a password).
bool configureServer(const AdminConnection& admin, const QString& defaultsFile, QString* loginName, QString* error);

/// The account whose terminal settings (registry user hive and secret-box
/// key) the tools use: @p named when given, else, when running as root on a
/// user's behalf, the user who asked (SUDO_USER, PKEXEC_UID, else the
/// login's user), as the installer does. nullopt: this process's own
/// account (also for root itself). False with @p error when @p named is not
/// an account with a home folder.
bool terminalAccount(const QString& named, std::optional<kv::Account>* account, QString* error);

/// Makes the registry's user hive, and with it the secret box's user key,
/// those of @p account (read and written with that account's file rights).
void actForTerminalAccount(const std::optional<kv::Account>& account);

/// The socket folder of a data folder made by kdb-server.
QString socketDirOf(const QString& dataDir);

} // namespace kdb
