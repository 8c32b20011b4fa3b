#pragma once
// Set-up of the PostgreSQL database server, run as its superuser: the
// database KorvellinDB, the schema and the terminal's login with only the
// rights the terminal needs. Every step can run again without harm.

#include <QSqlDatabase>
#include <QString>

namespace kiostar::db {

/// A SCRAM-SHA-256 verifier of @p password, as PostgreSQL stores it, so that
/// the password itself never travels in a statement (nor into a server log).
QString scramSha256Verifier(const QString& password);

/// Creates the database KorvellinDB when it is missing. @p admin is a
/// superuser connection to any other database of the server.
bool ensureDatabase(QSqlDatabase& admin, QString* error);

/// Creates or updates the login @p name with @p password (never a
/// superuser) and grants it what the terminal needs on KorvellinDB: read and
/// write plans, accounts and invoices, run SP_Generate_Timecodes; no DDL, no
/// deleting accounts or invoices. @p db is a superuser connection to
/// KorvellinDB with the schema applied.
bool ensureTerminalLogin(QSqlDatabase& db, const QString& name, const QString& password, QString* error);

} // namespace kiostar::db
