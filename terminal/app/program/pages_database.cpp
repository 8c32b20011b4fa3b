// The "Database" page of the back-office window: where the database server
// is and the terminal's login there.

#include "kiostar/program/pages.h"

#include "kiostar/db/session.h"
#include "kiostar/program/globals.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kiostar {

namespace {

// Gives the widget its object name and hands back the same pointer, so a widget can be created,
// named and stored in one expression; findChild looks widgets up by these names.
template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The buddy makes the ampersand letter in the caption a shortcut: Alt with that letter moves focus
// to the field.
QLabel* labelFor(QWidget* field, const QString& caption, QWidget* parent)
{
    auto* label = new QLabel(caption, parent);
    label->setBuddy(field);
    return label;
}

} // namespace

// Builds the server group, the status line and Save inside page; every field stays disabled until
// attach receives a session.
DatabasePage::DatabasePage(QWidget* page, QObject* parent)
    : QObject(parent)
    , page_(page)
{
    setObjectName("DatabasePage");
    auto* server = new QGroupBox(QStringLiteral("Database server"), page);
    serverIP_ = named(new QLineEdit(server), "Edit_DBServerIP");
    serverPort_ = named(new QSpinBox(server), "Spin_DBServerPort");
    // Covers every TCP port; QSpinBox clamps values outside the range, so a stored port outside it
    // is shown, and saved, clamped.
    serverPort_->setRange(0, 65535);
    // A port is a number, not an amount.
    serverPort_->setGroupSeparatorShown(false);
    userName_ = named(new QLineEdit(server), "Edit_DBServerUsername");
    password_ = named(new QLineEdit(server), "Edit_DBServerPassword");
    password_->setEchoMode(QLineEdit::Password);
    password_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));   // "•"

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->addRow(labelFor(serverIP_, QStringLiteral("Server &address:"), server), serverIP_);
    form->addRow(labelFor(serverPort_, QStringLiteral("&Port:"), server), serverPort_);
    form->addRow(labelFor(userName_, QStringLiteral("&User name:"), server), userName_);
    form->addRow(labelFor(password_, QStringLiteral("Pass&word:"), server), password_);
    server->setLayout(form);

    // Red wrapping text for the session's last error; with stretch factor 1 it takes the spare
    // width and pushes Save to the right edge.
    status_ = named(new QLabel(page), "Label_DatabaseStatus");
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: #b00000;"));
    save_ = named(new QPushButton(QStringLiteral("Save"), page), "Button_SaveDatabaseSettings");
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(status_, 1);
    saveRow->addWidget(save_);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(server);
    layout->addLayout(saveRow);
    layout->addStretch();

    QWidget::setTabOrder(serverIP_, serverPort_);
    QWidget::setTabOrder(serverPort_, userName_);
    QWidget::setTabOrder(userName_, password_);
    QWidget::setTabOrder(password_, save_);
    connect(save_, &QPushButton::clicked, this, [this] { Button_SaveDatabaseSettingsClick(); });
    // Starts detached: every field and Save disabled, and the fields left empty.
    attach(nullptr);
}

// Can be called again to swap sessions; a null session disables the controls but leaves their last
// text in place, while a non-null one reloads the fields from it.
void DatabasePage::attach(db::DbSession* session)
{
    session_ = session;
    for (QWidget* w : {static_cast<QWidget*>(serverIP_), static_cast<QWidget*>(serverPort_),
                       static_cast<QWidget*>(userName_), static_cast<QWidget*>(password_),
                       static_cast<QWidget*>(save_)})
        w->setEnabled(session_ != nullptr);
    if (session_)
        showFields();
}

// Needs a non-null session_; attach and the save handler check that before calling.
void DatabasePage::showFields()
{
    const db::DbPageFields& f = session_->pageFields();
    serverIP_->setText(f.serverIP);
    serverPort_->setValue(f.serverPort);
    userName_->setText(f.userName);
    password_->setText(f.password);
}

// Reads the widgets, not the session, so it returns what the operator typed; the port is always
// within 0 to 65535.
db::DbPageFields DatabasePage::fields() const
{
    db::DbPageFields f;
    f.serverIP = serverIP_->text();
    f.serverPort = serverPort_->value();
    f.userName = userName_->text();
    f.password = password_->text();
    return f;
}

void DatabasePage::Button_SaveDatabaseSettingsClick()
{
    if (!session_)
        return;
    // Saving closes an open session: the next show of the front end or
    // look-up connects with the new settings. The session's error already
    // says that the settings were not saved, and why.
    const bool saved = session_->Button_SaveDatabaseSettingsClick(fields());
    // Reloads from what the session holds after the call, so the fields show the stored settings
    // whether or not saving succeeded.
    showFields();
    // An empty text on success clears an error left from an earlier attempt.
    status_->setText(saved ? QString() : session_->lastError());
}

} // namespace kiostar
