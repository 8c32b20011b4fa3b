/*
 * Loads the rows a ticket is filled from: the accounts in an ID range joined with their price
 * plans, and one invoice joined with its items. Each dataset is described by one column table that
 * builds both the SELECT list and, through AccountFields and InvoiceFields, the field names
 * templates may use, so the two match. run executes the prepared query, throws db::DbError on
 * failure, and turns each result row into a Row keyed by column name, passing each value through
 * normalise so PostgreSQL and SQLite results look alike.
 */
#include "kiostar/tickets/ticket_data.h"

#include "kiostar/db/errors.h"

#include "kv/money.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <stdexcept>

namespace kiostar::tickets {

namespace {

// Amount: a number shown as it is (time, quantity); Money: an amount of money.
enum class Kind { Text, Integer, Amount, Money, Flag, Stamp };

// One selected column: expression is the SQL after SELECT, name its alias, which is both the Row
// key and the field name templates use, and kind picks how normalise converts the value.
struct Column {
    const char* expression;  ///< what is selected
    const char* name;        ///< the field's name in the dataset
    Kind kind;
};

// Plan columns get distinct names (PlanID, PlanMoney, PlanQuota) where the account has a column of
// the same name, since a row holds one value per name.
const Column kAccountColumns[] = {
    {"a.ID", "ID", Kind::Integer},
    {"a.CreatedID", "CreatedID", Kind::Integer},
    {"a.Account", "Account", Kind::Text},
    {"a.Money", "Money", Kind::Money},
    {"a.TimeLeft", "TimeLeft", Kind::Amount},
    {"a.Quota", "Quota", Kind::Integer},
    {"a.Active", "Active", Kind::Flag},
    {"a.Status", "Status", Kind::Text},
    {"a.EnableExpire", "EnableExpire", Kind::Flag},
    {"a.Expire", "Expire", Kind::Stamp},
    {"a.GroupPlanID", "GroupPlanID", Kind::Integer},
    {"p.ID", "PlanID", Kind::Integer},
    {"p.Description", "Description", Kind::Text},
    {"p.Price", "Price", Kind::Money},
    {"p.Money", "PlanMoney", Kind::Money},
    {"p.Time", "PlanTime", Kind::Amount},
    {"p.TimeHHMM", "TimeHHMM", Kind::Text},
    {"p.UnlimitedTime", "UnlimitedTime", Kind::Flag},
    {"p.Quota", "PlanQuota", Kind::Integer},
    {"p.UnlimitedQuota", "UnlimitedQuota", Kind::Flag},
    {"p.Download", "Download", Kind::Integer},
    {"p.Upload", "Upload", Kind::Integer},
    {"p.ExpireIn", "PlanExpireIn", Kind::Integer},
    {"p.ExpireAfter", "PlanExpireAfter", Kind::Integer},
};

const Column kInvoiceColumns[] = {
    {"i.ID", "ID", Kind::Integer},
    {"i.AppName", "AppName", Kind::Text},
    {"i.AppID", "AppID", Kind::Integer},
    {"i.EmployeeName", "EmployeeName", Kind::Text},
    {"i.InvoiceNumber", "InvoiceNumber", Kind::Text},
    {"i.InvoiceDate", "InvoiceDate", Kind::Stamp},
    {"i.SubTotal", "SubTotal", Kind::Money},
    {"i.SumTaxTotalValue", "SumTaxTotalValue", Kind::Money},
    {"i.Total", "Total", Kind::Money},
    {"i.Description", "Description", Kind::Text},
    {"t.ItemPrice", "ItemPrice", Kind::Money},
    {"t.ItemQuantity", "ItemQuantity", Kind::Amount},
    {"t.ItemTotal", "ItemTotal", Kind::Money},
    {"t.Description", "ItemDescription", Kind::Text},
};

template <std::size_t N>
QStringList namesOf(const Column (&columns)[N])
{
    QStringList names;
    for (const Column& c : columns)
        names << QString::fromLatin1(c.name);
    return names;
}

// Example: {a.ID, ID} and {a.Account, Account} give a.ID AS ID, a.Account AS Account.
template <std::size_t N>
QString selectList(const Column (&columns)[N])
{
    QStringList parts;
    for (const Column& c : columns)
        parts << QStringLiteral("%1 AS %2").arg(QLatin1String(c.expression), QLatin1String(c.name));
    return parts.join(QStringLiteral(", "));
}

// PostgreSQL and SQLite hand back flags, stamps and big numbers in
// different types: one form for the ticket.
QVariant normalise(const QVariant& v, Kind kind)
{
    // NULL stays an invalid value for every kind, so FormatValue prints it as empty text.
    if (v.isNull())
        return QVariant();
    switch (kind) {
    case Kind::Text:
        return v.toString();
    case Kind::Integer:
        return v.toLongLong();
    case Kind::Amount:
        return v.toDouble();
    case Kind::Money:
        // Whole cents, as the pages and the invoice have them: a price of
        // 2.675 prints 2.68, never 2.67.
        try {
            // If the money conversion throws out_of_range, the raw double is kept unrounded.
            return kv::money::toDouble(kv::money::fromDouble(v.toDouble()));
        } catch (const std::out_of_range&) {
            return v.toDouble();
        }
    case Kind::Flag:
        // Flags read as text are true only for 1 or true in any case; any other string is false.
        if (v.typeId() == QMetaType::QString)
            return v.toString() == QLatin1String("1") || v.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        return v.toBool();
    case Kind::Stamp:
        if (v.typeId() == QMetaType::QDateTime)
            return v.toDateTime();
        {
            // Stamps read as text are tried as ISO with milliseconds, then plain ISO; text that
            // parses as neither becomes null.
            QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
            if (!t.isValid())
                t = QDateTime::fromString(v.toString(), Qt::ISODate);
            return t.isValid() ? QVariant(t) : QVariant();
        }
    }
    return v;
}

template <std::size_t N>
QList<Row> run(QSqlDatabase db, const QString& sql, const QList<QPair<QString, QVariant>>& binds,
               const Column (&columns)[N])
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw db::DbError(q.lastError().text());
    for (const auto& b : binds)
        q.bindValue(b.first, b.second);
    if (!q.exec())
        throw db::DbError(q.lastError().text());
    QList<Row> rows;
    while (q.next()) {
        Row row;
        // Index i matches columns[i] because the select list was built from the same array in the
        // same order.
        for (std::size_t i = 0; i < N; ++i)
            row.insert(QString::fromLatin1(columns[i].name), normalise(q.value(int(i)), columns[i].kind));
        rows.push_back(row);
    }
    return rows;
}

} // namespace

const QStringList& AccountFields()
{
    static const QStringList names = namesOf(kAccountColumns);
    return names;
}

const QStringList& InvoiceFields()
{
    static const QStringList names = namesOf(kInvoiceColumns);
    return names;
}

QList<Row> QueryReportAccounts(QSqlDatabase db, qint64 first, qint64 last)
{
    // Built once per process. BETWEEN includes both ends, so first equal to last gives one account
    // and first above last none; the inner join drops accounts with no matching plan.
    static const QString sql = QStringLiteral(
        "SELECT %1 FROM Accounts a JOIN PricePlans p ON a.GroupPlanID = p.ID "
        "WHERE a.ID BETWEEN :Od AND :Do ORDER BY a.ID").arg(selectList(kAccountColumns));
    return run(db, sql, {{QStringLiteral(":Od"), first}, {QStringLiteral(":Do"), last}}, kAccountColumns);
}

QList<Row> QueryInvoice(QSqlDatabase db, qint64 invoiceId)
{
    // One row per invoice item in item order; an invoice without items gives no rows, because of
    // the inner join.
    static const QString sql = QStringLiteral(
        "SELECT %1 FROM Invoices i JOIN InvoiceItems t ON i.ID = t.InvoiceID "
        "WHERE i.ID = :S_ID ORDER BY t.ID").arg(selectList(kInvoiceColumns));
    return run(db, sql, {{QStringLiteral(":S_ID"), invoiceId}}, kInvoiceColumns);
}

} // namespace kiostar::tickets
