#pragma once
// The prompt for the operator PIN in front of the back-office window. With no
// PIN set yet it asks for a new one twice and stores it; otherwise it checks
// the one entered. It is not modal: the terminal keeps serving its customers
// and companion programs while it is open.

#include <QDialog>

class QLabel;
class QLineEdit;

namespace kiostar {

class OperatorPin;

class OperatorPinDialog : public QDialog {
    Q_OBJECT
public:
    explicit OperatorPinDialog(OperatorPin& pin, QWidget* parent = nullptr);

    /// True while it asks for a new PIN (none was set).
    bool choosing() const { return choosing_; }
    /// Checks (or stores) what was typed; accepts on success, else says why
    /// and clears the fields. The "OK" button runs this.
    void submit();

private:
    OperatorPin& pin_;
    bool choosing_ = false;
    QLabel* prompt_;
    QLabel* status_;
    QLineEdit* edit_;
    QLineEdit* confirm_;
};

} // namespace kiostar
