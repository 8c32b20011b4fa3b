// The "WB Setup" page of the back-office window and the two settings it
// stores that sit on other pages (the currency on the price-plan page, the
// automatic printing switch on the print page).

#include "kiostar/program/pages.h"

#include "kiostar/settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kiostar {

namespace {

// Ticket codes shorter than 8 or longer than 32 characters are not issued
// (the database session holds a sale to that range), so the field offers
// only lengths that are really used.
constexpr int kMinTicketLength = 8;
// A stored length outside the range is shown clamped by the spin box, e.g. 40 appears as 32, and
// Save then writes 32.
constexpr int kMaxTicketLength = 32;

template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Right-aligned labels and fields that take the full width; the layout has no parent until
// setLayout or addLayout takes ownership.
QFormLayout* formLayout()
{
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    return form;
}

QLabel* labelFor(QWidget* field, const QString& caption, QWidget* parent)
{
    auto* label = new QLabel(caption, parent);
    label->setBuddy(field);
    return label;
}

// An empty memo gives an empty list, not one empty line; otherwise every newline splits, so a
// trailing newline adds an empty last line, which the join in showFields turns back into that
// newline.
QStringList memoLines(const QPlainTextEdit* memo)
{
    const QString text = memo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// QTabWidget::widget returns nullptr for an index with no tab, so wbSetup needs at least three
// tabs when the constructor runs.
QWidget* tab(QTabWidget* tabs, int index)
{
    return tabs->widget(index);
}

} // namespace

// Also gives timeAndPrice and printSetup their layouts and contents; PrintSetupPage's constructor
// finds the automatic printing box and the vertical layout made here, so this one has to run
// first.
WBSetupPage::WBSetupPage(QTabWidget* wbSetup, QWidget* timeAndPrice, QWidget* printSetup, QObject* parent)
    : QObject(parent)
{
    setObjectName("WBSetupPage");

    // "Settings": payment means, venue, tickets.
    QWidget* settings = tab(wbSetup, 0);
    auto* means = new QGroupBox(QStringLiteral("Payment means"), settings);
    coin_ = named(new QCheckBox(QStringLiteral("Coin"), means), "chk_Coin");
    bill_ = named(new QCheckBox(QStringLiteral("Bill"), means), "chk_Bill");
    creditCard_ = named(new QCheckBox(QStringLiteral("Credit card"), means), "chk_CreditCard");
    auto* meansRow = new QHBoxLayout(means);
    meansRow->addWidget(coin_);
    meansRow->addWidget(bill_);
    meansRow->addWidget(creditCard_);
    meansRow->addStretch();

    auto* venue = new QGroupBox(QStringLiteral("Venue"), settings);
    location_ = named(new QLineEdit(venue), "Edit_Location");
    auto* venueForm = formLayout();
    auto* locationLabel = labelFor(location_, QStringLiteral("&Location:"), venue);
    venueForm->addRow(locationLabel, location_);
    venue->setLayout(venueForm);

    auto* tickets = new QGroupBox(QStringLiteral("Tickets"), settings);
    ticketLength_ = named(new QSpinBox(tickets), "Spin_TicketLength");
    ticketLength_->setRange(kMinTicketLength, kMaxTicketLength);
    ticketLength_->setSuffix(QStringLiteral(" characters"));
    prefixAllowed_ = named(new QCheckBox(QStringLiteral("Use prefix for ticket code"), tickets), "chk_Prefix");
    prefix_ = named(new QLineEdit(tickets), "Edit_Prefix");
    prefix_->setMaximumWidth(200);
    prefixLabel_ = named(labelFor(prefix_, QStringLiteral("Prefix:"), tickets), "Label_Prefix");
    printButton_ = named(new QCheckBox(QStringLiteral("Show a print button with the receipt"), tickets),
                         "Check_PrintButtonReceipt");
    auto* ticketForm = formLayout();
    auto* lengthLabel = labelFor(ticketLength_, QStringLiteral("Ticket code &length:"), tickets);
    ticketForm->addRow(lengthLabel, ticketLength_);
    ticketForm->addRow(QString(), prefixAllowed_);
    ticketForm->addRow(prefixLabel_, prefix_);
    ticketForm->addRow(QString(), printButton_);
    tickets->setLayout(ticketForm);

    // The two groups' fields start in one column.
    int labelWidth = 0;
    // Every one of the three labels gets the widest size hint, e.g. hints of 60, 130 and 45 pixels
    // make all three 130 wide, because each form layout aligns its labels only within itself.
    for (QLabel* label : {locationLabel, lengthLabel, prefixLabel_})
        labelWidth = std::max(labelWidth, label->sizeHint().width());
    for (QLabel* label : {locationLabel, lengthLabel, prefixLabel_}) {
        label->setMinimumWidth(labelWidth);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }

    auto* settingsLayout = new QVBoxLayout(settings);
    settingsLayout->addWidget(means);
    settingsLayout->addWidget(venue);
    settingsLayout->addWidget(tickets);
    settingsLayout->addStretch();

    // "Ticket Texts": what the printed ticket says above and below the code.
    QWidget* texts = tab(wbSetup, 1);
    receiptTitle_ = named(new QLineEdit(texts), "Edit_ReceiptTitle");
    header_ = named(new QPlainTextEdit(texts), "Memo_ReceiptHeader");
    footer_ = named(new QPlainTextEdit(texts), "Memo_ReceiptFooter");
    auto* textsForm = formLayout();
    textsForm->addRow(labelFor(receiptTitle_, QStringLiteral("Ticket &title:"), texts), receiptTitle_);
    textsForm->addRow(labelFor(header_, QStringLiteral("Ticket &header:"), texts), header_);
    textsForm->addRow(labelFor(footer_, QStringLiteral("Ticket &footer:"), texts), footer_);
    texts->setLayout(textsForm);

    // "Terms of Use": shown to customers before they buy, when ticked.
    QWidget* termsTab = tab(wbSetup, 2);
    showTerms_ = named(new QCheckBox(QStringLiteral("Show Terms of Use"), termsTab), "chk_TermsOfUse");
    terms_ = named(new QPlainTextEdit(termsTab), "Memo_TermsOfUse");
    auto* termsLayout = new QVBoxLayout(termsTab);
    termsLayout->addWidget(showTerms_);
    termsLayout->addWidget(terms_);

    // Below the tabs: the one "Save" of the whole page, and what went wrong.
    QWidget* page = wbSetup->parentWidget();
    status_ = named(new QLabel(page), "Label_WBSetupStatus");
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: #b00000;"));
    save_ = named(new QPushButton(QStringLiteral("Save"), page), "Button_Save");
    auto* saveRow = new QHBoxLayout;
    saveRow->addWidget(status_, 1);
    saveRow->addWidget(save_);
    // The widget around the tab widget must already have a QVBoxLayout; the static_cast relies on
    // that.
    static_cast<QVBoxLayout*>(page->layout())->addLayout(saveRow);

    // The currency, stored as soon as the operator leaves the field.
    currency_ = named(new QLineEdit(timeAndPrice), "Edit_Currency");
    currency_->setMaximumWidth(120);
    auto* currencyForm = formLayout();
    currencyForm->addRow(labelFor(currency_, QStringLiteral("&Currency:"), timeAndPrice), currency_);
    auto* currencyLayout = new QVBoxLayout(timeAndPrice);
    currencyLayout->addLayout(currencyForm);
    currencyLayout->addStretch();

    // Printing a ticket without being asked, stored by "Save" of "WB Setup".
    autoPrint_ = named(new QCheckBox(QStringLiteral("automatically print receipt"), printSetup),
                       "Check_AutomaticallyPrint");
    auto* printNote = new QLabel(QStringLiteral("Stored with the \"Save\" button of the \"WB Setup\" page."),
                                 printSetup);
    printNote->setEnabled(false);
    auto* printLayout = new QVBoxLayout(printSetup);
    // The box is item 0 here and the note item 1; PrintSetupPage looks the box up by object name
    // and inserts its printer row between them.
    printLayout->addWidget(autoPrint_);
    printLayout->addWidget(printNote);
    printLayout->addStretch();

    // Tab order follows the reading order of each tab.
    QWidget::setTabOrder(coin_, bill_);
    QWidget::setTabOrder(bill_, creditCard_);
    QWidget::setTabOrder(creditCard_, location_);
    QWidget::setTabOrder(location_, ticketLength_);
    QWidget::setTabOrder(ticketLength_, prefixAllowed_);
    QWidget::setTabOrder(prefixAllowed_, prefix_);
    QWidget::setTabOrder(prefix_, printButton_);
    QWidget::setTabOrder(printButton_, save_);
    QWidget::setTabOrder(receiptTitle_, header_);
    QWidget::setTabOrder(header_, footer_);
    QWidget::setTabOrder(showTerms_, terms_);
    // Tab moves on from a memo instead of typing a tab into a ticket text.
    for (QPlainTextEdit* memo : {header_, footer_, terms_})
        memo->setTabChangesFocus(true);

    // Every control that setAttached switches together, including the fields placed on the
    // price-plan and print pages and the prefix label.
    controls_ = {coin_, bill_, creditCard_, location_, ticketLength_, prefixAllowed_, prefixLabel_, prefix_,
                 printButton_, receiptTitle_, header_, footer_, showTerms_, terms_, save_, currency_, autoPrint_};

    connect(prefixAllowed_, &QCheckBox::toggled, this, [this] { chk_PrefixClick(); });
    connect(showTerms_, &QCheckBox::toggled, this, [this] { chk_TermsOfUseClick(); });
    connect(save_, &QPushButton::clicked, this, [this] { Button_SaveClick(); });
    // editingFinished comes on Enter or when focus leaves; currency_ is also part of fields(), so
    // Save writes it too.
    connect(currency_, &QLineEdit::editingFinished, this, [this] { Edit_CurrencyExit(); });
    // Starts disabled; the prefix and terms rules are skipped since everything is off anyway.
    setAttached(false);
}

void WBSetupPage::attach(SettingsModel* model)
{
    // Signals from the previous model to this page are dropped first, so a load in a model no
    // longer attached cannot overwrite the fields, and attaching the same model again does not
    // connect settingsLoaded twice.
    if (model_)
        disconnect(model_, nullptr, this, nullptr);
    model_ = model;
    if (model_) {
        // Each later load of the model refreshes the fields.
        connect(model_, &SettingsModel::settingsLoaded, this, [this] { showFields(); });
        showFields();
    }
    // Runs after showFields: the rules there saw the boxes still disabled and switched prefix and
    // terms off; enabling all controls and re-running the rules corrects that.
    setAttached(model_ != nullptr);
}

void WBSetupPage::setAttached(bool attached)
{
    // Enabling every control also enables prefix_ and terms_ whatever their boxes say, so the two
    // rules below narrow that again.
    for (QWidget* w : controls_)
        w->setEnabled(attached);
    if (attached) {
        chk_PrefixClick();
        chk_TermsOfUseClick();
    }
}

// Needs a non-null model_; it is called only from attach and from the settingsLoaded connection
// made there.
void WBSetupPage::showFields()
{
    const SettingsFields& f = model_->fields();
    coin_->setChecked(f.coin);
    bill_->setChecked(f.bill);
    creditCard_->setChecked(f.creditCard);
    location_->setText(f.location);
    ticketLength_->setValue(f.ticketLength);
    prefix_->setText(f.prefix);
    prefixAllowed_->setChecked(f.prefixAllowed);
    receiptTitle_->setText(f.receiptTitle);
    printButton_->setChecked(f.printButtonReceipt);
    autoPrint_->setChecked(f.automaticallyPrint);
    // Lines are joined with newlines; memoLines splits them back on Save.
    header_->setPlainText(f.receiptHeader.join(QLatin1Char('\n')));
    footer_->setPlainText(f.receiptFooter.join(QLatin1Char('\n')));
    terms_->setPlainText(f.termsOfUse.join(QLatin1Char('\n')));
    showTerms_->setChecked(f.showTermsOfUse);
    currency_->setText(f.currency);
    // Setting a box to the state it has raises no signal: apply the rules.
    chk_PrefixClick();
    chk_TermsOfUseClick();
}

SettingsFields WBSetupPage::fields() const
{
    // Starting from the model's fields keeps any member this page has no control for at its stored
    // value; without a model the defaults are used.
    SettingsFields f = model_ ? model_->fields() : SettingsFields{};
    f.coin = coin_->isChecked();
    f.bill = bill_->isChecked();
    f.creditCard = creditCard_->isChecked();
    f.location = location_->text();
    f.ticketLength = ticketLength_->value();
    f.prefix = prefix_->text();
    f.prefixAllowed = prefixAllowed_->isChecked();
    f.receiptTitle = receiptTitle_->text();
    f.printButtonReceipt = printButton_->isChecked();
    f.automaticallyPrint = autoPrint_->isChecked();
    f.receiptHeader = memoLines(header_);
    f.receiptFooter = memoLines(footer_);
    f.termsOfUse = memoLines(terms_);
    f.showTermsOfUse = showTerms_->isChecked();
    f.currency = currency_->text();
    return f;
}

void WBSetupPage::showStatus(const QString& text)
{
    status_->setText(text);
}

void WBSetupPage::Button_SaveClick()
{
    if (!model_)
        return;
    // The printer list belongs to the print page; its choice is stored only
    // while an entry is selected.
    std::optional<QString> printer;
    // The list is searched by object name among the descendants of the automatic printing box's
    // parent, the print page; without PrintSetupPage there is no such list and the printer stays
    // unset.
    if (auto* printers = autoPrint_->parentWidget()->findChild<QComboBox*>(QStringLiteral("ComboBox_Printers"));
        printers && printers->currentIndex() >= 0)
        printer = printers->currentText();
    // An empty status on success clears a message from an earlier failed save.
    if (model_->Button_SaveClick(fields(), printer))
        showStatus({});
    else
        showStatus(QStringLiteral("Not saved: ") + model_->lastError());
}

void WBSetupPage::Edit_CurrencyExit()
{
    // Sends only the currency text; while detached the edit is ignored.
    if (model_)
        model_->Edit_CurrencyExit(currency_->text());
}

void WBSetupPage::chk_PrefixClick()
{
    // Checking isEnabled keeps the prefix off while the page is detached, even with the box
    // ticked.
    const bool on = prefixAllowed_->isChecked() && prefixAllowed_->isEnabled();
    prefix_->setEnabled(on);
    prefixLabel_->setEnabled(on);
}

void WBSetupPage::chk_TermsOfUseClick()
{
    // Same rule as the prefix: the terms text is editable only while its box is both ticked and
    // enabled.
    terms_->setEnabled(showTerms_->isChecked() && showTerms_->isEnabled());
}

} // namespace kiostar
