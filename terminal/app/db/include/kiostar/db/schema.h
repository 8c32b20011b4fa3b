#pragma once
// The database schema of price plans, ticket accounts and invoices, shared by
// the PostgreSQL server and the embedded SQLite backend.

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace kiostar::db {

enum class Backend { PostgreSQL, SQLite };

/// The schema version this build creates and expects.
inline constexpr int kSchemaVersion = 1;

/// The backend of an open connection (by its Qt driver name).
Backend backendOf(const QSqlDatabase& db);

/// The statements that create every table, index and (on PostgreSQL) the
/// function SP_Generate_Timecodes. Each statement is idempotent.
QStringList schemaStatements(Backend backend);

/// Applies the schema in one transaction. Returns false and fills @p error
/// when a statement fails (nothing is applied then).
bool applySchema(QSqlDatabase& db, QString* error);

/// The version recorded in SchemaVersion, 0 when the table is missing or empty.
int schemaVersion(QSqlDatabase& db);

} // namespace kiostar::db
