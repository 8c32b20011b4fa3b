/*
 * Prepares a PostgreSQL server for the terminal by creating its database when absent and by
 * creating or updating a login with narrow rights. Any statement that needs a name or a literal
 * goes through execFormatted, which has the server's format() do the quoting and then runs the
 * text that comes back. The login's password is sent only as a SCRAM-SHA-256 verifier computed
 * here, never as the clear password. Each function returns false on failure and writes the reason
 * through an optional error pointer.
 */
#include "kiostar/db/server_admin.h"

#include "kiostar/db/settings.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

namespace kiostar::db {

namespace {

// The key comes first here, while Qt's hash() takes the message first; every caller in this file
// passes the key first.
QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

// Writes the text only when the caller supplied a pointer and always returns false, so a caller
// can write return fail(...).
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Builds a statement with identifiers and literals quoted by the server's
// own format(), then runs it: names from settings never become SQL.
bool execFormatted(QSqlDatabase& db, const QString& pattern, const QString& a, const QString& b, QString* error)
{
    QSqlQuery f(db);
    f.prepare(QStringLiteral("SELECT format(CAST(:pattern AS text), CAST(:a AS text), CAST(:b AS text))"));
    f.bindValue(QStringLiteral(":pattern"), pattern);
    f.bindValue(QStringLiteral(":a"), a);
    f.bindValue(QStringLiteral(":b"), b);
    if (!f.exec() || !f.next())
        return fail(error, f.lastError().text());
    const QString statement = f.value(0).toString();
    // Releases the first result before the second statement runs on the same connection.
    f.finish();
    QSqlQuery q(db);
    if (!q.exec(statement))
        return fail(error, q.lastError().text());
    return true;
}

} // namespace

// Returns the verifier in the form PostgreSQL stores,
// SCRAM-SHA-256$iterations:salt$StoredKey:ServerKey, with each part in Base64. A role given this
// text as its password keeps the hash, and the server can check SCRAM logins without ever holding
// the password.
QString scramSha256Verifier(const QString& password)
{
    constexpr int iterations = 4096;
    // The salt is 16 fresh random bytes. generate() writes whole 32-bit words, so the length has
    // to stay a multiple of 4 (here, 4 words).
    QByteArray salt(16, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(salt.data()),
                                         reinterpret_cast<quint32*>(salt.data() + salt.size()));
    // The server prepares non-ASCII passwords with SASLprep, whose core is
    // the NFKC normal form.
    const QByteArray pw = password.normalized(QString::NormalizationForm_KC).toUtf8();
    // This is PBKDF2-HMAC-SHA-256 with a single block. U1 is HMAC(password, salt followed by the
    // block index 1), and the loop XORs U2 through U4096 into it to give the 32-byte
    // SaltedPassword.
    QByteArray u = hmac(pw, salt + QByteArray("\x00\x00\x00\x01", 4));
    QByteArray salted = u;
    for (int i = 1; i < iterations; ++i) {
        u = hmac(pw, u);
        for (int j = 0; j < salted.size(); ++j)
            salted[j] = char(salted[j] ^ u[j]);
    }
    // StoredKey is SHA-256 of ClientKey. Only StoredKey and ServerKey go into the verifier, and
    // ClientKey itself is never stored.
    const QByteArray clientKey = hmac(salted, "Client Key");
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, QCryptographicHash::Sha256);
    const QByteArray serverKey = hmac(salted, "Server Key");
    return QStringLiteral("SCRAM-SHA-256$%1:%2$%3:%4")
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(storedKey.toBase64()),
             QString::fromLatin1(serverKey.toBase64()));
}

// Returns true as soon as a database with the name exists. template0 lets the new database take
// UTF8 whatever encoding template1 has.
bool ensureDatabase(QSqlDatabase& admin, QString* error)
{
    QSqlQuery q(admin);
    q.prepare(QStringLiteral("SELECT 1 FROM pg_database WHERE datname = :name"));
    q.bindValue(QStringLiteral(":name"), kDatabaseName);
    if (!q.exec())
        return fail(error, q.lastError().text());
    if (q.next())
        return true;
    q.finish();
    // The pattern uses only %1, so the empty second argument is ignored.
    return execFormatted(admin, QStringLiteral("CREATE DATABASE %1$I ENCODING 'UTF8' TEMPLATE template0"),
                         kDatabaseName, QString(""), error);
}

bool ensureTerminalLogin(QSqlDatabase& db, const QString& name, const QString& password, QString* error)
{
    // A PostgreSQL identifier holds at most 63 bytes, and a longer name would be truncated. A NUL
    // character cannot appear in a name. Example: 40 two-byte characters make 80 UTF-8 bytes and
    // are refused.
    if (name.isEmpty() || name.toUtf8().size() > 63 || name.contains(QChar(0)))
        return fail(error, QStringLiteral("the terminal's login name is empty or too long"));
    if (password.isEmpty())
        return fail(error, QStringLiteral("the terminal's login has no password"));

    QSqlQuery q(db);
    // Produces one boolean per role, true when the role has any administrative attribute. An
    // unknown role gives no row, so exists stays false.
    q.prepare(QStringLiteral("SELECT rolsuper OR rolcreaterole OR rolcreatedb OR rolreplication OR rolbypassrls "
                             "FROM pg_roles WHERE rolname = :name"));
    q.bindValue(QStringLiteral(":name"), name);
    if (!q.exec())
        return fail(error, q.lastError().text());
    const bool exists = q.next();
    // Rejects a role with any administrative attribute before its password can be reset.
    if (exists && q.value(0).toBool())
        return fail(error, QStringLiteral("the login %1 has administrative rights; the terminal needs a login of its own").arg(name));
    q.finish();

    // Arguments of the statements below: %1 the login (or the database
    // name), %2 the second value. format() ignores arguments it does not use.
    const QString verifier = scramSha256Verifier(password);
    // An existing role gets only LOGIN and the new verifier, because its other attributes were
    // just found to be off.
    const QString role = exists ? QStringLiteral("ALTER ROLE %1$I WITH LOGIN PASSWORD %2$L")
                                : QStringLiteral("CREATE ROLE %1$I WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
                                                 "NOREPLICATION PASSWORD %2$L");
    // A fixed message replaces the server's message here.
    if (!execFormatted(db, role, name, verifier, nullptr))
        return fail(error, QStringLiteral("the terminal's login cannot be created or updated"));

    // Each entry is formatted with %1 as the login and %2 as the database name, and entries
    // without placeholders pass through unchanged. PUBLIC loses its rights on the database, on
    // schema creation and on the function before the login receives its own narrow grants.
    const char* const grants[] = {
        "REVOKE ALL ON DATABASE %2$I FROM PUBLIC",
        "GRANT CONNECT ON DATABASE %2$I TO %1$I",
        "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
        "GRANT USAGE ON SCHEMA public TO %1$I",
        "GRANT SELECT, INSERT, UPDATE, DELETE ON PricePlans TO %1$I",
        "GRANT SELECT, INSERT, UPDATE ON Accounts, AccountsQuorlen, AccountsTime, AccountsMoney, "
        "Invoices, InvoiceItems TO %1$I",
        "GRANT SELECT ON SchemaVersion TO %1$I",
        "REVOKE ALL ON FUNCTION SP_Generate_Timecodes(INTEGER, INTEGER, INTEGER, TEXT, TEXT, TEXT) FROM PUBLIC",
        "GRANT EXECUTE ON FUNCTION SP_Generate_Timecodes(INTEGER, INTEGER, INTEGER, TEXT, TEXT, TEXT) TO %1$I",
    };
    // Stops at the first statement that fails and returns that statement's error. Grants already
    // issued before it are not undone here.
    for (const char* g : grants) {
        if (!execFormatted(db, QString::fromLatin1(g), name, kDatabaseName, error))
            return false;
    }
    return true;
}

} // namespace kiostar::db
