/*
 * Converts between cent amounts and their text and floating forms. parse and fromDouble both split
 * an amount into whole units and at most two decimal digits, then hand them to toCents. toCents
 * bounds the result to the int64_t range, allowing one extra cent for negatives. signedCents then
 * applies the sign, so INT64_MIN is reachable although its magnitude has no positive int64_t.
 * fromDouble first turns the double into its shortest fixed-point text, so both paths reason on
 * decimal digits rather than binary fractions.
 */
#include "kv/money.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kv::money {
namespace {

// The largest positive magnitude; a negative one may go to kMax + 1, which is INT64_MIN's
// magnitude.
constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// Whole units (up to 17 digits, so that * 100 cannot wrap) and two decimals
/// to cents; false beyond the int64_t range (@p negative allows one more).
bool toCents(std::string_view units, int tenths, int hundredths, bool negative, uint64_t& out)
{
    // Leading zeros do not count towards the 17-digit limit: "00000000000000000000001" reduces to
    // "1" (100 cents). At least one digit is kept.
    while (units.size() > 1 && units.front() == '0')
        units.remove_prefix(1);
    // 17 nines times 100 plus 99 stays below 2^64, so the sum below cannot wrap. An 18-digit
    // amount such as "100000000000000000" is refused.
    if (units.size() > 17)
        return false;
    uint64_t whole = 0;
    for (char c : units)
        whole = whole * 10 + static_cast<uint64_t>(c - '0');
    out = whole * 100 + static_cast<uint64_t>(tenths * 10 + hundredths);
    // Example: "-92233720368547758.08" gives 9223372036854775808, which is kMax + 1. That passes
    // only because the amount is negative.
    return out <= kMax + (negative ? 1 : 0);
}

int64_t signedCents(uint64_t magnitude, bool negative)
{
    if (!negative)
        return static_cast<int64_t>(magnitude);
    // kMax + 1 cannot be negated as an int64_t, so it maps straight to INT64_MIN.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

} // namespace

std::optional<int64_t> parse(std::string_view text, char decimalSeparator)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Blanks are trimmed before the sign is taken, so "- 5" leaves " 5" and fails the digit check
    // below.
    size_t sep = text.find(decimalSeparator);
    std::string_view units = text.substr(0, sep);
    std::string_view decimals = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
    if (sep != std::string_view::npos && decimals.empty())
        return std::nullopt;
    // Rejects "", "-" and "+": neither whole units nor decimals are left after the sign.
    if (units.empty() && decimals.empty())
        return std::nullopt;
    for (char c : units)
        if (!isDigit(c))
            return std::nullopt;
    // Decimals past the second must be '0': "12.500" passes, while "12.345" and "12.301" are
    // refused rather than rounded.
    for (size_t i = 0; i < decimals.size(); ++i)
        if (!isDigit(decimals[i]) || (i >= 2 && decimals[i] != '0'))
            return std::nullopt;
    int tenths = decimals.size() > 0 ? decimals[0] - '0' : 0;
    int hundredths = decimals.size() > 1 ? decimals[1] - '0' : 0;
    uint64_t cents = 0;
    // A leading separator (".5", "-.05") has no whole units; "0" stands in for them so toCents
    // always sees at least one digit.
    if (!toCents(units.empty() ? std::string_view("0") : units, tenths, hundredths, negative, cents))
        return std::nullopt;
    return signedCents(cents, negative);
}

std::string format(int64_t cents, char decimalSeparator)
{
    // Unsigned negation gives INT64_MIN's magnitude 9223372036854775808 without signed overflow.
    uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    std::string out = cents < 0 ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += decimalSeparator;
    out += static_cast<char>('0' + magnitude % 100 / 10);
    out += static_cast<char>('0' + magnitude % 10);
    return out;
}

int64_t fromDouble(double amount)
{
    if (!std::isfinite(amount))
        throw std::out_of_range("money amount is not a finite number");
    // The shortest fixed-point text that reads back as the same double is the
    // amount as it was written (2.675, not 2.67499999999999982236431605997495353221893310546875).
    char buf[400];
    // The magnitude is printed without a precision argument, giving the shortest text that reads
    // back as the same double. 400 bytes holds that text for any finite double, including the
    // longest cases at the extremes of the range.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(amount), std::chars_format::fixed);
    if (ec != std::errc())
        throw std::out_of_range("money amount cannot be converted");
    std::string_view text(buf, static_cast<size_t>(end - buf));
    size_t dot = text.find('.');
    std::string_view units = text.substr(0, dot);
    std::string_view decimals = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    auto digit = [&](size_t i) { return i < decimals.size() ? decimals[i] - '0' : 0; };
    // The sign comes from signbit, not from the text. -0.0 is therefore negative with 0 cents and
    // returns 0.
    const bool negative = std::signbit(amount);
    uint64_t cents = 0;
    if (!toCents(units, digit(0), digit(1), negative, cents))
        throw std::out_of_range("money amount is too large");
    // Only the third decimal decides, and it works on the magnitude, so halves go away from zero.
    // "2.675" gives 267 plus 1, 268. "0.0049999" has third digit 4 and gives 0.
    if (digit(2) >= 5) {
        ++cents;
        // Rounding up can step one cent past the range, so the bound is checked again.
        if (cents > kMax + (negative ? 1 : 0))
            throw std::out_of_range("money amount is too large");
    }
    return signedCents(cents, negative);
}

double toDouble(int64_t cents)
{
    return static_cast<double>(cents) / 100.0;
}

} // namespace kv::money
