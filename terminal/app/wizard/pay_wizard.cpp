/*
 * Runs a payment window that signs up a new account, extends an existing one or sends a refill
 * code, one numbered step at a time. All visible state lives in view_, and publish hands it to the
 * host. Text crosses to the café server in a single-byte form through ToWire and FromWire, and
 * payload builds the CR LF separated messages. A sign-up runs nextStep1 (username check),
 * ShowPricePlans (the matching reply), nextStep2, then nextStep3 or the PayPal road. Each queued
 * order is remembered in sales_ under its queue id, so completePaid, orderEnded and cancelled can
 * finish or drop the sale. request_ is a counter that lets a request waiting in host_.delay find
 * out it was overtaken, and the timers expire username checks, stored payments and idle sign-ups.
 */
#include "kiostar/wizard/pay_wizard.h"

#include "kv/winmsg.h"

#include <QLocale>
#include <QStringList>

#include <set>

namespace kiostar::wizard {

namespace {

QString fromStd(const std::string& s)
{
    return FromWire(s);
}

/// A payload: lines joined by CR LF, every value without CR, LF and NUL, in
/// the protocol's single-byte text.
std::string payload(std::initializer_list<QString> lines)
{
    // Each value is cleaned on its own before joining, so a value can never add a line of its own;
    // characters with no single byte reach the wire as '?' through ToWire.
    QStringList cleaned;
    for (const QString& line : lines)
        cleaned << Clean(line);
    return ToWire(cleaned.join(QStringLiteral("\r\n")));
}

/// Characters 0x80 to 0x9F of Windows-1252; 0 where the byte has none (it
/// then stands for the control character of the same number, as Windows
/// reads it).
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

/// The byte of @p c in Windows-1252; nullopt when it has none.
std::optional<char> byteOf(char16_t c)
{
    // ASCII and 0xA0 to 0xFF keep their own number as the byte.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    // Only 0x80 to 0x9F get here, so the index runs 0 to 31 and stays inside the table; an entry
    // of 0 means the code stands for itself, mirroring FromWire.
    if (c < 0xA0 && kHigh1252[c - 0x80] == 0)
        return char(c);   // a byte without a character of its own, read back
    // Any other code is looked up in the table, where position i stands for byte 0x80 + i; a code
    // matching no entry (for example a surrogate half) gives nullopt.
    for (int i = 0; i < 32; ++i)
        if (kHigh1252[i] == c)
            return char(0x80 + i);
    return std::nullopt;
}

/// Every order text without CR, LF and NUL: they would reach the card
/// gateway raw (name, customer id).
void cleanOrder(orders::Order& o)
{
    // Clean strips CR, LF and NUL anywhere in each text, not just at the ends.
    for (QString* f : {&o.IP, &o.MAC, &o.Account, &o.Password, &o.Description, &o.Invoice, &o.FirstName, &o.LastName,
                       &o.Address, &o.Code, &o.City, &o.Country, &o.Email, &o.Phone, &o.CCNumber, &o.CCMONTH,
                       &o.CCYEAR, &o.CCCVV2, &o.State})
        *f = Clean(*f);
}

// Used by fits so that a sale whose completion or login message would not fit one window message
// is refused before anything is charged.
bool fitsMessage(const std::string& payload, const char* sender)
{
    // The envelope and the NUL byte that ends a window message's text.
    return BuildEnvelope(payload, sender, 999999999u, 0).size() + 1 <= kv::winmsg::kMaxData;
}

/// An integer as the checks take it: optional sign and decimal digits.
std::optional<int> integer(const QString& text)
{
    // Empty text, non-digits or a value outside int all leave ok false and give nullopt.
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

QString centsText(int64_t cents)
{
    // The separator follows the system locale. Example: 1999 cents gives whole 19, rest 99, so
    // "19.99" with a '.' locale; 5 cents gives "0.05" because rest is padded to two digits.
    const QChar point = QLocale::system().decimalPoint().at(0);
    const int64_t whole = cents / 100;
    const int64_t rest = cents % 100;
    return QString::number(whole) + point + QStringLiteral("%1").arg(rest, 2, 10, QLatin1Char('0'));
}

} // namespace

const std::vector<QString>& CardTypes()
{
    // Built on the first call and shared by every later call.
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

std::string ToWire(const QString& value)
{
    // One output byte per UTF-16 unit, so the reserve is exact; a character outside the basic
    // plane becomes two '?'.
    std::string out;
    out.reserve(size_t(value.size()));
    for (QChar c : value) {
        const auto byte = byteOf(c.unicode());
        out.push_back(byte ? *byte : '?');
    }
    return out;
}

QString FromWire(const std::string& value)
{
    QString out;
    out.reserve(qsizetype(value.size()));
    // Inverse of byteOf: a byte in 0x80 to 0x9F whose table entry is 0 comes back as the control
    // character of the same number, which byteOf turns into the same byte again.
    for (char b : value) {
        const auto u = static_cast<unsigned char>(b);
        const char16_t high = (u >= 0x80 && u < 0xA0) ? kHigh1252[u - 0x80] : 0;
        out.append(QChar(high ? high : char16_t(u)));
    }
    return out;
}

bool Sendable(const QString& value)
{
    // Stricter than byteOf: controls below 0x20, DEL and the 0x80 to 0x9F codes are refused even
    // though they have a byte. An empty string passes, so callers check emptiness first.
    return std::all_of(value.begin(), value.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u >= 0x20 && u != 0x7F && !(u >= 0x80 && u < 0xA0) && byteOf(u).has_value();
    });
}

std::optional<PlanRow> ParsePlanLine(const QString& line, const QString& currency)
{
    // Fixed layout: 3 digits of id, 10 digits of cents, then the description. Example:
    // "0070000001999Day pass" gives id "7", cents "1999", price currency + "19.99" and description
    // "Day pass". Ten digits always fit in int64.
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
    // Going through toInt drops leading zeros, so "007" and "7" name the same plan.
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
    // With the default clock every time difference is 0, so check timeouts and stored-payment
    // expiry never trigger unless the limits are 0 or less.
    if (!options_.now)
        options_.now = [] { return int64_t(0); };
}

void PayWizard::publish(bool raise)
{
    host_.refresh(raise);
}

// Changes view_ only; callers publish afterwards. plain is true for texts from outside (gateways,
// server, menu title).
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
    // All panels hide first, so at most one is shown; step 0 or a step past the array leaves every
    // panel hidden.
    view_.panel.fill(false);
    if (step > 0 && step < int(view_.panel.size()))
        view_.panel[size_t(step)] = true;
}

void PayWizard::SignupShowStep(int step)
{
    // Only these steps change panels and buttons; other steps such as 10 and 11 just record step_.
    // At step 2 Next stays disabled until a plan row is chosen, and step 9 turns Next into a
    // centred Login with Cancel hidden.
    if (step == 1 || step == 2 || step == 3 || step == 4 || step == 9) {
        showPanels(step);
        FormWidth(step == 4 ? 2 : 1);
        view_.nextEnabled = step != 2 || view_.selectedRow > 0;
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
    // A kind other than 1 or 2 keeps the width but still publishes.
    if (kind == 1)
        view_.width = kNarrowWidth;
    else if (kind == 2)
        view_.width = kWideWidth;
    publish();
}

void PayWizard::SignupResetFields()
{
    // Clears what the customer typed. username_, password_, stored_ and extendMode_ are left
    // alone.
    for (QString* f : {&fields_.SignupUsername, &fields_.SignupPassword, &fields_.SignupPassConfirm, &fields_.FirstName,
                       &fields_.LastName, &fields_.CCNumber, &fields_.CCExpM, &fields_.CCExpY, &fields_.CCCVV2,
                       &fields_.CVV10, &fields_.Address, &fields_.City, &fields_.PostalCode, &fields_.State,
                       &fields_.Country})
        f->clear();
    // An entry still in its waits gives up: the window was reset under it.
    ++request_;
    // Runs after request_ is bumped, so any host call that lets messages in finds this request
    // already replaced.
    host_.resetBrowser();
    host_.dropSelections();
    buttonsForStep1();
    fields_.ShowCCNumber = false;
    clearPlan();
    SignupShowStep(1);
    setStatus(QString::fromLatin1(text::kStart), false);
    // With both cleared, the deactivate timer reports no missing answer and takeReply drops a late
    // reply to the check sent before.
    checkSentAt_.reset();
    awaited_.reset();
    publish();
}

void PayWizard::clearPlan()
{
    // selectedRow 0 means nothing chosen; nextStep2 refuses to go on in that case.
    planId_.clear();
    planDescription_.clear();
    planPriceText_.clear();
    planCents_.clear();
    view_.plans.clear();
    view_.selectedRow = 0;
}

void PayWizard::buttonsForStep1()
{
    view_.nextCaption = QStringLiteral("Next");
    view_.nextCentred = false;
    view_.nextVisible = true;
    view_.nextEnabled = true;
    view_.cancelVisible = true;
    view_.cancelCentred = false;
}

void PayWizard::ExtSessionReset()
{
    // Drops the kept card and plan and leaves extend mode. nextStep3 calls it first, so new card
    // details never mix with old ones.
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
    // Hides the sign-up panel and Next and centres Cancel, so an unconfigured gateway leaves only
    // Cancel. framed runs this after every request.
    if (host_.gatewayConfigured())
        return;
    setStatus(QString::fromLatin1(text::kNotConfigured), false);
    view_.panel[1] = false;
    view_.nextVisible = false;
    view_.cancelCentred = true;
}

bool PayWizard::framed(const std::function<void()>& operation, bool hidePanels)
{
    // The waits let other messages in: a later request runs to its end
    // inside them and this one then gives up, so the window serves the
    // later request alone and with its own mode.
    const uint64_t request = ++request_;
    // Example: request A takes number 5 and waits; request B arrives during the wait and runs
    // framed to its end with 6; A then sees 5 != 6 and returns false without running its
    // operation.
    host_.delay(300);
    if (request != request_)
        return false;
    FormWidth(1);
    if (hidePanels)
        view_.panel.fill(false);
    view_.windowVisible = true;
    publish(true);
    host_.delay(300);
    if (request != request_)
        return false;
    operation();
    publish(true);
    notConfiguredCheck();
    publish();
    return true;
}

void PayWizard::withdrawSales()
{
    // The set means each session is cancelled once, even when several sales share it.
    std::set<QString> sessions;
    for (const auto& [id, sale] : sales_)
        sessions.insert(sale.session);
    for (const QString& session : sessions)
        host_.cancelSession(session);
    // Only sales whose order has left the queue are dropped; one still queued stays, so a payment
    // that arrives for it can still be matched.
    std::erase_if(sales_, [this](const auto& entry) { return !host_.orderQueued(entry.first); });
}

void PayWizard::ShowSignUp()
{
    framed(
        [this] {
            // A sign-up in progress goes on where it is; anything else
            // (an extension or a refill before) starts over clean.
            const bool resume = !extendMode_ && !fields_.SignupUsername.trimmed().isEmpty();
            extendMode_ = false;
            extendAccount_.clear();
            if (!resume) {
                withdrawSales();
                // Step 1 with the buttons a new sign-up has, whatever
                // request of the menu program came before.
                SignupResetFields();
            }
        },
        false);
}

bool PayWizard::storedPaymentFor(const QString& account)
{
    // Account names match case-insensitively, and the age limit is inclusive. Example:
    // storedPaymentMs 600000 and storedAt 1000 still match at now 601000 but not at 601001. An
    // empty stored account never matches.
    if (stored_.Account.isEmpty() || account.compare(stored_.Account, Qt::CaseInsensitive) != 0)
        return false;
    return options_.now() - stored_.storedAt <= options_.storedPaymentMs;
}

void PayWizard::menuRequest(int step, const std::string& username)
{
    // A new request: nothing of the sale or request before it carries over.
    withdrawSales();
    SignupResetFields();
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
            // No code is asked for here: an extension order is queued at once from the kept plan,
            // provided a payment for this account is still kept and its amount is positive.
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
            // Card road: panel 10 asks for the card's security code, and Button_CVVSubmitClick
            // pairs it with the kept card.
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
            // Step 11 routes the Next click to sendRefill with the refill fields.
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
    // Rows count from 1. With three plans, row 0 or 4 is ignored and the earlier choice stays.
    if (row < 1 || row > int(view_.plans.size()))
        return;
    const PlanRow& r = view_.plans[size_t(row - 1)];
    planCents_ = r.cents;
    planPriceText_ = r.priceText;
    planDescription_ = r.description;
    planId_ = r.id;
    view_.selectedRow = row;
    view_.nextEnabled = true;
}

bool PayWizard::takeReply(const Lines& reply)
{
    // Only the answer to the check this sale waits for: a late, repeated
    // or unsolicited reply changes nothing.
    if (!awaited_ || step_ != 1)
        return false;
    const QString named = fromStd(ValueOf(reply, "USERNAME"));
    if (!named.isEmpty() && named.compare(*awaited_, Qt::CaseInsensitive) != 0)
        return false;
    awaited_.reset();
    checkSentAt_.reset();
    return true;
}

void PayWizard::ShowPricePlans(const Lines& reply)
{
    if (!takeReply(reply))
        return;
    // A new list: nothing chosen from an earlier one stays.
    clearPlan();
    SignupShowStep(2);
    setStatus(QString::fromLatin1(text::kChoosePlan), false);
    planCurrency_ = fromStd(ValueOf(reply, "CURRENCY"));
    view_.plans.clear();
    bool ok = false;
    // Example: PRICEPLANS "3" reads keys "1", "2" and "3". A count that is not a number leaves ok
    // false and shows no plans.
    const int count = fromStd(ValueOf(reply, "PRICEPLANS")).toInt(&ok);
    for (int n = 1; ok && n <= count; ++n) {
        const auto row = ParsePlanLine(fromStd(ValueOf(reply, std::to_string(n))), planCurrency_);
        // The first malformed line ends the list, and later lines are not read.
        if (!row)
            break;
        // A plan of 0.00 is not offered: nothing could be paid for it.
        if (row->cents.toLongLong() <= 0)
            continue;
        view_.plans.push_back(*row);
    }
    // The first plan is highlighted, and so chosen, until the customer
    // highlights another.
    selectRow(1);
    // With an empty list selectRow(1) does nothing, so Next stays disabled.
    view_.nextEnabled = view_.selectedRow > 0;
    publish();
    // A reset or a new request during the wait cancels showing the window.
    const uint64_t request = request_;
    host_.delay(300);
    if (request != request_)
        return;
    view_.windowVisible = true;
    publish(true);
}

void PayWizard::RejectUsername()
{
    // An empty reply names no user, so only whether a check is awaited on step 1 decides.
    if (!takeReply({}))
        return;
    setStatus(QString::fromLatin1(text::kUsernameTaken), false);
    username_.clear();
    fields_.SignupUsername.clear();
    publish();
}

void PayWizard::RejectCard(const std::string& message)
{
    username_.clear();
    // The reset sets the start text, so the gateway's message is set after it to be the one shown.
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
    // Steps 4 and 10 and unknown steps ignore the click.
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
    // Checks run in this order and stop at the first failure, leaving its message as the status.
    if (!host_.gatewayConfigured())
        return setStatus(QString::fromLatin1(text::kNotConfigured), false);
    if (fields_.SignupUsername.trimmed().isEmpty())
        return setStatus(QString::fromLatin1(text::kEnterUsername), false);
    if (fields_.SignupPassword.trimmed().isEmpty())
        return setStatus(QString::fromLatin1(text::kEnterPassword), false);
    if (fields_.SignupPassword != fields_.SignupPassConfirm)
        return setStatus(QString::fromLatin1(text::kPasswordMismatch), false);
    // What the order and the café server's messages can carry (the window
    // refuses more as it is typed).
    if (fields_.SignupUsername.size() > kMaxUsername || fields_.SignupPassword.size() > kMaxPassword)
        return setStatus(QString::fromLatin1(text::kTooLong), false);
    if (!Sendable(fields_.SignupUsername) || !Sendable(fields_.SignupPassword))
        return setStatus(QString::fromLatin1(text::kUnusable), false);
    // The card details kept for extensions stay with the account that paid
    // with them: a new sign-up does not take them over.
    username_ = fields_.SignupUsername;
    password_ = fields_.SignupPassword;
    host_.sendCommandToServer(payload({QStringLiteral("SIGNUPCHECKUSERNAME|"), QStringLiteral("USERNAME|") + username_}));
    setStatus(QString::fromLatin1(text::kPleaseWait), false);
    // Timer_DeactivateTimer measures the wait from here, and takeReply accepts only a reply for
    // awaited_.
    checkSentAt_ = options_.now();
    awaited_ = username_;
}

QString PayWizard::sessionOf(bool extend, const QString& account) const
{
    // The account is upper-cased, so "bob" and "Bob" share one session. Example: an extension for
    // bob is "extend:BOB".
    return (extend ? QStringLiteral("extend:") : QStringLiteral("signup:")) + account.toUpper();
}

bool PayWizard::queue(orders::Order order, Sale sale)
{
    // Checks run in order: amount and plan, then account (and password for a sign-up), then
    // message size; only then is the order queued.
    if (order.Total <= 0 || (!sale.extend && sale.planId.isEmpty())) {
        setStatus(QString::fromLatin1(sale.extend ? text::kCannotExtend : text::kChoosePlan), false);
        return false;
    }
    if (sale.extend ? sale.username.trimmed().isEmpty()
                    : sale.username.trimmed().isEmpty() || sale.password.trimmed().isEmpty()) {
        // Nothing is charged for an account the café server could not make.
        if (sale.extend)
            return setStatus(QString::fromLatin1(text::kCannotExtend), false), false;
        SignupShowStep(1);
        setStatus(QString::fromLatin1(text::kEnterUsername), false);
        return false;
    }
    if (!fits(sale)) {
        setStatus(QString::fromLatin1(text::kTooLong), false);
        return false;
    }
    sale.session = sessionOf(sale.extend, sale.username);
    order.Session = sale.session;
    order.Invoice.clear();
    order.Tax = 0;
    cleanOrder(order);
    // An empty id means the host refused the order, and the sale is not recorded.
    const auto id = host_.queueOrder(std::move(order));
    if (!id) {
        setStatus(QString::fromLatin1(text::kOrderOpen), false);
        return false;
    }
    // Keyed by queue id so that completePaid, orderEnded and cancelled can find the sale again.
    sales_[*id] = std::move(sale);
    return true;
}

PayWizard::Sale PayWizard::signUpSale() const
{
    Sale sale;
    sale.username = username_;
    sale.password = password_;
    sale.planId = planId_;
    // Copies stored_ as it is now; nextStep3 fills stored_ before calling this.
    sale.payment = stored_;
    return sale;
}

void PayWizard::nextStep2()
{
    // No plan chosen (an empty list): nothing to buy.
    if (view_.selectedRow < 1 || planId_.isEmpty())
        return setStatus(QString::fromLatin1(text::kChoosePlan), false);
    // stored_ takes the kept details only after queue succeeds, so a refused order leaves the
    // earlier kept payment in place.
    if (host_.payPalRoad()) {
        // No card step: the details kept are the account and its plan.
        StoredPayment kept;
        kept.Account = username_;
        kept.Description = planDescription_;
        kept.AmountCents = planCents_.toLongLong();
        kept.PlanId = planId_;
        kept.storedAt = options_.now();
        orders::Order order;
        order.Account = username_;
        order.Password = password_;
        order.PricePlan = planId_.toInt();
        order.Description = planDescription_;
        order.Subtotal = order.Total = planCents_.toLongLong();
        Sale sale = signUpSale();
        sale.payment = kept;
        if (!queue(std::move(order), std::move(sale)))
            return;
        stored_ = kept;
        SignupShowStep(4);
        setStatus(QString::fromLatin1(text::kPayPal), false);
        return;
    }
    SignupShowStep(3);
    setStatus(QString::fromLatin1(text::kCard), false);
}

void PayWizard::nextStep3()
{
    ExtSessionReset();
    // Month must be 1 to 12, and year a two-digit 11 to 99. A field is marked red only when it
    // holds something invalid: an empty month is invalid but not red.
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
    // Stored as a plain number, so "07" becomes "7".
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
    // The code must parse as an integer; the kept card must belong to the menu's account, be
    // within its age limit and have card details.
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
    // Fire and forget: the window hides and resets at once, without waiting for an answer.
    view_.nextVisible = false;
    sendEnvelopeToCore(payload({QStringLiteral("VKREFILL|"), QStringLiteral("IP|") + ip, QStringLiteral("MAC|") + mac,
                                QStringLiteral("USERNAME|") + username, QStringLiteral("REFIL|") + code}));
    view_.windowVisible = false;
    view_.processingStatus.clear();
    SignupResetFields();
}

std::string PayWizard::loginPayload(const QString& username, const QString& password) const
{
    return payload({QStringLiteral("CLIENTLOGIN|"), QStringLiteral("SESSIONTYPE|4"), QStringLiteral("USERNAME|") + username,
                    QStringLiteral("PASSWORD|") + password, QStringLiteral("SIGNUPLOGIN|1")});
}

void PayWizard::sendLogin()
{
    view_.nextVisible = false;
    // Publishing before sending shows the wait message while the login goes out.
    view_.processingStatus = QStringLiteral("PLEASE WAIT!\n\nYou will be logged in automatically.");
    publish();
    // Only the login of the sale just completed.
    if (!username_.isEmpty() && !password_.isEmpty())
        sendEnvelopeToCore(loginPayload(username_, password_));
    // The password characters are overwritten with '0' before the string is emptied.
    password_.fill(u'0');
    password_.clear();
    view_.windowVisible = false;
    view_.processingStatus.clear();
    SignupResetFields();
}

std::string PayWizard::completionPayload(const Sale& sale) const
{
    // An extension names only the account and plan. A sign-up also carries the card details from
    // sale.payment, which stay empty on the PayPal road.
    if (sale.extend)
        return payload({QStringLiteral("SIGNUPEXTENDSESSION|"), QStringLiteral("USERNAME|") + sale.username,
                        QStringLiteral("PLANID|") + sale.planId});
    const StoredPayment& p = sale.payment;
    return payload({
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
    });
}

bool PayWizard::fits(const Sale& sale) const
{
    // A sign-up must also fit its login message, since sendLogin sends it after the account is
    // made.
    if (!fitsMessage(completionPayload(sale), kEnvelopeSenderTerminal))
        return false;
    return sale.extend || fitsMessage(loginPayload(sale.username, sale.password), kEnvelopeSenderLogin);
}

bool PayWizard::complete(const Sale& sale, const QString& account)
{
    // The paid account must match the sale's username exactly, including case, unlike the
    // case-insensitive match in storedPaymentFor. Example: sale "Bob" paid as "bob" fails.
    if (sale.extend)
        return account == sale.username && !sale.username.isEmpty() &&
               host_.sendCommandToServer(completionPayload(sale));
    if (account != sale.username || sale.username.isEmpty() || sale.password.isEmpty()) {
        view_.processingStatus = QStringLiteral("ERROR!\nThere was an error creating account with username ") +
                                 account + QStringLiteral("\nPlease contact us.");
        return false;
    }
    // Done only once the café server has the request in hand.
    if (!host_.sendCommandToServer(completionPayload(sale))) {
        view_.processingStatus = QString::fromLatin1(text::kNotFulfilled);
        return false;
    }
    view_.processingStatus = QStringLiteral("THANK YOU!\n\nYour payment has been accepted,\nand your account ") +
                             account + QStringLiteral(" activated.\n\nPlease press the Login button.");
    return true;
}

bool PayWizard::SignupCreateAccount(const QString& account)
{
    Sale sale;
    sale.extend = extendMode_;
    // Built from the window's current state, not from sales_. An extension with no menu account
    // uses the kept payment's account.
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
    // The sale is copied and erased before completing, so a repeated payment notice for the same
    // order finds nothing.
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
        // Restored from the sale because Cancel may have cleared password_ while the charge was
        // running; Login then sends these.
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

// orderPaid and paid are the same path into completePaid.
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
    const auto it = sales_.find(order.id);
    // Only a known sale with an unknown outcome ends the sale; any other ending just drops the
    // sale and shows the text.
    if (it == sales_.end() || order.Status != orders::kOutcomeUnknown) {
        if (it != sales_.end())
            sales_.erase(it);
        return Status(text);
    }
    const bool signUp = !it->second.extend;
    sales_.erase(it);
    // The card may have been charged: this sale ends here. Its card is
    // forgotten and nothing offers to pay for it again.
    for (QString* f : {&fields_.CCNumber, &fields_.CCCVV2, &fields_.CCExpM, &fields_.CCExpY, &fields_.CVV10})
        f->clear();
    fields_.ShowCCNumber = false;
    if (signUp)
        stored_ = StoredPayment();
    endSale(text);
}

void PayWizard::endSale(const QString& text)
{
    // Step 9 with Next hidden: the customer can only close, and the text is shown as plain text.
    host_.dropSelections();
    view_.processingStatus = text;
    setStatus(text, true);
    SignupShowStep(9);
    view_.nextVisible = false;
    view_.cancelVisible = true;
    view_.cancelCentred = true;
    view_.windowVisible = true;
    publish(true);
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
        // The cancelled sale's session is cancelled too.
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
    // Every open order of this window, whatever mode it was queued in.
    withdrawSales();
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
    // The check timeout is inclusive. Example: usernameCheckMs 10000 with the check sent at 0
    // reports no answer at now 10000, but only while still on step 1.
    if (checkSentAt_ && now - *checkSentAt_ >= options_.usernameCheckMs) {
        checkSentAt_.reset();
        if (step_ == 1) {
            setStatus(QString::fromLatin1(text::kNoAnswer), false);
            publish();
        }
    }
    // Uses a strict >, so it agrees with the inclusive limit in storedPaymentFor.
    if (!stored_.Account.isEmpty() && now - stored_.storedAt > options_.storedPaymentMs)
        stored_ = StoredPayment();
    // An idle window is cancelled only while a username is typed, so an untouched window is left
    // as it is.
    if (options_.idleSeconds() > uint32_t(options_.idleCancelSeconds) && !fields_.SignupUsername.trimmed().isEmpty())
        Button_CancelClick();
}

void PayWizard::Timer_HideTimer()
{
    // Run after a successful extension; it hides the window and clears it for the next customer.
    view_.hideTimer = false;
    view_.windowVisible = false;
    SignupResetFields();
    publish();
}

} // namespace kiostar::wizard
