#pragma once
// Text escapes shared by the two window-message tools: one message per log
// line, and message bodies with line breaks on a command line.

#include "kv/hex.h"

#include <string>
#include <string_view>

namespace winmsgtool {

/// Makes @p data printable on one line: \r, \n, \t, \\, \0 and \xHH for
/// other control bytes.
inline std::string escape(std::string_view data)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

/// Reverses escape(). Unknown escapes keep their character.
inline std::string unescape(std::string_view text)
{
    using kv::hexValue;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
                out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
                i += 2;
            } else {
                out += 'x';
            }
            break;
        default: out += c;
        }
    }
    return out;
}

} // namespace winmsgtool
