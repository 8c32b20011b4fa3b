#pragma once
// Hexadecimal digits, as the escapes and encodings of the tree read them
// (%XX in forms, \xHH in logged text, binary values in registry files).

namespace kv {

/// The value of one hexadecimal digit of either case; -1 for any other
/// character.
inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace kv
