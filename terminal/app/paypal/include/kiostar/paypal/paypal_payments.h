#pragma once
// PayPal's page flow for the order queue: Website Payments Standard (the
// customer is sent to PayPal's payment page with a ready-made address) and
// Express Checkout (SetExpressCheckout, then PayPal's page with the token).
// PayPal sends the customer back to the callback server; its handler
// (HttpServerPayPalGetDocument) completes Express Checkout orders with
// DoExpressCheckoutPayment. GUI thread only.
//
// Money rules kept here:
// - A return is matched by the token of that order's own checkout (constant
//   time), with the account and status 4; a PayerID is required; the
//   order is marked confirming before DoExpressCheckoutPayment, so a
//   second return during the call or after it does nothing.
// - The order is marked paid only when PayPal answers Success with the
//   order's own amount and currency; the call is journalled before it goes
//   out, so a kill during it leaves an open line that the journal reports
//   as unknown at the next start.
// - A cancel acts only with the order's token (Express Checkout) or the
//   order's own nonce carried in its cancel address (Standard); a cancelled
//   checkout is never completed afterwards.
// - Standard mode is never confirmed here: PayPal's notification for it is
//   a POST from the Internet, which the callback server does not take.
// - Test mode uses PayPal's sandbox API and its sandbox payment page.

#include "kiostar/gateways/gateways.h"
#include "kiostar/orders/order_queue.h"

#include "kv/payment/paypal.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kiostar::orders {
class PaymentJournal;
}

namespace kiostar::paypal {

inline constexpr char kAuthorizationFailedText[] = "PayPal authorization failed";
inline constexpr char kCancelledLabel[] = "SORRY!\r\nYour payment could not be accepted.";
inline constexpr char kPayPalUnknownText[] =
    "We could not learn whether PayPal took your payment. Please contact the staff before you pay again.";
inline constexpr char kLivePaymentPage[] = "https://www.paypal.com/cgi-bin/webscr";
inline constexpr char kSandboxPaymentPage[] = "https://www.sandbox.paypal.com/cgi-bin/webscr";
inline constexpr char kReturnButtonText[] = "CLICK HERE TO ACTIVATE ACCOUNT";

/// What the wizard does for PayPal's page flow.
class PayPalWizard {
public:
    virtual ~PayPalWizard() = default;
    /// Lets the wizard's browser (WB_Pay) open @p address.
    virtual void navigate(const QString& address) = 0;
    /// The wizard's status line.
    virtual void status(const QString& text) = 0;
    /// PayPal confirmed @p order: the account is created or extended from
    /// the order's own values (and the wizard hides or shows its last step).
    /// False when the account could not be made.
    virtual bool paid(const orders::Order& order) = 0;
    /// The customer cancelled at PayPal: the wizard's last step with @p label.
    virtual void cancelled(const orders::Order& order, const QString& label) = 0;
};

/// "http://" + host + ":" + port + path (an empty host stays empty).
QString CallbackAddress(const QString& host, const QString& port, const QString& path = {});
/// A total in currency units as whole cents (4.5 -> 450, 1.999 -> 200).
int64_t TotalCents(double total);
/// Whole cents as "0.00".
QString AmountText(int64_t cents);
/// @p account percent-encoded for use between the brackets of a path.
QString AccountInPath(const QString& account);

struct StandardPayment {
    QString paymentPage;     ///< PayPal's payment page (live or sandbox)
    QString business;        ///< the merchant's PayPal id or e-mail address
    QString itemName;
    int64_t totalCents = 0;
    QString currencyCode;
    QString callbackHost, callbackPort;
    QString account;
    QString cancelNonce;     ///< carried in the cancel address
};
/// The payment address of Website Payments Standard: twelve pairs, every
/// value percent-encoded.
QString StandardPaymentAddress(const StandardPayment& p);

/// The account between the first "[" and the first "]" of an encoded
/// path (brackets sent encoded are taken too), percent-decoded.
QString AccountOfPath(const QByteArray& encodedPath);

class PayPalPayments : public orders::PayPalOrders {
public:
    PayPalPayments(orders::OrderQueue& queue, kv::payment::HttpsTransport& transport,
                   const kv::payment::Endpoints& endpoints, orders::PaymentJournal& journal);
    ~PayPalPayments() override;

    void setWizard(PayPalWizard* wizard) { wizard_ = wizard; }
    void setTestMode(bool on)
    {
        testMode_ = [on] { return on; };
    }
    /// Test mode as the gateway page's check box has it at each start.
    void setTestMode(std::function<bool()> on) { testMode_ = std::move(on); }
    /// PayPal's web payment page, live and sandbox (a setting of the
    /// terminal; kLivePaymentPage and kSandboxPaymentPage by default).
    void setPaymentPages(QString live, QString sandbox)
    {
        livePage_ = std::move(live);
        sandboxPage_ = std::move(sandbox);
    }
    /// Lines for the reply memo (Memo_TestResponse).
    void setReplyLines(std::function<void(const QStringList&)> lines) { lines_ = std::move(lines); }
    /// Where the callback addresses point (CallbackHost, CallbackPort),
    /// asked for at every payment start.
    void setCallback(std::function<std::pair<QString, QString>()> callback) { callback_ = std::move(callback); }

    /// Starts PayPal's page flow for @p order with @p record's merchant.
    void ProcessPayPal(orders::Order& order, const GatewayRecord& record) override;

    /// One GET request of the callback server: what it does and the body
    /// of its answer (empty except for "/TEST").
    QByteArray HttpServerPayPalGetDocument(const QByteArray& encodedPath, const QByteArray& encodedQuery,
                                           const QHostAddress& peer);

    /// DoExpressCheckoutPayment calls on their way.
    int confirming() const { return calls_; }

private:
    struct Checkout {
        int mode = 0;
        QString currency;
        kv::payment::PayPalCredentials credentials;
        int gatewayNumber = 0;
        bool confirming = false;
        bool done = false;   ///< confirmed, cancelled or in doubt: never again
    };
    orders::Order* matching(const QString& account, const QByteArray& token);
    void returned(const QString& account, const QByteArray& token, const QByteArray& payerId);
    void cancelled(const QString& account, const QByteArray& token);
    void confirmed(uint64_t orderId, uint64_t charge, const kv::payment::NvpResult& result);
    void status(const QString& text);

    orders::OrderQueue& queue_;
    kv::payment::PayPalNvp nvp_;
    orders::PaymentJournal& journal_;
    PayPalWizard* wizard_ = nullptr;
    std::function<bool()> testMode_ = [] { return false; };
    std::function<void(const QStringList&)> lines_;
    std::function<std::pair<QString, QString>()> callback_;
    QString livePage_ = QString::fromLatin1(kLivePaymentPage);
    QString sandboxPage_ = QString::fromLatin1(kSandboxPaymentPage);
    std::map<uint64_t, Checkout> checkouts_;
    int calls_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kiostar::paypal
