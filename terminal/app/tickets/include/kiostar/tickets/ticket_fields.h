#pragma once
// Fields inside the texts of a ticket template: [Dataset."Field"],
// [Dataset."Field":format], [Date] and [Date:format].

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QString>
#include <QVariant>

namespace kiostar::tickets {

/// One row of a dataset: field name (as AccountFields()/InvoiceFields()
/// spell it) -> value. Dates are QDateTime, flags bool, amounts double.
using Row = QHash<QString, QVariant>;

/// True when every field of @p text names a known dataset and field and
/// every bracket is closed; otherwise @p error says which one is wrong.
bool CheckFields(const QString& text, QString* error);

/// @p text with its fields replaced by the values of @p account and
/// @p invoice; [Date] is @p now. Missing and null values give empty text.
QString ExpandFields(const QString& text, const Row& account, const Row& invoice, const QDateTime& now,
                     const QLocale& locale);

/// A value as a ticket shows it, with an optional format.
QString FormatValue(const QVariant& value, const QString& format, const QLocale& locale);

} // namespace kiostar::tickets
