// The behaviour of the database session and of SP_Generate_Timecodes, run
// unchanged on SQLite (unit) and on a private PostgreSQL server (service).

#include "backend.h"
#include "memory_store.h"

#include "kiostar/db/session.h"
#include "kiostar/db/timecodes.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>

using namespace kiostar::db;
using namespace kiostar::db::test;

namespace {

// Every test starts from emptied tables and a fresh DbSession that has already loaded its settings
// and connected to the configured backend.
class Contract : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString error;
        // The backend starts once per program. The static error is kept, so after a failed start
        // every later test reports the same reason instead of trying again.
        static bool started = false;
        static QString startError;
        if (!started) {
            started = true;
            if (!testBackend().start(&startError))
                startError = startError.isEmpty() ? QStringLiteral("backend did not start") : startError;
        }
        if (!startError.isEmpty())
            KV_SERVICE_UNAVAILABLE(startError.toStdString());
        ASSERT_TRUE(testBackend().reset(&error)) << error.toStdString();
        testBackend().configure(store);
        // The defaults are marked valid, so their absence cannot be the reason the session fails
        // to load its settings.
        defaults.userName = QStringLiteral("unused");
        defaults.password = QStringLiteral("unused");
        defaults.valid = true;
        session = std::make_unique<DbSession>(store, codec, defaults);
        // The session reads the fixture's fixed clock, so dates derived from the sale (expiry,
        // invoice year) can be predicted exactly.
        session->setClock([this] { return now; });
        session->setMessageSink([this](const QString& m) { messages << m; });
        ASSERT_TRUE(session->LoadDBSettings()) << session->lastError().toStdString();
        ASSERT_TRUE(session->ConnectDB()) << session->lastError().toStdString();
    }

    /// Inserts a plan; the columns not given keep their defaults.
    qint64 addPlan(const QVariantMap& values)
    {
        QStringList names, params;
        // QVariantMap iterates in key order, and names and params are built in the same pass, so
        // the nth column matches the nth placeholder, for example Price with :Price.
        for (auto it = values.begin(); it != values.end(); ++it) {
            names << it.key();
            params << QLatin1Char(':') + it.key();
        }
        QSqlQuery q(session->database());
        // An empty map still needs one column for a valid INSERT, so Description is set to an
        // empty string. RETURNING ID hands back the new key on both backends.
        const QString sql = names.isEmpty()
            ? QStringLiteral("INSERT INTO PricePlans (Description) VALUES ('') RETURNING ID")
            : QStringLiteral("INSERT INTO PricePlans (%1) VALUES (%2) RETURNING ID").arg(names.join(','), params.join(','));
        EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (auto it = values.begin(); it != values.end(); ++it)
            q.bindValue(QLatin1Char(':') + it.key(), it.value());
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        EXPECT_TRUE(q.next());
        return q.value(0).toLongLong();
    }

    /// The first row of a query as a record.
    QSqlRecord row(const QString& sql, const QVariant& id = QVariant())
    {
        QSqlQuery q(session->database());
        EXPECT_TRUE(q.prepare(sql)) << sql.toStdString();
        // The :ID placeholder is bound only when an id is given, so the same helper serves queries
        // with and without it.
        if (id.isValid())
            q.bindValue(QStringLiteral(":ID"), id);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        // An empty record is returned when there is no row; value() on it then yields invalid
        // variants.
        if (!q.next())
            return QSqlRecord();
        return q.record();
    }
    qint64 count(const char* table)
    {
        return row(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).value(0).toLongLong();
    }

    /// Runs the backend's SP_Generate_Timecodes inside a transaction.
    std::vector<NewAccount> procedure(const TimecodeRequest& r)
    {
        QSqlDatabase db = session->database();
        // The explicit BEGIN and COMMIT run the procedure as a single transaction on either
        // backend.
        QSqlQuery(db).exec(QStringLiteral("BEGIN"));
        std::vector<NewAccount> out;
        if (testBackend().backend() == Backend::SQLite) {
            out = generateTimecodesSqlite(db, r);
        } else {
            QSqlQuery q(db);
            // The six parameters go in the order createdId, length, number, prefix, type,
            // groupPlanId, the same order as the fields passed to the SQLite version.
            q.prepare(QStringLiteral("SELECT NewID, NewAccount FROM SP_Generate_Timecodes(:a, :b, :c, :d, :e, :f)"));
            q.bindValue(QStringLiteral(":a"), r.createdId);
            q.bindValue(QStringLiteral(":b"), r.length);
            q.bindValue(QStringLiteral(":c"), r.number);
            q.bindValue(QStringLiteral(":d"), r.prefix);
            q.bindValue(QStringLiteral(":e"), r.type);
            q.bindValue(QStringLiteral(":f"), r.groupPlanId);
            EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
            while (q.next())
                out.push_back({q.value(0).toLongLong(), q.value(1).toString()});
        }
        QSqlQuery(db).exec(QStringLiteral("COMMIT"));
        return out;
    }

    TicketSale sale(qint64 plan)
    {
        TicketSale s;
        s.selectedPlan = int(plan);
        // An 8-character code with the app name VNT and id 4242. Later tests expect these values
        // back in the account's VNT column and in the invoice.
        s.codeLength = 8;
        s.appName = QStringLiteral("VNT");
        s.appId = 4242;
        return s;
    }

    // A driver may return a boolean column as the text "true" or as the integer 1; both count as
    // true.
    static bool asBool(const QVariant& v) { return v.toString() == QLatin1String("true") || v.toInt() == 1; }

    MemoryStore store;
    TestCodec codec;
    InstallDefaults defaults;
    std::unique_ptr<DbSession> session;
    QStringList messages;
    QDateTime now = QDateTime(QDate(2014, 6, 15), QTime(10, 30, 0), QTimeZone::utc());
};

TEST_F(Contract, ProcedureMakesAccountsWithCompanionRowsAndUniqueCodes)
{
    // randomPart is the expected length of the code after the prefix. Lengths below 8 are raised
    // to 8, and 40 is capped at 32.
    struct Case {
        int length;
        const char* prefix;
        int number;
        int randomPart;
    } cases[] = {
        {0, "", 1, 8},      // absent code length: the minimum applies
        {4, "", 1, 8},      // too short to be unguessable: the minimum
        {7, "", 1, 8},
        {8, "", 1, 8},
        {12, "ABC", 3, 12}, // prefix comes before the random part
        {40, "", 1, 32},
        {10, "", 200, 10},  // many at once: all different
    };
    // The random part may use only upper-case letters and digits without I, L, O, 0 and 1.
    const QRegularExpression alphabet(QStringLiteral("^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]+$"));
    int createdId = 0;
    qint64 made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TimecodeRequest r;
        r.createdId = ++createdId;
        r.length = c.length;
        r.number = c.number;
        r.prefix = QString::fromLatin1(c.prefix);
        r.type = QStringLiteral("2");
        r.groupPlanId = QStringLiteral("7");
        const auto accounts = procedure(r);
        ASSERT_EQ(int(accounts.size()), c.number);
        QSet<QString> codes;
        for (const NewAccount& a : accounts) {
            EXPECT_TRUE(a.account.startsWith(r.prefix));
            // For the ABC case with length 12, every code must be 3 + 12 = 15 characters long.
            EXPECT_EQ(a.account.size(), r.prefix.size() + c.randomPart) << a.account.toStdString();
            EXPECT_TRUE(alphabet.match(a.account.mid(r.prefix.size())).hasMatch()) << a.account.toStdString();
            codes.insert(a.account);
            const QSqlRecord acc = row(QStringLiteral("SELECT CreatedID, Account, Type, GroupPlanID, Active FROM Accounts WHERE ID = :ID"), a.id);
            EXPECT_EQ(acc.value(0).toInt(), r.createdId);
            EXPECT_EQ(acc.value(1).toString(), a.account);
            EXPECT_EQ(acc.value(2).toInt(), 2);
            EXPECT_EQ(acc.value(3).toInt(), 7);
            EXPECT_FALSE(asBool(acc.value(4))) << "a half-made account must not log in";
        }
        EXPECT_EQ(codes.size(), c.number);
        // Over all cases made reaches 1+1+1+1+3+1+200 = 208, the row count expected in each of the
        // four tables.
        made += c.number;
    }
    for (const char* table : {"Accounts", "AccountsQuorlen", "AccountsTime", "AccountsMoney"})
        EXPECT_EQ(count(table), made) << table;
    // Same rows in every companion table.
    EXPECT_EQ(row(QStringLiteral("SELECT COUNT(*) FROM Accounts a JOIN AccountsQuorlen q ON q.Account = a.Account "
                                 "JOIN AccountsTime t ON t.Account = a.Account JOIN AccountsMoney m ON m.Account = a.Account"))
                  .value(0).toLongLong(), made);
}

TEST_F(Contract, ProcedureRejectsBadCounts)
{
    TimecodeRequest r;
    // A request for zero accounts must fail on both backends: as a DbError from the SQLite code,
    // or as a failed statement on PostgreSQL.
    r.number = 0;
    r.type = QStringLiteral("2");
    r.groupPlanId = QStringLiteral("1");
    if (testBackend().backend() == Backend::SQLite) {
        QSqlDatabase db = session->database();
        EXPECT_THROW(generateTimecodesSqlite(db, r), DbError);
    } else {
        QSqlQuery q(session->database());
        EXPECT_FALSE(q.exec(QStringLiteral("SELECT * FROM SP_Generate_Timecodes(1, 8, 0, '', '2', '1')")));
    }
    // The failed request must leave no account behind.
    EXPECT_EQ(count("Accounts"), 0);
}

TEST_F(Contract, SaleCopiesEveryPlanValueIntoTheAccount)
{
    // Quota is 5 << 30 = 5368709120, a value too large for 32 bits, so the test also checks that
    // 64-bit values survive the copy.
    const qint64 plan = addPlan({
        {"Description", "Two hours"}, {"Price", 2.5}, {"Money", 1.25}, {"Time", 7200.0},
        {"Quota", qint64(5) << 30}, {"UnlimitedTime", true}, {"UnlimitedQuota", false},
        {"Download", qint64(102400)}, {"Upload", qint64(51200)}, {"EnableDailyTime", true},
        {"DailyTime", qint64(3600)}, {"EnableDailyQuota", true}, {"DailyQuota", qint64(3) << 30},
        {"EnableDailyLogins", true}, {"DailyLogins", 5}, {"MultiLogin", true}, {"LoginsPerAccount", 3},
        {"ExpireIn", 30},
    });
    session->GenerateTicketAccount(sale(plan));
    const qint64 id = session->NewAccountID();
    ASSERT_GT(id, 0);
    EXPECT_EQ(session->NewAccountCode().size(), 8);

    struct Expect {
        const char* sql;
        const char* column;
        QVariant value;
    };
    const QString a = QStringLiteral("SELECT * FROM Accounts WHERE ID = :ID");
    const QString q = QStringLiteral("SELECT q.* FROM AccountsQuorlen q JOIN Accounts a ON a.Account = q.Account WHERE a.ID = :ID");
    const QString t = QStringLiteral("SELECT t.* FROM AccountsTime t JOIN Accounts a ON a.Account = t.Account WHERE a.ID = :ID");
    const QString m = QStringLiteral("SELECT m.* FROM AccountsMoney m JOIN Accounts a ON a.Account = m.Account WHERE a.ID = :ID");
    const QVariant T(true), F(false);
    // Each entry names the query of one table and a column with its expected value. CreatedID is 1
    // because the tables were emptied before this test.
    const std::vector<std::pair<const QString*, Expect>> expected = {
        {&a, {"", "CreatedID", 1}}, {&a, {"", "Password", ""}}, {&a, {"", "Money", 1.25}},
        {&a, {"", "TimeLeft", 7200.0}}, {&a, {"", "Quota", qint64(5) << 30}}, {&a, {"", "Active", T}},
        {&a, {"", "Status", "1"}}, {&a, {"", "EnableExpire", T}}, {&a, {"", "ExpireIn", 0}},
        {&a, {"", "ExpireAfter", 0}}, {&a, {"", "BRW", T}}, {&a, {"", "QRL", T}}, {&a, {"", "TSL", T}},
        {&a, {"", "VNT", T}}, {&a, {"", "Type", 0}}, {&a, {"", "GroupPlanID", plan}},
        {&a, {"", "CustomerID", 0}}, {&a, {"", "Computer", ""}}, {&a, {"", "MAC", ""}},
        {&a, {"", "FixedMAC", F}}, {&a, {"", "AccessFromTo", F}}, {&a, {"", "AccessID", 0}},
        {&q, {"", "Quota", qint64(5) << 30}}, {&q, {"", "UnlimitedQuota", F}}, {&q, {"", "Download", 102400}},
        {&q, {"", "Upload", 51200}}, {&q, {"", "EnableInactivity", T}}, {&q, {"", "Autologin", F}},
        {&q, {"", "EnableDailyQuota", T}}, {&q, {"", "DailyQuota", qint64(3) << 30}},
        {&q, {"", "DailyQuotaLeft", qint64(3) << 30}}, {&q, {"", "EnableDailyLogins", T}},
        {&q, {"", "DailyLogins", 5}}, {&q, {"", "DailyLoginsLeft", 5}}, {&q, {"", "MultiLogin", T}},
        {&q, {"", "LoginsPerAccount", 3}},
        {&t, {"", "TimeLeft", 7200}}, {&t, {"", "TimeUsed", 0}}, {&t, {"", "UnlimitedTime", T}},
        {&t, {"", "EnableDailyTime", T}}, {&t, {"", "DailyTime", 3600}}, {&t, {"", "DailyTimeLeft", 3600}},
        {&m, {"", "Money", 1.25}},
    };
    for (const auto& [sql, e] : expected) {
        const QSqlRecord r = row(*sql, id);
        SCOPED_TRACE(std::string(e.column) + " of " + sql->left(40).toStdString());
        ASSERT_GE(r.indexOf(QLatin1String(e.column)), 0);
        const QVariant got = r.value(QLatin1String(e.column));
        // The comparison follows the expected value's type: booleans through asBool, doubles with
        // a tolerance, text by its string form, and anything else as a 64-bit integer.
        if (e.value.typeId() == QMetaType::Bool)
            EXPECT_EQ(asBool(got), e.value.toBool());
        else if (e.value.typeId() == QMetaType::Double)
            EXPECT_DOUBLE_EQ(got.toDouble(), e.value.toDouble());
        else if (e.value.typeId() == QMetaType::QString || e.value.typeId() == QMetaType::QByteArray)
            EXPECT_EQ(got.toString(), e.value.toString());
        else
            EXPECT_EQ(got.toLongLong(), e.value.toLongLong());
    }
    // Valid for 30 days from the moment of the sale.
    const QVariant expire = row(a, id).value(QStringLiteral("Expire"));
    // A driver may return the expiry as a date-time or as ISO text; both forms are accepted.
    QDateTime when = expire.typeId() == QMetaType::QDateTime ? expire.toDateTime()
                                                             : QDateTime::fromString(expire.toString(), Qt::ISODateWithMs);
    // The fixed clock, 2014-06-15 10:30 UTC, plus 30 days gives 2014-07-15 10:30 UTC.
    EXPECT_EQ(when.toUTC(), now.addDays(30));
}

TEST_F(Contract, PlanWithoutExpiryAndRoundingHalvesToEven)
{
    struct Case {
        double time;
        qint64 timeLeft;
    } cases[] = {{2.5, 2}, {3.5, 4}, {7199.4, 7199}};
    for (const Case& c : cases) {
        const qint64 plan = addPlan({{"Time", c.time}, {"ExpireIn", 0}, {"Price", 1.0}});
        session->GenerateTicketAccount(sale(plan));
        const qint64 id = session->NewAccountID();
        const QSqlRecord acc = row(QStringLiteral("SELECT TimeLeft, EnableExpire, Expire FROM Accounts WHERE ID = :ID"), id);
        EXPECT_DOUBLE_EQ(acc.value(0).toDouble(), c.time);
        // With ExpireIn 0 the account must not expire and must have no expiry date.
        EXPECT_FALSE(asBool(acc.value(1))) << "ExpireIn 0 sells an account that does not expire";
        EXPECT_TRUE(acc.value(2).isNull());
        EXPECT_EQ(row(QStringLiteral("SELECT t.TimeLeft FROM AccountsTime t JOIN Accounts a ON a.Account = t.Account "
                                     "WHERE a.ID = :ID"), id).value(0).toLongLong(), c.timeLeft) << c.time;
    }
}

TEST_F(Contract, CreatedIDCountsFromOneAndPrefixNeedsItsSwitch)
{
    const qint64 plan = addPlan({{"Price", 1.0}});
    TicketSale s = sale(plan);
    s.prefix = QStringLiteral("ABC");
    // With prefixAllowed false the ABC prefix is ignored, so the code is just the 8 random
    // characters.
    s.prefixAllowed = false;
    session->GenerateTicketAccount(s);
    EXPECT_FALSE(session->NewAccountCode().startsWith(QLatin1String("ABC")) && session->NewAccountCode().size() == 11);
    EXPECT_EQ(session->NewAccountCode().size(), 8);
    EXPECT_EQ(row(QStringLiteral("SELECT CreatedID FROM Accounts WHERE ID = :ID"), session->NewAccountID()).value(0).toInt(), 1);

    s.prefixAllowed = true;
    // A code length of 0 falls back to the minimum of 8, so the prefixed code has 3 + 8 = 11
    // characters.
    s.codeLength = 0;
    session->GenerateTicketAccount(s);
    EXPECT_TRUE(session->NewAccountCode().startsWith(QLatin1String("ABC")));
    EXPECT_EQ(session->NewAccountCode().size(), 3 + 8);
    // CreatedID rises with each sale, from 1 to 2.
    EXPECT_EQ(row(QStringLiteral("SELECT CreatedID FROM Accounts WHERE ID = :ID"), session->NewAccountID()).value(0).toInt(), 2);
}

TEST_F(Contract, InvoiceOfTheSale)
{
    // The "%1" in the description and the "%3-" in the prefix must come through unchanged in the
    // generated texts.
    const qint64 plan = addPlan({{"Description", "One hour %1"}, {"Price", 2.5}, {"Time", 3600.0}});
    // A prefix with "%" in it is written as it is.
    TicketSale s = sale(plan);
    s.prefix = QStringLiteral("K%3-");
    s.prefixAllowed = true;
    // Another terminal's invoice written later must not be taken for ours.
    session->GenerateTicketAccount(s);
    EXPECT_TRUE(session->NewAccountCode().startsWith(QLatin1String("K%3-")));
    const qint64 invoice = session->NewInvoiceID();
    const qint64 account = session->NewAccountID();
    QSqlQuery other(session->database());
    // The other terminal's invoice is written after the sale, so NewInvoiceID must still point to
    // the sale's own invoice.
    ASSERT_TRUE(other.exec(QStringLiteral("INSERT INTO Invoices (AppName, AppID) VALUES ('VNT', 4242)")));

    const QSqlRecord inv = row(QStringLiteral("SELECT * FROM Invoices WHERE ID = :ID"), invoice);
    EXPECT_EQ(inv.value(QStringLiteral("AppName")).toString(), QStringLiteral("VNT"));
    EXPECT_EQ(inv.value(QStringLiteral("AppID")).toInt(), 4242);
    EXPECT_EQ(inv.value(QStringLiteral("EmployeeID")).toLongLong(), invoice);
    EXPECT_EQ(inv.value(QStringLiteral("EmployeeName")).toString(), QStringLiteral("VNT"));
    // The invoice number is the invoice ID, a slash, and the year of the fixed clock (2014).
    EXPECT_EQ(inv.value(QStringLiteral("InvoiceNumber")).toString(), QStringLiteral("%1/2014").arg(invoice));
    EXPECT_EQ(inv.value(QStringLiteral("InvoiceType")).toInt(), 2);
    EXPECT_EQ(inv.value(QStringLiteral("CustomerID")).toInt(), 0);
    for (const char* c : {"SubTotal", "Total"})
        EXPECT_DOUBLE_EQ(inv.value(QLatin1String(c)).toDouble(), 2.5) << c;
    for (const char* c : {"ExtraDiscount", "SumTax1Value", "SumTax2Value", "SumTax3Value", "SumTaxTotalValue"})
        EXPECT_DOUBLE_EQ(inv.value(QLatin1String(c)).toDouble(), 0.0) << c;
    EXPECT_EQ(inv.value(QStringLiteral("Description")).toString(), QString());
    EXPECT_FALSE(inv.value(QStringLiteral("InvoiceDate")).isNull());

    QSqlQuery items(session->database());
    items.prepare(QStringLiteral("SELECT * FROM InvoiceItems WHERE InvoiceID = :ID"));
    items.bindValue(QStringLiteral(":ID"), invoice);
    ASSERT_TRUE(items.exec());
    ASSERT_TRUE(items.next());
    const QSqlRecord it = items.record();
    EXPECT_EQ(it.value(QStringLiteral("ItemType")).toInt(), 2);
    EXPECT_EQ(it.value(QStringLiteral("ItemID")).toInt(), 0);
    for (const char* c : {"ItemPrice", "ItemRetailCost", "ItemTotal"})
        EXPECT_DOUBLE_EQ(it.value(QLatin1String(c)).toDouble(), 2.5) << c;
    EXPECT_DOUBLE_EQ(it.value(QStringLiteral("ItemQuantity")).toDouble(), 1.0);
    for (const char* c : {"ItemTax1Value", "ItemTax2Value", "ItemTax3Value", "ItemTaxTotalValue"})
        EXPECT_DOUBLE_EQ(it.value(QLatin1String(c)).toDouble(), 0.0) << c;
    // The item text is "Quantity: 1 Account: <code>  (ID <account id>) Description <plan
    // description>", with two spaces before the opening parenthesis.
    EXPECT_EQ(it.value(QStringLiteral("Description")).toString(),
              QStringLiteral("Quantity: 1 Account: ") + session->NewAccountCode()
                  + QStringLiteral("  (ID ") + QString::number(account) + QStringLiteral(") Description One hour %1"));
    EXPECT_FALSE(items.next()) << "exactly one item";

    // AddInvoice on its own writes a further invoice for the same account.
    session->AddInvoice(account, QStringLiteral("VNT"), 7);
    EXPECT_GT(session->NewInvoiceID(), invoice);
    EXPECT_EQ(count("InvoiceItems"), 2);
}

TEST_F(Contract, FailedSaleLeavesNothingBehind)
{
    // A plan that does not exist.
    EXPECT_THROW(session->GenerateTicketAccount(sale(999)), DbError);
    // A failure after the procedure has made the account.
    const qint64 plan = addPlan({{"Price", 1.0}});
    QString error;
    // The trigger makes every update of AccountsMoney fail, so the sale breaks only after the
    // procedure has already created the account rows.
    ASSERT_TRUE(testBackend().adminExec(testBackend().failingMoneyTriggerSql(), &error)) << error.toStdString();
    EXPECT_THROW(session->GenerateTicketAccount(sale(plan)), DbError);
    // All six tables must be empty again, meaning the whole sale was rolled back, including the
    // account rows the procedure made.
    for (const char* table : {"Accounts", "AccountsQuorlen", "AccountsTime", "AccountsMoney", "Invoices", "InvoiceItems"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(session->NewAccountID(), 0);
    EXPECT_TRUE(session->DBConnected()) << "a refused statement is no lost connection";
}

TEST_F(Contract, PricePlanLookups)
{
    const qint64 second = addPlan({{"Description", "B"}, {"Price", 2.5}, {"Enabled", false}, {"Time", 3600.0}});
    // 0.1 + 0.2 gives 0.30000000000000004 in binary floating point, yet the lookup below must show
    // it as "0,3".
    const qint64 first = addPlan({{"Description", "A"}, {"Price", 1000000.0}, {"DailyLogins", 30}, {"Money", 0.1 + 0.2}});
    // With the German locale, decimals use a comma ("2,5"), and 1000000 is shown without group
    // separators.
    session->setLocale(QLocale(QLocale::German, QLocale::Germany));

    EXPECT_EQ(session->GetPricePlanDescription(int(second)), QStringLiteral("B"));
    EXPECT_EQ(session->GetPricePlanPrice(int(second)), QStringLiteral("2,5"));
    EXPECT_EQ(session->GetPricePlanPrice(int(first)), QStringLiteral("1000000"));
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("Enabled"), int(second)), QStringLiteral("False"));
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("UnlimitedTime"), int(second)), QStringLiteral("False"));
    // EnableInternet was never set, so this checks the column's default, shown as "True".
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("EnableInternet"), int(second)), QStringLiteral("True"));
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("Time"), int(second)), QStringLiteral("3600"));
    // The field name is matched regardless of case.
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("dailylogins"), int(first)), QStringLiteral("30"));
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("Money"), int(first)), QStringLiteral("0,3"));
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("Description"), int(first)), QStringLiteral("A"));
    EXPECT_TRUE(messages.isEmpty());

    // No such plan: empty, and nothing shown.
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("Price"), 999), QString());
    EXPECT_EQ(session->GetPricePlanDescription(999), QString());
    EXPECT_TRUE(messages.isEmpty());
    // No such column: empty, and the error is shown as class name, "-->", message.
    EXPECT_EQ(session->GetPricePlanField(QStringLiteral("NoSuchColumn"), int(first)), QString());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QLatin1String("EDatabaseError-->"))) << messages[0].toStdString();

    session->CollectPricePlans();
    const auto& plans = session->pricePlanCollection();
    ASSERT_EQ(plans.size(), 2u);
    // The plan added first has the lower ID and comes first; it is collected even though it is
    // disabled.
    EXPECT_EQ(plans[0].id, second);
    EXPECT_EQ(plans[0].description, QStringLiteral("B"));
    EXPECT_DOUBLE_EQ(plans[0].price, 2.5);
    EXPECT_EQ(plans[1].id, first);
}

TEST_F(Contract, DisconnectedLookupsConnectFirst)
{
    const qint64 plan = addPlan({{"Description", "A"}});
    // After an explicit disconnect, a lookup must reconnect by itself and still return the plan's
    // value.
    session->DisconnectDB();
    EXPECT_FALSE(session->DBConnected());
    EXPECT_EQ(session->GetPricePlanDescription(int(plan)), QStringLiteral("A"));
    EXPECT_TRUE(session->DBConnected());
}

} // namespace
