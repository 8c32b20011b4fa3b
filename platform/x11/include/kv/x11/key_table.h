#pragma once
// The lock table: which key events the desktop lock swallows and which open
// the back-office window. A row names the key of the event (an X keysym of
// the key's first level, so "p" for P with or without Shift), the modifiers
// that must be held, and whether F7 must be held too. Other modifiers may
// be held as well. Key presses and releases are judged alike.

#include <string>
#include <vector>

namespace kv::x11 {

/// Modifiers as the table names them (independent of the X modifier bits
/// they sit on).
enum HeldModifier : unsigned { Ctrl = 1u, Alt = 2u, Shift = 4u };

enum class KeyVerdict {
    Pass,     ///< the event goes on to the focused window
    Swallow,  ///< nobody sees the event
    Operator, ///< swallowed; the back-office window is asked for
};

struct LockRow {
    std::vector<unsigned long> keysyms; ///< any of these keys
    unsigned required = 0;              ///< HeldModifier bits that must be held
    bool f7Held = false;                ///< F7 must be held as well
    KeyVerdict verdict = KeyVerdict::Swallow;
    const char* text = "";              ///< the combination, for logs
};

const std::vector<LockRow>& lockTable();

/// The verdict of the whole table for an event of @p keysym with @p held
/// modifiers and F7 held or not: Operator when an operator row matches,
/// Swallow when another row does, Pass otherwise.
KeyVerdict judgeKey(unsigned long keysym, unsigned held, bool f7Held);

} // namespace kv::x11
