#include "kv/payment/encoding.h"

#include "kv/hex.h"
#include "kv/log.h"
#include "kv/money.h"

#include <QByteArray>
#include <QUrl>

namespace kv::payment {

namespace {

std::string percent(const std::string& text)
{
    return QUrl::toPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

std::string unpercent(std::string_view text)
{
    QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    bytes.replace('+', ' ');
    return QByteArray::fromPercentEncoding(bytes).toStdString();
}

} // namespace

std::string formEncode(const Fields& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += percent(name);
        out += '=';
        out += percent(value);
    }
    return out;
}

Fields formDecode(std::string_view body)
{
    Fields out;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(unpercent(pair), std::string());
        else
            out.emplace_back(unpercent(pair.substr(0, eq)), unpercent(pair.substr(eq + 1)));
    }
    return out;
}

std::string fieldValue(const Fields& fields, std::string_view name)
{
    for (const auto& [n, v] : fields)
        if (n == name)
            return v;
    return {};
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string amountText(int64_t cents)
{
    return kv::money::format(cents, '.');
}

std::string centsText(int64_t cents)
{
    return std::to_string(cents);
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// One character of a text as a peer may have written it: itself, %XX,
/// an XML or HTML entity (&amp; &#52; &#x34;), or '+' (a form's blank).
struct Unit {
    char c = 0;
    size_t begin = 0, end = 0;   ///< where it stands in the text
    bool plus = false;           ///< a '+': a blank or a plus
};

/// The entity at @p pos ("&...;"): its character and length, or 0.
size_t entityAt(std::string_view text, size_t pos, char* out)
{
    static const std::pair<std::string_view, char> named[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '}};
    for (const auto& [name, c] : named)
        if (text.substr(pos, name.size()) == name) {
            *out = c;
            return name.size();
        }
    if (text.substr(pos, 2) != "&#")
        return 0;
    size_t at = pos + 2;
    const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    if (hex)
        ++at;
    unsigned value = 0;
    const size_t first = at;
    while (at < text.size() && at - first < 8) {
        const int v = hex ? kv::hexValue(text[at]) : (isDigit(text[at]) ? text[at] - '0' : -1);
        if (v < 0)
            break;
        value = value * (hex ? 16 : 10) + unsigned(v);
        ++at;
    }
    if (at == first || at >= text.size() || text[at] != ';' || value == 0 || value > 0x7F)
        return 0;
    *out = char(value);
    return at + 1 - pos;
}

std::vector<Unit> decodeUnits(std::string_view text)
{
    std::vector<Unit> units;
    units.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        Unit u;
        u.begin = i;
        char c = 0;
        if (text[i] == '%' && i + 2 < text.size() && kv::hexValue(text[i + 1]) >= 0 && kv::hexValue(text[i + 2]) >= 0) {
            u.c = char(kv::hexValue(text[i + 1]) * 16 + kv::hexValue(text[i + 2]));
            i += 3;
        } else if (const size_t n = text[i] == '&' ? entityAt(text, i, &c) : 0) {
            u.c = c;
            i += n;
        } else {
            u.c = text[i];
            u.plus = text[i] == '+';
            ++i;
        }
        u.end = i;
        units.push_back(u);
    }
    return units;
}

/// What may stand between the digit groups of a written card number.
bool isSeparator(const Unit& u)
{
    return u.c == ' ' || u.c == '\t' || u.c == '_' || u.c == '-' || u.c == '.' || u.c == '/' || u.c == '+';
}

/// At most this many separators in a row inside one card number.
constexpr int kMaxSeparators = 3;

/// Replaces the spans of @p text given in @p spans (sorted, not overlapping)
/// by their replacements.
std::string replaceSpans(std::string_view text, const std::vector<std::pair<std::pair<size_t, size_t>, std::string>>& spans)
{
    std::string out;
    size_t at = 0;
    for (const auto& [span, with] : spans) {
        if (span.first < at)
            continue;
        out.append(text.substr(at, span.first - at));
        out += with;
        at = span.second;
    }
    out.append(text.substr(at));
    return out;
}

/// Where @p value stands in @p units from @p k on: the index past its last
/// unit, or 0 when it does not. Card numbers may have separators between
/// their digits.
size_t matchAt(const std::vector<Unit>& units, size_t k, std::string_view value, bool separated)
{
    size_t u = k;
    int separators = 0;
    for (size_t j = 0; j < value.size();) {
        if (u >= units.size())
            return 0;
        const Unit& unit = units[u];
        if (unit.c == value[j] || (unit.plus && value[j] == ' ')) {
            ++j;
            ++u;
            separators = 0;
        } else if (separated && j > 0 && isSeparator(unit) && ++separators <= kMaxSeparators) {
            ++u;
        } else {
            return 0;
        }
    }
    return u;
}

bool isAlnum(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string scrubCardNumbers(std::string_view text)
{
    const std::vector<Unit> units = decodeUnits(text);
    std::vector<std::pair<std::pair<size_t, size_t>, std::string>> spans;
    size_t i = 0;
    while (i < units.size()) {
        if (!isDigit(units[i].c)) {
            ++i;
            continue;
        }
        // A run of digits, possibly grouped by separators (a few in a row,
        // in any encoding). A run of 12 digits or more may hold a card
        // number, also when more digits follow it (a number, a blank, then
        // an expiry or an amount): all of it but its last four digits is
        // masked.
        size_t end = i;
        size_t last = i;
        std::string digits;
        while (end < units.size()) {
            if (isDigit(units[end].c)) {
                digits += units[end].c;
                last = end++;
                continue;
            }
            size_t gap = end;
            while (gap < units.size() && gap - end < size_t(kMaxSeparators) && isSeparator(units[gap]))
                ++gap;
            if (gap == end || gap >= units.size() || !isDigit(units[gap].c))
                break;
            end = gap;
        }
        if (digits.size() >= 12)
            spans.push_back({{units[i].begin, units[last].end}, kv::log::maskCard(digits)});
        i = last + 1;
    }
    return replaceSpans(text, spans);
}

std::string maskSentValues(std::string_view text, const SentValues& sent)
{
    const std::vector<Unit> units = decodeUnits(text);
    std::vector<std::pair<std::pair<size_t, size_t>, std::string>> spans;
    std::string number;
    for (char c : sent.cardNumber)
        if (isDigit(c))
            number += c;
    const std::string code(sent.cvv);
    const std::string password(sent.password);
    for (size_t k = 0; k < units.size();) {
        const bool boundaryBefore = k == 0 || !isAlnum(units[k - 1].c);
        size_t end = 0;
        if (!number.empty() && (end = matchAt(units, k, number, true))) {
        } else if (!password.empty() && (end = matchAt(units, k, password, false)) &&
                   (password.size() >= 6 ||
                    (boundaryBefore && (end >= units.size() || !isAlnum(units[end].c))))) {
            // Short passwords only where they stand alone: "abc" is not
            // masked inside every word that holds it.
        } else if (!code.empty() && (end = matchAt(units, k, code, false)) &&
                   (k == 0 || !isDigit(units[k - 1].c)) && (end >= units.size() || !isDigit(units[end].c))) {
            // A verification code stands alone, not inside a longer number.
        } else {
            end = 0;
        }
        if (end) {
            spans.push_back({{units[k].begin, units[end - 1].end}, "****"});
            k = end;
        } else {
            ++k;
        }
    }
    return scrubCardNumbers(replaceSpans(text, spans));
}

} // namespace kv::payment
