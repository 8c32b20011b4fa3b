/*
 * Runs PayPal's page flow for orders the queue hands over, and answers the callback server's GET
 * requests. ProcessPayPal stores a Checkout per order id. It then either builds a Standard payment
 * address with a random cancel nonce, or asks PayPal through the NVP client for an Express
 * Checkout token. The customer's browser comes back to HttpServerPayPalGetDocument, which matches
 * the order by account and token; for Express Checkout it journals and sends
 * DoExpressCheckoutPayment, and confirmed decides whether the order waits again, ends unknown, is
 * unfulfilled or is paid. Every asynchronous callback holds a weak pointer to alive_, so answers
 * arriving after destruction do nothing.
 */
#include "kiostar/paypal/paypal_payments.h"

#include "kiostar/orders/payment_journal.h"

#include "kv/log.h"
#include "kv/payment/encoding.h"

#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace kiostar::paypal {

namespace {

/// A PayPal text with the API password and signature masked, in whatever
/// form PayPal quotes them.
std::string masked(const std::string& text, const kv::payment::PayPalCredentials& c)
{
    // Masks in two passes, each given only one of the two secrets.
    return kv::payment::maskSentValues(kv::payment::maskSentValues(text, {{}, {}, c.password}),
                                       {{}, {}, c.signature});
}

QString enc(const QString& value)
{
    // Every byte outside the unreserved characters is percent-encoded, so '[', ']', '&', '=' or
    // '?' inside a value cannot end it.
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// Equal in time that does not depend on where the texts differ.
bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    // An empty secret never matches, so an order with no token cannot be picked by an empty token;
    // timing reveals only whether the lengths are equal.
    if (a.isEmpty() || a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The decoded value of @p name in an encoded query ('+' a blank).
QByteArray queryValue(const QByteArray& query, const char* name)
{
    // Returns the first pair whose name matches exactly. A missing name, or a pair without '=',
    // gives an empty value, which the callers treat as absent.
    for (const QByteArray& pair : query.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0 || pair.left(eq) != name)
            continue;
        QByteArray v = pair.mid(eq + 1);
        v.replace('+', ' ');
        return QByteArray::fromPercentEncoding(v);
    }
    return {};
}

QString nonce()
{
    quint32 words[4];
    // Fills 128 bits from the system generator and returns them as 32 hex characters; this becomes
    // the Standard cancel nonce.
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

} // namespace

QString CallbackAddress(const QString& host, const QString& port, const QString& path)
{
    return QStringLiteral("http://") + host + QLatin1Char(':') + port + path;
}

int64_t TotalCents(double total)
{
    // Rounds half away from zero: 4.5 gives 450, and 1.999 gives 200 (199.9 rounded).
    return std::llround(total * 100.0);
}

QString AmountText(int64_t cents)
{
    // Whole carries the sign except when it is zero. For example, -5 cents gives whole 0 and part
    // 5, so the '-' is added to make "-0.05", while -150 gives "-1.50".
    const int64_t whole = cents / 100, part = std::abs(cents % 100);
    return QStringLiteral("%1%2.%3")
        .arg(cents < 0 && whole == 0 ? "-" : "")
        .arg(whole)
        .arg(part, 2, 10, QLatin1Char('0'));
}

QString AccountInPath(const QString& account)
{
    return enc(account);
}

QString StandardPaymentAddress(const StandardPayment& p)
{
    const QString account = AccountInPath(p.account);
    // The pairs appear in the address in this order. notify_url and cancel_return carry the
    // encoded account in brackets, and cancel_return also carries the nonce as token so a cancel
    // can be matched.
    const std::pair<const char*, QString> pairs[] = {
        {"cmd", "_xclick"},
        {"business", p.business},
        {"item_name", p.itemName},
        {"item_number", "1"},
        {"amount", AmountText(p.totalCents)},
        {"currency_code", p.currencyCode},
        {"add", "1"},
        {"notify_url", CallbackAddress(p.callbackHost, p.callbackPort, "/OK[" + account + "]")},
        {"cancel_return",
         CallbackAddress(p.callbackHost, p.callbackPort, "/CANCEL=[" + account + "]?token=" + p.cancelNonce)},
        {"return", CallbackAddress(p.callbackHost, p.callbackPort)},
        {"rm", "2"},
        {"cbt", kReturnButtonText},
    };
    QString query;
    for (const auto& [key, value] : pairs) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += QLatin1String(key) + QLatin1Char('=') + enc(value);
    }
    return p.paymentPage + QLatin1Char('?') + query;
}

QString AccountOfPath(const QByteArray& path)
{
    // Uses whichever opening comes first, a literal '[' or an encoded "%5B" in either case. For
    // example, "/OK%5bACC%5D" opens at 3, so from is 6, the closing "%5D" is at 9 and the result
    // is "ACC".
    qsizetype open = path.indexOf('['), openLen = 1;
    const qsizetype openEncoded = path.toUpper().indexOf("%5B");
    if (open < 0 || (openEncoded >= 0 && openEncoded < open)) {
        open = openEncoded;
        openLen = 3;
    }
    if (open < 0)
        return {};
    const qsizetype from = open + openLen;
    qsizetype close = path.indexOf(']', from);
    // An encoded opening takes only an encoded closing, and a literal opening only ']'. Without a
    // closing the account is empty.
    if (openLen == 3)
        close = path.toUpper().indexOf("%5D", from);
    if (close < 0)
        return {};
    return QString::fromUtf8(QByteArray::fromPercentEncoding(path.mid(from, close - from)));
}

PayPalPayments::PayPalPayments(orders::OrderQueue& queue, kv::payment::HttpsTransport& transport,
                               const kv::payment::Endpoints& endpoints, orders::PaymentJournal& journal)
    : queue_(queue)
    , nvp_(transport, endpoints)
    , journal_(journal)
{
}

PayPalPayments::~PayPalPayments()
{
    *alive_ = false;
}

void PayPalPayments::status(const QString& text)
{
    if (wizard_)
        wizard_->status(text);
}

void PayPalPayments::ProcessPayPal(orders::Order& order, const GatewayRecord& record)
{
    // Callback host and port and test mode are read anew at each start, so a change takes effect
    // with the next order.
    const auto [host, port] = callback_ ? callback_() : std::pair<QString, QString>();
    const bool test = testMode_();
    const QString page = test ? sandboxPage_ : livePage_;
    const QString account = AccountInPath(order.Account);
    const QString currency = record.CurrencyCode.isEmpty() ? QStringLiteral("USD") : record.CurrencyCode;

    Checkout checkout;
    // Only PayPalMode 1 is Website Payments Standard; any other value runs Express Checkout.
    checkout.mode = record.PayPalMode == 1 ? 1 : 3;
    checkout.currency = currency;
    checkout.credentials = kv::payment::payPalCredentials(MerchantOf(record), test);
    checkout.gatewayNumber = record.GatewayNumber;
    // Clears the old token first, so a return or cancel for an earlier checkout of this order
    // cannot match.
    order.Token.clear();

    if (checkout.mode == 1) {
        // For Standard, the random nonce is the order's token, so only a cancel that carries it
        // matches.
        order.Token = nonce();
        StandardPayment p;
        p.paymentPage = page;
        p.business = record.Username;
        p.itemName = order.Description;
        p.totalCents = order.Total;
        p.currencyCode = currency;
        p.callbackHost = host;
        p.callbackPort = port;
        p.account = order.Account;
        p.cancelNonce = order.Token;
        const QString address = StandardPaymentAddress(p);
        // Standard makes no API call: the address is shown and opened, and the checkout stays open
        // until a cancel, because no GET return confirms it.
        checkouts_[order.id] = checkout;
        if (lines_)
            lines_({address});
        if (wizard_)
            wizard_->navigate(address);
        return;
    }

    // The checkout is stored before the call, so the answer and any return can find it.
    checkouts_[order.id] = checkout;
    const uint64_t id = order.id;
    std::weak_ptr<bool> alive = alive_;
    nvp_.setExpressCheckout(
        checkout.credentials, order.Total, currency.toStdString(), order.Description.toStdString(),
        order.Email.toStdString(), CallbackAddress(host, port, "/OK[" + account + "]").toStdString(),
        CallbackAddress(host, port, "/CANCEL[" + account + "]").toStdString(),
        [this, alive, id, page, credentials = checkout.credentials](const kv::payment::NvpResult& r) {
            // The answer is dropped if this object is gone, or if the order was removed or left
            // kWaitingPayPal while the call ran.
            if (!alive.lock())
                return;
            orders::Order* o = queue_.find(id);
            if (!o || o->Status != orders::kWaitingPayPal)
                return;
            const QString token = QString::fromStdString(r.value("TOKEN"));
            // Only an approval that carries a token sends the browser to PayPal's page; that token
            // then identifies the order's return and cancel.
            if (r.outcome == kv::payment::Outcome::Approved && !token.isEmpty()) {
                o->Token = token;
                if (wizard_)
                    wizard_->navigate(page + "?cmd=_express-checkout&token=" + enc(token));
                return;
            }
            kv::log::warning("PayPal checkout for order " + std::to_string(id) + " not started: " +
                             (r.errorCode.empty() ? "" : masked(r.errorCode, credentials) + " ") +
                             masked(r.message, credentials));
            // A Failed outcome is shown as not configured and any other as an authorization
            // failure. The order's token stays empty, so no return can match it.
            if (r.outcome == kv::payment::Outcome::Failed)
                status(QString::fromLatin1(orders::kPayPalNotConfiguredText));
            else
                status(QString::fromLatin1(kAuthorizationFailedText));
        });
}

orders::Order* PayPalPayments::matching(const QString& account, const QByteArray& token)
{
    if (account.isEmpty() || token.isEmpty())
        return nullptr;
    // The loop does not stop at the first match; that first match is returned as a mutable pointer
    // through find.
    orders::Order* found = nullptr;
    // Every candidate is compared, so the time taken does not tell which.
    for (const orders::Order& o : queue_.orders()) {
        const bool match = o.Status == orders::kWaitingPayPal &&
                           o.Account.compare(account, Qt::CaseInsensitive) == 0 &&
                           sameSecret(o.Token.toUtf8(), token);
        if (match && !found)
            found = queue_.find(o.id);
    }
    return found;
}

QByteArray PayPalPayments::HttpServerPayPalGetDocument(const QByteArray& path, const QByteArray& query,
                                                       const QHostAddress& peer)
{
    QByteArray body;
    // The three checks are independent, so a path that contains several markers runs each of them.
    if (path.contains("/OK"))
        returned(AccountOfPath(path), queryValue(query, "token"), queryValue(query, "PayerID"));
    if (path.contains("/CANCEL"))
        cancelled(AccountOfPath(path), queryValue(query, "token"));
    if (path.contains("/TEST")) {
        // A v4-mapped IPv6 peer is shown in its plain IPv4 form.
        QHostAddress from = peer;
        bool v4 = false;
        const quint32 ip4 = peer.toIPv4Address(&v4);
        if (v4)
            from = QHostAddress(ip4);
        body = "TESTOK[" + from.toString().toLatin1() + "]";
    }
    return body;
}

void PayPalPayments::returned(const QString& account, const QByteArray& token, const QByteArray& payerId)
{
    // A return without a PayerID cannot be completed, so the order is left untouched.
    if (payerId.isEmpty())
        return;
    orders::Order* order = matching(account, token);
    if (!order)
        return;
    auto it = checkouts_.find(order->id);
    // Standard mode is not confirmed by a GET request.
    if (it == checkouts_.end() || it->second.mode != 3 || it->second.confirming || it->second.done)
        return;
    Checkout& c = it->second;
    // The send line is written before the call goes out. If writing fails nothing is sent, so no
    // confirmation call is made without a journal line.
    const uint64_t charge = journal_.nextCharge();
    if (!journal_.append(charge, "send",
                         {{"source", "paypal"},
                          {"order", std::to_string(order->id)},
                          {"gateway", std::to_string(c.gatewayNumber)},
                          {"id", "1"},
                          {"amount", AmountText(order->Total).toStdString()},
                          {"account", order->Account.toStdString()}})) {
        kv::log::error("PayPal return for order " + std::to_string(order->id) +
                       " not completed: the payment journal cannot be written");
        return;
    }
    // confirming blocks a second return or a cancel until the answer arrives. Charging marks the
    // order as having a charge on its way, and calls_ is what confirming() reports.
    c.confirming = true;
    order->Charging = true;
    ++calls_;
    const uint64_t id = order->id;
    std::weak_ptr<bool> alive = alive_;
    nvp_.doExpressCheckoutPayment(c.credentials, token.toStdString(), payerId.toStdString(), order->Total,
                                  c.currency.toStdString(), [this, alive, id, charge](const kv::payment::NvpResult& r) {
                                      if (!alive.lock())
                                          return;
                                      // The counter goes down only while this object lives;
                                      // otherwise the send line stays open in the journal.
                                      --calls_;
                                      confirmed(id, charge, r);
                                  });
}

void PayPalPayments::confirmed(uint64_t id, uint64_t charge, const kv::payment::NvpResult& r)
{
    using kv::payment::Outcome;
    // The outcome's underlying value picks the name written to the journal line.
    static const char* const names[] = {"approved", "declined", "failed", "unknown"};
    Checkout& c = checkouts_[id];
    // Every answer is journalled first, with secrets masked, whatever then happens to the order.
    journal_.append(charge, names[static_cast<int>(r.outcome)],
                    {{"code", masked(r.errorCode, c.credentials)},
                     {"text", masked(r.message, c.credentials)},
                     {"txid", masked(r.value("PAYMENTINFO_0_TRANSACTIONID"), c.credentials)}});
    orders::Order* order = queue_.find(id);
    c.confirming = false;
    if (order)
        order->Charging = false;

    if (r.outcome == Outcome::Declined || r.outcome == Outcome::Failed) {
        // PayPal refused (or was never reached): nothing was taken and the
        // order goes on waiting for its return or its cancel.
        kv::log::warning("PayPal did not complete order " + std::to_string(id) + ": " +
                         (r.errorCode.empty() ? "" : masked(r.errorCode, c.credentials) + " ") +
                         masked(r.message, c.credentials));
        // done stays false, so a later return for the same checkout may try the confirmation
        // again.
        return;
    }
    // From here the checkout is finished: unknown, mismatched and paid answers all stop any
    // further return or cancel.
    c.done = true;
    if (r.outcome == Outcome::Unknown) {
        kv::log::error("PayPal's answer for order " + std::to_string(id) + " cannot be read: see the payment journal");
        if (order) {
            order->Status = orders::kOutcomeUnknown;
            status(QString::fromLatin1(kPayPalUnknownText));
        }
        return;
    }
    // Approved: only for the order's own amount and currency.
    const bool sameSale = order && r.value("PAYMENTINFO_0_AMT") == AmountText(order->Total).toStdString() &&
                          r.value("PAYMENTINFO_0_CURRENCYCODE") == c.currency.toStdString();
    // A match needs PayPal's amount to equal AmountText of the order's total (1250 cents must come
    // back as "12.50") and the currency stored at start, and the order must still be waiting for
    // PayPal.
    if (!order || order->Status != orders::kWaitingPayPal || !sameSale) {
        journal_.append(charge, "unfulfilled",
                        {{"text", order ? "PayPal confirmed another amount or currency" : "the order was gone"}});
        kv::log::error("PayPal confirmed order " + std::to_string(id) +
                       " with values that do not match it: see the payment journal");
        if (order) {
            order->Status = orders::kOutcomeUnknown;
            status(QString::fromLatin1(kPayPalUnknownText));
        }
        return;
    }
    // The order is marked paid before the wizard runs, and the wizard gets a copy taken after
    // that.
    order->Status = orders::kPaidPayPal;
    const orders::Order paid = *order;
    bool fulfilled = false;
    // An exception from the wizard counts as not fulfilled and is logged, so the journal line
    // below is still written.
    try {
        fulfilled = wizard_ && wizard_->paid(paid);
    } catch (const std::exception& e) {
        kv::log::error(std::string("PayPal order completion: ") + e.what());
    }
    journal_.append(charge, fulfilled ? "fulfilled" : "unfulfilled",
                    {{"order", std::to_string(id)}, {"account", paid.Account.toStdString()}});
    if (!fulfilled)
        kv::log::error("Order " + std::to_string(id) +
                       " was paid through PayPal and its account was not made: see the payment journal");
}

void PayPalPayments::cancelled(const QString& account, const QByteArray& token)
{
    orders::Order* order = matching(account, token);
    if (!order)
        return;
    auto it = checkouts_.find(order->id);
    // A cancel that arrives during a confirmation, or after the checkout ended, is ignored.
    if (it == checkouts_.end() || it->second.confirming || it->second.done)
        return;
    // The checkout is closed for good before the wizard is told, and Attempt counts the cancel on
    // the order.
    it->second.done = true;
    status(QString::fromLatin1(kAuthorizationFailedText));
    order->Attempt += 1;
    // The wizard gets a copy taken after Attempt was raised.
    const orders::Order copy = *order;
    if (wizard_)
        wizard_->cancelled(copy, QString::fromLatin1(kCancelledLabel));
}

} // namespace kiostar::paypal
