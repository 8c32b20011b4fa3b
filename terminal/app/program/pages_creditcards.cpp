// The "Credit Cards" page of the back-office window.

#include "kiostar/program/credit_cards_page.h"

#include "kiostar/gateways/gateways.h"
#include "kiostar/orders/card_charger.h"

#include "kv/log.h"
#include "kv/payment/charge.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <map>

namespace kiostar {

namespace {

// Builds the back-office page where the card payment gateway is chosen and its primary record is
// edited, saved and enabled. The combo box's index is the gateway choice. Combo_GatewayClick
// clears the fields, refills them through ConfigureGatewayFields from the stored record with that
// choice, and shows the PayPal group, the merchant account group or neither, with labels, currency
// and note to match. Saving builds a whole GatewayRecord from the widgets and hands it to the
// GatewayStore. attachCharger links the Test Mode box and the reply log to a CardCharger. Without
// a store, the page is disabled and the record handlers return early.
template <typename W>
W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The buddy lets a mnemonic in the text, as in "&Gateway:", move focus to that widget.
QLabel* label(const char* name, const QString& text, QWidget* parent, QWidget* buddy = nullptr)
{
    auto* l = named(new QLabel(text, parent), name);
    if (buddy)
        l->setBuddy(buddy);
    return l;
}

void masked(QLineEdit* edit)
{
    // Hides the typed text. The style sheet sets the character shown in its place.
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
}

// Order matters: ConfigureGatewayFields finds a record's currency by its exact, case-sensitive
// position here. A code that is not listed leaves the box as it was.
const QStringList kCurrencies = {"USD", "EUR", "AUD", "CAD", "GBP", "JPY", "NZD", "THB"};
const QString kNotConfigured = QStringLiteral("Not Configured");
const QString kApiNoteModes23 =
    QStringLiteral("Please type the PayPal API username, API password and a certificate path on the hard drive");

// Notes keyed by gateway choice index, built once on the first call and shared after that. Choices
// with no note have no entry.
const std::map<int, QString>& notes()
{
    static const std::map<int, QString> table = {
        {10, R"(PayFlowPro :: The default "Partner" special field is set to "VeriSign". To use it with PayPal, please Add Special Field "Partner=PayPal" (without quotes))"},
        {12, R"(ViaKlix :: The "ssl_merchant_id" provided by ViaKlix/Nova is your MerchantLogin, and "ssl_merchant_pin" is your MerchantPassword. If provided with an "ssl_user_id", set it with the Add Special Field)"},
        {19, R"(BankOfAmerica :: You must set the HTTP Referer header to one of the URLs that you allow in your Bank of America store security settings. For example Add Config Field "referer=https://www.yourstore.com/" (without quotes))"},
        {21, R"(MerchantAnywhere :: Use the "RegKey" provided by MerchantAnywhere as your password.)"},
        {27, R"(PayFuse :: User "Name" is a Merchant Login, and "password" is a Merchant Password. However, you will also need to set your "Alias" in the "MerchantAlias" configration setting. For instance: Add Config Field "MerchantAlias=myalias" (without quotes))"},
        {29, R"(Orbital :: To configure this gateway please note that your merchant/group Id is your Merchant Login, and your Bank Id (BIN) will be your password. The Terminal Id is defaulted to "001" (but can be changed via in Config).)"},
        {30, R"(LinkPoint :: Your Merchant Login will be the "ConfigFile" provided by Linkpoint. This gateway requires a client certificate, which can be set using the SSL Certificate properties.)"},
        {31, R"(Moneris :: Place your Moneris generated IDs as: Merchant login = DirectPost ID (ps_store_id) and Merchant Password = DirectPost Key (hpp_key).  Log into your Moneris e-Select plus account. Click on Admin. Click on DirectPost Config. Generate a New Configuration. NOTE THE GENERATED IDs. Setup the following fields: Default Transaction:Purchase, DirectPost Response Method:Displayed as key/value pairs on our server.  Optional Response Fields:Transaction Number:NO, ECI:NO)"},
        {37, R"(PRIGate :: Use the "RegKey" provided by PRIGate as your password.)"},
        {39, R"(Optimal :: The Optimal Gateway requires an additional "account" field, which must be added with the Add Special Field like "account=your_merchant_account_number" (without quotes))"},
        {42, R"(FirstData :: Your Merchant Login will be the "ConfigFile" provided by FirstData/Linkpoint. This gateway requires a client certificate, which can be set using the SSL Certificate properties.)"},
        {43, R"(YourPay :: Your Merchant Login will be the "ConfigFile" provided by YourPay/Linkpoint. This gateway requires a client certificate, which can be set using the SSL Certificate properties.)"},
        {49, R"(PayStream :: For this gateway, you will receive a "MerchantID", "CustomerID", "ZoneID", and "Username" from PayStream. The "MerchantID" is your Merchant Login, but the remaining fields must be added to the request using the Add Special Field)"},
        {51, R"(Chase :: Your Merchant Login will be the "ConfigFile" provided by Chase/Linkpoint. This gateway requires a client certificate, which can be set using the SSL Certificate properties.)"},
        {54, R"(WorldPay :: You may change the current currency for the transaction by modifying the "currency" special field. The default value is "USD".  For example Add Special Field "currency=GBP" (without quotes))"},
        {55, R"(TransactionCentral :: Use the "RegKey" provided by TransactionCentral as your password.)"},
        {56, R"(Paygea :: Your Merchant Login will be the email address used to identify you to Paygea. In addition, some configurations may require the "sps_ipaddress" special field, which should contain the customer's IP address.  For example Add Special Field "sps_ipaddress=200.100.10.10" (without quotes))"},
        {61, R"(MyVirtualMerchant :: The "ssl_merchant_id" provided by Elavon is your MerchantLogin, and "ssl_merchant_pin" is your MerchantPassword. If provided with an "ssl_user_id", set it with the AddSpecialField method.  For example Add Special Field "ssl_user_id=5468435153" (without quotes))"},
        {71, R"(WorldPayXML :: WorldPay requires you to set the TerminalId configuration setting with the Installation Id provided to you by Worldpay.)"},
    };
    return table;
}

// A linear search, used for small literal sets of choice indexes.
bool oneOf(int value, std::initializer_list<int> set)
{
    for (int v : set)
        if (v == value)
            return true;
    return false;
}

/// Calls @p click when @p label is clicked.
class ClickFilter : public QObject {
public:
    ClickFilter(QObject* parent, std::function<void()> click)
        : QObject(parent)
        , click_(std::move(click))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Every mouse release on the watched object is consumed and runs the callback. All other
        // events pass through.
        if (event->type() == QEvent::MouseButtonRelease) {
            click_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> click_;
};

} // namespace

QString CreditCardsPage::GatewayNote(int index)
{
    // Choice 64 shares the note of choice 31. An index with no note gives an empty string, which
    // also blanks the "Please note:" title in Combo_GatewayClick.
    if (index == 64)
        index = 31;
    const auto it = notes().find(index);
    return it == notes().end() ? QString() : it->second;
}

CreditCardsPage::CreditCardsPage(QWidget* page, QWidget* form, QObject* parent)
    : QObject(parent)
    , page_(page)
    , form_(form)
{
    setObjectName("CreditCardsPage");

    // Choice and currency.
    gateway_ = named(new QComboBox(page), "Combo_Gateway");
    // Item positions double as the GatewayID saved in each record, so a saved record reads back as
    // whichever entry GatewayChoices() has at that position.
    gateway_->addItems(GatewayChoices());
    gateway_->setMaxVisibleItems(20);
    currency_ = named(new QComboBox(page), "Combo_GatewayCurrency");
    currency_->addItems(kCurrencies);
    currencyLabel_ = label("Label_CurrencyCode", QStringLiteral("Currency Code"), page, currency_);
    auto* choiceRow = new QHBoxLayout;
    choiceRow->addWidget(label("Label_GatewayChoice", QStringLiteral("&Gateway:"), page, gateway_));
    choiceRow->addWidget(gateway_, 1);
    choiceRow->addSpacing(12);
    choiceRow->addWidget(currencyLabel_);
    choiceRow->addWidget(currency_);

    // PayPal.
    groupPayPal_ = named(new QGroupBox(QStringLiteral("PayPal"), page), "Group_PayPal");
    apiUser_ = named(new QLineEdit(groupPayPal_), "txtApiUser");
    apiUserLabel_ = label("Label_ApiUser", QStringLiteral("API Username"), groupPayPal_, apiUser_);
    apiPass_ = named(new QLineEdit(groupPayPal_), "txtApiPass");
    masked(apiPass_);
    apiPassLabel_ = label("Label_ApiPass", QStringLiteral("API Password"), groupPayPal_, apiPass_);
    // Starts with a default path. ResetGatewayFields clears it and ConfigureGatewayFields replaces
    // it with the record's value.
    certPath_ = named(new QLineEdit(QStringLiteral("c:\\Korvellin\\Quorlen\\cert_key_pem.txt"), groupPayPal_),
                      "txtCertPath");
    apiCertLabel_ = label("Label_ApiCert", QStringLiteral("API Certificate (PEM)"), groupPayPal_, certPath_);
    certPass_ = named(new QLineEdit(groupPayPal_), "txtCertPass");
    masked(certPass_);
    // Hidden, but it is still filled from and saved to the record's CertificatePass when the
    // choice is PayPal.
    certPass_->setVisible(false);
    apiNote_ = label("Label_CCAPINote",
                     QStringLiteral("Please type PayPal API username, API password and certificate path on hard drive"),
                     groupPayPal_);
    apiNote_->setWordWrap(true);
    standard_ = named(new QCheckBox(QStringLiteral("Website Payments Standard"), groupPayPal_),
                      "Check_WebsitePaymentsStandard");
    pro_ = named(new QCheckBox(QStringLiteral("Website Payments Pro"), groupPayPal_), "Check_WebsitePaymentsPro");
    express_ = named(new QCheckBox(QStringLiteral("Express Checkout"), groupPayPal_), "Check_ExpressCheckout");
    publicPort_ = named(new QLineEdit(QStringLiteral("83"), groupPayPal_), "Edit_PublicPort");
    // Hidden. It holds the record's PayPalPort, stays 83 until a record supplies a non-blank port,
    // and is saved with every record.
    publicPort_->setVisible(false);
    auto* payPalGrid = new QGridLayout(groupPayPal_);
    payPalGrid->addWidget(apiUserLabel_, 0, 0);
    payPalGrid->addWidget(apiUser_, 0, 1);
    payPalGrid->addWidget(apiPassLabel_, 1, 0);
    payPalGrid->addWidget(apiPass_, 1, 1);
    payPalGrid->addWidget(apiCertLabel_, 2, 0);
    payPalGrid->addWidget(certPath_, 2, 1);
    payPalGrid->addWidget(apiNote_, 3, 0, 1, 2);
    auto* modes = new QHBoxLayout;
    modes->addWidget(standard_);
    modes->addWidget(pro_);
    modes->addWidget(express_);
    modes->addStretch();
    payPalGrid->addLayout(modes, 4, 0, 1, 2);
    payPalGrid->setColumnStretch(1, 1);

    // Card gateways.
    groupGateways_ = named(new QGroupBox(QStringLiteral("Merchant account"), page), "Group_Gateways");
    merchantLogin_ = named(new QLineEdit(groupGateways_), "Edit_MerchantLogin");
    merchLoginLabel_ = label("Label_MerchLogin", QStringLiteral("Merchant Login"), groupGateways_, merchantLogin_);
    merchantPass_ = named(new QLineEdit(groupGateways_), "Edit_MerchantPass");
    masked(merchantPass_);
    merchPassLabel_ = label("Label_MerchPass", QStringLiteral("Merchant Password"), groupGateways_, merchantPass_);
    merchantPem_ = named(new QLineEdit(groupGateways_), "Edit_MerchantPEM");
    merchantPemLabel_ = label("Label_MerchantPEM", QStringLiteral("Cert PEM"), groupGateways_, merchantPem_);
    certSubject_ = named(new QLineEdit(groupGateways_), "Edit_MerchantCertSubject");
    certSubjectLabel_ =
        label("Label_MerchantCertSubject", QStringLiteral("Cert Pass"), groupGateways_, certSubject_);
    special_ = named(new QCheckBox(QStringLiteral("Add Special Field (If required)"), groupGateways_), "Check_GtwSpecial");
    specialField_ = named(new QLineEdit(groupGateways_), "Edit_GatewaySpecial");
    config_ = named(new QCheckBox(QStringLiteral("Add Config Field (If required)"), groupGateways_), "Check_GtwConfig");
    configField_ = named(new QLineEdit(groupGateways_), "Edit_GatewayConfig");
    testUrl_ = named(new QCheckBox(QStringLiteral("Change payment gateway to URL:"), groupGateways_),
                     "Check_GatewayTestURL");
    testUrlField_ = named(new QLineEdit(groupGateways_), "Edit_GatewayTestURL");
    // Hidden, but their tick and text are still saved as ChangeGateway and ChangeGatewayURL.
    testUrl_->setVisible(false);
    testUrlField_->setVisible(false);
    noteTitle_ = label("Label_CCNoteTitle", QStringLiteral("Please note: "), page);
    noteTitle_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    note_ = label("Label_CCNote", QStringLiteral("Text"), page);
    // The note wraps and can be selected for copying. Combo_GatewayClick fills it from
    // GatewayNote.
    note_->setWordWrap(true);
    note_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* gatewayGrid = new QGridLayout(groupGateways_);
    int row = 0;
    for (auto [l, e] : {std::pair<QWidget*, QWidget*>{merchLoginLabel_, merchantLogin_}, {merchPassLabel_, merchantPass_},
                        {merchantPemLabel_, merchantPem_}, {certSubjectLabel_, certSubject_}, {special_, specialField_},
                        {config_, configField_}, {testUrl_, testUrlField_}}) {
        gatewayGrid->addWidget(l, row, 0);
        gatewayGrid->addWidget(e, row, 1);
        ++row;
    }
    gatewayGrid->setColumnStretch(1, 1);
    // Certificate rows appear only for the choices that Combo_GatewayClick lists as needing one.
    merchantPemLabel_->setVisible(false);
    merchantPem_->setVisible(false);
    certSubjectLabel_->setVisible(false);
    certSubject_->setVisible(false);

    // The notes, one a line, as stored.
    notes_ = named(new QPlainTextEdit(page), "Memo_GatewayNote");
    // Filled in the key order of the notes table, and the memo stays hidden.
    for (const auto& [index, text] : notes())
        notes_->appendPlainText(text);
    notes_->setVisible(false);

    // Records.
    label2_ = label("Label2", QStringLiteral("Payment Gateway"), page);
    labelPrimary_ = label("Label_GatewayPrimary", kNotConfigured, page);
    enablePrimary_ = named(new QCheckBox(QStringLiteral("Enable"), page), "Check_EnablePrimary");
    // The enable boxes stay disabled until ConfigureGatewayFields or a save finds a record for
    // their row.
    enablePrimary_->setEnabled(false);
    savePrimary_ = named(new QPushButton(QStringLiteral("Save"), page), "Button_GatewayPrimary");
    label5_ = label("Label5", QStringLiteral("Backup Gateway"), page);
    labelBackup_ = label("Label_GatewayBackup", kNotConfigured, page);
    enableBackup_ = named(new QCheckBox(QStringLiteral("Enable"), page), "Check_EnableBackup");
    enableBackup_->setEnabled(false);
    saveBackup_ = named(new QPushButton(QStringLiteral("Set as Backup"), page), "Button_GatewayBackup");
    // A backup record comes only through the gateway file.
    for (QWidget* w : {static_cast<QWidget*>(label5_), static_cast<QWidget*>(labelBackup_),
                       static_cast<QWidget*>(enableBackup_), static_cast<QWidget*>(saveBackup_)})
        w->setVisible(false);
    auto* records = new QGridLayout;
    records->addWidget(label2_, 0, 0);
    records->addWidget(labelPrimary_, 0, 1);
    records->addWidget(enablePrimary_, 0, 2);
    records->addWidget(savePrimary_, 0, 3);
    records->addWidget(label5_, 1, 0);
    records->addWidget(labelBackup_, 1, 1);
    records->addWidget(enableBackup_, 1, 2);
    records->addWidget(saveBackup_, 1, 3);
    records->setColumnStretch(1, 1);

    status_ = named(new QLabel(page), "Label_GatewayStatus");
    status_->setWordWrap(true);
    status_->setStyleSheet(QStringLiteral("color: #b00000;"));
    // Hidden until setStatus is given text, which is either a save error or the platform warning.
    status_->setVisible(false);

    // Test Mode and the reply log reach a charger only through attachCharger.
    testMode_ = named(new QCheckBox(QStringLiteral("Test Mode"), page), "Check_TestMode");
    testResponse_ = named(new QPlainTextEdit(QStringLiteral("Test Response"), page), "Memo_TestResponse");
    testResponse_->setReadOnly(true);
    // The log takes the room the fields leave, at least a few lines.
    testResponse_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    testResponse_->setMinimumHeight(60);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(choiceRow);
    // The two groups share one place: only one is shown at a time.
    layout->addWidget(groupPayPal_);
    layout->addWidget(groupGateways_);
    // The gateway note under the group (a wrapped text sized by its width).
    auto* noteRow = new QHBoxLayout;
    noteRow->addWidget(noteTitle_, 0, Qt::AlignTop);
    noteRow->addWidget(note_, 1);
    layout->addLayout(noteRow);
    layout->addLayout(records);
    layout->addWidget(status_);
    layout->addWidget(testMode_);
    layout->addWidget(testResponse_, 1);
    groupPayPal_->setVisible(false);
    groupGateways_->setVisible(false);
    noteTitle_->setVisible(false);
    note_->setVisible(false);
    // The groups keep the height their fields and the note need; the reply
    // log takes what is left.
    for (QGroupBox* g : {groupPayPal_, groupGateways_})
        g->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // Express Checkout starts ticked, which is the same default the mode rule falls back to.
    express_->setChecked(true);
    // activated fires only when a user picks an entry, so setCurrentIndex inside
    // ConfigureGatewayFields does not re-enter Combo_GatewayClick.
    connect(gateway_, qOverload<int>(&QComboBox::activated), this, [this] { Combo_GatewayClick(); });
    // Save writes record 1. The hidden backup button would write record 2 through the same
    // handler.
    connect(savePrimary_, &QPushButton::clicked, this, [this] { Button_GatewayPrimaryClick(1); });
    connect(saveBackup_, &QPushButton::clicked, this, [this] { Button_GatewayPrimaryClick(2); });
    connect(enablePrimary_, &QCheckBox::clicked, this, [this] { Check_EnablePrimaryClick(1); });
    connect(enableBackup_, &QCheckBox::clicked, this, [this] { Check_EnablePrimaryClick(2); });
    // toggled also fires for changes made in code, so setting a mode box from a record clears the
    // other two as well.
    for (QCheckBox* box : {standard_, pro_, express_})
        connect(box, &QCheckBox::toggled, this, [this, box] { Check_WebsitePaymentsStandardClick(box); });

    // The hint on the settings page, beside the "Credit card" box.
    creditCard_ = form ? form->findChild<QCheckBox*>(QStringLiteral("chk_CreditCard")) : nullptr;
    if (creditCard_ && creditCard_->parentWidget() && creditCard_->parentWidget()->layout()) {
        auto* row = qobject_cast<QBoxLayout*>(creditCard_->parentWidget()->layout());
        label6_ = label("Label6", QStringLiteral("Please configure default payment gateway"), creditCard_->parentWidget());
        label6_->setStyleSheet(QStringLiteral("color: #0645ad; text-decoration: underline;"));
        label6_->setCursor(Qt::PointingHandCursor);
        // The filter's parent is the label, so it is deleted together with the label.
        label6_->installEventFilter(new ClickFilter(label6_, [this] { Label6Click(); }));
        // Placed just after the check box when its row is a box layout. Otherwise the label is
        // made but added to no layout.
        if (row)
            row->insertWidget(row->indexOf(creditCard_) + 1, label6_);
        connect(creditCard_, &QCheckBox::clicked, this, [this] { chk_CreditCardClick(); });
    }
    // Starts disabled until a gateway store is attached.
    attach(nullptr);
}

namespace {

/// "primary Authorize.Net (enabled), backup none": what the terminal charges
/// through, for the log (no credentials).
std::string describe(const GatewayTable& table)
{
    std::string out;
    // Produces, for example, "primary <name> (enabled), backup none". A choice index outside
    // GatewayChoices() gives an empty name, because QStringList::value returns a default string.
    for (int number : {1, 2}) {
        out += number == 1 ? "primary " : ", backup ";
        const GatewayRecord* r = table.byNumber(number);
        if (!r) {
            out += "none";
            continue;
        }
        // Names are trimmed, so padding in the choice entries does not reach the log.
        out += GatewayChoices().value(r->GatewayID).trimmed().toStdString();
        out += r->GatewayEnabled ? " (enabled)" : " (disabled)";
    }
    return out;
}

} // namespace

void CreditCardsPage::attach(GatewayStore* store)
{
    if (store)
        kv::log::info("Gateway records: " + describe(store->table()));
    store_ = store;
    page_->setEnabled(store_ != nullptr);
    // An empty table leaves the fields as they are.
    if (!store_ || store_->table().empty())
        return;
    // Starting from the table's last record sets the combo to that record's choice.
    // Combo_GatewayClick then clears the fields and reloads them for that choice, preferring the
    // primary record.
    const GatewayRecord& last = store_->table().records().back();
    ConfigureGatewayFields(last.GatewayNumber, last.GatewayID);
    Combo_GatewayClick();
}

void CreditCardsPage::ResetGatewayFields()
{
    for (QLineEdit* e : {apiUser_, apiPass_, certPath_, merchantLogin_, merchantPass_, specialField_, configField_,
                         merchantPem_, certSubject_, testUrlField_})
        e->clear();
    for (QCheckBox* c : {special_, config_, testUrl_})
        c->setChecked(false);
    note_->clear();
    // Express Checkout ends up ticked by the mode rule.
    for (QCheckBox* c : {standard_, pro_, express_})
        c->setChecked(false);
    // Clearing the third box fires its toggled handler, which ticks Express Checkout again when
    // nothing is ticked. This call covers the case where that did not happen.
    if (!express_->isChecked())
        Check_WebsitePaymentsStandardClick(express_);
}

void CreditCardsPage::Combo_GatewayClick()
{
    ResetGatewayFields();
    const int index = gateway_->currentIndex();
    // Number -1 means the record is found by choice alone, with the primary tried first. If no
    // record has that choice, the fields stay cleared.
    ConfigureGatewayFields(-1, index);

    // Choice 1 is PayPal throughout this page: its credentials live in the PayPal group, and its
    // record's mode picks the checkout box.
    const bool payPal = index == 1;
    // PayPal and choices 38, 67 and 74 show the currency box. For any other choice, a save still
    // stores whatever the hidden box holds.
    const bool withCurrency = payPal || oneOf(index, {38, 67, 74});
    groupPayPal_->setVisible(payPal);
    // Choice 0 shows neither group.
    groupGateways_->setVisible(index != 0 && !payPal);
    // The note belongs to the card gateways' fields.
    noteTitle_->setVisible(groupGateways_->isVisibleTo(page_));
    note_->setVisible(groupGateways_->isVisibleTo(page_));
    currency_->setVisible(withCurrency);
    currencyLabel_->setVisible(withCurrency);

    // The login and password labels change with the choice. Choice 74 is checked after the others,
    // so its labels win.
    if (oneOf(index, {2, 15, 16, 17, 18})) {
        merchLoginLabel_->setText(QStringLiteral("API Login ID"));
        merchPassLabel_->setText(QStringLiteral("Transaction Key"));
    } else {
        merchLoginLabel_->setText(QStringLiteral("Merchant Login"));
        merchPassLabel_->setText(QStringLiteral("Merchant Password"));
    }
    if (index == 74) {
        merchLoginLabel_->setText(QStringLiteral("Username"));
        merchPassLabel_->setText(QStringLiteral("Customer ID"));
    }
    // Choices 30, 42, 43 and 51 are the ones whose notes ask for a client certificate.
    const bool certificate = oneOf(index, {30, 42, 43, 51});
    for (QWidget* w : {static_cast<QWidget*>(merchantPemLabel_), static_cast<QWidget*>(merchantPem_),
                       static_cast<QWidget*>(certSubjectLabel_), static_cast<QWidget*>(certSubject_)})
        w->setVisible(certificate);

    // Rows shown or hidden above change the group's height.
    groupGateways_->layout()->invalidate();
    groupGateways_->updateGeometry();

    note_->setText(GatewayNote(index));
    noteTitle_->setText(note_->text().isEmpty() ? QString() : QStringLiteral("Please note:"));
    // Said when chosen, before anything is saved.
    setStatus(unavailableWarning(index));
}

QString CreditCardsPage::unavailableWarning(int index)
{
    // There is no warning for choice 0, a negative index, or a choice that
    // kv::payment::chargeableHere accepts. Otherwise the text names choices 1, 2 and 73 as the
    // alternatives.
    if (index <= 0 || kv::payment::chargeableHere(index))
        return {};
    return QStringLiteral("%1 is not available on this platform: every card sale through it would fail. "
                          "Choose %2, %3 or %4.")
        .arg(GatewayChoices().value(index).trimmed(), GatewayChoices().value(1).trimmed(),
             GatewayChoices().value(2).trimmed(), GatewayChoices().value(73).trimmed());
}

bool CreditCardsPage::ConfigureGatewayFields(int number, int id)
{
    if (!store_)
        return false;
    const GatewayTable& table = store_->table();
    const GatewayRecord* r = nullptr;
    // A number picks the record by number. An id, when given, overrides that pick, but if no
    // record has the id, the number's pick stands.
    if (number > -1)
        r = table.byNumber(number);
    if (id > -1) {
        // The primary's record when it has this choice: with the same
        // choice on both records the page shows (and a save keeps) the
        // primary's own credentials, never the backup's.
        const GatewayRecord* primary = table.byNumber(1);
        if (primary && primary->GatewayID == id)
            r = primary;
        else if (const GatewayRecord* byId = table.firstById(id))
            r = byId;
    }
    if (!r)
        return false;
    const GatewayRecord record = *r;   // the fields below may change the table's view

    // An ID outside the combo's range shows choice 0.
    gateway_->setCurrentIndex(record.GatewayID >= 0 && record.GatewayID < gateway_->count() ? record.GatewayID : 0);
    const int currency = kCurrencies.indexOf(record.CurrencyCode);   // exact, case-sensitive
    if (currency >= 0)
        currency_->setCurrentIndex(currency);
    // Modes other than 1, 2 or 3 leave the boxes as they were. Each box set here fires the mode
    // rule, which unticks the other two.
    if (record.PayPalMode == 1)
        standard_->setChecked(true);
    else if (record.PayPalMode == 2)
        pro_->setChecked(true);
    else if (record.PayPalMode == 3)
        express_->setChecked(true);

    // Record numbers other than 1 and 2 fill the fields but touch neither record row.
    if (record.GatewayNumber == 1) {
        enablePrimary_->setChecked(record.GatewayEnabled);
        enablePrimary_->setEnabled(true);
        // The row's label takes the combo text after the index was set from this record, so it
        // names the record's own choice.
        labelPrimary_->setText(gateway_->currentText());
    } else if (record.GatewayNumber == 2) {
        enableBackup_->setChecked(record.GatewayEnabled);
        enableBackup_->setEnabled(true);
        labelBackup_->setText(gateway_->currentText());
    }
    // Uses the combo's index after clamping, so an out-of-range ID fills the merchant fields.
    if (gateway_->currentIndex() == 1) {
        apiUser_->setText(record.Username);
        apiPass_->setText(record.Password);
        certPath_->setText(record.Certificate);
        certPass_->setText(record.CertificatePass);
    } else {
        merchantLogin_->setText(record.Username);
        merchantPass_->setText(record.Password);
        merchantPem_->setText(record.Certificate);
        certSubject_->setText(record.CertificatePass);
    }
    special_->setChecked(record.AddSpecialField);
    specialField_->setText(record.SpecialField);
    config_->setChecked(record.AddConfigField);
    configField_->setText(record.ConfigField);
    testUrl_->setChecked(record.ChangeGateway);
    testUrlField_->setText(record.ChangeGatewayURL);
    // The public port the return addresses carry is the record's own.
    if (!record.PayPalPort.trimmed().isEmpty())
        publicPort_->setText(record.PayPalPort.trimmed());
    return true;
}

int CreditCardsPage::payPalMode() const
{
    // If neither Standard nor Pro is ticked, the mode counts as 3 (Express Checkout).
    return standard_->isChecked() ? 1 : pro_->isChecked() ? 2 : 3;
}

void CreditCardsPage::Button_GatewayPrimaryClick(int number)
{
    if (!store_)
        return;
    QCheckBox* enable = number == 1 ? enablePrimary_ : enableBackup_;
    QLabel* name = number == 1 ? labelPrimary_ : labelBackup_;

    // The record is built whole from the widgets, so fields hidden for this choice are saved as
    // they stand, and every saved record starts enabled.
    GatewayRecord r;
    r.GatewayNumber = number;
    r.GatewayEnabled = true;
    r.GatewayID = gateway_->currentIndex();
    r.GatewayName = gateway_->currentText();
    r.CurrencyCode = currency_->currentText();
    r.PayPalMode = payPalMode();
    r.PayPalPort = publicPort_->text();
    const bool payPal = r.GatewayID == 1;
    // PayPal takes its credentials from the PayPal group, and every other choice takes them from
    // the merchant account group.
    r.Username = payPal ? apiUser_->text() : merchantLogin_->text();
    r.Password = payPal ? apiPass_->text() : merchantPass_->text();
    r.Certificate = payPal ? certPath_->text() : merchantPem_->text();
    r.CertificatePass = payPal ? certPass_->text() : certSubject_->text();
    r.AddSpecialField = special_->isChecked();
    r.SpecialField = specialField_->text();
    r.AddConfigField = config_->isChecked();
    r.ConfigField = configField_->text();
    r.ChangeGateway = testUrl_->isChecked();
    r.ChangeGatewayURL = testUrlField_->text();

    // An empty string means the record was saved. On failure, the status shows the error and the
    // row is left as it was.
    const QString error = store_->saveRecord(r);
    if (!error.isEmpty()) {
        kv::log::error("Gateway record not saved: " + error.toStdString());
        setStatus(QStringLiteral("Not saved: ") + error);
        return;
    }
    // A choice this platform cannot charge through is still saved. The warning is logged and shown
    // after "Saved, but".
    const QString warning = unavailableWarning(r.GatewayID);
    if (!warning.isEmpty())
        kv::log::warning("Gateway record " + std::to_string(number) + " saved with a gateway this platform "
                         "cannot charge through: " + warning.toStdString());
    setStatus(warning.isEmpty() ? QString() : QStringLiteral("Saved, but ") + warning);
    enable->setChecked(true);
    enable->setEnabled(true);
    // The row is marked enabled to match the saved record, and its label takes the chosen
    // gateway's name.
    name->setText(gateway_->currentText());
}

void CreditCardsPage::Check_EnablePrimaryClick(int number)
{
    if (!store_)
        return;
    QCheckBox* box = number == 1 ? enablePrimary_ : enableBackup_;
    // On failure, the box is set back to the stored flag, or unticked when that record does not
    // exist.
    const QString error = store_->setEnabled(number, box->isChecked());
    if (!error.isEmpty()) {
        kv::log::error("Gateway record not changed: " + error.toStdString());
        setStatus(QStringLiteral("Not saved: ") + error);
        const GatewayRecord* r = store_->table().byNumber(number);
        box->setChecked(r && r->GatewayEnabled);
        return;
    }
    // A success clears any earlier status text.
    setStatus({});
}

void CreditCardsPage::ReloadGateways()
{
    if (!store_)
        return;
    std::exception_ptr error;
    // A load failure is held until the widgets below are reset, then thrown on, and in that case
    // the success log is skipped.
    try {
        store_->load();
    } catch (...) {
        error = std::current_exception();
    }
    // Both record rows are reset to unconfigured, and ConfigureGatewayFields then refills the ones
    // that exist.
    for (QCheckBox* c : {enablePrimary_, enableBackup_}) {
        c->setChecked(false);
        c->setEnabled(false);
    }
    labelPrimary_->setText(kNotConfigured);
    labelBackup_->setText(kNotConfigured);
    // Backup first, then primary, so the fields hold the primary's choice and credentials before
    // Combo_GatewayClick reloads them by that choice.
    ConfigureGatewayFields(2, -1);
    ConfigureGatewayFields(1, -1);
    Combo_GatewayClick();
    if (error)
        std::rethrow_exception(error);
    kv::log::info("Gateway records reloaded: " + describe(store_->table()));
}

void CreditCardsPage::Check_WebsitePaymentsStandardClick(QCheckBox* changed)
{
    // Ticking one mode box unticks the other two, and unticking the last one ticks Express
    // Checkout, so at least one is left ticked.
    if (changed->isChecked()) {
        for (QCheckBox* other : {standard_, pro_, express_})
            if (other != changed)
                other->setChecked(false);
    }
    if (!standard_->isChecked() && !pro_->isChecked() && !express_->isChecked())
        express_->setChecked(true);
    const int mode = standard_->isChecked() ? 1 : pro_->isChecked() ? 2 : express_->isChecked() ? 3 : 0;
    CheckoutButtons(mode);
}

void CreditCardsPage::CheckoutButtons(int mode)
{
    // Standard (1) asks only for a PayPal ID or email and hides the password and certificate rows,
    // while Pro and Express (2, 3) show them. Any other mode changes nothing.
    if (mode == 1) {
        apiNote_->setText(QStringLiteral("Your PayPal ID or an email address associated with your PayPal account"));
        apiUserLabel_->setText(QStringLiteral("PayPal ID or an email"));
    } else if (mode == 2 || mode == 3) {
        apiNote_->setText(kApiNoteModes23);
        apiUserLabel_->setText(QStringLiteral("API Username"));
    } else {
        return;
    }
    for (QWidget* w : {static_cast<QWidget*>(apiPass_), static_cast<QWidget*>(apiPassLabel_),
                       static_cast<QWidget*>(certPath_), static_cast<QWidget*>(apiCertLabel_)})
        w->setVisible(mode != 1);
}

void CreditCardsPage::chk_CreditCardClick()
{
    // The hint shows while card payment is ticked and no gateway is chosen (choice 0).
    if (label6_ && creditCard_)
        label6_->setVisible(creditCard_->isChecked() && gateway_->currentIndex() == 0);
}

void CreditCardsPage::Label6Click()
{
    // Switches the "Page_Setup" tab widget to this page. Nothing happens when the window has no
    // such tab widget.
    if (auto* setup = form_ ? form_->findChild<QTabWidget*>(QStringLiteral("Page_Setup")) : nullptr)
        setup->setCurrentWidget(page_);
}

void CreditCardsPage::attachCharger(orders::CardCharger* charger)
{
    // Drops any earlier Test Mode link to a charger first, so only the latest charger follows the
    // box. A null charger leaves the box unlinked.
    testMode_->disconnect(this);
    if (!charger)
        return;
    // The charger takes the box's current state at once, and then each later change.
    charger->setTestMode(testMode_->isChecked());
    connect(testMode_, &QCheckBox::toggled, this, [charger](bool on) { charger->setTestMode(on); });
    // The QPointer goes null if the memo is deleted, so reply lines that arrive later are dropped
    // rather than written to a destroyed widget.
    QPointer<QPlainTextEdit> memo = testResponse_;
    charger->setReplyLines([memo](const QStringList& lines) {
        if (!memo)
            return;
        for (const QString& line : lines)
            memo->appendPlainText(line);
    });
}

bool CreditCardsPage::testMode() const
{
    return testMode_->isChecked();
}

void CreditCardsPage::setStatus(const QString& text)
{
    status_->setText(text);
    status_->setVisible(!text.isEmpty());
}

} // namespace kiostar
