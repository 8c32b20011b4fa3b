#pragma once
// PayPal's name/value-pair API: direct card payment and the three calls of
// Express Checkout. Each call is one HTTPS POST of percent-encoded fields;
// the answer's ACK decides: "Success" or "SuccessWithWarning" -> Approved,
// "Failure" or "FailureWithWarning" -> Declined, anything else (or no
// answer after the connection was secured) -> Unknown.

#include "kv/payment/charge.h"
#include "kv/payment/encoding.h"

#include <functional>
#include <string>

namespace kv::payment {

struct PayPalCredentials {
    std::string user;
    std::string password;
    std::string signature;          ///< sent when not empty
    ClientCertificate certificate;  ///< API certificate, when the account uses one
    bool sandbox = false;           ///< the sandbox endpoint (test mode)
};

struct NvpResult {
    Outcome outcome = Outcome::Failed;
    Fields fields;           ///< the decoded answer
    std::string errorCode;   ///< L_ERRORCODE0
    std::string message;     ///< L_LONGMESSAGE0, or the transport's reason
    std::string value(std::string_view name) const { return fieldValue(fields, name); }
};

using NvpDone = std::function<void(const NvpResult&)>;

class PayPalNvp {
public:
    /// The API version sent with every call.
    static constexpr char kVersion[] = "98.0";

    PayPalNvp(HttpsTransport& transport, const Endpoints& endpoints);

    /// Any call: METHOD, VERSION and the credentials are added to @p params.
    void call(const PayPalCredentials& credentials, const std::string& method, Fields params, NvpDone done);

    /// SetExpressCheckout for a sale: the answer's TOKEN starts the buyer's
    /// checkout.
    void setExpressCheckout(const PayPalCredentials& credentials, int64_t amountCents, const std::string& currency,
                            const std::string& description, const std::string& email, const std::string& returnUrl,
                            const std::string& cancelUrl, NvpDone done);
    void getExpressCheckoutDetails(const PayPalCredentials& credentials, const std::string& token, NvpDone done);
    void doExpressCheckoutPayment(const PayPalCredentials& credentials, const std::string& token,
                                  const std::string& payerId, int64_t amountCents, const std::string& currency,
                                  NvpDone done);
    /// DoDirectPayment of @p request's card (Visa, MasterCard, Discover and
    /// American Express only; other types fail without contact). Payments of
    /// zero or less fail without contact in every call that moves money.
    void doDirectPayment(const PayPalCredentials& credentials, const ChargeRequest& request, NvpDone done);

private:
    /// Reports @p message as Failed, later, without contacting PayPal.
    void refuse(std::string message, NvpDone done);

    HttpsTransport& transport_;
    const Endpoints& endpoints_;
};

/// The PayPal credentials of a gateway record's merchant data.
PayPalCredentials payPalCredentials(const Merchant& merchant, bool sandbox);

} // namespace kv::payment
