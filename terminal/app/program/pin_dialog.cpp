/*
 * A frameless, always-on-top prompt that checks the operator PIN through OperatorPin. Whether a
 * PIN is set is read once, in the constructor. With no PIN the field and OK are hidden, and only
 * the console command and a Close button are shown. submit hands the entry to OperatorPin::check
 * and accepts on a match; otherwise the dialog stays open with a status line for an unreadable
 * hash, a wait or a wrong entry. The dialog is placed over its parent each time it is shown, and a
 * minimise ends it as Cancel does.
 */
#include "kiostar/program/pin_dialog.h"

#include "kiostar/program/operator_pin.h"

#include "kv/log.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kiostar {

// noPin_ is fixed here, so a PIN set at the console while the dialog is open does not change it.
OperatorPinDialog::OperatorPinDialog(OperatorPin& pin, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , pin_(pin)
    , noPin_(!pin.isSet())
{
    setObjectName("Dialog_OperatorPin");
    setWindowTitle(QStringLiteral("Operator PIN"));
    setMinimumWidth(380);

    // No title bar: the prompt draws its own border and heading.
    auto* frame = new QFrame(this);
    frame->setObjectName("Frame_Pin");
    frame->setFrameShape(QFrame::Box);
    frame->setLineWidth(2);
    auto* title = new QLabel(QStringLiteral("Operator PIN"), frame);
    title->setObjectName("Label_PinTitle");
    QFont heading = title->font();
    heading.setBold(true);
    heading.setPointSizeF(heading.pointSizeF() * 1.3);
    title->setFont(heading);

    prompt_ = new QLabel(noPin_ ? QStringLiteral("No operator PIN is set. Set one at the terminal's console:\n"
                                                 "Kiostar.exe --set-operator-pin")
                                : QStringLiteral("Operator PIN:"),
                         frame);
    prompt_->setObjectName("Label_PinPrompt");
    edit_ = new QLineEdit(frame);
    edit_->setObjectName("Edit_Pin");
    edit_->setEchoMode(QLineEdit::Password);
    // Without a PIN there is nothing to type, so the field is hidden.
    edit_->setVisible(!noPin_);
    status_ = new QLabel(frame);
    status_->setObjectName("Label_PinStatus");

    auto* buttons = new QDialogButtonBox(noPin_ ? QDialogButtonBox::Close
                                                : QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         frame);
    // OK exists only when a PIN is set, hence the null check.
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
        ok->setObjectName("Button_PinOK");
    // Close and Cancel get the same object name, so styles and tests find the dismiss button under
    // one name in both modes.
    QPushButton* cancel = buttons->button(noPin_ ? QDialogButtonBox::Close : QDialogButtonBox::Cancel);
    cancel->setObjectName("Button_PinCancel");
    // accepted comes only from OK; rejected comes from Cancel or Close.
    connect(buttons, &QDialogButtonBox::accepted, this, &OperatorPinDialog::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(16, 12, 16, 12);
    inner->addWidget(title);
    inner->addWidget(prompt_);
    inner->addWidget(edit_);
    inner->addWidget(status_);
    inner->addWidget(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
}

void OperatorPinDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // In the middle of the customer window, clear of the on-screen keyboard
    // along its bottom edge.
    if (QWidget* over = parentWidget(); over && over->isVisible()) {
        const QRect area = over->geometry();
        // Centred horizontally, with the dialog's middle a third of the way down the parent. For a
        // parent at top 0 and 900 high and a dialog 200 high, the top is 300 - 100 = 200. std::max
        // keeps the dialog at the parent's top when it is taller than two thirds of it.
        move(area.center().x() - width() / 2, area.top() + std::max(0, area.height() / 3 - height() / 2));
    }
    // Focus goes to the field only when a PIN is set and the field is shown.
    if (edit_->isVisible())
        edit_->setFocus(Qt::OtherFocusReason);
}

void OperatorPinDialog::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    // Minimised by anyone (a window manager's key or menu, another
    // program): it ends as "Cancel" does, after this event.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && isVisible()) {
        kv::log::info("The operator PIN prompt was minimised: it closes");
        // The reject is queued with a zero timer so that it runs after this event handler returns;
        // the second isVisible check drops it if the dialog closed in the meantime.
        QTimer::singleShot(0, this, [this] {
            if (isVisible())
                reject();
        });
    }
}

void OperatorPinDialog::submit()
{
    const QString entered = edit_->text();
    // The field is emptied before the check, so the entry does not stay in the widget whatever the
    // outcome.
    edit_->clear();
    // With no PIN set nothing is checked and the dialog stays open.
    if (noPin_)
        return;
    const OperatorPin::CheckResult result = pin_.check(entered);
    switch (result.outcome) {
    case OperatorPin::Outcome::Accepted:
        accept();
        return;
    case OperatorPin::Outcome::Unreadable:
        kv::log::error("The operator PIN file " + pin_.path().toStdString() + " holds no PIN hash");
        status_->setText(QStringLiteral("The stored PIN cannot be read."));
        return;
    case OperatorPin::Outcome::Waiting:
        // result.wait holds what the check reports as the remaining wait, shown in seconds.
        status_->setText(QStringLiteral("Too many wrong tries: wait %1 s.").arg(result.wait.count()));
        return;
    case OperatorPin::Outcome::Wrong:
        // A wrong entry that also starts a wait reports both; with no wait the message is just
        // "Wrong PIN."
        status_->setText(result.wait.count() > 0
                             ? QStringLiteral("Wrong PIN. Wait %1 s before the next try.").arg(result.wait.count())
                             : QStringLiteral("Wrong PIN."));
        return;
    }
}

} // namespace kiostar
