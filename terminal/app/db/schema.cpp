#include "kiostar/db/schema.h"

#include <QSqlError>
#include <QSqlQuery>

namespace kiostar::db {

namespace {

// One text for both backends; the tokens in braces take the dialect's spelling.
//   {ID}        auto-assigned integer key
//   {DOUBLE}    64-bit floating point (money, time, fractions)
//   {TIMESTAMP} a moment in time (PostgreSQL keeps the zone, SQLite ISO text in UTC)
// Byte counts and speeds are BIGINT so that 5 GB and more fit.
// Accounts.Active defaults to FALSE: a row that the procedure made but the
// sale did not finish cannot log in.
const char* const kTables[] = {
    R"SQL(CREATE TABLE IF NOT EXISTS SchemaVersion (
    Version INTEGER NOT NULL PRIMARY KEY,
    Applied {TIMESTAMP}
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS PricePlans (
    ID {ID},
    ResellerID INTEGER NOT NULL DEFAULT 0,
    ProgramID INTEGER NOT NULL DEFAULT 1,
    Enabled BOOLEAN NOT NULL DEFAULT TRUE,
    Description VARCHAR(200) NOT NULL DEFAULT '',
    Price {DOUBLE} NOT NULL DEFAULT 0,
    Money {DOUBLE} NOT NULL DEFAULT 0,
    Time {DOUBLE} NOT NULL DEFAULT 0,
    TimeHHMM VARCHAR(20) NOT NULL DEFAULT '',
    UnlimitedTime BOOLEAN NOT NULL DEFAULT FALSE,
    Quota BIGINT NOT NULL DEFAULT 0,
    UnlimitedQuota BOOLEAN NOT NULL DEFAULT FALSE,
    Download BIGINT NOT NULL DEFAULT 0,
    Upload BIGINT NOT NULL DEFAULT 0,
    EnableDailyTime BOOLEAN NOT NULL DEFAULT FALSE,
    DailyTime BIGINT NOT NULL DEFAULT 0,
    EnableDailyQuota BOOLEAN NOT NULL DEFAULT FALSE,
    DailyQuota BIGINT NOT NULL DEFAULT 0,
    EnableDailyLogins BOOLEAN NOT NULL DEFAULT FALSE,
    DailyLogins INTEGER NOT NULL DEFAULT 0,
    MultiLogin BOOLEAN NOT NULL DEFAULT FALSE,
    LoginsPerAccount INTEGER NOT NULL DEFAULT 1,
    EnableExpire BOOLEAN NOT NULL DEFAULT TRUE,
    ExpireIn INTEGER NOT NULL DEFAULT 0,
    ExpireAfter INTEGER NOT NULL DEFAULT 0,
    Software VARCHAR(40) NOT NULL DEFAULT '',
    EnableInternet BOOLEAN NOT NULL DEFAULT TRUE,
    EnableGames BOOLEAN NOT NULL DEFAULT TRUE,
    EnablePrograms BOOLEAN NOT NULL DEFAULT TRUE,
    EnableProgCat4 BOOLEAN NOT NULL DEFAULT TRUE,
    EnableProgCat5 BOOLEAN NOT NULL DEFAULT TRUE,
    EnableProgCat6 BOOLEAN NOT NULL DEFAULT TRUE,
    SessionLimitEnable BOOLEAN NOT NULL DEFAULT FALSE,
    SessionLimit BIGINT NOT NULL DEFAULT 0
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS Accounts (
    ID {ID},
    CreatedID INTEGER NOT NULL DEFAULT 0,
    Account VARCHAR(64) NOT NULL UNIQUE,
    Password VARCHAR(64) NOT NULL DEFAULT '',
    Money {DOUBLE} NOT NULL DEFAULT 0,
    TimeLeft {DOUBLE} NOT NULL DEFAULT 0,
    Quota BIGINT NOT NULL DEFAULT 0,
    Active BOOLEAN NOT NULL DEFAULT FALSE,
    Status VARCHAR(10) NOT NULL DEFAULT '0',
    EnableExpire BOOLEAN NOT NULL DEFAULT FALSE,
    Expire {TIMESTAMP},
    ExpireIn INTEGER NOT NULL DEFAULT 0,
    ExpireAfter INTEGER NOT NULL DEFAULT 0,
    BRW BOOLEAN NOT NULL DEFAULT FALSE,
    QRL BOOLEAN NOT NULL DEFAULT FALSE,
    TSL BOOLEAN NOT NULL DEFAULT FALSE,
    VNT BOOLEAN NOT NULL DEFAULT FALSE,
    Type INTEGER NOT NULL DEFAULT 0,
    GroupPlanID INTEGER NOT NULL DEFAULT 0,
    CustomerID INTEGER NOT NULL DEFAULT 0,
    Computer VARCHAR(100) NOT NULL DEFAULT '',
    MAC VARCHAR(40) NOT NULL DEFAULT '',
    FixedMAC BOOLEAN NOT NULL DEFAULT FALSE,
    AccessFromTo BOOLEAN NOT NULL DEFAULT FALSE,
    AccessID INTEGER NOT NULL DEFAULT 0
))SQL",
    // Ticket codes are the login and are compared regardless of case.
    "CREATE UNIQUE INDEX IF NOT EXISTS Accounts_AccountNoCase ON Accounts (LOWER(Account))",
    "CREATE INDEX IF NOT EXISTS Accounts_CreatedID ON Accounts (CreatedID)",
    R"SQL(CREATE TABLE IF NOT EXISTS AccountsQuorlen (
    Account VARCHAR(64) NOT NULL PRIMARY KEY REFERENCES Accounts (Account) ON UPDATE CASCADE ON DELETE CASCADE,
    Quota BIGINT NOT NULL DEFAULT 0,
    UnlimitedQuota BOOLEAN NOT NULL DEFAULT FALSE,
    Download BIGINT NOT NULL DEFAULT 0,
    Upload BIGINT NOT NULL DEFAULT 0,
    EnableInactivity BOOLEAN NOT NULL DEFAULT TRUE,
    Autologin BOOLEAN NOT NULL DEFAULT FALSE,
    MultiLogin BOOLEAN NOT NULL DEFAULT FALSE,
    LoginsPerAccount INTEGER NOT NULL DEFAULT 1,
    EnableDailyQuota BOOLEAN NOT NULL DEFAULT FALSE,
    DailyQuota BIGINT NOT NULL DEFAULT 0,
    DailyQuotaLeft BIGINT NOT NULL DEFAULT 0,
    EnableDailyLogins BOOLEAN NOT NULL DEFAULT FALSE,
    DailyLogins INTEGER NOT NULL DEFAULT 0,
    DailyLoginsLeft INTEGER NOT NULL DEFAULT 0
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS AccountsTime (
    Account VARCHAR(64) NOT NULL PRIMARY KEY REFERENCES Accounts (Account) ON UPDATE CASCADE ON DELETE CASCADE,
    TimeLeft BIGINT NOT NULL DEFAULT 0,
    TimeUsed BIGINT NOT NULL DEFAULT 0,
    UnlimitedTime BOOLEAN NOT NULL DEFAULT FALSE,
    EnableDailyTime BOOLEAN NOT NULL DEFAULT FALSE,
    DailyTime BIGINT NOT NULL DEFAULT 0,
    DailyTimeLeft BIGINT NOT NULL DEFAULT 0
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS AccountsMoney (
    Account VARCHAR(64) NOT NULL PRIMARY KEY REFERENCES Accounts (Account) ON UPDATE CASCADE ON DELETE CASCADE,
    Money {DOUBLE} NOT NULL DEFAULT 0
))SQL",
    R"SQL(CREATE TABLE IF NOT EXISTS Invoices (
    ID {ID},
    AppName VARCHAR(100) NOT NULL DEFAULT '',
    AppID INTEGER NOT NULL DEFAULT 0,
    EmployeeID INTEGER NOT NULL DEFAULT 0,
    EmployeeName VARCHAR(100) NOT NULL DEFAULT '',
    InvoiceNumber VARCHAR(40) NOT NULL DEFAULT '',
    InvoiceDate {TIMESTAMP},
    InvoiceType INTEGER NOT NULL DEFAULT 0,
    CustomerID INTEGER NOT NULL DEFAULT 0,
    SubTotal {DOUBLE} NOT NULL DEFAULT 0,
    ExtraDiscount {DOUBLE} NOT NULL DEFAULT 0,
    SumTax1Value {DOUBLE} NOT NULL DEFAULT 0,
    SumTax2Value {DOUBLE} NOT NULL DEFAULT 0,
    SumTax3Value {DOUBLE} NOT NULL DEFAULT 0,
    SumTaxTotalValue {DOUBLE} NOT NULL DEFAULT 0,
    Total {DOUBLE} NOT NULL DEFAULT 0,
    Description VARCHAR(400) NOT NULL DEFAULT ''
))SQL",
    "CREATE INDEX IF NOT EXISTS Invoices_App ON Invoices (AppName, AppID)",
    R"SQL(CREATE TABLE IF NOT EXISTS InvoiceItems (
    ID {ID},
    InvoiceID INTEGER NOT NULL REFERENCES Invoices (ID) ON DELETE CASCADE,
    ItemType INTEGER NOT NULL DEFAULT 0,
    ItemID INTEGER NOT NULL DEFAULT 0,
    ItemPrice {DOUBLE} NOT NULL DEFAULT 0,
    ItemTax1Value {DOUBLE} NOT NULL DEFAULT 0,
    ItemTax2Value {DOUBLE} NOT NULL DEFAULT 0,
    ItemTax3Value {DOUBLE} NOT NULL DEFAULT 0,
    ItemTaxTotalValue {DOUBLE} NOT NULL DEFAULT 0,
    ItemRetailCost {DOUBLE} NOT NULL DEFAULT 0,
    ItemQuantity {DOUBLE} NOT NULL DEFAULT 0,
    ItemTotal {DOUBLE} NOT NULL DEFAULT 0,
    Description VARCHAR(400) NOT NULL DEFAULT ''
))SQL",
    "CREATE INDEX IF NOT EXISTS InvoiceItems_InvoiceID ON InvoiceItems (InvoiceID)",
};

// SP_Generate_Timecodes on the server. Creates P_Number accounts with the
// given CreatedID, type and plan, each with its three companion rows, and
// returns their IDs and codes. A code is the prefix followed by P_Length
// characters (below 8 means 8, above 32 means 32) drawn from a CSPRNG over an
// alphabet without look-alike characters; a code already taken (regardless of
// case) is drawn again. The code is the account's only credential, so it must
// not be guessable: gen_random_uuid() draws from the server's strong random
// source; the version and variant bytes of each UUID are skipped, and bytes
// 248..255 are rejected so that every character is equally likely.
const char* const kTimecodesFunction = R"SQL(CREATE OR REPLACE FUNCTION SP_Generate_Timecodes(
    P_CreatedID INTEGER, P_Length INTEGER, P_Number INTEGER,
    P_Prefix TEXT, P_Type TEXT, P_GroupPlanID TEXT)
RETURNS TABLE (NewID INTEGER, NewAccount TEXT)
LANGUAGE plpgsql
AS $fn$
DECLARE
    alphabet CONSTANT TEXT := 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
    code_len INTEGER := P_Length;
    prefix TEXT := COALESCE(P_Prefix, '');
    acc_type INTEGER := COALESCE(NULLIF(btrim(P_Type), '')::INTEGER, 0);
    plan_id INTEGER := COALESCE(NULLIF(btrim(P_GroupPlanID), '')::INTEGER, 0);
    pool BYTEA;
    pos INTEGER := 16;
    b INTEGER;
    code TEXT;
    draws INTEGER;
BEGIN
    IF code_len IS NULL OR code_len < 8 THEN
        code_len := 8;
    ELSIF code_len > 32 THEN
        code_len := 32;
    END IF;
    IF P_Number IS NULL OR P_Number < 1 OR P_Number > 1000 THEN
        RAISE EXCEPTION 'SP_Generate_Timecodes: P_Number % is outside 1..1000', P_Number
            USING ERRCODE = '22023';
    END IF;
    IF length(prefix) + code_len > 64 THEN
        RAISE EXCEPTION 'SP_Generate_Timecodes: the prefix is too long' USING ERRCODE = '22023';
    END IF;
    FOR i IN 1..P_Number LOOP
        draws := 0;
        LOOP
            draws := draws + 1;
            IF draws > 100 THEN
                RAISE EXCEPTION 'SP_Generate_Timecodes: no free ticket code found' USING ERRCODE = '23505';
            END IF;
            code := prefix;
            WHILE length(code) < length(prefix) + code_len LOOP
                IF pos >= 16 THEN
                    pool := uuid_send(gen_random_uuid());
                    pos := 0;
                END IF;
                b := get_byte(pool, pos);
                IF pos <> 6 AND pos <> 8 AND b < 248 THEN
                    code := code || substr(alphabet, (b % 31) + 1, 1);
                END IF;
                pos := pos + 1;
            END LOOP;
            EXIT WHEN NOT EXISTS (SELECT 1 FROM Accounts a WHERE LOWER(a.Account) = LOWER(code));
        END LOOP;
        INSERT INTO Accounts (CreatedID, Account, Type, GroupPlanID)
            VALUES (P_CreatedID, code, acc_type, plan_id)
            RETURNING Accounts.ID INTO NewID;
        INSERT INTO AccountsQuorlen (Account) VALUES (code);
        INSERT INTO AccountsTime (Account) VALUES (code);
        INSERT INTO AccountsMoney (Account) VALUES (code);
        NewAccount := code;
        RETURN NEXT;
    END LOOP;
END
$fn$)SQL";

QString dialect(const char* text, Backend backend)
{
    QString s = QString::fromUtf8(text);
    if (backend == Backend::PostgreSQL) {
        s.replace(QLatin1String("{ID}"), QLatin1String("INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
        s.replace(QLatin1String("{DOUBLE}"), QLatin1String("DOUBLE PRECISION"));
        s.replace(QLatin1String("{TIMESTAMP}"), QLatin1String("TIMESTAMPTZ"));
    } else {
        s.replace(QLatin1String("{ID}"), QLatin1String("INTEGER PRIMARY KEY AUTOINCREMENT"));
        // Qt's SQLite driver reports a column declared "DOUBLE" as a double.
        s.replace(QLatin1String("{DOUBLE}"), QLatin1String("DOUBLE"));
        s.replace(QLatin1String("{TIMESTAMP}"), QLatin1String("TIMESTAMP"));
    }
    return s;
}

} // namespace

Backend backendOf(const QSqlDatabase& db)
{
    return db.driverName() == QLatin1String("QPSQL") ? Backend::PostgreSQL : Backend::SQLite;
}

QStringList schemaStatements(Backend backend)
{
    QStringList out;
    for (const char* t : kTables)
        out << dialect(t, backend);
    if (backend == Backend::PostgreSQL)
        out << QString::fromUtf8(kTimecodesFunction);
    out << QStringLiteral("INSERT INTO SchemaVersion (Version) SELECT %1 WHERE NOT EXISTS "
                          "(SELECT 1 FROM SchemaVersion WHERE Version = %1)")
               .arg(kSchemaVersion);
    return out;
}

bool applySchema(QSqlDatabase& db, QString* error)
{
    const Backend backend = backendOf(db);
    QSqlQuery q(db);
    // SQLite: take the write lock at once so that two processes creating the
    // same file do not deadlock on the upgrade from a read lock.
    if (!q.exec(backend == Backend::SQLite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"))) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    // "already exists, skipping" notices are expected on every run after the first.
    if (backend == Backend::PostgreSQL)
        q.exec(QStringLiteral("SET LOCAL client_min_messages = warning"));
    for (const QString& statement : schemaStatements(backend)) {
        q.finish();
        if (!q.exec(statement)) {
            if (error)
                *error = q.lastError().text();
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return false;
        }
    }
    q.finish();
    if (!q.exec(QStringLiteral("COMMIT"))) {
        if (error)
            *error = q.lastError().text();
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

int schemaVersion(QSqlDatabase& db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT MAX(Version) FROM SchemaVersion")) || !q.next())
        return 0;
    return q.value(0).toInt();
}

} // namespace kiostar::db
