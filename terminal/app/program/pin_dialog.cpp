#include "kiostar/program/pin_dialog.h"

#include "kiostar/program/operator_pin.h"

#include "kv/log.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kiostar {

OperatorPinDialog::OperatorPinDialog(OperatorPin& pin, QWidget* parent)
    : QDialog(parent)
    , pin_(pin)
    , noPin_(!pin.isSet())
{
    setObjectName("Dialog_OperatorPin");
    setWindowTitle(QStringLiteral("Operator PIN"));
    setWindowFlag(Qt::WindowStaysOnTopHint);

    prompt_ = new QLabel(noPin_ ? QStringLiteral("No operator PIN is set. Set one at the terminal's console:\n"
                                                 "Kiostar.exe --set-operator-pin")
                                : QStringLiteral("Operator PIN:"),
                         this);
    prompt_->setObjectName("Label_PinPrompt");
    edit_ = new QLineEdit(this);
    edit_->setObjectName("Edit_Pin");
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setVisible(!noPin_);
    status_ = new QLabel(this);
    status_->setObjectName("Label_PinStatus");

    auto* buttons = new QDialogButtonBox(noPin_ ? QDialogButtonBox::Close
                                                : QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         this);
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
        ok->setObjectName("Button_PinOK");
    QPushButton* cancel = buttons->button(noPin_ ? QDialogButtonBox::Close : QDialogButtonBox::Cancel);
    cancel->setObjectName("Button_PinCancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &OperatorPinDialog::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt_);
    layout->addWidget(edit_);
    layout->addWidget(status_);
    layout->addWidget(buttons);
}

void OperatorPinDialog::submit()
{
    const QString entered = edit_->text();
    edit_->clear();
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
        status_->setText(QStringLiteral("Too many wrong tries: wait %1 s.").arg(result.wait.count()));
        return;
    case OperatorPin::Outcome::Wrong:
        status_->setText(result.wait.count() > 0
                             ? QStringLiteral("Wrong PIN. Wait %1 s before the next try.").arg(result.wait.count())
                             : QStringLiteral("Wrong PIN."));
        return;
    }
}

} // namespace kiostar
