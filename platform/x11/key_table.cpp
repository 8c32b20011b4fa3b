/*
 * Builds the lock table once, as a function-local static, and judges a key event against all of
 * its rows: a row matches when its key list holds the keysym, every required modifier is held and,
 * if it asks, F7 is held.
 */
#include "kv/x11/key_table.h"

#include <X11/keysym.h>

namespace kv::x11 {

const std::vector<LockRow>& lockTable()
{
    static const std::vector<LockRow> table = {
        {{XK_F5}, 0, false, KeyVerdict::Swallow, "F5"},
        {{XK_Escape}, Ctrl, false, KeyVerdict::Swallow, "Ctrl+Esc"},
        {{XK_F4}, Alt, false, KeyVerdict::Swallow, "Alt+F4"},
        {{XK_Super_L, XK_Super_R}, 0, false, KeyVerdict::Swallow, "Super"},
        {{XK_Tab}, Alt, false, KeyVerdict::Swallow, "Alt+Tab"},
        {{XK_f}, Ctrl, false, KeyVerdict::Swallow, "Ctrl+F"},
        {{XK_o}, Ctrl, false, KeyVerdict::Swallow, "Ctrl+O"},
        {{XK_n}, Ctrl, false, KeyVerdict::Swallow, "Ctrl+N"},
        {{XK_p}, Ctrl | Alt | Shift, false, KeyVerdict::Operator, "Ctrl+Alt+Shift+P"},
        {{XK_p}, Ctrl | Shift, true, KeyVerdict::Operator, "F7+Ctrl+Shift+P"},
        {{XK_p}, Ctrl, false, KeyVerdict::Swallow, "Ctrl+P"},
    };
    return table;
}

KeyVerdict judgeKey(unsigned long keysym, unsigned held, bool f7Held)
{
    KeyVerdict verdict = KeyVerdict::Pass;
    for (const LockRow& row : lockTable()) {
        bool keyMatches = false;
        for (unsigned long k : row.keysyms)
            keyMatches = keyMatches || k == keysym;
        // Extra held modifiers never stop a match: Ctrl|Shift against required Ctrl gives (held &
        // Ctrl) == Ctrl, so Ctrl+Shift+P matches the Ctrl+P row.
        if (!keyMatches || (held & row.required) != row.required || (row.f7Held && !f7Held))
            continue;
        // An operator match wins wherever its row sits, so row order never changes the verdict.
        if (row.verdict == KeyVerdict::Operator)
            return KeyVerdict::Operator;
        verdict = KeyVerdict::Swallow;
    }
    return verdict;
}

} // namespace kv::x11
