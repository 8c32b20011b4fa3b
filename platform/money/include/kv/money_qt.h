#pragma once
// Money texts in the system's regional format (QLocale::system()), for the
// programs that show amounts to people or send them to companion programs.

#include "kv/money.h"

#include <QString>

namespace kv::money {

/// The system's decimal separator, or '.' when it is not one ASCII character.
char systemDecimalSeparator();

/// "0.00" form with the system's decimal separator, no grouping.
QString formatSystem(int64_t cents);

/// parse() with the system's decimal separator.
std::optional<int64_t> parseSystem(const QString& text);

/// An amount as the terminal shows it: the currency text directly followed by
/// the amount in "0.00" form with the system's separator ("€12.34", "$-1.50").
/// With @p grouping the whole units are grouped by threes with the system's
/// group separator ("€1.234,50" under a German locale).
QString formatCurrency(int64_t cents, const QString& currencyText, bool grouping = false);

} // namespace kv::money
