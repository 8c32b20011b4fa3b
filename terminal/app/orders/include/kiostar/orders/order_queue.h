#pragma once
// The order queue (MemTable_Orders) and its timer: the wizard's payments are
// queued as orders and charged one at a time, oldest first, through the
// primary gateway record and, after a decline or a failure before contact,
// once through the backup record when it is enabled. GUI thread only.
//
// Money rules kept here:
// - An order is charged at most once per record, and never again after an
//   outcome that may have taken money: an Unknown outcome ends the order with
//   status kOutcomeUnknown (journalled, the customer told to ask the staff),
//   never on the backup.
// - The charge is asynchronous; its result is applied to the order it was
//   for, found by its id, whatever happened to the table meanwhile.
// - One open order per wizard session: a second ProcessPayment of a session
//   with an order still open is refused.
// - Completion gets the order's own values (account, plan, price).
// - Card number and verification code are blanked when an order fails for
//   good; a paid order is deleted.
// The table lives in memory and is empty at every start; what was on its
// way to a gateway when the terminal stopped is in the payment journal.

#include "kiostar/gateways/gateways.h"
#include "kiostar/orders/card_charger.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kiostar::orders {

/// Order statuses.
enum OrderStatus : int {
    kWaiting = 1,          ///< waiting to be charged
    kPaidPayPal = 2,       ///< paid through PayPal (set by PayPal's return)
    kFailed = 3,           ///< failed for good
    kWaitingPayPal = 4,    ///< handed to PayPal, waiting for its return
    kOutcomeUnknown = 5,   ///< sent, no valid answer: may be paid; staff must look
};

/// One row of MemTable_Orders (amounts in whole cents).
struct Order {
    uint64_t id = 0;        ///< stable, never reused while the program runs
    int Attempt = 1;        ///< 1 primary record, 2 backup record
    int Status = kWaiting;
    QString IP, MAC;
    QDateTime Date;
    QString Account, Password;
    int PricePlan = 0;
    QString Description, Invoice, Token;
    QString FirstName, LastName, Address, Code, City, Country, Email, Phone;
    int CCType = 0;
    QString CCNumber, CCMONTH, CCYEAR, CCCVV2;
    int64_t Subtotal = 0, Tax = 0, Total = 0;
    QString State;
    /// The wizard session that queued it (one open order per session).
    QString Session;
    /// A charge for it (or PayPal's confirmation) is on its way.
    bool Charging = false;
};

/// What the wizard does with the queue's outcomes.
class OrderEvents {
public:
    virtual ~OrderEvents() = default;
    /// The order was paid; the wizard has the account created or extended
    /// from the order's own values. False when that failed (the payment is
    /// then journalled as not fulfilled).
    virtual bool orderPaid(const Order& order) = 0;
    /// The order ended without payment (kFailed) or with an unknown outcome
    /// (kOutcomeUnknown); @p text is for the customer.
    virtual void orderEnded(const Order& order, const QString& text) = 0;
};

/// PayPal's page flow for orders of a PayPal record in Standard or Express
/// Checkout mode: starts the payment; the order then waits with
/// kWaitingPayPal for PayPal's return.
class PayPalOrders {
public:
    virtual ~PayPalOrders() = default;
    virtual void ProcessPayPal(Order& order, const GatewayRecord& record) = 0;
};

class OrderQueue {
public:
    /// @p gateways gives the current gateway table (it may be reloaded).
    OrderQueue(std::function<const GatewayTable*()> gateways, CardCharger& charger, PaymentJournal& journal);

    void setEvents(OrderEvents* events) { events_ = events; }
    void setPayPal(PayPalOrders* paypal) { paypal_ = paypal; }

    /// Queues @p order (Attempt 1, Status 1, Date now, Token empty) and
    /// returns its id; nullopt when its session has an order still open
    /// (waiting, being charged or waiting for PayPal) or the amount is not
    /// above zero.
    std::optional<uint64_t> ProcessPayment(Order order);

    /// One tick of the order timer (every 100 ms).
    void Timer_ProcessPaymentTimer();
    /// A tick is working, or its charge is on its way.
    bool OrderTimerBusy() const { return busy_; }

    const std::vector<Order>& orders() const { return orders_; }
    Order* find(uint64_t id);
    /// Deletes the session's orders that wait to be charged or wait for
    /// PayPal, except those being charged or confirmed (Charging); returns
    /// false when one is (it completes and is reported).
    bool CancelSession(const QString& session);

private:
    void charged(uint64_t orderId, int attempt, const CardChargeResult& result);
    void endOrder(Order& order, int status, const QString& text);
    bool backupEnabled() const;

    std::function<const GatewayTable*()> gateways_;
    CardCharger& charger_;
    PaymentJournal& journal_;
    OrderEvents* events_ = nullptr;
    PayPalOrders* paypal_ = nullptr;
    std::vector<Order> orders_;
    uint64_t nextId_ = 1;
    bool busy_ = false;
};

} // namespace kiostar::orders
