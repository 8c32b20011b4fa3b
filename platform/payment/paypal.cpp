/*
 * Builds PayPal name/value calls and turns their answers into results. Every public method either
 * hands its fields to call() or refuses through refuse(). call() puts METHOD, VERSION and the
 * credentials first, percent-encodes everything and posts it to the live or sandbox endpoint.
 * refuse() reports Failed from the event loop without contacting PayPal. The callback therefore
 * runs later, never inside the method that was called, and the transport and endpoints held by
 * reference must outlive this object.
 */
#include "kv/payment/paypal.h"

#include <QTimer>

#include <cstdio>

namespace kv::payment {

// Copies login, password and API certificate from the merchant record; the signature stays empty,
// so call() sends no SIGNATURE field for these credentials.
PayPalCredentials payPalCredentials(const Merchant& merchant, bool sandbox)
{
    PayPalCredentials c;
    c.user = merchant.login;
    c.password = merchant.password;
    c.certificate.path = merchant.certificate;
    c.certificate.password = merchant.certificatePass;
    c.sandbox = sandbox;
    return c;
}

PayPalNvp::PayPalNvp(HttpsTransport& transport, const Endpoints& endpoints)
    : transport_(transport)
    , endpoints_(endpoints)
{
}

void PayPalNvp::call(const PayPalCredentials& credentials, const std::string& method, Fields params, NvpDone done)
{
    // Fixed fields come first and the caller's params follow in their own order; a param reusing
    // one of these names is sent as a second field, not as a replacement.
    Fields f = {{"METHOD", method}, {"VERSION", kVersion}, {"USER", credentials.user}, {"PWD", credentials.password}};
    if (!credentials.signature.empty())
        f.emplace_back("SIGNATURE", credentials.signature);
    f.insert(f.end(), params.begin(), params.end());

    HttpRequest req;
    // The sandbox flag alone picks the endpoint; the certificate travels with the request so the
    // transport can present it.
    req.url = credentials.sandbox ? endpoints_.payPalSandbox : endpoints_.payPalLive;
    req.body = formEncode(f);
    req.clientCertificate = credentials.certificate;
    transport_.post(req, [done = std::move(done)](const HttpReply& reply) {
        NvpResult r;
        if (!reply.ok()) {
            // A transport Failed stays Failed, since nothing reached PayPal; a delivered non-2xx
            // status or a transport Unknown becomes Unknown, since the call may have been
            // processed.
            r.outcome = reply.outcome == HttpReply::Outcome::Failed ? Outcome::Failed : Outcome::Unknown;
            r.message = reply.outcome == HttpReply::Outcome::Delivered
                            ? "PayPal answered HTTP " + std::to_string(reply.status)
                            : reply.error;
            done(r);
            return;
        }
        r.fields = formDecode(reply.body);
        const std::string ack = r.value("ACK");
        r.errorCode = r.value("L_ERRORCODE0");
        // PayPal's messages may quote the card number.
        r.message = scrubCardNumbers(r.value("L_LONGMESSAGE0"));
        // Only these four ACK values settle the outcome; an empty ACK, as in a body without that
        // field, or any other value leaves it Unknown.
        if (ack == "Success" || ack == "SuccessWithWarning")
            r.outcome = Outcome::Approved;
        else if (ack == "Failure" || ack == "FailureWithWarning")
            r.outcome = Outcome::Declined;
        else {
            r.outcome = Outcome::Unknown;
            if (r.message.empty())
                r.message = "PayPal's answer cannot be read";
        }
        done(r);
    });
}

void PayPalNvp::refuse(std::string message, NvpDone done)
{
    NvpResult r;
    r.outcome = Outcome::Failed;
    r.message = std::move(message);
    // A zero-delay timer with the transport as context delivers the result from the event loop, so
    // a refused call reports just as late as a sent one.
    QTimer::singleShot(0, &transport_, [done = std::move(done), r] { done(r); });
}

void PayPalNvp::setExpressCheckout(const PayPalCredentials& credentials, int64_t amountCents,
                                   const std::string& currency, const std::string& description,
                                   const std::string& email, const std::string& returnUrl,
                                   const std::string& cancelUrl, NvpDone done)
{
    // Refused before any field is built, so no zero or negative sale reaches PayPal.
    if (amountCents <= 0)
        return refuse(kAmountNotPositive, std::move(done));
    Fields f = {
        {"PAYMENTREQUEST_0_AMT", amountText(amountCents)},
        {"PAYMENTREQUEST_0_CURRENCYCODE", currency},
        {"PAYMENTREQUEST_0_PAYMENTACTION", "Sale"},
        {"PAYMENTREQUEST_0_DESC", description},
        {"RETURNURL", returnUrl},
        {"CANCELURL", cancelUrl},
        {"NOSHIPPING", "1"},
    };
    // EMAIL is added only when given, so an empty address is not sent as an empty field.
    if (!email.empty())
        f.emplace_back("EMAIL", email);
    call(credentials, "SetExpressCheckout", std::move(f), std::move(done));
}

void PayPalNvp::getExpressCheckoutDetails(const PayPalCredentials& credentials, const std::string& token,
                                          NvpDone done)
{
    call(credentials, "GetExpressCheckoutDetails", {{"TOKEN", token}}, std::move(done));
}

void PayPalNvp::doExpressCheckoutPayment(const PayPalCredentials& credentials, const std::string& token,
                                         const std::string& payerId, int64_t amountCents,
                                         const std::string& currency, NvpDone done)
{
    if (amountCents <= 0)
        return refuse(kAmountNotPositive, std::move(done));
    call(credentials, "DoExpressCheckoutPayment",
         {{"TOKEN", token},
          {"PAYERID", payerId},
          {"PAYMENTREQUEST_0_PAYMENTACTION", "Sale"},
          {"PAYMENTREQUEST_0_AMT", amountText(amountCents)},
          {"PAYMENTREQUEST_0_CURRENCYCODE", currency}},
         std::move(done));
}

void PayPalNvp::doDirectPayment(const PayPalCredentials& credentials, const ChargeRequest& q, NvpDone done)
{
    // Indexed by the card's type, so the range check below must come first; type 3 sends Amex.
    static const char* const kTypes[] = {"Visa", "MasterCard", "Discover", "Amex"};
    if (q.card.type < 0 || q.card.type > 3)
        return refuse("PayPal does not take this card type", std::move(done));
    if (q.card.month < 1 || q.card.month > 12 || q.card.year < 2000 || q.card.year > 2099)
        return refuse("the card's expiry date is not valid", std::move(done));
    if (q.amountCents <= 0)
        return refuse(kAmountNotPositive, std::move(done));
    char expiry[16];
    // Six digits, the two-digit month then the four-digit year, so month 7 starts the text with
    // 07; the range checks above keep it within the buffer.
    std::snprintf(expiry, sizeof expiry, "%02d%04d", q.card.month, q.card.year);
    call(credentials, "DoDirectPayment",
         {{"PAYMENTACTION", "Sale"},
          {"AMT", amountText(q.amountCents)},
          {"CURRENCYCODE", q.merchant.currency.empty() ? std::string("USD") : q.merchant.currency},
          {"DESC", q.customer.firstName + " " + q.customer.lastName + " , Plan: " + q.description},
          {"INVNUM", q.invoice},
          {"CREDITCARDTYPE", kTypes[q.card.type]},
          {"ACCT", q.card.number},
          {"EXPDATE", expiry},
          {"CVV2", q.card.cvv},
          {"FIRSTNAME", q.customer.firstName},
          {"LASTNAME", q.customer.lastName},
          {"STREET", q.customer.address},
          {"CITY", q.customer.city},
          {"STATE", q.customer.state},
          {"ZIP", q.customer.zip},
          {"COUNTRYCODE", "US"},
          {"IPADDRESS", ""},
          {"EMAIL", ""}},
         std::move(done));
}

} // namespace kv::payment
