#pragma once
// The on-screen keyboards of the customer window: a QWERTY keyboard of 61
// keys (TouchKeyboard_Big, key index 25 is "P") and a numeric pad
// (TouchKeyboard_Small). Shift, Ctrl and Alt latch: a click holds the
// modifier until a key that types has been clicked. The keys never take the
// keyboard focus, so the page keeps it.

#include <QString>
#include <QWidget>

#include <vector>

class QPushButton;

namespace kiostar {

class TouchKeyboard : public QWidget {
    Q_OBJECT
public:
    enum class Layout { Qwerty, Numeric };
    /// What a key does.
    struct Key {
        QString label;
        int qtKey = 0;          ///< Qt::Key
        QString text;           ///< typed text (empty for keys that type none)
        QString shiftedText;    ///< with Shift latched
        Qt::KeyboardModifier latch = Qt::NoModifier; ///< Shift, Ctrl or Alt key
        int width = 2;          ///< in units of half a letter key
    };

    explicit TouchKeyboard(Layout layout, QWidget* parent = nullptr);

    int keyCount() const { return static_cast<int>(keys_.size()); }
    const Key& key(int index) const { return keys_.at(static_cast<size_t>(index)); }
    QPushButton* button(int index) const { return buttons_.at(static_cast<size_t>(index)); }
    /// The latched modifiers.
    Qt::KeyboardModifiers shiftState() const { return latched_; }
    /// Lets go of every latched modifier.
    void releaseModifiers();
    /// The text key @p index types now (Shift latched, Caps Lock on).
    QString textFor(int index) const;

signals:
    /// A key went down (modifiers: the latched state at that moment).
    void keyDown(int index, Qt::KeyboardModifiers shiftState);
    /// A key was clicked; a modifier key's click changes the latched state
    /// before this is sent.
    void keyClick(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutKeys();
    std::vector<Key> keys_;
    std::vector<int> rowOf_;
    std::vector<QPushButton*> buttons_;
    Qt::KeyboardModifiers latched_;
    bool caps_ = false;
};

} // namespace kiostar
