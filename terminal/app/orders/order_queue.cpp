/*
 * Keeps the in-memory order list and drives it from the timer. ProcessPayment appends an order,
 * and each tick takes the first waiting order that is not being charged. The tick then either
 * hands that order to the PayPal page flow or builds a CardChargeInput for the charger. The
 * charger's callback returns to charged() with the order id and the attempt it was sent on, and
 * charged() looks the order up again because the vector may have changed. busy_ is shared by the
 * tick and that callback, so one queue charge runs at a time, and endOrder blanks the card and
 * reports to events_.
 */
#include "kiostar/orders/order_queue.h"

#include "kiostar/orders/payment_journal.h"

#include "kv/log.h"

#include <algorithm>

namespace kiostar::orders {

namespace {

// An order counts as open while it waits, while it waits for PayPal, or while a charge is on its
// way even after its status moved; ProcessPayment uses this to refuse a second order for the same
// session.
bool open(const Order& o)
{
    return o.Status == kWaiting || o.Status == kWaitingPayPal || o.Charging;
}

// Overwrites the card number and code with '0' and then empties them; both paid and ended orders
// pass through here.
void blankCard(Order& o)
{
    o.CCNumber.fill(u'0');
    o.CCNumber.clear();
    o.CCCVV2.fill(u'0');
    o.CCCVV2.clear();
}

} // namespace

OrderQueue::OrderQueue(std::function<const GatewayTable*()> gateways, CardCharger& charger, PaymentJournal& journal)
    : gateways_(std::move(gateways))
    , charger_(charger)
    , journal_(journal)
{
}

// Refuses totals of zero or below, and for a non-empty session any session that still has an open
// order; an empty session is never checked. Whatever the caller put in id, Attempt, Status, Date,
// Token and Charging is replaced.
std::optional<uint64_t> OrderQueue::ProcessPayment(Order order)
{
    if (order.Total <= 0)
        return std::nullopt;
    if (!order.Session.isEmpty() && std::any_of(orders_.begin(), orders_.end(), [&](const Order& o) {
            return o.Session == order.Session && open(o);
        }))
        return std::nullopt;
    // The counter only rises, so the id charged() later looks up can only belong to the order it
    // was issued to.
    order.id = nextId_++;
    order.Attempt = 1;
    order.Status = kWaiting;
    order.Date = QDateTime::currentDateTime();
    order.Token.clear();
    order.Charging = false;
    orders_.push_back(std::move(order));
    return orders_.back().id;
}

Order* OrderQueue::find(uint64_t id)
{
    for (Order& o : orders_)
        if (o.id == id)
            return &o;
    return nullptr;
}

// Example: a session with one waiting order and one waiting order whose charge is on its way loses
// the first, keeps the second and returns false. Orders already ended as failed or unknown are
// left in place.
bool OrderQueue::CancelSession(const QString& session)
{
    bool charging = false;
    std::erase_if(orders_, [&](const Order& o) {
        // A checkout handed to PayPal goes too: nothing is taken before its
        // confirmation, and a confirmation on its way marks it Charging.
        if (o.Session != session || (o.Status != kWaiting && o.Status != kWaitingPayPal))
            return false;
        if (o.Charging) {
            charging = true;
            return false;
        }
        return true;
    });
    return !charging;
}

// The backup is record number 2 of the table as it is now, read afresh on each call since the
// table may be reloaded; it counts only if it exists and GatewayEnabled is set.
bool OrderQueue::backupEnabled() const
{
    const GatewayTable* table = gateways_();
    const GatewayRecord* backup = table ? table->byNumber(2) : nullptr;
    return backup && backup->GatewayEnabled;
}

void OrderQueue::Timer_ProcessPaymentTimer()
{
    // While a charge of the queue or of the pages runs, the tick waits.
    if (busy_ || charger_.busy() || charger_.waiting() > 0)
        return;
    // Every return below clears busy_ again, except the card charge, whose callback clears it once
    // charged() has run.
    busy_ = true;
    try {
        // Orders are appended in queue order, so the first waiting order that is not charging is
        // the oldest.
        auto it = std::find_if(orders_.begin(), orders_.end(),
                               [](const Order& o) { return o.Status == kWaiting && !o.Charging; });
        if (it == orders_.end()) {
            busy_ = false;
            return;
        }
        Order& order = *it;
        const GatewayTable* table = gateways_();
        const GatewayRecord* record = table ? table->byNumber(order.Attempt) : nullptr;
        // No table, or no record for this attempt, is handled as a failed charge without contact:
        // charged() moves attempt 1 to the backup when it is enabled, or ends the order as
        // kFailed.
        if (!record) {
            CardChargeResult none;
            none.result = kv::payment::failed("no gateway record " + std::to_string(order.Attempt));
            charged(order.id, order.Attempt, none);
            busy_ = false;
            return;
        }
        // Records with GatewayID 1 in PayPalMode 1 or 3 skip the charger; the order waits as
        // kWaitingPayPal, which the tick's search skips, whether or not the page flow was
        // available.
        if (record->GatewayID == 1 && (record->PayPalMode == 1 || record->PayPalMode == 3)) {
            if (paypal_)
                paypal_->ProcessPayPal(order, *record);
            else
                kv::log::error("Order " + std::to_string(order.id) + ": PayPal's page flow is not available");
            order.Status = kWaitingPayPal;
            busy_ = false;
            return;
        }
        CardChargeInput in;
        in.currencyCode = record->CurrencyCode;
        in.totalCents = order.Total;
        in.description = order.Description;
        in.invoice = order.Invoice;
        in.account = order.Account;
        in.firstName = order.FirstName;
        in.lastName = order.LastName;
        in.ccType = order.CCType;
        in.ccNumber = order.CCNumber;
        in.ccCvv2 = order.CCCVV2;
        in.ccMonth = order.CCMONTH;
        in.ccYear = order.CCYEAR;
        in.address = order.Address;
        in.city = order.City;
        in.code = order.Code;
        in.state = order.State;
        in.country = order.Country;
        in.source = "queue";
        in.order = order.id;
        // Charging keeps both the tick's search and CancelSession off this order until charged()
        // clears it. id and attempt are copied because the reference into orders_ may be stale
        // when the callback runs.
        order.Charging = true;
        const uint64_t id = order.id;
        const int attempt = order.Attempt;
        // busy_ stays set until the charge's result is applied.
        charger_.ProcessCreditCard(*record, in, [this, id, attempt](const CardChargeResult& r) {
            charged(id, attempt, r);
            busy_ = false;
        });
    } catch (const std::exception& e) {
        kv::log::error(std::string("Order timer: ") + e.what());
        busy_ = false;
    }
}

// When the order is gone by the time the result arrives, only an approval needs a trace, and it is
// journalled as unfulfilled under its charge number.
void OrderQueue::charged(uint64_t orderId, int attempt, const CardChargeResult& r)
{
    Order* order = find(orderId);
    if (!order) {
        if (r.result.approved())
            journal_.append(r.charge, "unfulfilled", {{"text", "the order was gone when its approval came"}});
        return;
    }
    order->Charging = false;
    using kv::payment::Outcome;
    switch (r.result.outcome) {
    case Outcome::Approved: {
        // orderPaid gets a copy because it may change orders_ and invalidate the pointer; that is
        // why the order is looked up again before it is deleted.
        const Order paid = *order;
        bool fulfilled = false;
        try {
            fulfilled = events_ && events_->orderPaid(paid);
        } catch (const std::exception& e) {
            kv::log::error(std::string("Order completion: ") + e.what());
        }
        // Closes charge r.charge in the journal with its fulfilment; without this line
        // PaymentJournal::open would mark the approval unfulfilled at the next start.
        journal_.append(r.charge, fulfilled ? "fulfilled" : "unfulfilled",
                        {{"order", std::to_string(paid.id)}, {"account", paid.Account.toStdString()}});
        if (!fulfilled)
            kv::log::error("Order " + std::to_string(paid.id) + " was paid and its account was not made: see the "
                           "payment journal");
        if (Order* again = find(orderId)) {
            blankCard(*again);
            orders_.erase(orders_.begin() + (again - orders_.data()));
        }
        return;
    }
    case Outcome::Unknown:
        // Money may have been taken, so the order ends here for the staff to check and is not
        // retried on the backup.
        endOrder(*order, kOutcomeUnknown, QString::fromLatin1(kUnknownOutcomeText));
        return;
    case Outcome::Declined:
    case Outcome::Failed:
        // attempt is the one the charge was sent with. Example: a decline on attempt 1 with the
        // backup enabled sets Attempt 2 and leaves the order kWaiting, so the next tick charges it
        // through record 2; a decline on attempt 2 ends it.
        if (attempt == 1 && backupEnabled()) {
            order->Attempt = 2;
            return;
        }
        // An empty status text falls back to the generic declined text.
        endOrder(*order, kFailed, r.statusText.isEmpty() ? QString::fromLatin1(kDeclinedText) : r.statusText);
        return;
    }
}

// The status and the blanking come before the callback, so the wizard sees the final state; it
// gets a copy, and its exceptions are logged instead of escaping into the timer.
void OrderQueue::endOrder(Order& order, int status, const QString& text)
{
    order.Status = status;
    blankCard(order);
    const Order ended = order;
    if (events_) {
        try {
            events_->orderEnded(ended, text);
        } catch (const std::exception& e) {
            kv::log::error(std::string("Order end: ") + e.what());
        }
    }
}

} // namespace kiostar::orders
