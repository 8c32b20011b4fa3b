#pragma once
// The card charge behind the customer pages' card form. The payment layer
// puts its own in place of this one; until then every charge is refused
// and no gateway is configured. A charge may answer at once or later (the
// request then stays open until done is called, on the GUI thread).
//
// The card number and verification code live only in the CardPayment
// handed over: never logged, shown, echoed into a page or stored.

#include <QString>

#include <cstdint>
#include <functional>

namespace kiostar::customer {

/// The refusal shown on the card form.
inline constexpr char kCardRefusedText[] = "Payment was refused. Please check your credit card details!";
/// Shown when no gateway record matches the gateway choice.
inline constexpr char kGatewayNotFoundText[] = "Gateway not found!";

struct CardPayment {
    int planId = -1;
    int64_t priceCents = 0;
    QString priceText;        ///< the plan's price as the database gives it
    QString description;      ///< the plan's description
    QString firstName, lastName, street, city, postal, country, state, phone, email;
    int cardType = 0;         ///< "cctype"
    QString cardNumber, month, year, code;
};

enum class CardOutcome { Charged, Refused, GatewayNotFound };

class CardCharge {
public:
    virtual ~CardCharge() = default;
    /// How many gateway records there are (0, 1 or 2): "%PAYGATEWAY%".
    virtual int gatewayCount() { return 0; }
    /// Charges @p payment and calls @p done exactly once with the outcome.
    virtual void charge(const CardPayment& /*payment*/, std::function<void(CardOutcome)> done)
    {
        done(CardOutcome::Refused);
    }
};

} // namespace kiostar::customer
