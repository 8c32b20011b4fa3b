#pragma once
// What the schema tool and the launcher share: configuring a running
// PostgreSQL server for the payment terminals.

#include <QString>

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

/// The socket folder of a data folder made by kdb-server.
QString socketDirOf(const QString& dataDir);

} // namespace kdb
