#pragma once
// Money inside the system is a whole number of cents (int64_t). Floating
// amounts and texts exist only at the edges (device events, settings, pages,
// messages) and go through these functions on their way in and out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::money {

/// Reads an amount written with @p decimalSeparator: an optional sign, digits,
/// and optionally the separator with one or two decimals ("12", "12.3",
/// "-1.50", "+0.05", ".5"); blanks around it are ignored. Further decimals are
/// accepted only when they are zeros ("12.500"): a text that would need
/// rounding is refused rather than changed. Empty text, grouping, exponents,
/// a separator without digits after it ("12."), any other character and
/// amounts beyond the int64_t range give nothing.
std::optional<int64_t> parse(std::string_view text, char decimalSeparator = '.');

/// "0.00" form: a minus sign when negative, the whole units without grouping,
/// @p decimalSeparator, two decimals ("12.34", "-0.05", "0.00").
std::string format(int64_t cents, char decimalSeparator = '.');

/// Rounds a floating amount to the nearest cent, halves away from zero, by the
/// shortest decimal text that reads back as @p amount: 2.675 (stored as
/// 2.67499999...) gives 268 and -0.125 gives -13, as the written amounts say.
/// Throws std::out_of_range for NaN, infinities and amounts whose cents do
/// not fit in int64_t.
int64_t fromDouble(double amount);

/// The floating amount nearest to @p cents / 100.
double toDouble(int64_t cents);

} // namespace kv::money
