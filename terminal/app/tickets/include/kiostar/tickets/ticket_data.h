#pragma once
// The two datasets a ticket is filled from, read on the terminal's database
// session with explicit column lists (the two tables of each join share
// column names such as ID, Money and Description; each field here has one
// name, listed by AccountFields() and InvoiceFields()).

#include "kiostar/tickets/ticket_fields.h"

#include <QList>
#include <QSqlDatabase>
#include <QStringList>

namespace kiostar::tickets {

/// "Reportdb_Accounts": the account's columns under their own names, the
/// plan's under theirs (Description, Price, ...) or "Plan" + name where the
/// account has a column of that name (PlanID, PlanMoney, PlanTime, ...).
const QStringList& AccountFields();
/// "ReportDB_Invoice": the invoice's columns and its item's (ItemPrice,
/// ItemQuantity, ItemTotal, ItemDescription).
const QStringList& InvoiceFields();

/// The accounts whose ID lies between @p first and @p last (both included)
/// with their plan, in ID order. Throws kiostar::db::DbError.
QList<Row> QueryReportAccounts(QSqlDatabase db, qint64 first, qint64 last);
/// The rows of invoice @p invoiceId with its items. Throws kiostar::db::DbError.
QList<Row> QueryInvoice(QSqlDatabase db, qint64 invoiceId);

} // namespace kiostar::tickets
