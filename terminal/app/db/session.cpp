/*
 * Holds one named Qt SQL connection to either PostgreSQL or an SQLite file, configured from stored
 * settings, and serves price-plan reads and ticket sales through it. Read methods report failures
 * through lastError_ or showError and return an empty result, while writing methods throw DbError.
 * A sale runs in one writer transaction: it reserves the next CreatedID under a lock, checks the
 * price, makes the code, fills the account tables, writes the invoice, runs an optional callback
 * and then commits. Every statement of a transaction stays in live_ until the commit or until
 * abandonTransaction rolls back. connected_ records whether the link is usable, and
 * ensureConnected reconnects when it is not.
 */
#include "kiostar/db/session.h"

#include "kiostar/db/schema.h"
#include "kiostar/db/timecodes.h"

#include "kv/money.h"

#include <QAtomicInteger>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>

#include <cmath>
#include <stdexcept>

namespace kiostar::db {

namespace {

// Shared by the whole process, so each session gets its own connection name. The counter is
// atomic, so sessions created on different threads cannot receive the same number.
QAtomicInteger<quint32> g_sessionCounter;

/// Nearest whole number, halves to the even neighbour.
qint64 roundHalfEven(double v)
{
    // nearbyint follows the current rounding mode, which by default rounds halves to even: 2.5
    // becomes 2, 3.5 becomes 4 and 2.6 becomes 3.
    return static_cast<qint64>(std::nearbyint(v));
}

bool asBool(const QVariant& v)
{
    // Some backends return a boolean column as text. After trimming and lower-casing, "1", "t" and
    // "true" mean true and any other text means false. Values that are not text use
    // QVariant::toBool.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("1") || s == QLatin1String("t") || s == QLatin1String("true");
    }
    return v.toBool();
}

/// Timestamps go to both backends as ISO text in UTC: PostgreSQL reads the
/// zone, SQLite keeps the text.
QString timestampText(const QDateTime& t)
{
    // Converting to UTC first makes the text end in Z, so the zone is written out. Milliseconds
    // are kept.
    return t.toUTC().toString(Qt::ISODateWithMs);
}

/// A text for a NOT NULL column: Qt binds a null QString as NULL.
QString text(const QString& s)
{
    return s.isNull() ? QString(QLatin1String("")) : s;
}

void bind(QSqlQuery& q, const char* name, const QVariant& value)
{
    // Adds the leading colon, so callers name placeholders without it.
    q.bindValue(QLatin1Char(':') + QLatin1String(name), value);
}

void execOrThrow(QSqlQuery& q)
{
    // Turns the driver's failure into a DbError carrying the driver's text, which the transaction
    // code catches so it can roll back.
    if (!q.exec())
        throw DbError(q.lastError().text());
}

void prepareOrThrow(QSqlQuery& q, const QString& sql)
{
    // Like execOrThrow, but for preparing a statement: a failed prepare() throws a DbError with
    // the driver's text.
    if (!q.prepare(sql))
        throw DbError(q.lastError().text());
}

} // namespace

bool isLoopbackHost(const QString& host)
{
    const QString h = host.trimmed();
    // An empty host or a path means a Unix socket, so the connection never leaves the machine.
    if (h.isEmpty() || h.startsWith(QLatin1Char('/')))   // empty or a Unix socket folder
        return true;
    if (h.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    if (h == QLatin1String("::1") || h == QLatin1String("[::1]"))
        return true;
    // 127.0.0.0/8, written as a dotted IPv4 address.
    const QStringList parts = h.split(QLatin1Char('.'));
    if (parts.size() != 4 || parts[0] != QLatin1String("127"))
        return false;
    for (const QString& part : parts) {
        bool ok = false;
        const int v = part.toInt(&ok);
        if (!ok || v < 0 || v > 255)
            return false;
    }
    return true;
}

// Builds the semicolon-separated option string that QPSQL passes to libpq. The time-out is raised
// to at least 1 second, because libpq reads 0 as waiting indefinitely. An idle link is probed
// after 10 s, with 3 probes 3 s apart, and the user time-out is 20000 ms.
QString postgresConnectOptions(const QString& host, std::chrono::seconds connectTimeout)
{
    // Keep-alives and the TCP user time-out end a call to a server that died
    // without closing the connection; the statement time-out (set after
    // connecting) covers a server that hangs.
    QString options = QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=10;"
                                     "keepalives_interval=3;keepalives_count=3;tcp_user_timeout=20000;"
                                     "application_name=Kiostar")
                          .arg(std::max<qint64>(1, connectTimeout.count()));
    // Off this machine the connection is encrypted, and the server must prove
    // that it knows the login's SCRAM verifier over this very TLS channel:
    // sslmode=require alone checks no certificate, so a machine in between
    // could relay the login or ask for the password in the clear.
    if (!isLoopbackHost(host))
        options += QStringLiteral(";sslmode=require;channel_binding=require");
    return options;
}

namespace {

// A plan's price as whole cents; a value beyond the range of cents (or not a
// number) counts as no valid price.
int64_t centsOf(double amount)
{
    try {
        return kv::money::fromDouble(amount);
    } catch (const std::out_of_range&) {
        return 0;
    }
}

} // namespace

// One price-plan row, copied field by field by readPlan inside the sale transaction.
struct DbSession::PlanValues {
    double price = 0;
    double money = 0;
    double time = 0;
    qint64 quota = 0;
    int expireIn = 0;
    bool unlimitedTime = false;
    bool unlimitedQuota = false;
    qint64 download = 0;
    qint64 upload = 0;
    bool enableDailyTime = false;
    double dailyTime = 0;
    bool enableDailyQuota = false;
    double dailyQuota = 0;
    bool enableDailyLogins = false;
    int dailyLogins = 0;
    bool multiLogin = false;
    int loginsPerAccount = 1;
};

DbSession::DbSession(SettingsStore& store, SecretCodec& codec, InstallDefaults defaults)
    : DbSession(store, codec, std::move(defaults), Options{})
{
}

// Connection names run kiostar-db-1, kiostar-db-2 and so on. now_ is the single clock used for
// expiry dates and invoice timestamps.
DbSession::DbSession(SettingsStore& store, SecretCodec& codec, InstallDefaults defaults, Options options)
    : store_(store), codec_(codec), defaults_(std::move(defaults)), options_(std::move(options)),
      connectionName_(QStringLiteral("kiostar-db-%1").arg(++g_sessionCounter)),
      now_([] { return QDateTime::currentDateTimeUtc(); })
{
    // Numbers are formatted without group separators: 1234.5 becomes "1234.5", not "1,234.5".
    options_.locale.setNumberOptions(QLocale::OmitGroupSeparator);
}

DbSession::~DbSession()
{
    // Closes the connection first, then drops the name from Qt's registry so a later session
    // cannot reuse it.
    DisconnectDB();
    if (QSqlDatabase::contains(connectionName_))
        QSqlDatabase::removeDatabase(connectionName_);
}

QSqlDatabase DbSession::database() const
{
    // false fetches the handle without opening it.
    return QSqlDatabase::database(connectionName_, false);
}

// Reads page_ and settings_ from the store, using codec_. On failure, the reason goes to
// lastError_.
bool DbSession::LoadDBSettings()
{
    QString error;
    if (!readDBSettings(store_, codec_, defaults_, &page_, &settings_, &error)) {
        lastError_ = error;
        return false;
    }
    return true;
}

bool DbSession::ConnectDB()
{
    // Always starts from a closed connection. Qt fixes the driver when a connection is added, so a
    // registered connection using the other backend's driver is removed and added again.
    DisconnectDB();
    const QString driver = settings_.backend == Backend::PostgreSQL ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (QSqlDatabase::contains(connectionName_) && database().driverName() != driver)
        QSqlDatabase::removeDatabase(connectionName_);
    QSqlDatabase db = QSqlDatabase::contains(connectionName_) ? database()
                                                               : QSqlDatabase::addDatabase(driver, connectionName_);
    if (!db.isValid()) {
        lastError_ = QStringLiteral("the Qt SQL driver %1 is not available").arg(driver);
        return false;
    }
    if (settings_.backend == Backend::SQLite) {
        if (settings_.databaseFile.isEmpty()) {
            lastError_ = QStringLiteral("no database file is set for the embedded backend");
            return false;
        }
        db.setDatabaseName(settings_.databaseFile);
        // The busy time-out reuses the statement time-out's count, read by SQLite as milliseconds.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options_.statementTimeout.count()));
    } else {
        bool portOk = false;
        const int port = settings_.port.toInt(&portOk);
        // The port is stored as text and must read as a number from 1 to 65535. Example: "5432" is
        // accepted, while "0", "70000" and "abc" are refused.
        if (!portOk || port <= 0 || port > 65535) {
            lastError_ = QStringLiteral("the database server's port %1 is not valid").arg(settings_.port);
            return false;
        }
        db.setHostName(settings_.host);
        db.setPort(port);
        db.setUserName(settings_.userName);
        db.setPassword(settings_.password);
        db.setDatabaseName(settings_.databaseName);
        db.setConnectOptions(postgresConnectOptions(settings_.host, options_.connectTimeout));
    }
    if (!db.open()) {
        lastError_ = db.lastError().text();
        // The password is cleared from the handle after each attempt, whether it succeeded or
        // failed, so the handle does not keep it.
        db.setPassword(QString());
        return false;
    }
    db.setPassword(QString());
    QSqlQuery q(db);
    bool ok = true;
    if (settings_.backend == Backend::SQLite) {
        // Enables foreign keys and write-ahead logging, then applies the schema on every connect.
        // Any failure closes the file.
        ok = q.exec(QStringLiteral("PRAGMA foreign_keys = ON")) && q.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        q.finish();
        QString error;
        if (ok && !applySchema(db, &error)) {
            lastError_ = error;
            db.close();
            return false;
        }
    } else {
        // A bare integer in these SET statements is read by the server as milliseconds.
        ok = q.exec(QStringLiteral("SET statement_timeout = %1").arg(options_.statementTimeout.count()))
            && q.exec(QStringLiteral("SET idle_in_transaction_session_timeout = %1")
                          .arg(options_.idleInTransactionTimeout.count()));
    }
    if (!ok) {
        lastError_ = q.lastError().text();
        db.close();
        return false;
    }
    // The flag is set only after every setup step has succeeded, and each failure path closes the
    // connection first.
    connected_ = true;
    return true;
}

bool DbSession::DisconnectDB()
{
    // Clears the flag first, so a later ensureConnected makes a new connection. The function
    // always returns true.
    connected_ = false;
    if (!QSqlDatabase::contains(connectionName_))
        return true;
    QSqlDatabase db = database();
    if (db.isOpen())
        db.close();
    return true;
}

bool DbSession::connectionAlive()
{
    if (!connected_)
        return false;
    if (settings_.backend == Backend::SQLite)
        return true; // a file: nothing can drop it
    // The server may have ended the session (restart, administrator,
    // idle-in-transaction time-out) since the last statement; libpq notices
    // that only on the next round trip, so make one.
    QSqlDatabase db = database();
    if (db.isOpen()) {
        QSqlQuery probe(db);
        if (probe.exec(QStringLiteral("SELECT 1")))
            return true;
        // A failed probe closes the handle, so the next ConnectDB starts from a closed state.
        db.close();
    }
    connected_ = false;
    return false;
}

bool DbSession::ensureConnected()
{
    // Reconnects with the settings already loaded, without reading them again.
    return connectionAlive() || ConnectDB();
}

void DbSession::showError(const QString& message)
{
    lastError_ = message;
    // The sink receives DbError's class name, then "-->", then the message. lastError_ always
    // keeps the bare message.
    if (messageSink_)
        messageSink_(QString::fromLatin1(DbError::className()) + QStringLiteral("-->") + message);
}

// A statement failed: when the connection itself is gone, clear DBConnected
// so that the next call reconnects instead of failing for ever.
void DbSession::noteFailure()
{
    // The probe tells a lost link apart from a failed statement. While the link still answers,
    // connected_ keeps its value.
    QSqlDatabase db = database();
    if (!db.isOpen()) {
        connected_ = false;
        return;
    }
    QSqlQuery probe(db);
    if (!probe.exec(QStringLiteral("SELECT 1"))) {
        db.close();
        connected_ = false;
    }
}

QString DbSession::formatField(const QVariant& value, int metaType) const
{
    if (value.isNull())
        return QString();
    // A null value gives an empty string. A boolean is detected either from the column's type or
    // from the value's type, because the two backends report booleans differently, and it prints
    // as "True" or "False".
    if (metaType == QMetaType::Bool || value.typeId() == QMetaType::Bool)
        return asBool(value) ? QStringLiteral("True") : QStringLiteral("False");
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    {
        // Up to 15 significant digits, without exponent or trailing zeros:
        // 0.1 + 0.2 reads "0.3", 2.5 "2.5", 1000000 "1000000".
        const double rounded = QString::number(value.toDouble(), 'g', 15).toDouble();
        return options_.locale.toString(rounded, 'f', QLocale::FloatingPointShortest);
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QString::number(value.toLongLong());
    case QMetaType::QDateTime:
        // Times are shown in local time in the locale's short format.
        return options_.locale.toString(value.toDateTime().toLocalTime(), QLocale::ShortFormat);
    default:
        return value.toString();
    }
}

QString DbSession::GetPricePlanField(const QString& column, int planId)
{
    if (!ensureConnected())
        return QString();
    QSqlQuery q(database());
    // Selects every column and then picks the one asked for by name. An unknown plan returns an
    // empty string with no error.
    q.prepare(QStringLiteral("SELECT * FROM PricePlans WHERE ID = :PriceID"));
    q.bindValue(QStringLiteral(":PriceID"), planId);
    if (!q.exec()) {
        showError(q.lastError().text());
        noteFailure();
        return QString();
    }
    if (!q.next())
        return QString();
    const QSqlRecord record = q.record();
    const int index = record.indexOf(column);
    if (index < 0) {
        // A missing column is not a connection failure, so noteFailure is not called.
        showError(QStringLiteral("Field '%1' not found").arg(column));
        return QString();
    }
    return formatField(q.value(index), record.field(index).metaType().id());
}

QString DbSession::GetPricePlanDescription(int planId)
{
    return planColumn(QStringLiteral("SELECT Description FROM PricePlans WHERE ID = :ID"), planId);
}

QString DbSession::GetPricePlanPrice(int planId)
{
    return planColumn(QStringLiteral("SELECT Price FROM PricePlans WHERE ID = :ID"), planId);
}

// The SELECT given must use the :ID placeholder and put the wanted column first.
QString DbSession::planColumn(const QString& select, int planId)
{
    if (!ensureConnected())
        return QString();
    QSqlQuery q(database());
    q.prepare(select);
    q.bindValue(QStringLiteral(":ID"), planId);
    if (!q.exec()) {
        showError(q.lastError().text());
        noteFailure();
        return QString();
    }
    return q.next() ? formatField(q.value(0), q.record().field(0).metaType().id()) : QString();
}

bool DbSession::CollectPricePlans()
{
    // The list is cleared first, so after a failure it is empty and not stale.
    planCollection_.clear();
    if (!ensureConnected())
        return false;
    QSqlQuery q(database());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT DISTINCT ID, Description, Price FROM PricePlans ORDER BY ID"))) {
        lastError_ = q.lastError().text();
        noteFailure();
        return false;
    }
    while (q.next())
        planCollection_.push_back({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toDouble()});
    return true;
}

// Every sale-side transaction starts here. On failure it throws, and the caller abandons the
// transaction.
void DbSession::beginWriter()
{
    QSqlQuery& q = newQuery();
    if (settings_.backend == Backend::SQLite) {
        // IMMEDIATE takes the database's write lock at the start.
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            throw DbError(q.lastError().text());
        return;
    }
    if (!q.exec(QStringLiteral("BEGIN")))
        throw DbError(q.lastError().text());
    // Account creation of all terminals is serialised: the next CreatedID is
    // read and used under this lock. Readers are not blocked.
    if (!q.exec(QStringLiteral("LOCK TABLE Accounts IN SHARE ROW EXCLUSIVE MODE")))
        throw DbError(q.lastError().text());
}

void DbSession::commit()
{
    QSqlQuery& q = newQuery();
    if (!q.exec(QStringLiteral("COMMIT")))
        throw DbError(q.lastError().text());
}

// Any error from ROLLBACK is ignored. This runs only on the way out of a transaction that has
// already failed.
void DbSession::rollbackQuietly()
{
    QSqlDatabase db = database();
    if (db.isOpen())
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

DbSession::PlanValues DbSession::readPlan(int planId)
{
    // Results are read by position. The SELECT's column order and the indexes below must change
    // together.
    QSqlQuery& q = newQuery();
    prepareOrThrow(q, QStringLiteral(
        "SELECT Price, Money, Time, Quota, ExpireIn, UnlimitedTime, UnlimitedQuota, Download, Upload, "
        "EnableDailyTime, DailyTime, EnableDailyQuota, DailyQuota, EnableDailyLogins, DailyLogins, "
        "MultiLogin, LoginsPerAccount FROM PricePlans WHERE ID = :ID"));
    q.bindValue(QStringLiteral(":ID"), planId);
    execOrThrow(q);
    if (!q.next())
        throw DbError(QStringLiteral("price plan %1 not found").arg(planId));
    PlanValues p;
    p.price = q.value(0).toDouble();
    p.money = q.value(1).toDouble();
    p.time = q.value(2).toDouble();
    p.quota = q.value(3).toLongLong();
    p.expireIn = q.value(4).toInt();
    p.unlimitedTime = asBool(q.value(5));
    p.unlimitedQuota = asBool(q.value(6));
    p.download = q.value(7).toLongLong();
    p.upload = q.value(8).toLongLong();
    p.enableDailyTime = asBool(q.value(9));
    p.dailyTime = q.value(10).toDouble();
    p.enableDailyQuota = asBool(q.value(11));
    p.dailyQuota = q.value(12).toDouble();
    p.enableDailyLogins = asBool(q.value(13));
    p.dailyLogins = q.value(14).toInt();
    p.multiLogin = asBool(q.value(15));
    p.loginsPerAccount = q.value(16).toInt();
    return p;
}

// The query is owned by live_, and its address stays fixed because only pointers move when the
// vector grows. Each reference stays valid until live_.clear().
QSqlQuery& DbSession::newQuery()
{
    live_.push_back(std::make_unique<QSqlQuery>(database()));
    return *live_.back();
}

// Ends a transaction that failed: rolls back while its statements still
// exist (PostgreSQL refuses to free them inside a failed transaction, and
// they would stay prepared on the server), then frees them.
void DbSession::abandonTransaction()
{
    // The order matters: roll back, free the statements, then check the link.
    rollbackQuietly();
    live_.clear();
    noteFailure();
}

void DbSession::GenerateTicketAccount(const TicketSale& sale)
{
    if (!ensureConnected())
        throw DbError(lastError_, true);
    try {
        beginWriter();
        QSqlDatabase db = database();
        QSqlQuery& q = newQuery();
        // The next CreatedID is one above the highest in use, or 1 when Accounts is empty. It is
        // unique across terminals only because beginWriter's lock is held until the commit.
        if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(CreatedID), 0) + 1 FROM Accounts")) || !q.next())
            throw DbError(q.lastError().text());
        const int createdId = q.value(0).toInt();
        q.finish();

        const PlanValues plan = readPlan(sale.selectedPlan);
        // The customer agreed to the price the pages showed: a price changed
        // since then (or one that is no longer above zero) is not sold.
        if (sale.priceCents != 0) {
            const int64_t priceCents = centsOf(plan.price);
            if (priceCents != sale.priceCents || priceCents <= 0)
                throw DbError(QStringLiteral("the price of plan %1 is now %2, not the %3 asked for: not sold")
                                  .arg(sale.selectedPlan)
                                  .arg(QString::fromStdString(kv::money::format(priceCents)),
                                       QString::fromStdString(kv::money::format(sale.priceCents))));
        }

        TimecodeRequest request;
        request.createdId = createdId;
        request.length = sale.codeLength;
        // Asks for exactly one code of type "2". made.at(0) throws if the generator returned
        // nothing, and that throw also reaches the catch below.
        request.number = 1;
        request.prefix = sale.prefixAllowed ? sale.prefix : QString();
        request.type = QStringLiteral("2");
        request.groupPlanId = QString::number(sale.selectedPlan);

        NewAccount account;
        if (settings_.backend == Backend::SQLite) {
            const auto made = generateTimecodesSqlite(db, request);
            account = made.at(0);
        } else {
            QSqlQuery& p = newQuery();
            prepareOrThrow(p, QStringLiteral(
                "SELECT NewID, NewAccount FROM SP_Generate_Timecodes("
                ":P_CreatedID, :P_Length, :P_Number, :P_Prefix, :P_Type, :P_GroupPlanID)"));
            bind(p, "P_CreatedID", request.createdId);
            bind(p, "P_Length", request.length);
            bind(p, "P_Number", request.number);
            bind(p, "P_Prefix", request.prefix);
            bind(p, "P_Type", request.type);
            bind(p, "P_GroupPlanID", request.groupPlanId);
            execOrThrow(p);
            if (!p.next())
                throw DbError(QStringLiteral("SP_Generate_Timecodes created no account"));
            // NewID is the row's ID in Accounts and NewAccount is the code. The updates below find
            // Accounts by ID and the other three tables by the code.
            account = NewAccount{p.value(0).toLongLong(), p.value(1).toString()};
        }

        const QDateTime now = now_();
        // A plan without a validity period sells an account that does not
        // expire (not one that is expired at once).
        const bool expires = plan.expireIn > 0;
        // Example: an ExpireIn of 30 gives an expiry of now plus 30 days with EnableExpire true.
        // An ExpireIn of 0 or less gives a null text and EnableExpire false.
        const QVariant expire = expires ? QVariant(timestampText(now.addDays(plan.expireIn)))
                                        : QVariant(QMetaType::fromType<QString>());

        // Exactly one row must change. A count of 0 means the row the generator should have made
        // is not there.
        auto updateOne = [](QSqlQuery& u) {
            execOrThrow(u);
            if (u.numRowsAffected() != 1)
                throw DbError(QStringLiteral("the new account's row is missing"));
        };

        QSqlQuery& u = newQuery();
        prepareOrThrow(u, QStringLiteral(
            "UPDATE Accounts SET Password = :Password, Money = :Money, TimeLeft = :TimeLeft, Quota = :Quota, "
            "Active = :Active, Status = :Status, EnableExpire = :EnableExpire, Expire = :Expire, "
            "ExpireIn = :ExpireIn, ExpireAfter = :ExpireAfter, BRW = :BRW, QRL = :QRL, TSL = :TSL, VNT = :VNT, "
            "Type = :Type, GroupPlanID = :GroupPlanID, CustomerID = :CustomerID, Computer = :Computer, "
            "MAC = :MAC, FixedMAC = :FixedMAC, AccessFromTo = :AccessFromTo, AccessID = :AccessID "
            "WHERE ID = :ID"));
        // The relative ExpireIn and ExpireAfter are set to 0, because Expire above already holds
        // the absolute date.
        bind(u, "Password", QString(""));
        bind(u, "Money", plan.money);
        bind(u, "TimeLeft", plan.time);
        bind(u, "Quota", plan.quota);
        bind(u, "Active", true);
        bind(u, "Status", QStringLiteral("1"));
        bind(u, "EnableExpire", expires);
        bind(u, "Expire", expire);
        bind(u, "ExpireIn", 0);
        bind(u, "ExpireAfter", 0);
        bind(u, "BRW", true);
        bind(u, "QRL", true);
        bind(u, "TSL", true);
        bind(u, "VNT", true);
        bind(u, "Type", 0);
        bind(u, "GroupPlanID", sale.selectedPlan);
        bind(u, "CustomerID", 0);
        bind(u, "Computer", QString(""));
        bind(u, "MAC", QString(""));
        bind(u, "FixedMAC", false);
        bind(u, "AccessFromTo", false);
        bind(u, "AccessID", 0);
        bind(u, "ID", account.id);
        updateOne(u);

        // The daily limits are stored as whole numbers, rounded half to even: 2.5 becomes 2 and
        // 2.6 becomes 3.
        const qint64 dailyQuota = roundHalfEven(plan.dailyQuota);
        QSqlQuery& uq = newQuery();
        prepareOrThrow(uq, QStringLiteral(
            "UPDATE AccountsQuorlen SET Quota = :Quota, UnlimitedQuota = :UnlimitedQuota, Download = :Download, "
            "Upload = :Upload, EnableInactivity = :EnableInactivity, Autologin = :Autologin, "
            "EnableDailyQuota = :EnableDailyQuota, DailyQuota = :DailyQuota, DailyQuotaLeft = :DailyQuotaLeft, "
            "EnableDailyLogins = :EnableDailyLogins, DailyLogins = :DailyLogins, DailyLoginsLeft = :DailyLoginsLeft, "
            "MultiLogin = :MultiLogin, LoginsPerAccount = :LoginsPerAccount WHERE Account = :Account"));
        bind(uq, "Quota", plan.quota);
        bind(uq, "UnlimitedQuota", plan.unlimitedQuota);
        bind(uq, "Download", plan.download);
        bind(uq, "Upload", plan.upload);
        bind(uq, "EnableInactivity", true);
        bind(uq, "Autologin", false);
        bind(uq, "EnableDailyQuota", plan.enableDailyQuota);
        bind(uq, "DailyQuota", dailyQuota);
        bind(uq, "DailyQuotaLeft", dailyQuota);
        bind(uq, "EnableDailyLogins", plan.enableDailyLogins);
        bind(uq, "DailyLogins", plan.dailyLogins);
        bind(uq, "DailyLoginsLeft", plan.dailyLogins);
        bind(uq, "MultiLogin", plan.multiLogin);
        bind(uq, "LoginsPerAccount", plan.loginsPerAccount);
        bind(uq, "Account", account.account);
        updateOne(uq);

        const qint64 dailyTime = roundHalfEven(plan.dailyTime);
        QSqlQuery& ut = newQuery();
        prepareOrThrow(ut, QStringLiteral(
            "UPDATE AccountsTime SET TimeLeft = :TimeLeft, TimeUsed = :TimeUsed, UnlimitedTime = :UnlimitedTime, "
            "EnableDailyTime = :EnableDailyTime, DailyTime = :DailyTime, DailyTimeLeft = :DailyTimeLeft "
            "WHERE Account = :Account"));
        bind(ut, "TimeLeft", roundHalfEven(plan.time));
        bind(ut, "TimeUsed", 0);
        bind(ut, "UnlimitedTime", plan.unlimitedTime);
        bind(ut, "EnableDailyTime", plan.enableDailyTime);
        bind(ut, "DailyTime", dailyTime);
        bind(ut, "DailyTimeLeft", dailyTime);
        bind(ut, "Account", account.account);
        updateOne(ut);

        QSqlQuery& um = newQuery();
        prepareOrThrow(um, QStringLiteral("UPDATE AccountsMoney SET Money = :Money WHERE Account = :Account"));
        bind(um, "Money", plan.money);
        bind(um, "Account", account.account);
        updateOne(um);

        // The invoice is written inside the same transaction. An exception from beforeCommit also
        // rolls back the whole sale, account included.
        const qint64 invoiceId = addInvoiceInTransaction(account.id, sale.appName, sale.appId);
        if (sale.beforeCommit)
            sale.beforeCommit(account.id, account.account, invoiceId);
        commit();
        live_.clear();
        // The results are published only after the commit has succeeded.
        newAccountId_ = account.id;
        newAccountCode_ = account.account;
        newInvoiceId_ = invoiceId;
    } catch (...) {
        // Catches every exception, not only DbError, then rolls back and rethrows it unchanged.
        abandonTransaction();
        throw;
    }
}

// Reports whether an account with this ID and code exists. Because it runs as a writer, on
// PostgreSQL it waits for any sale that holds the lock and then sees that sale once it has
// committed.
bool DbSession::AccountCommitted(qint64 accountId, const QString& code)
{
    if (!ensureConnected())
        throw DbError(lastError_, true);
    try {
        beginWriter();
        QSqlQuery& q = newQuery();
        prepareOrThrow(q, QStringLiteral("SELECT COUNT(*) FROM Accounts WHERE ID = :ID AND Account = :Account"));
        bind(q, "ID", accountId);
        bind(q, "Account", code);
        execOrThrow(q);
        const bool found = q.next() && q.value(0).toLongLong() > 0;
        q.finish();
        commit();
        live_.clear();
        return found;
    } catch (const DbError&) {
        abandonTransaction();
        throw;
    }
}

void DbSession::AddInvoice(qint64 accountId, const QString& appName, int appId)
{
    if (!ensureConnected())
        throw DbError(lastError_, true);
    try {
        // Uses a plain BEGIN with no table lock, because the invoice is found through the ID that
        // RETURNING gives.
        QSqlQuery& begin = newQuery();
        if (!begin.exec(QStringLiteral("BEGIN")))
            throw DbError(begin.lastError().text());
        const qint64 invoiceId = addInvoiceInTransaction(accountId, appName, appId);
        commit();
        live_.clear();
        newInvoiceId_ = invoiceId;
    } catch (const DbError&) {
        abandonTransaction();
        throw;
    }
}

// Must run inside an open transaction, which the caller commits. Its statements go into live_, and
// it throws if the account or its plan is missing.
qint64 DbSession::addInvoiceInTransaction(qint64 accountId, const QString& appName, int appId)
{
    QSqlDatabase db = database();
    // The new row is known by the ID the insert returns, not by the highest
    // ID: another terminal may write an invoice at the same moment.
    QSqlQuery& ins = newQuery();
    prepareOrThrow(ins, QStringLiteral("INSERT INTO Invoices (AppName, AppID) VALUES (:AppName, :AppID) RETURNING ID"));
    bind(ins, "AppName", text(appName));
    bind(ins, "AppID", appId);
    execOrThrow(ins);
    if (!ins.next())
        throw DbError(QStringLiteral("the new invoice has no ID"));
    const qint64 invoiceId = ins.value(0).toLongLong();
    ins.finish();

    QSqlQuery& acc = newQuery();
    prepareOrThrow(acc, QStringLiteral(
        "SELECT a.ID, a.Account, a.GroupPlanID, a.CreatedID, p.Price AS Price, p.Description AS Description "
        "FROM Accounts a JOIN PricePlans p ON a.GroupPlanID = p.ID WHERE a.ID = :ID"));
    bind(acc, "ID", accountId);
    execOrThrow(acc);
    if (!acc.next())
        throw DbError(QStringLiteral("account %1 with its price plan not found").arg(accountId));
    const QString code = acc.value(1).toString();
    // The invoice holds the price in whole cents, as the pages showed it and
    // the ticket prints it (2.675 is 2.68 everywhere).
    const double price = kv::money::toDouble(centsOf(acc.value(4).toDouble()));
    const QString planDescription = acc.value(5).toString();
    acc.finish();

    // The quantity is always 1 and all taxes are zero, so the subtotal, the total and the item
    // total all equal the price.
    const int quantity = 1;
    const double subTotal = quantity * price;
    const double total = subTotal;

    QSqlQuery& item = newQuery();
    prepareOrThrow(item, QStringLiteral(
        "INSERT INTO InvoiceItems (InvoiceID, ItemType, ItemID, ItemPrice, ItemTax1Value, ItemTax2Value, "
        "ItemTax3Value, ItemTaxTotalValue, ItemRetailCost, ItemQuantity, ItemTotal, Description) VALUES "
        "(:InvoiceID, :ItemType, :ItemID, :ItemPrice, :ItemTax1Value, :ItemTax2Value, :ItemTax3Value, "
        ":ItemTaxTotalValue, :ItemRetailCost, :ItemQuantity, :ItemTotal, :Description)"));
    bind(item, "InvoiceID", invoiceId);
    bind(item, "ItemType", 2);
    bind(item, "ItemID", 0);
    bind(item, "ItemPrice", price);
    bind(item, "ItemTax1Value", 0.0);
    bind(item, "ItemTax2Value", 0.0);
    bind(item, "ItemTax3Value", 0.0);
    bind(item, "ItemTaxTotalValue", 0.0);
    bind(item, "ItemRetailCost", price);
    bind(item, "ItemQuantity", double(quantity));
    bind(item, "ItemTotal", quantity * price);
    // One pass over the pattern: a "%" in the code's prefix or in the plan's
    // description stays as it is.
    bind(item, "Description", QStringLiteral("Quantity: %1 Account: %2  (ID %3) Description %4")
                                  .arg(QString::number(quantity), code, QString::number(accountId), planDescription));
    execOrThrow(item);

    const QDateTime now = now_();
    QSqlQuery& upd = newQuery();
    prepareOrThrow(upd, QStringLiteral(
        "UPDATE Invoices SET EmployeeID = :EmployeeID, InvoiceNumber = :InvoiceNumber, InvoiceDate = :InvoiceDate, "
        "InvoiceType = :InvoiceType, CustomerID = :CustomerID, SubTotal = :SubTotal, ExtraDiscount = :ExtraDiscount, "
        "SumTax1Value = :SumTax1Value, SumTax2Value = :SumTax2Value, SumTax3Value = :SumTax3Value, "
        "SumTaxTotalValue = :SumTaxTotalValue, Total = :Total, Description = :Description, "
        "EmployeeName = :EmployeeName WHERE ID = :S_ID"));
    bind(upd, "EmployeeID", invoiceId);
    // The invoice number is the invoice ID, a slash and the year of the local date, e.g. invoice
    // 57 gives "57/" followed by that year.
    bind(upd, "InvoiceNumber", QStringLiteral("%1/%2").arg(invoiceId).arg(now.toLocalTime().date().year()));
    bind(upd, "InvoiceDate", timestampText(now));
    bind(upd, "InvoiceType", 2);
    bind(upd, "CustomerID", 0);
    bind(upd, "SubTotal", subTotal);
    bind(upd, "ExtraDiscount", 0.0);
    bind(upd, "SumTax1Value", 0.0);
    bind(upd, "SumTax2Value", 0.0);
    bind(upd, "SumTax3Value", 0.0);
    bind(upd, "SumTaxTotalValue", 0.0);
    bind(upd, "Total", total);
    bind(upd, "Description", QString(""));
    bind(upd, "EmployeeName", text(appName));
    bind(upd, "S_ID", invoiceId);
    execOrThrow(upd);
    return invoiceId;
}

bool DbSession::Button_SaveDatabaseSettingsClick(const DbPageFields& fields)
{
    // Disconnects first, so the next use connects with the new settings.
    if (connected_)
        DisconnectDB();
    bool saved = true;
    try {
        writeDBSettings(store_, codec_, fields);
    } catch (const SettingsError& e) {
        saved = false;
        lastError_ = QStringLiteral("The database settings were not saved: %1").arg(QString::fromStdString(e.what()));
    }
    const QString saveError = lastError_;
    // Read back whatever happened, so the page shows what is really stored;
    // when the save failed, its reason is the one the operator needs.
    const bool reloaded = LoadDBSettings();
    // If the save failed, its reason replaces any error from reloading. The function returns true
    // only when the save and the reload both succeed.
    if (!saved)
        lastError_ = saveError;
    return saved && reloaded;
}

} // namespace kiostar::db
