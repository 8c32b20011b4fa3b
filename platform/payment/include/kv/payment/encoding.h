#pragma once
// Texts the payment protocols send and read: form bodies whose every value
// is percent-encoded (a '+' in a password must not reach the gateway as a
// blank), name/value replies, XML attribute values, amounts written from
// whole cents, and the scrubbing of card numbers from texts that are kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::payment {

using Fields = std::vector<std::pair<std::string, std::string>>;

/// "name=value&name=value" with names and values percent-encoded (RFC 3986
/// unreserved characters kept, everything else as %XX, '+' included).
std::string formEncode(const Fields& fields);

/// Reads a form or name/value reply ("A=1&B=x%20y"): '+' is a blank, %XX a
/// byte. Pairs without '=' get an empty value; empty pairs are skipped.
Fields formDecode(std::string_view body);

/// The value of the first field named @p name (exact), or empty.
std::string fieldValue(const Fields& fields, std::string_view name);

/// &, <, >, " and ' as XML entities.
std::string xmlEscape(std::string_view text);

/// "12.50": the amount with a point and two decimals, whatever the locale.
std::string amountText(int64_t cents);
/// "1250": the amount in whole cents.
std::string centsText(int64_t cents);

/// Every run of 12 digits or more reduced to its last four digits, for
/// reply texts that are logged or shown. Digits and what groups them (up to
/// three blanks, tabs, underscores, dashes, pluses, dots or slashes in a
/// row) are read in any form a peer may quote them: plain, %XX, XML or HTML
/// entities (&#52;, &#x34;).
std::string scrubCardNumbers(std::string_view text);

/// The secrets a charge sent.
struct SentValues {
    std::string cardNumber;
    std::string cvv;
    std::string password;
};

/// @p text with every place where a value of @p sent stands masked, in
/// whatever form it came back: plain, percent- or form-encoded ('+' for a
/// blank), XML or HTML escaped; the card number also with its digits
/// separated. A verification code is masked where it stands alone (not
/// inside a longer number), a password shorter than six characters where it
/// stands alone. Card numbers that were not sent are scrubbed as by
/// scrubCardNumbers.
std::string maskSentValues(std::string_view text, const SentValues& sent);

} // namespace kv::payment
