#pragma once
// The prompt for the operator PIN in front of the back-office window: it
// checks the PIN entered. The PIN is never chosen here (whoever stands at the
// terminal could): with none set the prompt says how to set one at the
// console and offers only "Close". It is not modal: the terminal keeps
// serving its customers and companion programs while it is open.
//
// It opens as a frameless child window of the customer window when there is
// one (over it, the desktop still locked), so no window manager gives it a
// title bar with a minimise button. Minimised, closed or unmapped by anyone,
// it ends as "Cancel" does: the back office stays shut and whoever opened
// the prompt brings the customer window back.

#include <QDialog>

class QLabel;
class QLineEdit;

namespace kiostar {

class OperatorPin;

class OperatorPinDialog : public QDialog {
    Q_OBJECT
public:
    explicit OperatorPinDialog(OperatorPin& pin, QWidget* parent = nullptr);

    /// True when no PIN is set: the prompt only says so.
    bool noPin() const { return noPin_; }
    /// Checks what was typed; accepts on success, else says why and clears
    /// the field. The "OK" button runs this.
    void submit();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    OperatorPin& pin_;
    bool noPin_ = false;
    QLabel* prompt_;
    QLabel* status_;
    QLineEdit* edit_;
};

} // namespace kiostar
