#include "kv/payment/encoding.h"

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

/// Length of a separator inside a written card number at @p pos (a blank,
/// dash, plus, dot or slash, or a blank, dash or plus percent-encoded), when
/// a digit follows it; 0 otherwise.
size_t separatorAt(std::string_view text, size_t pos)
{
    size_t length = 0;
    const char c = text[pos];
    if (c == ' ' || c == '-' || c == '+' || c == '.' || c == '/') {
        length = 1;
    } else if (c == '%' && pos + 2 < text.size() && text[pos + 1] == '2') {
        const char h = text[pos + 2];
        if (h == '0' || h == 'D' || h == 'd' || h == 'B' || h == 'b')
            length = 3;
    }
    if (length == 0 || pos + length >= text.size() || !isDigit(text[pos + length]))
        return 0;
    return length;
}

} // namespace

std::string scrubCardNumbers(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (!isDigit(text[i])) {
            out += text[i++];
            continue;
        }
        // A run of digits, possibly grouped by single separators. A run of
        // 12 digits or more may hold a card number, also when more digits
        // follow it (a number, a blank, then an expiry or an amount): all of
        // it but its last four digits is masked.
        size_t end = i;
        std::string digits;
        while (end < text.size()) {
            if (isDigit(text[end])) {
                digits += text[end++];
            } else if (const size_t sep = separatorAt(text, end)) {
                end += sep;
            } else {
                break;
            }
        }
        if (digits.size() >= 12)
            out += kv::log::maskCard(digits);
        else
            out.append(text.substr(i, end - i));
        i = end;
    }
    return out;
}

} // namespace kv::payment
