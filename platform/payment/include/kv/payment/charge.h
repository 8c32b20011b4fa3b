#pragma once
// The payment layer: one card charge through a gateway protocol, chosen by
// the index of the gateway in the terminal's gateway list. Stands where the
// Windows terminal used its card and PayPal kits.
//
// A request is built fresh for every charge and carries everything the
// protocol sends (nothing carries over from one charge to the next). A charge
// is asynchronous: the protocol reports once, from the event loop of the
// transport's thread. Outcomes:
//   Approved  the gateway took the money;
//   Declined  the gateway answered and refused;
//   Failed    nothing reached the gateway (refused locally, no connection,
//             certificate not trusted, protocol not available here);
//   Unknown   the request may have reached the gateway and no valid answer
//             came back: money may have been taken; never charge again
//             elsewhere for it.
// Texts in a result never hold a card number (scrubbed to its last four
// digits), a verification code or a password.

#include "kv/payment/transport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kv::payment {

enum class Outcome { Approved, Declined, Failed, Unknown };
const char* outcomeName(Outcome outcome);

/// The merchant data of one gateway record.
struct Merchant {
    int gatewayId = 0;          ///< index in the gateway list
    std::string login;          ///< Username
    std::string password;       ///< Password (transaction key, API password ...)
    std::string currency;       ///< CurrencyCode
    std::string certificate;    ///< client or API certificate file
    std::string certificatePass;
    bool addSpecialField = false;
    std::string specialField;   ///< "name=value"
    bool addConfigField = false;
    std::string configField;    ///< "name=value"
    bool changeGateway = false;
    std::string changeGatewayUrl;
};

/// Card types in the order the wizard lists them.
enum class CardType { Visa = 0, MasterCard = 1, Discover = 2, Amex = 3, Diners = 4, Jcb = 5 };

struct Card {
    std::string number;
    std::string cvv;
    int month = 0;   ///< 1-12
    int year = 0;    ///< four digits
    int type = 0;    ///< CardType as the wizard numbers it
};

struct Customer {
    std::string account;   ///< the terminal's account, sent as customer id
    std::string firstName, lastName;
    std::string address, city, state, zip, country;
    std::string email;
};

struct ChargeRequest {
    Merchant merchant;
    Card card;
    Customer customer;
    int64_t amountCents = 0;
    std::string description;
    std::string invoice;     ///< invoice number sent to the gateway
    bool testMode = false;   ///< each protocol's own test endpoint
};

struct ChargeResult {
    Outcome outcome = Outcome::Failed;
    std::string code;           ///< the gateway's response or error code
    std::string text;           ///< the gateway's (or our) reason
    std::string transactionId;
    std::string rawReply;       ///< the answer as received, card numbers scrubbed
    bool approved() const { return outcome == Outcome::Approved; }
};

using ChargeDone = std::function<void(const ChargeResult&)>;

/// True for the gateway list entries this platform can charge through:
/// PayPal (1), entry 2's name/value-pair protocol and the XML gateway (73).
inline bool chargeableHere(int gatewayId)
{
    return gatewayId == 1 || gatewayId == 2 || gatewayId == 73;
}

/// "not available on this platform": the text of a gateway with no protocol.
inline constexpr char kNotAvailable[] = "not available on this platform";
/// The text of a charge of zero or less, refused without contact.
inline constexpr char kAmountNotPositive[] = "the amount to charge must be above zero";

/// Where each protocol sends its requests. The defaults are the services'
/// public endpoints; tests and operators may point them elsewhere (https
/// only; the transport refuses anything else).
struct Endpoints {
    std::string nvpGatewayLive = "https://secure.authorize.net/gateway/transact.dll";
    std::string nvpGatewayTest = "https://test.authorize.net/gateway/transact.dll";
    std::string xmlGateway = "https://www.paygate.co.za/payxml/process.trans";
    std::string payPalLive = "https://api.paypal.com/nvp";
    std::string payPalSandbox = "https://api.sandbox.paypal.com/nvp";
};

/// One gateway protocol.
class Protocol {
public:
    virtual ~Protocol() = default;
    /// Charges @p request; @p done is called exactly once, later, from the
    /// event loop.
    virtual void charge(const ChargeRequest& request, ChargeDone done) = 0;
};

/// The name/value-pair HTTPS POST protocol of list entry 2.
std::unique_ptr<Protocol> makeNvpGatewayProtocol(HttpsTransport& transport, const Endpoints& endpoints);
/// The XML gateway of list entry 73.
std::unique_ptr<Protocol> makeXmlGatewayProtocol(HttpsTransport& transport, const Endpoints& endpoints);
/// PayPal's direct card payment (list entry 1).
std::unique_ptr<Protocol> makePayPalDirectProtocol(HttpsTransport& transport, const Endpoints& endpoints);

/// The request line list entry 73 sends for @p request (holds secrets:
/// never log it unmasked).
std::string xmlGatewayRequestText(const ChargeRequest& request);

/// The protocols by gateway list index. Entries without a protocol of ours
/// answer Failed with kNotAvailable, without contacting anyone.
class Registry {
public:
    Registry(HttpsTransport& transport, Endpoints endpoints = {});
    ~Registry();

    /// The protocol of list entry @p gatewayId (never null).
    Protocol& forGateway(int gatewayId);
    /// True when @p gatewayId has a protocol of ours.
    bool available(int gatewayId) const;
    /// Charges through the protocol of request.merchant.gatewayId; an amount
    /// of zero or less fails without contact.
    void charge(const ChargeRequest& request, ChargeDone done);

    const Endpoints& endpoints() const { return endpoints_; }

private:
    HttpsTransport& transport_;
    Endpoints endpoints_;
    std::map<int, std::unique_ptr<Protocol>> protocols_;
    std::unique_ptr<Protocol> unavailable_;
};

/// Reports @p result through @p done from the event loop (for answers given
/// before any contact).
void reportLater(HttpsTransport& context, ChargeDone done, ChargeResult result);

/// A Failed result with @p text.
ChargeResult failed(std::string text);

} // namespace kv::payment
