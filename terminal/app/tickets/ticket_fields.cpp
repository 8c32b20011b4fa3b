/*
 * Handles the field placeholders of ticket template text: CheckFields validates them, ExpandFields
 * replaces them, and FormatValue turns one value into text. Both walkers match one regular
 * expression globally and copy the text between matches. CheckFields accepts only the accounts and
 * invoice datasets with names from the field lists of ticket_data and rejects unmatched text still
 * holding a [; ExpandFields does no checks, and a field missing from its row expands to empty.
 */
#include "kiostar/tickets/ticket_fields.h"
#include "kiostar/tickets/ticket_template.h"

#include <QRegularExpression>

namespace kiostar::tickets {

namespace {

// [Dataset."Field"] or [Dataset."Field":format]; [Date] or [Date:format].
const QRegularExpression& fieldPattern()
{
    // Groups: 1 dataset, 2 field, 3 the word Date, 4 the format after a colon;
    // [Reportdb_Accounts."Price":0.00] gives Reportdb_Accounts, Price and 0.00. A field name
    // cannot hold a quote or ].
    static const QRegularExpression re(
        QStringLiteral(R"re(\[(?:([A-Za-z_][A-Za-z0-9_]*)\."([^"\]]*)"|(Date))(?::([^\]]*))?\])re"));
    return re;
}

// Accepts formats of only 0, #, comma and dot: 0.00 gives 2 decimals ungrouped, #,##0 gives 0
// decimals grouped; an empty format or any other character returns false.
bool numericFormat(const QString& format, int* decimals, bool* grouped)
{
    if (format.isEmpty())
        return false;
    for (QChar c : format)
        if (c != u'0' && c != u'#' && c != u',' && c != u'.')
            return false;
    const qsizetype dot = format.indexOf(u'.');
    *decimals = dot < 0 ? 0 : int(format.size() - dot - 1);
    *grouped = format.contains(u',');
    return true;
}

} // namespace

bool CheckFields(const QString& text, QString* error)
{
    QRegularExpressionMatchIterator it = fieldPattern().globalMatch(text);
    qsizetype covered = 0;
    QString rest;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // rest gathers the text outside placeholders; a [ left in it means a malformed
        // placeholder.
        rest += text.mid(covered, m.capturedStart() - covered);
        covered = m.capturedEnd();
        if (!m.captured(3).isEmpty())
            continue;
        const QString dataset = m.captured(1);
        const QString field = m.captured(2);
        const QStringList* fields = nullptr;
        if (dataset == QLatin1String(kAccountsDataset))
            fields = &AccountFields();
        else if (dataset == QLatin1String(kInvoiceDataset))
            fields = &InvoiceFields();
        if (!fields) {
            *error = QStringLiteral("unknown dataset \"%1\"").arg(dataset);
            return false;
        }
        if (!fields->contains(field)) {
            *error = QStringLiteral("%1 has no field \"%2\"").arg(dataset, field);
            return false;
        }
    }
    rest += text.mid(covered);
    if (rest.contains(u'[')) {
        *error = QStringLiteral("a field is not written [Dataset.\"Field\"] or [Date]");
        return false;
    }
    return true;
}

QString FormatValue(const QVariant& value, const QString& format, const QLocale& locale)
{
    if (!value.isValid() || value.isNull())
        return QString();
    QLocale plain = locale;
    int decimals = 0;
    bool grouped = false;
    switch (value.typeId()) {
    case QMetaType::QDateTime:
    {
        const QDateTime local = value.toDateTime().toLocalTime();
        // Dates are shown in local time, in the locale's short format when none is given.
        return format.isEmpty() ? locale.toString(local, QLocale::ShortFormat) : locale.toString(local, format);
    }
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        if (numericFormat(format, &decimals, &grouped)) {
            // Group separators appear only when the format has a comma.
            plain.setNumberOptions(grouped ? QLocale::NumberOptions{} : QLocale::OmitGroupSeparator);
            return plain.toString(value.toDouble(), 'f', decimals);
        }
        plain.setNumberOptions(QLocale::OmitGroupSeparator);
        // Without a numeric format, floating values print in the shortest form that reads back the
        // same, and integers as plain digits, so 5368709120 has no separators.
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
            return plain.toString(value.toDouble(), 'f', QLocale::FloatingPointShortest);
        return QString::number(value.toLongLong());
    default:
        return value.toString();
    }
}

QString ExpandFields(const QString& text, const Row& account, const Row& invoice, const QDateTime& now,
                     const QLocale& locale)
{
    QString out;
    qsizetype done = 0;
    QRegularExpressionMatchIterator it = fieldPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(done, m.capturedStart() - done);
        done = m.capturedEnd();
        const QString format = m.captured(4);
        if (!m.captured(3).isEmpty()) {
            // [Date] alone gives the local date in short format; with a format it formats the full
            // local date and time.
            out += format.isEmpty() ? locale.toString(now.toLocalTime().date(), QLocale::ShortFormat)
                                    : locale.toString(now.toLocalTime(), format);
            continue;
        }
        // Any dataset other than the accounts one reads the invoice row.
        const Row& row = m.captured(1) == QLatin1String(kAccountsDataset) ? account : invoice;
        out += FormatValue(row.value(m.captured(2)), format, locale);
    }
    out += text.mid(done);
    return out;
}

} // namespace kiostar::tickets
