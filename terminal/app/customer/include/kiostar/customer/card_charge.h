#pragma once
// The card charge behind the customer pages' card form. The terminal puts
// the gateway's charge in place of this default, which refuses every charge
// and has no gateway configured. A charge may answer at once or later (the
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

/// Shown when the charge may have gone through without an answer.
inline constexpr char kCardUnknownText[] =
    "We could not learn whether your card was charged. Please contact the staff before you pay again.";

/// Charged: sell the ticket. Refused: nothing taken. Unknown: the gateway
/// may have taken the money and gave no answer: no ticket, the customer is
/// sent to the staff (the payment journal has the charge).
enum class CardOutcome { Charged, Refused, GatewayNotFound, Unknown };

class CardCharge {
public:
    virtual ~CardCharge() = default;
    /// How many gateway records there are (0, 1 or 2): "%PAYGATEWAY%".
    virtual int gatewayCount() { return 0; }
    /// Charges @p payment and calls @p done exactly once with the outcome
    /// and the charge's number in the payment journal (0: none was written).
    /// Each call has its own @p done: an answer never reaches another
    /// payment's caller.
    virtual void charge(const CardPayment& /*payment*/, std::function<void(CardOutcome, uint64_t charge)> done)
    {
        done(CardOutcome::Refused, 0);
    }
    /// After a Charged outcome, in this run or when a sale left unfinished
    /// by a stop is settled: whether charge @p charge got its ticket
    /// (@p sold), with the ticket's account code and invoice, so that the
    /// journal holds each approval's real outcome.
    virtual void saleEnded(uint64_t /*charge*/, bool /*sold*/, const QString& /*account*/, qint64 /*invoice*/) {}
};

} // namespace kiostar::customer
