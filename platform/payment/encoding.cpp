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

std::string scrubCardNumbers(std::string_view text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            out += text[i++];
            continue;
        }
        // A run of digits, possibly grouped by single blanks or dashes.
        size_t end = i;
        std::string digits;
        size_t lastDigit = i;
        while (end < text.size()) {
            const char c = text[end];
            if (c >= '0' && c <= '9') {
                digits += c;
                lastDigit = end;
                ++end;
            } else if ((c == ' ' || c == '-') && end + 1 < text.size() && text[end + 1] >= '0' &&
                       text[end + 1] <= '9') {
                ++end;
            } else {
                break;
            }
        }
        if (digits.size() >= 12 && digits.size() <= 19) {
            out += kv::log::maskCard(digits);
            i = lastDigit + 1;
        } else {
            out.append(text.substr(i, lastDigit + 1 - i));
            i = lastDigit + 1;
        }
    }
    return out;
}

} // namespace kv::payment
