/*
 * Adapts the cent formatter and parser to the system locale. The core functions always work with
 * '.'; this layer swaps the locale's decimal separator in on output and back to '.' on input.
 * Grouping is inserted afterwards into the already formatted text.
 */
#include "kv/money_qt.h"

#include <QLocale>

namespace kv::money {
namespace {

QString separatorText()
{
    QString sep = QLocale::system().decimalPoint();
    return sep.isEmpty() ? QStringLiteral(".") : sep;
}

} // namespace

char systemDecimalSeparator()
{
    QString sep = separatorText();
    // Only one printable ASCII character (0x21 to 0x7E) can serve as a char separator; anything
    // else falls back to '.'.
    if (sep.size() == 1 && sep.at(0).unicode() > 0x20 && sep.at(0).unicode() < 0x7f)
        return static_cast<char>(sep.at(0).unicode());
    return '.';
}

QString formatSystem(int64_t cents)
{
    QString text = QString::fromStdString(format(cents, '.'));
    return text.replace(QLatin1Char('.'), separatorText());
}

std::optional<int64_t> parseSystem(const QString& text)
{
    const QString sep = separatorText();
    // Under a comma locale, a point cannot mean grouping here, because parse refuses grouping
    // anyway. Refusing it outright keeps "12.34" from being read as a decimal point.
    if (sep != QLatin1String(".") && text.contains(QLatin1Char('.')))
        return std::nullopt; // a point is not this system's separator
    QString plain = text;
    plain.replace(sep, QStringLiteral("."));
    return parse(plain.toStdString(), '.');
}

QString formatCurrency(int64_t cents, const QString& currencyText, bool grouping)
{
    QString amount = formatSystem(cents);
    if (grouping) {
        const QString group = QLocale::system().groupSeparator();
        const qsizetype start = cents < 0 ? 1 : 0;
        // Index just past the whole units. For "1234567.89", unitsEnd is 7 and separators go in at
        // 4 and then 1, giving "1,234,567.89". For "-1234.50", start is 1, so no separator lands
        // right after the minus.
        qsizetype unitsEnd = amount.size() - 2 - separatorText().size();
        for (qsizetype pos = unitsEnd - 3; pos > start; pos -= 3)
            amount.insert(pos, group);
    }
    return currencyText + amount;
}

} // namespace kv::money
