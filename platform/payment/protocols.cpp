// The three gateway protocols of this platform and the registry that picks
// them by gateway list index.

#include "kv/payment/charge.h"
#include "kv/payment/encoding.h"
#include "kv/payment/paypal.h"

#include <pugixml.hpp>

#include <QTimer>

#include <cstdio>

namespace kv::payment {

// Gives a fixed lowercase name for each outcome; the "?" after the switch covers values outside
// the four enumerators.
const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Approved: return "approved";
    case Outcome::Declined: return "declined";
    case Outcome::Failed: return "failed";
    case Outcome::Unknown: return "unknown";
    }
    return "?";
}

// A Failed result carrying only a text; code, transaction id and raw reply keep their defaults.
ChargeResult failed(std::string text)
{
    ChargeResult r;
    r.outcome = Outcome::Failed;
    r.text = std::move(text);
    return r;
}

// A zero-delay timer on the transport delivers the result, so done never runs inside charge()
// itself and a refused charge reports the same way as a sent one.
void reportLater(HttpsTransport& context, ChargeDone done, ChargeResult result)
{
    QTimer::singleShot(0, &context, [done = std::move(done), result = std::move(result)] { done(result); });
}

namespace {

/// A transport failure as a charge result.
ChargeResult fromTransport(const HttpReply& reply)
{
    // Only called for replies that are not ok(): a transport Unknown stays Unknown, and anything
    // else that was not delivered becomes Failed.
    ChargeResult r;
    if (reply.outcome == HttpReply::Outcome::Delivered) {
        // An HTTP error status: the gateway took the request and gave no
        // answer we can read.
        r.outcome = Outcome::Unknown;
        r.code = std::to_string(reply.status);
        r.text = "the gateway answered HTTP " + std::to_string(reply.status);
        r.rawReply = scrubCardNumbers(reply.body);
    } else {
        r.outcome = reply.outcome == HttpReply::Outcome::Unknown ? Outcome::Unknown : Outcome::Failed;
        r.text = reply.error;
    }
    return r;
}

std::string twoDigits(int n)
{
    char buf[16];
    // Zero-pads to at least two digits: 7 gives "07" and 12 stays "12".
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

/// "name=value" split at its first '='; false when there is none or the
/// name is empty.
bool splitField(const std::string& text, std::string& name, std::string& value)
{
    // Splits at the first '=', so "A=1=2" gives name A and value "1=2"; "=x" and text without '='
    // are rejected.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

bool cardDateValid(const Card& card)
{
    // The same month and four-digit-year bounds as PayPalNvp::doDirectPayment, checked before any
    // request is built.
    return card.month >= 1 && card.month <= 12 && card.year >= 2000 && card.year <= 2099;
}

// ---------------------------------------------------------------------------
// List entry 2: name/value pairs over an HTTPS POST, answer delimited by '|':
// field 1 response code (1 approved, 2 declined, 3 error, 4 held for
// review), 3 reason code, 4 reason text, 5 authorisation code, 7 transaction
// id.
class NvpGateway : public Protocol {
public:
    NvpGateway(HttpsTransport& transport, const Endpoints& endpoints)
        : transport_(transport)
        , endpoints_(endpoints)
    {
    }

    void charge(const ChargeRequest& q, ChargeDone done) override
    {
        if (!cardDateValid(q.card)) {
            reportLater(transport_, std::move(done), failed("the card's expiry date is not valid"));
            return;
        }
        const Merchant& m = q.merchant;
        // The expiry goes as MMYY, so month 7 with a year ending in 31 gives 0731; the delimiter
        // fields ask for the '|' answer that read() expects.
        Fields f = {
            {"x_login", m.login},
            {"x_tran_key", m.password},
            {"x_version", "3.1"},
            {"x_type", "AUTH_CAPTURE"},
            {"x_method", "CC"},
            {"x_amount", amountText(q.amountCents)},
            {"x_card_num", q.card.number},
            {"x_exp_date", twoDigits(q.card.month) + twoDigits(q.card.year % 100)},
            {"x_card_code", q.card.cvv},
            {"x_invoice_num", q.invoice},
            {"x_description", q.customer.firstName + " " + q.customer.lastName + " , " + q.description},
            {"x_first_name", q.customer.firstName},
            {"x_last_name", q.customer.lastName},
            {"x_address", q.customer.address},
            {"x_city", q.customer.city},
            {"x_state", q.customer.state},
            {"x_zip", q.customer.zip},
            {"x_country", q.customer.country},
            {"x_cust_id", q.customer.account},
            {"x_email", ""},
            {"x_delim_data", "TRUE"},
            {"x_delim_char", "|"},
            {"x_relay_response", "FALSE"},
        };
        std::string name, value;
        // The merchant's extra field is appended last, and only when it is enabled and has the
        // form name=value with a non-empty name.
        if (m.addSpecialField && splitField(m.specialField, name, value))
            f.emplace_back(name, value);

        HttpRequest req;
        // A merchant's own gateway URL overrides both endpoints, whatever the test mode.
        req.url = m.changeGateway ? m.changeGatewayUrl
                                  : (q.testMode ? endpoints_.nvpGatewayTest : endpoints_.nvpGatewayLive);
        req.body = formEncode(f);
        // read() is static, so the callback captures only done and touches nothing of this object.
        transport_.post(req, [done = std::move(done)](const HttpReply& reply) { done(read(reply)); });
    }

    static ChargeResult read(const HttpReply& reply)
    {
        if (!reply.ok())
            return fromTransport(reply);
        ChargeResult r;
        r.rawReply = scrubCardNumbers(reply.body);
        std::vector<std::string> parts;
        std::string cur;
        // Carriage returns and newlines are dropped wherever they stand, and the text after the
        // last '|' is pushed after the loop, so n delimiters give n+1 parts.
        for (char c : reply.body) {
            if (c == '|') {
                parts.push_back(cur);
                cur.clear();
            } else if (c != '\r' && c != '\n') {
                cur += c;
            }
        }
        parts.push_back(cur);
        // Field 7 (index 6) must exist and the response code must be one character; e.g.
        // "1|1|1|approved|A1|Y|77" gives code 1, text "approved" and transaction 77.
        if (parts.size() < 7 || parts[0].size() != 1) {
            r.outcome = Outcome::Unknown;
            r.text = "the gateway's answer cannot be read";
            return r;
        }
        r.code = parts[0];
        r.text = scrubCardNumbers(parts[3]);
        r.transactionId = parts[6];
        switch (parts[0][0]) {
        case '1': r.outcome = Outcome::Approved; break;
        case '2':
        // A gateway error (3) is reported like a decline, with its reason text.
        case '3': r.outcome = Outcome::Declined; break;
        default:
            // Held for review (4) or a code we do not know: the money may be
            // taken later, so it is neither paid nor free to try elsewhere.
            r.outcome = Outcome::Unknown;
        }
        return r;
    }

private:
    HttpsTransport& transport_;
    const Endpoints& endpoints_;
};

// ---------------------------------------------------------------------------
// List entry 73: one XML request line, an XML answer. Approved only when the
// answer's authrx says exactly "Approved" and it carries no errorrx ("Not
// Approved" contains "Approved").
class XmlGateway : public Protocol {
public:
    XmlGateway(HttpsTransport& transport, const Endpoints& endpoints)
        : transport_(transport)
        , endpoints_(endpoints)
    {
    }

    // Builds one XML line with every attribute value escaped; unlike the name/value gateway, exp
    // is the month followed by the full four-digit year, and amt is whole cents, so 1250 cents
    // sends amt="1250".
    static std::string requestText(const ChargeRequest& q)
    {
        auto attr = [](const char* name, const std::string& value) {
            return std::string(name) + "=\"" + xmlEscape(value) + "\"";
        };
        const Merchant& m = q.merchant;
        return "<protocol " + attr("ver", "4.0") + " " + attr("pgid", m.login) + " " + attr("pwd", m.password) +
               "><authtx " + attr("cref", q.customer.account + " : " + q.description) + " " +
               attr("cname", q.customer.firstName + " " + q.customer.lastName) + " " + attr("cc", q.card.number) +
               " " + attr("exp", twoDigits(q.card.month) + std::to_string(q.card.year)) + " " + attr("budp", "0") +
               " " + attr("amt", centsText(q.amountCents)) + " " + attr("cur", "ZAR") + " " +
               attr("cvv", q.card.cvv) + " " + attr("bno", "") + " /></protocol>";
    }

    void charge(const ChargeRequest& q, ChargeDone done) override
    {
        if (!cardDateValid(q.card)) {
            reportLater(transport_, std::move(done), failed("the card's expiry date is not valid"));
            return;
        }
        HttpRequest req;
        req.url = q.merchant.changeGateway ? q.merchant.changeGatewayUrl : endpoints_.xmlGateway;
        req.body = requestText(q);
        // The body goes as text/xml instead of the form default.
        req.contentType = "text/xml";
        transport_.post(req, [done = std::move(done)](const HttpReply& reply) { done(read(reply)); });
    }

    static ChargeResult read(const HttpReply& reply)
    {
        if (!reply.ok())
            return fromTransport(reply);
        ChargeResult r;
        r.rawReply = scrubCardNumbers(reply.body);
        pugi::xml_document doc;
        // A body that does not parse, or parses without a protocol root element, yields a null
        // node and so an Unknown result.
        const pugi::xml_node root = doc.load_buffer(reply.body.data(), reply.body.size()) ? doc.child("protocol")
                                                                                           : pugi::xml_node();
        if (!root) {
            r.outcome = Outcome::Unknown;
            r.text = "the gateway's answer cannot be read";
            return r;
        }
        // An errorrx element decides before authrx is looked at: any error counts as a decline,
        // with its ecode and edesc.
        if (const pugi::xml_node error = root.child("errorrx")) {
            r.outcome = Outcome::Declined;
            r.code = error.attribute("ecode").value();
            r.text = scrubCardNumbers(error.attribute("edesc").value());
            return r;
        }
        const pugi::xml_node auth = root.child("authrx");
        // Without an authrx the answer says nothing about the money, so the outcome stays Unknown.
        if (!auth) {
            r.outcome = Outcome::Unknown;
            r.text = "the gateway's answer holds no result";
            return r;
        }
        // pugixml reads a missing attribute as an empty string, so an absent res, rdesc or tid
        // leaves the field empty instead of failing.
        r.code = auth.attribute("res").value();
        r.text = scrubCardNumbers(auth.attribute("rdesc").value());
        r.transactionId = auth.attribute("tid").value();
        // Exact comparison: "Not Approved" or an empty sdesc is Declined.
        r.outcome = std::string(auth.attribute("sdesc").value()) == "Approved" ? Outcome::Approved : Outcome::Declined;
        if (r.text.empty())
            r.text = auth.attribute("sdesc").value();
        return r;
    }

private:
    HttpsTransport& transport_;
    const Endpoints& endpoints_;
};

// ---------------------------------------------------------------------------
class PayPalDirect : public Protocol {
public:
    PayPalDirect(HttpsTransport& transport, const Endpoints& endpoints)
        : nvp_(transport, endpoints)
    {
    }

    void charge(const ChargeRequest& q, ChargeDone done) override
    {
        // The test-mode flag selects PayPal's sandbox; the callback turns the name/value result
        // into a charge result.
        nvp_.doDirectPayment(payPalCredentials(q.merchant, q.testMode), q, [done = std::move(done)](const NvpResult& n) {
            ChargeResult r;
            r.outcome = n.outcome;
            r.code = n.errorCode;
            r.text = n.message.empty() ? n.value("ACK") : n.message;
            r.transactionId = n.value("TRANSACTIONID");
            // The raw reply is rebuilt by re-encoding the decoded fields, so the field order is
            // kept but its bytes may differ from what PayPal sent.
            r.rawReply = scrubCardNumbers(formEncode(n.fields));
            done(r);
        });
    }

private:
    PayPalNvp nvp_;
};

// Answers every gateway id without a protocol: each charge fails later, from the event loop,
// without contact.
class Unavailable : public Protocol {
public:
    explicit Unavailable(HttpsTransport& transport)
        : transport_(transport)
    {
    }
    void charge(const ChargeRequest&, ChargeDone done) override
    {
        reportLater(transport_, std::move(done), failed(kNotAvailable));
    }

private:
    HttpsTransport& transport_;
};

} // namespace

std::unique_ptr<Protocol> makeNvpGatewayProtocol(HttpsTransport& transport, const Endpoints& endpoints)
{
    return std::make_unique<NvpGateway>(transport, endpoints);
}

std::unique_ptr<Protocol> makeXmlGatewayProtocol(HttpsTransport& transport, const Endpoints& endpoints)
{
    return std::make_unique<XmlGateway>(transport, endpoints);
}

std::unique_ptr<Protocol> makePayPalDirectProtocol(HttpsTransport& transport, const Endpoints& endpoints)
{
    return std::make_unique<PayPalDirect>(transport, endpoints);
}

std::string xmlGatewayRequestText(const ChargeRequest& request)
{
    return XmlGateway::requestText(request);
}

// Protocols are given the member endpoints_, not the moved-from parameter, and keep references to
// it; the map keys are gateway list indices 1, 2 and 73.
Registry::Registry(HttpsTransport& transport, Endpoints endpoints)
    : transport_(transport)
    , endpoints_(std::move(endpoints))
    , unavailable_(std::make_unique<Unavailable>(transport))
{
    protocols_[1] = makePayPalDirectProtocol(transport_, endpoints_);
    protocols_[2] = makeNvpGatewayProtocol(transport_, endpoints_);
    protocols_[73] = makeXmlGatewayProtocol(transport_, endpoints_);
}

Registry::~Registry() = default;

Protocol& Registry::forGateway(int gatewayId)
{
    const auto it = protocols_.find(gatewayId);
    // An unknown id gets the shared Unavailable protocol rather than an error, so a caller always
    // receives a protocol to charge.
    return it == protocols_.end() ? *unavailable_ : *it->second;
}

bool Registry::available(int gatewayId) const
{
    // True only for the registered ids; an id answered by Unavailable counts as not available.
    return protocols_.count(gatewayId) != 0;
}

void Registry::charge(const ChargeRequest& request, ChargeDone done)
{
    // The amount is checked here once for every protocol, before dispatch; PayPalNvp repeats the
    // check for its own direct callers.
    if (request.amountCents <= 0) {
        reportLater(transport_, std::move(done), failed(kAmountNotPositive));
        return;
    }
    forGateway(request.merchant.gatewayId).charge(request, std::move(done));
}

} // namespace kv::payment
