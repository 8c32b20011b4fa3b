#include "kiostar/wizard/pay_wizard.h"

#include <QLocale>
#include <QStringList>

namespace kiostar::wizard {

namespace {

QString fromStd(const std::string& s)
{
    return QString::fromStdString(s);
}

/// A payload: lines joined by CR LF, every value without CR, LF and NUL.
std::string payload(std::initializer_list<QString> lines)
{
    QStringList cleaned;
    for (const QString& line : lines)
        cleaned << Clean(line);
    return cleaned.join(QStringLiteral("\r\n")).toStdString();
}

/// An integer as the checks take it: optional sign and decimal digits.
std::optional<int> integer(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

QString centsText(int64_t cents)
{
    const QChar point = QLocale::system().decimalPoint().at(0);
    const int64_t whole = cents / 100;
    const int64_t rest = cents % 100;
    return QString::number(whole) + point + QStringLiteral("%1").arg(rest, 2, 10, QLatin1Char('0'));
}

} // namespace

const std::vector<QString>& CardTypes()
{
    static const std::vector<QString> types = {
        QStringLiteral("Visa"),    QStringLiteral("MasterCard"), QStringLiteral("Discover"),
        QStringLiteral("American Express"), QStringLiteral("Diners"), QStringLiteral("JCB")};
    return types;
}

QString Clean(const QString& value)
{
    QString out = value;
    out.remove(QLatin1Char('\r'));
    out.remove(QLatin1Char('\n'));
    out.remove(QChar(0));
    return out;
}

std::optional<PlanRow> ParsePlanLine(const QString& line, const QString& currency)
{
    if (line.size() < 13)
        return std::nullopt;
    auto digits = [](const QString& s) {
        return !s.isEmpty() && std::all_of(s.begin(), s.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    const QString id = line.left(3);
    const QString cents = line.mid(3, 10);
    if (!digits(id) || !digits(cents))
        return std::nullopt;
    const int64_t value = cents.toLongLong();
    PlanRow row;
    row.id = QString::number(id.toInt());
    row.description = line.mid(13);
    row.priceText = currency + centsText(value);
    row.cents = QString::number(value);
    return row;
}

PayWizard::PayWizard(WizardHost& host, Options options)
    : host_(host)
    , options_(std::move(options))
{
    if (!options_.now)
        options_.now = [] { return int64_t(0); };
}

void PayWizard::publish(bool raise)
{
    host_.refresh(raise);
}

void PayWizard::setStatus(const QString& text, bool plain)
{
    view_.status = text;
    view_.statusPlain = plain;
}

void PayWizard::Status(const QString& text)
{
    // Callers pass on texts of the gateways too: never read as HTML.
    setStatus(text, true);
    publish();
}

void PayWizard::showPanels(int step)
{
    view_.panel.fill(false);
    if (step > 0 && step < int(view_.panel.size()))
        view_.panel[size_t(step)] = true;
}

void PayWizard::SignupShowStep(int step)
{
    if (step == 1 || step == 2 || step == 3 || step == 4 || step == 9) {
        showPanels(step);
        FormWidth(step == 4 ? 2 : 1);
        if (step == 9) {
            view_.nextCaption = QStringLiteral("Login");
            view_.nextCentred = true;
            view_.cancelVisible = false;
        }
    }
    step_ = step;
    publish();
}

void PayWizard::FormWidth(int kind)
{
    if (kind == 1)
        view_.width = kNarrowWidth;
    else if (kind == 2)
        view_.width = kWideWidth;
    publish();
}

void PayWizard::SignupResetFields()
{
    for (QString* f : {&fields_.SignupUsername, &fields_.SignupPassword, &fields_.SignupPassConfirm, &fields_.FirstName,
                       &fields_.LastName, &fields_.CCNumber, &fields_.CCExpM, &fields_.CCExpY, &fields_.CCCVV2,
                       &fields_.CVV10, &fields_.Address, &fields_.City, &fields_.PostalCode, &fields_.State,
                       &fields_.Country})
        f->clear();
    host_.resetBrowser();
    buttonsForStep1();
    fields_.ShowCCNumber = false;
    SignupShowStep(1);
    setStatus(QString::fromLatin1(text::kStart), false);
    checkSentAt_.reset();
    publish();
}

void PayWizard::buttonsForStep1()
{
    view_.nextCaption = QStringLiteral("Next");
    view_.nextCentred = false;
    view_.nextVisible = true;
    view_.cancelVisible = true;
    view_.cancelCentred = false;
}

void PayWizard::ExtSessionReset()
{
    stored_ = StoredPayment();
    extendMode_ = false;
    fields_.CVV10.clear();
    setStatus(QString::fromLatin1(text::kExtend), false);
    publish();
}

void PayWizard::FormCreate()
{
    SignupResetFields();
    FormWidth(1);
    publish();
}

void PayWizard::notConfiguredCheck()
{
    if (host_.gatewayConfigured())
        return;
    setStatus(QString::fromLatin1(text::kNotConfigured), false);
    view_.panel[1] = false;
    view_.nextVisible = false;
    view_.cancelCentred = true;
}

void PayWizard::framed(const std::function<void()>& operation, bool hidePanels)
{
    host_.delay(300);
    FormWidth(1);
    if (hidePanels)
        view_.panel.fill(false);
    view_.windowVisible = true;
    publish(true);
    host_.delay(300);
    operation();
    publish(true);
    notConfiguredCheck();
    publish();
}

void PayWizard::ShowSignUp()
{
    extendMode_ = false;
    framed(
        [this] {
            if (fields_.SignupUsername.trimmed().isEmpty()) {
                // The buttons as a new sign-up has them, whatever request
                // of the menu program came before.
                buttonsForStep1();
                SignupShowStep(1);
                setStatus(QString::fromLatin1(text::kStart), false);
            }
        },
        false);
}

bool PayWizard::storedPaymentFor(const QString& account)
{
    if (stored_.Account.isEmpty() || account.compare(stored_.Account, Qt::CaseInsensitive) != 0)
        return false;
    return options_.now() - stored_.storedAt <= options_.storedPaymentMs;
}

void PayWizard::menuRequest(int step, const std::string& username)
{
    FormWidth(1);
    step_ = step;
    extendMode_ = true;
    extendAccount_ = Clean(fromStd(username));
}

void PayWizard::ShowPaymentFromMenu(const std::string& title, const std::string& description,
                                    const std::string& label, const std::string& label2, const std::string& /*submit*/,
                                    const std::string& cancel, const std::string& ip, const std::string& mac,
                                    const std::string& username)
{
    framed(
        [&] {
            menuRequest(10, username);
            view_.panel.fill(false);
            if (host_.payPalRoad()) {
                view_.panel[4] = true;
                FormWidth(2);
                setStatus(QString::fromLatin1(text::kPayPal), false);
                if (!storedPaymentFor(extendAccount_) || stored_.AmountCents <= 0) {
                    setStatus(QString::fromLatin1(text::kCannotExtend), false);
                    return;
                }
                orders::Order order;
                order.Account = extendAccount_;
                order.PricePlan = stored_.PlanId.toInt();
                order.Description = stored_.Description;
                order.Subtotal = order.Total = stored_.AmountCents;
                Sale sale;
                sale.extend = true;
                sale.username = extendAccount_;
                sale.planId = stored_.PlanId;
                sale.payment = stored_;
                queue(std::move(order), std::move(sale));
                return;
            }
            view_.panel[10] = true;
            fields_.CVVIP = fromStd(ip);
            fields_.CVVMAC = fromStd(mac);
            fields_.CVVUsername = fromStd(username);
            fields_.CVV10.clear();
            fields_.CVVRefill.clear();
            setStatus(fromStd(title), true);
            view_.cvv10Description = fromStd(description);
            view_.cvv10Label = fromStd(label);
            view_.cvv10Back = fromStd(label2);
            view_.nextVisible = false;
            view_.cancelCaption = fromStd(cancel);
        },
        true);
}

void PayWizard::ShowPaymentRefillFromMenu(const std::string& ip, const std::string& mac, const std::string& username)
{
    framed(
        [&] {
            menuRequest(11, username);
            showPanels(11);
            fields_.RefillIP = fromStd(ip);
            fields_.RefillMAC = fromStd(mac);
            fields_.RefillUsername = fromStd(username);
            fields_.RefillCode.clear();
            view_.nextCaption = QStringLiteral("Refill");
            view_.nextVisible = true;
            setStatus(QString::fromLatin1(text::kInsertRefill), false);
        },
        true);
}

void PayWizard::selectRow(int row)
{
    if (row < 1 || row > int(view_.plans.size()))
        return;
    const PlanRow& r = view_.plans[size_t(row - 1)];
    planCents_ = r.cents;
    planPriceText_ = r.priceText;
    planDescription_ = r.description;
    planId_ = r.id;
    view_.selectedRow = row;
}

void PayWizard::ShowPricePlans(const Lines& reply)
{
    checkSentAt_.reset();
    SignupShowStep(2);
    setStatus(QString::fromLatin1(text::kChoosePlan), false);
    planCurrency_ = fromStd(ValueOf(reply, "CURRENCY"));
    view_.plans.clear();
    view_.selectedRow = 0;
    bool ok = false;
    const int count = fromStd(ValueOf(reply, "PRICEPLANS")).toInt(&ok);
    for (int n = 1; ok && n <= count; ++n) {
        const auto row = ParsePlanLine(fromStd(ValueOf(reply, std::to_string(n))), planCurrency_);
        if (!row)
            break;
        view_.plans.push_back(*row);
        selectRow(1);
    }
    publish();
    host_.delay(300);
    view_.windowVisible = true;
    publish(true);
}

void PayWizard::RejectUsername()
{
    checkSentAt_.reset();
    setStatus(QString::fromLatin1(text::kUsernameTaken), false);
    username_.clear();
    fields_.SignupUsername.clear();
    publish();
}

void PayWizard::RejectCard(const std::string& message)
{
    username_.clear();
    SignupResetFields();
    setStatus(fromStd(message), true);
    publish();
}

void PayWizard::Grid_PricePlansClickCell(int row)
{
    selectRow(row);
    publish();
}

void PayWizard::Check_ShowCCNumberClick(bool shown)
{
    fields_.ShowCCNumber = shown;
    publish();
}

void PayWizard::Button_SignUpNextClick()
{
    switch (step_) {
    case 1: nextStep1(); break;
    case 2: nextStep2(); break;
    case 3: nextStep3(); break;
    case 9: sendLogin(); break;
    case 11:
        sendRefill(fields_.RefillIP, fields_.RefillMAC, fields_.RefillUsername, fields_.RefillCode);
        break;
    default: break;
    }
    publish();
}

void PayWizard::nextStep1()
{
    if (!host_.gatewayConfigured())
        return setStatus(QString::fromLatin1(text::kNotConfigured), false);
    if (fields_.SignupUsername.trimmed().isEmpty())
        return setStatus(QString::fromLatin1(text::kEnterUsername), false);
    if (fields_.SignupPassword.trimmed().isEmpty())
        return setStatus(QString::fromLatin1(text::kEnterPassword), false);
    if (fields_.SignupPassword != fields_.SignupPassConfirm)
        return setStatus(QString::fromLatin1(text::kPasswordMismatch), false);
    // The card details kept for extensions stay with the account that paid
    // with them: a new sign-up does not take them over.
    username_ = fields_.SignupUsername;
    password_ = fields_.SignupPassword;
    host_.sendCommandToServer(payload({QStringLiteral("SIGNUPCHECKUSERNAME|"), QStringLiteral("USERNAME|") + username_}));
    setStatus(QString::fromLatin1(text::kPleaseWait), false);
    checkSentAt_ = options_.now();
}

QString PayWizard::sessionOf(bool extend, const QString& account) const
{
    return (extend ? QStringLiteral("extend:") : QStringLiteral("signup:")) + account.toUpper();
}

bool PayWizard::queue(orders::Order order, Sale sale)
{
    if (order.Total <= 0) {
        setStatus(QString::fromLatin1(sale.extend ? text::kCannotExtend : text::kChoosePlan), false);
        return false;
    }
    sale.session = sessionOf(sale.extend, sale.username);
    order.Session = sale.session;
    order.Invoice.clear();
    order.Tax = 0;
    const auto id = host_.queueOrder(std::move(order));
    if (!id) {
        setStatus(QString::fromLatin1(text::kOrderOpen), false);
        return false;
    }
    sales_[*id] = std::move(sale);
    return true;
}

PayWizard::Sale PayWizard::signUpSale() const
{
    Sale sale;
    sale.username = username_;
    sale.password = password_;
    sale.planId = planId_;
    sale.payment = stored_;
    return sale;
}

void PayWizard::nextStep2()
{
    if (host_.payPalRoad()) {
        // No card step: the details kept are the account and its plan.
        stored_ = StoredPayment();
        stored_.Account = username_;
        stored_.Description = planDescription_;
        stored_.AmountCents = planCents_.toLongLong();
        stored_.PlanId = planId_;
        stored_.storedAt = options_.now();
        SignupShowStep(4);
        setStatus(QString::fromLatin1(text::kPayPal), false);
        orders::Order order;
        order.Account = username_;
        order.Password = password_;
        order.PricePlan = planId_.toInt();
        order.Description = planDescription_;
        order.Subtotal = order.Total = planCents_.toLongLong();
        queue(std::move(order), signUpSale());
        return;
    }
    SignupShowStep(3);
    setStatus(QString::fromLatin1(text::kCard), false);
}

void PayWizard::nextStep3()
{
    ExtSessionReset();
    const auto month = integer(fields_.CCExpM);
    const auto year = integer(fields_.CCExpY);
    const auto code = integer(fields_.CCCVV2);
    const bool monthOk = month && *month >= 1 && *month <= 12;
    const bool yearOk = year && *year >= 11 && *year <= 99;
    view_.expMRed = !monthOk && !fields_.CCExpM.isEmpty();
    view_.expYRed = !yearOk && !fields_.CCExpY.isEmpty();
    view_.cvv2Red = !code && !fields_.CCCVV2.isEmpty();
    const bool valid = !fields_.FirstName.trimmed().isEmpty() && !fields_.LastName.trimmed().isEmpty() &&
                       !fields_.CCNumber.trimmed().isEmpty() && monthOk && yearOk && code;
    if (!valid)
        return setStatus(QString::fromLatin1(text::kEnterCard), false);

    stored_.Account = username_;
    stored_.FirstName = fields_.FirstName;
    stored_.LastName = fields_.LastName;
    stored_.CardType = fields_.CCType;
    stored_.CardNumber = fields_.CCNumber;
    stored_.ExpMonth = QString::number(*month);
    stored_.ExpYear = QString::number(*year);
    stored_.Address = fields_.Address;
    stored_.City = fields_.City;
    stored_.PostalCode = fields_.PostalCode;
    stored_.State = fields_.State;
    stored_.Country = fields_.Country;
    stored_.Description = planDescription_;
    stored_.AmountCents = planCents_.toLongLong();
    stored_.PlanId = planId_;
    stored_.storedAt = options_.now();

    setStatus(QString::fromLatin1(text::kProcessing), false);
    orders::Order order;
    order.Account = username_;
    order.Password = password_;
    order.FirstName = fields_.FirstName;
    order.LastName = fields_.LastName;
    order.CCType = fields_.CCType;
    order.CCNumber = fields_.CCNumber;
    order.CCCVV2 = fields_.CCCVV2;
    order.CCMONTH = stored_.ExpMonth;
    order.CCYEAR = stored_.ExpYear;
    order.PricePlan = 0;
    order.Description = planDescription_;
    order.Subtotal = order.Total = stored_.AmountCents;
    queue(std::move(order), signUpSale());
}

void PayWizard::Button_CVVSubmitClick()
{
    const auto code = integer(fields_.CVV10);
    if (!code) {
        view_.cvv10Red = !fields_.CVV10.isEmpty();
        setStatus(QString::fromLatin1(text::kEnterCard), false);
        return publish();
    }
    view_.cvv10Red = false;
    if (!storedPaymentFor(extendAccount_) || !stored_.hasCard()) {
        setStatus(QString::fromLatin1(text::kNoStoredCard), false);
        return publish();
    }
    setStatus(QString::fromLatin1(text::kProcessing), false);
    orders::Order order;
    order.Account = stored_.Account;
    order.FirstName = stored_.FirstName;
    order.LastName = stored_.LastName;
    order.CCType = stored_.CardType;
    order.CCNumber = stored_.CardNumber;
    order.CCMONTH = stored_.ExpMonth;
    order.CCYEAR = stored_.ExpYear;
    order.CCCVV2 = fields_.CVV10;
    order.PricePlan = 0;
    order.Description = stored_.Description;
    order.Subtotal = order.Total = stored_.AmountCents;
    Sale sale;
    sale.extend = true;
    sale.username = stored_.Account;
    sale.planId = stored_.PlanId;
    sale.payment = stored_;
    queue(std::move(order), std::move(sale));
    publish();
}

void PayWizard::Button_CVVRefillClick()
{
    sendRefill(fields_.CVVIP, fields_.CVVMAC, fields_.CVVUsername, fields_.CVVRefill);
    publish();
}

void PayWizard::sendEnvelopeToCore(const std::string& text)
{
    host_.sendToWindow(kCoreWindow, BuildEnvelope(text, kEnvelopeSenderLogin));
}

void PayWizard::sendRefill(const QString& ip, const QString& mac, const QString& username, const QString& code)
{
    view_.nextVisible = false;
    sendEnvelopeToCore(payload({QStringLiteral("VKREFILL|"), QStringLiteral("IP|") + ip, QStringLiteral("MAC|") + mac,
                                QStringLiteral("USERNAME|") + username, QStringLiteral("REFIL|") + code}));
    view_.windowVisible = false;
    view_.processingStatus.clear();
    SignupResetFields();
}

void PayWizard::sendLogin()
{
    view_.nextVisible = false;
    view_.processingStatus = QStringLiteral("PLEASE WAIT!\n\nYou will be logged in automatically.");
    publish();
    sendEnvelopeToCore(payload({QStringLiteral("CLIENTLOGIN|"), QStringLiteral("SESSIONTYPE|4"),
                                QStringLiteral("USERNAME|") + username_, QStringLiteral("PASSWORD|") + password_,
                                QStringLiteral("SIGNUPLOGIN|1")}));
    password_.fill(u'0');
    password_.clear();
    view_.windowVisible = false;
    view_.processingStatus.clear();
    SignupResetFields();
}

bool PayWizard::complete(const Sale& sale, const QString& account)
{
    if (sale.extend) {
        if (account != sale.username)
            return false;
        host_.sendCommandToServer(payload({QStringLiteral("SIGNUPEXTENDSESSION|"),
                                           QStringLiteral("USERNAME|") + sale.username,
                                           QStringLiteral("PLANID|") + sale.planId}));
        return true;
    }
    if (account != sale.username) {
        view_.processingStatus = QStringLiteral("ERROR!\nThere was an error creating account with username ") +
                                 account + QStringLiteral("\nPlease contact us.");
        return false;
    }
    view_.processingStatus = QStringLiteral("THANK YOU!\n\nYour payment has been accepted,\nand your account ") +
                             account + QStringLiteral(" activated.\n\nPlease press the Login button.");
    const StoredPayment& p = sale.payment;
    host_.sendCommandToServer(payload({
        QStringLiteral("SIGNUPCREATEACCOUNT|"),
        QStringLiteral("USERNAME|") + sale.username,
        QStringLiteral("PASSWORD|") + sale.password,
        QStringLiteral("FIRSTNAME|") + p.FirstName,
        QStringLiteral("LASTNAME|") + p.LastName,
        QStringLiteral("CCTYPE|") + QString::number(p.CardType),
        QStringLiteral("CCNUMBER|") + p.CardNumber,
        QStringLiteral("CCExpM|") + p.ExpMonth,
        QStringLiteral("CCExpY|") + p.ExpYear,
        QStringLiteral("ADDRESS|") + p.Address,
        QStringLiteral("CITY|") + p.City,
        QStringLiteral("POSTALCODE|") + p.PostalCode,
        QStringLiteral("STATE|") + p.State,
        QStringLiteral("COUNTRY|") + p.Country,
        QStringLiteral("PLANID|") + sale.planId,
    }));
    return true;
}

bool PayWizard::SignupCreateAccount(const QString& account)
{
    Sale sale;
    sale.extend = extendMode_;
    sale.username = extendMode_ ? (extendAccount_.isEmpty() ? stored_.Account : extendAccount_) : username_;
    sale.password = password_;
    sale.planId = planId_;
    sale.payment = stored_;
    const bool done = complete(sale, account);
    publish();
    return done;
}

bool PayWizard::completePaid(const orders::Order& order)
{
    const auto it = sales_.find(order.id);
    if (it == sales_.end()) {
        // Paid, and nothing here says for what: the customer is told.
        setStatus(QString::fromLatin1(text::kNotFulfilled), false);
        view_.windowVisible = true;
        publish(true);
        return false;
    }
    const Sale sale = it->second;
    sales_.erase(it);
    const bool done = complete(sale, order.Account);
    if (sale.extend) {
        if (done)
            view_.hideTimer = true;
        else
            setStatus(QString::fromLatin1(text::kNotFulfilled), false);
        publish();
        return done;
    }
    // The customer paid: the result is shown, also when the window was
    // cancelled while the charge was on its way.
    SignupShowStep(9);
    if (done) {
        username_ = sale.username;
        password_ = sale.password;
    } else {
        view_.nextVisible = false;
        view_.cancelVisible = true;
        view_.cancelCentred = true;
    }
    view_.windowVisible = true;
    publish(true);
    return done;
}

bool PayWizard::orderPaid(const orders::Order& order)
{
    return completePaid(order);
}

bool PayWizard::paid(const orders::Order& order)
{
    return completePaid(order);
}

void PayWizard::orderEnded(const orders::Order& order, const QString& text)
{
    sales_.erase(order.id);
    Status(text);
}

void PayWizard::navigate(const QString& address)
{
    host_.navigateBrowser(address);
}

void PayWizard::cancelled(const orders::Order& order, const QString& label)
{
    // The checkout is over: its order leaves the queue, so the sale may
    // start again.
    const auto it = sales_.find(order.id);
    if (it != sales_.end()) {
        host_.cancelSession(it->second.session);
        sales_.erase(it);
    }
    view_.processingStatus = label;
    SignupShowStep(9);
    view_.windowVisible = true;
    publish(true);
}

void PayWizard::Button_CancelClick()
{
    host_.cancelSession(sessionOf(extendMode_, extendMode_ ? extendAccount_ : username_));
    std::erase_if(sales_, [this](const auto& entry) { return !host_.orderQueued(entry.first); });
    password_.fill(u'0');
    password_.clear();
    view_.windowVisible = false;
    view_.processingStatus.clear();
    SignupResetFields();
    publish();
}

void PayWizard::Timer_DeactivateTimer()
{
    const int64_t now = options_.now();
    if (checkSentAt_ && now - *checkSentAt_ >= options_.usernameCheckMs) {
        checkSentAt_.reset();
        if (step_ == 1) {
            setStatus(QString::fromLatin1(text::kNoAnswer), false);
            publish();
        }
    }
    if (!stored_.Account.isEmpty() && now - stored_.storedAt > options_.storedPaymentMs)
        stored_ = StoredPayment();
    if (options_.idleSeconds() > uint32_t(options_.idleCancelSeconds) && !fields_.SignupUsername.trimmed().isEmpty())
        Button_CancelClick();
}

void PayWizard::Timer_HideTimer()
{
    view_.hideTimer = false;
    view_.windowVisible = false;
    SignupResetFields();
    publish();
}

} // namespace kiostar::wizard
