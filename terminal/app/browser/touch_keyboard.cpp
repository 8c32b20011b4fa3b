/*
 * Builds an on-screen keyboard of push buttons from a table of key rows, either a full QWERTY
 * layout or a numeric pad, and sizes them to fill the widget. Each key's description in keys_, its
 * row in rowOf_ and its button in buttons_ share one index, which names the button "Key_<index>"
 * and is what keyDown and keyClick carry. Clicking a modifier toggles it in latched_ and Caps
 * toggles caps_; textFor turns an index into the text to type under those states. Layout runs at
 * construction and again on every resize.
 */
#include "kiostar/browser/touch_keyboard.h"

#include <QPushButton>

#include <algorithm>

namespace kiostar {

namespace {

using Key = TouchKeyboard::Key;

// The label shows the upper form only for a single letter, so "a" shows "A" but "1" shows "1". The
// width is in layout units, shared out against the row's total.
Key typing(const QString& lower, const QString& upper, int qtKey, int width = 2)
{
    Key k;
    k.label = upper.size() == 1 && upper[0].isLetter() ? upper : lower;
    k.qtKey = qtKey;
    k.text = lower;
    k.shiftedText = upper;
    k.width = width;
    return k;
}

// Both texts are the same, so Shift never changes what a control key types; an empty text, as for
// Backspace, types nothing.
Key control(const QString& label, int qtKey, const QString& text = {}, int width = 2)
{
    Key k;
    k.label = label;
    k.qtKey = qtKey;
    k.text = text;
    k.shiftedText = text;
    k.width = width;
    return k;
}

Key modifier(const QString& label, Qt::KeyboardModifier latch, int qtKey, int width)
{
    Key k = control(label, qtKey, {}, width);
    k.latch = latch;
    return k;
}

// Digit keys use their character code as the Qt key, which matches Qt's digit key codes; only the
// backtick gets Key_QuoteLeft. Letter keys use the upper-case code, as Qt's letter key codes do.
std::vector<std::vector<Key>> qwertyRows()
{
    std::vector<std::vector<Key>> rows(5);
    rows[0].push_back(control("Esc", Qt::Key_Escape));
    const QString digits = "`1234567890-=", shiftedDigits = "~!@#$%^&*()_+";
    for (int i = 0; i < digits.size(); ++i)
        rows[0].push_back(typing(digits.mid(i, 1), shiftedDigits.mid(i, 1),
                                 i == 0 ? int(Qt::Key_QuoteLeft) : int(digits[i].unicode())));
    rows[0].push_back(control(QStringLiteral("Back"), Qt::Key_Backspace, {}, 4));

    rows[1].push_back(control("Tab", Qt::Key_Tab, "\t", 3));
    for (QChar c : QStringLiteral("qwertyuiop"))
        rows[1].push_back(typing(QString(c), QString(c.toUpper()), c.toUpper().unicode()));
    rows[1].push_back(typing("[", "{", Qt::Key_BracketLeft));
    rows[1].push_back(typing("]", "}", Qt::Key_BracketRight));
    rows[1].push_back(typing("\\", "|", Qt::Key_Backslash, 3));

    rows[2].push_back(control("Caps", Qt::Key_CapsLock, {}, 4));
    for (QChar c : QStringLiteral("asdfghjkl"))
        rows[2].push_back(typing(QString(c), QString(c.toUpper()), c.toUpper().unicode()));
    rows[2].push_back(typing(";", ":", Qt::Key_Semicolon));
    rows[2].push_back(typing("'", "\"", Qt::Key_Apostrophe));
    rows[2].push_back(control("Enter", Qt::Key_Return, "\r", 4));

    rows[3].push_back(modifier("Shift", Qt::ShiftModifier, Qt::Key_Shift, 5));
    for (QChar c : QStringLiteral("zxcvbnm"))
        rows[3].push_back(typing(QString(c), QString(c.toUpper()), c.toUpper().unicode()));
    rows[3].push_back(typing(",", "<", Qt::Key_Comma));
    rows[3].push_back(typing(".", ">", Qt::Key_Period));
    rows[3].push_back(typing("/", "?", Qt::Key_Slash));
    rows[3].push_back(modifier("Shift", Qt::ShiftModifier, Qt::Key_Shift, 5));

    rows[4].push_back(modifier("Ctrl", Qt::ControlModifier, Qt::Key_Control, 3));
    rows[4].push_back(modifier("Alt", Qt::AltModifier, Qt::Key_Alt, 3));
    rows[4].push_back(typing(" ", " ", Qt::Key_Space, 14));
    rows[4].push_back(modifier("Alt", Qt::AltModifier, Qt::Key_Alt, 3));
    rows[4].push_back(modifier("Ctrl", Qt::ControlModifier, Qt::Key_Control, 3));
    rows[4].push_back(control(QString(QChar(0x2190)), Qt::Key_Left));
    rows[4].push_back(control(QString(QChar(0x2192)), Qt::Key_Right));
    return rows;
}

// Row 0 holds only Back; rows 1 to 3 take the grid from top to bottom, so 7 8 9 sits above 1 2 3.
std::vector<std::vector<Key>> numericRows()
{
    std::vector<std::vector<Key>> rows(5);
    const char* grid[] = {"789", "456", "123"};
    rows[0].push_back(control(QStringLiteral("Back"), Qt::Key_Backspace, {}, 6));
    for (int r = 0; r < 3; ++r)
        for (const char* c = grid[r]; *c; ++c)
            rows[r + 1].push_back(typing(QString(QChar(*c)), QString(QChar(*c)), *c));
    rows[4].push_back(typing("0", "0", Qt::Key_0, 2));
    rows[4].push_back(typing(".", ".", Qt::Key_Period, 2));
    rows[4].push_back(control("Enter", Qt::Key_Return, "\r", 2));
    return rows;
}

} // namespace

TouchKeyboard::TouchKeyboard(Layout layout, QWidget* parent)
    : QWidget(parent)
{
    const auto rows = layout == Layout::Qwerty ? qwertyRows() : numericRows();
    for (size_t r = 0; r < rows.size(); ++r) {
        for (const Key& k : rows[r]) {
            // Taken before the push, so the index is the key's position in keys_, rowOf_ and
            // buttons_ alike.
            const int index = static_cast<int>(keys_.size());
            keys_.push_back(k);
            rowOf_.push_back(static_cast<int>(r));
            auto* b = new QPushButton(k.label, this);
            b->setObjectName(QStringLiteral("Key_%1").arg(index));
            // Without focus, pressing a key leaves the keyboard focus where the typing goes.
            b->setFocusPolicy(Qt::NoFocus);
            b->setAutoRepeat(false);
            // The pressed signal comes before clicked, so keyDown carries the modifiers as they
            // were before this click toggles any of them.
            connect(b, &QPushButton::pressed, this, [this, index] { emit keyDown(index, latched_); });
            connect(b, &QPushButton::clicked, this, [this, index] {
                const Key& key = keys_[static_cast<size_t>(index)];
                if (key.latch != Qt::NoModifier)
                    latched_ ^= key.latch;
                if (key.qtKey == Qt::Key_CapsLock)
                    caps_ = !caps_;
                emit keyClick(index);
            });
            buttons_.push_back(b);
        }
    }
    layoutKeys();
}

void TouchKeyboard::releaseModifiers()
{
    latched_ = Qt::NoModifier;
}

QString TouchKeyboard::textFor(int index) const
{
    const Key& k = key(index);
    bool shifted = latched_.testFlag(Qt::ShiftModifier);
    // Caps flips Shift only for single letters: with Caps and Shift, "a" types "a", while "1"
    // under Caps alone still types "1".
    if (caps_ && k.text.size() == 1 && k.text[0].isLetter())
        shifted = !shifted;
    return shifted ? k.shiftedText : k.text;
}

void TouchKeyboard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutKeys();
}

void TouchKeyboard::layoutKeys()
{
    // Rows are pushed in order, so the last key's row plus one is the row count; with no keys it
    // stays 1, so the division cannot be by zero.
    const int rows = rowOf_.empty() ? 1 : rowOf_.back() + 1;
    const int rowHeight = std::max(1, height() / rows);
    size_t first = 0;
    for (int r = 0; r < rows; ++r) {
        size_t last = first;
        int units = 0;
        while (last < keys_.size() && rowOf_[last] == r)
            units += keys_[last++].width;
        int x = 0, used = 0;
        for (size_t i = first; i < last; ++i) {
            used += keys_[i].width;
            // Edges come from the running unit total, so the last key ends exactly at width(): at
            // width 960 and 30 units, a first key of width 2 ends at 64. With no units the key
            // fills the width.
            const int right = units ? width() * used / units : width();
            // The 1-pixel inset on every side leaves a 2-pixel gap between neighbouring keys and
            // rows.
            buttons_[i]->setGeometry(x + 1, r * rowHeight + 1, right - x - 2, rowHeight - 2);
            x = right;
        }
        first = last;
    }
}

} // namespace kiostar
