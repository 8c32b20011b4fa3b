// The terminal's order queue and card charges: the payment layer with its
// endpoints and CA file from the configuration, the payment journal and the
// reply log in the data folder, the order timer's tick, and the card charge
// behind the customer pages' card form.

#include "kiostar/program/program_parts.h"

#include "kiostar/customer/card_charge.h"
#include "kiostar/customer/sale_marker.h"
#include "kiostar/gateways/gateways.h"
#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/orders/payment_journal.h"
#include "kiostar/program/globals.h"
#include "kiostar/xml_config.h"

#include "kv/log.h"
#include "kv/payment/charge.h"
#include "kv/payment/transport.h"

namespace kiostar {

namespace {

/// The card form's charge: the primary gateway record, through the charge
/// the order queue uses (one charge at a time across both).
class GatewayCardCharge : public customer::CardCharge {
public:
    // Connects the customer pages' card form to the order side and builds the payment parts that
    // both use. GatewayCardCharge fetches the gateway store on each call, charges through the same
    // CardCharger and PaymentJournal that the OrderQueue uses, and later records in the journal
    // whether a ticket was sold. ProgramParts::PrepareOrderTables builds everything once, in this
    // order: the transport and endpoints from the "payment" configuration section, the registry,
    // the journal in Data, the charger with its reply log, then the queue and the card form's
    // charge. ProcessPayment passes the order timer's tick to the queue once it exists.
    GatewayCardCharge(std::function<GatewayStore*()> gateways, orders::CardCharger& charger,
                      orders::PaymentJournal& journal)
        : gateways_(std::move(gateways))
        , charger_(charger)
        , journal_(journal)
    {
    }

    // Counts the records in the gateway table, or gives 0 while no store is loaded.
    int gatewayCount() override
    {
        GatewayStore* store = gateways_();
        return store ? int(store->table().records().size()) : 0;
    }

    void charge(const customer::CardPayment& p,
                std::function<void(customer::CardOutcome, uint64_t)> done) override
    {
        GatewayStore* store = gateways_();
        // The form only ever charges through record number 1. A missing store or missing primary
        // record ends as GatewayNotFound with charge 0.
        const GatewayRecord* record = store ? store->table().byNumber(1) : nullptr;
        if (!record) {
            done(customer::CardOutcome::GatewayNotFound, 0);
            return;
        }
        // Record choice 1 charges a card only in PayPal mode 2. Any other mode ends as Refused
        // with charge 0.
        if (record->GatewayID == 1 && record->PayPalMode != 2) {
            // PayPal's own pages complete no sale of the card form.
            kv::log::info("Card form: the primary gateway is PayPal's page flow; nothing is charged");
            done(customer::CardOutcome::Refused, 0);
            return;
        }
        orders::CardChargeInput in;
        in.currencyCode = record->CurrencyCode;
        in.totalCents = p.priceCents;
        in.description = p.description;
        in.firstName = p.firstName;
        in.lastName = p.lastName;
        in.ccType = p.cardType;
        in.ccNumber = p.cardNumber;
        in.ccCvv2 = p.code;
        in.ccMonth = p.month;
        in.ccYear = p.year;
        in.address = p.street;
        in.city = p.city;
        in.code = p.postal;
        in.state = p.state;
        in.country = p.country;
        in.source = "pages";
        // Approved becomes Charged, Unknown stays Unknown, and every other outcome becomes
        // Refused. The charger's charge number is passed on in each case.
        charger_.ProcessCreditCard(*record, in, [done](const orders::CardChargeResult& r) {
            switch (r.result.outcome) {
            case kv::payment::Outcome::Approved: done(customer::CardOutcome::Charged, r.charge); return;
            case kv::payment::Outcome::Unknown: done(customer::CardOutcome::Unknown, r.charge); return;
            default: done(customer::CardOutcome::Refused, r.charge); return;
            }
        });
        // Overwrites this function's copy of the card number and code once the charger has been
        // called, so the local input holds no card digits from here on.
        in.ccNumber.fill(u'0');
        in.ccCvv2.fill(u'0');
    }

    void saleEnded(uint64_t charge, bool sold, const QString& account, qint64 invoice) override
    {
        // Charge 0 is what the early exits of charge() pass on, so there is no journal entry to
        // close.
        if (charge == 0)
            return;
        // Closes the charge in the journal: "fulfilled" with the invoice number, or "unfulfilled"
        // with an empty invoice and a note for the staff.
        journal_.append(charge, sold ? "fulfilled" : "unfulfilled",
                        {{"account", account.toStdString()},
                         {"invoice", sold ? std::to_string(invoice) : std::string()},
                         {"text", sold ? "ticket sold" : "charged and no ticket: the staff must refund or sell by hand"}});
        if (!sold)
            kv::log::error("Card charge #" + std::to_string(charge) + " was approved and no ticket was sold");
    }

private:
    std::function<GatewayStore*()> gateways_;
    orders::CardCharger& charger_;
    orders::PaymentJournal& journal_;
};

} // namespace

void ProgramParts::PrepareOrderTables()
{
    // Once queue_ exists, every later call does nothing. That includes calls after the throw
    // below, because queue_ is already set by then.
    if (queue_)
        return;
    // Reads from the "payment" section, or returns the fallback when no configuration is loaded.
    auto read = [this](const char* attribute, const char* fallback) {
        return config_ ? config_->ReadString("payment", attribute, fallback) : std::string(fallback);
    };
    kv::payment::TransportSettings transport;
    transport.caFile = read("ca-file", "");
    transport.timeoutMs = config_ ? config_->ReadInteger("payment", "timeout-ms", 30000) : 30000;
    // A timeout under one second falls back to the default, so a configured 500 becomes 30000.
    if (transport.timeoutMs < 1000)
        transport.timeoutMs = 30000;
    // Each endpoint keeps the value Endpoints starts with unless the configuration names another,
    // because that value is passed as the fallback.
    kv::payment::Endpoints endpoints;
    endpoints.nvpGatewayLive = read("nvp-gateway", endpoints.nvpGatewayLive.c_str());
    endpoints.nvpGatewayTest = read("nvp-gateway-test", endpoints.nvpGatewayTest.c_str());
    endpoints.xmlGateway = read("xml-gateway", endpoints.xmlGateway.c_str());
    endpoints.payPalLive = read("paypal", endpoints.payPalLive.c_str());
    endpoints.payPalSandbox = read("paypal-sandbox", endpoints.payPalSandbox.c_str());

    transport_ = std::make_unique<kv::payment::HttpsTransport>(transport);
    registry_ = std::make_unique<kv::payment::Registry>(*transport_, endpoints);
    journal_ = std::make_unique<orders::PaymentJournal>(ProgramFolder + QStringLiteral("Data/PaymentJournal.log"));
    // A card sale that a stop left between its commit and its end is
    // settled by the customer pages, which write its charge's real outcome;
    // the journal leaves that approval to them.
    std::set<uint64_t> settledBySale;
    if (const std::optional<customer::SaleMarker> sale =
            customer::SaleMarkerFile(customer::SaleMarkerPath(ProgramFolder)).read();
        sale && sale->charge)
        settledBySale.insert(sale->charge);
    // The result is only acted on after every part below exists, so the card form's charge and the
    // queue are in place even when the journal cannot be written.
    const bool journalOpen = journal_->open(settledBySale);
    charger_ = std::make_unique<orders::CardCharger>(*registry_, *journal_);
    charger_->setReplyLogPath(ProgramFolder + QStringLiteral("Data/result.txt"));
    queue_ = std::make_unique<orders::OrderQueue>(
        [this]() -> const GatewayTable* { return gateways_ ? &gateways_->table() : nullptr; }, *charger_, *journal_);
    setCardCharge(std::make_unique<GatewayCardCharge>([this] { return gateways_.get(); }, *charger_, *journal_));
    // The message carries the journal's own error text, and every part built above stays in place.
    if (!journalOpen)
        throw std::runtime_error(journal_->error().toStdString() + "; no card is charged until it can be written");
}

void ProgramParts::ProcessPayment()
{
    // The tick is dropped until PrepareOrderTables has built the queue.
    if (queue_)
        queue_->Timer_ProcessPaymentTimer();
}

} // namespace kiostar
