// The order queue against a scripted gateway, counting requests exactly:
// primary then once the backup, never after an unknown outcome, PayPal's
// page flow without a card request, oldest first, one open order a session.

#include "orders_fixture.h"

#include "kiostar/orders/order_queue.h"

using namespace kiostar;
using namespace kiostar::orders;
using kv::fakes::Behaviour;

namespace {

// Drives OrderQueue against a fake gateway peer and counts exactly the requests the peer receives.
// The tests check that a card order tries the primary gateway and the backup at most once, and
// that nothing more is sent after an answer whose outcome cannot be known. They also check that
// PayPal page orders go to the PayPal hook without a card request, that orders are charged oldest
// first with one per tick, and that a session may hold only one open order. Events and PayPal
// record what the queue reports back. Each test fills the gateway table before ProcessPayment,
// then drives Timer_ProcessPaymentTimer by hand or every 100 ms.
struct Events : OrderEvents {
    bool orderPaid(const Order& order) override
    {
        paid.push_back(order);
        // The queue receives this return as the answer to whether the order was fulfilled; a test
        // sets fulfil to false to reach the unfulfilled path.
        return fulfil;
    }
    void orderEnded(const Order& order, const QString& text) override
    {
        ended.push_back(order);
        texts << text;
    }
    std::vector<Order> paid, ended;
    QStringList texts;
    bool fulfil = true;
};

struct PayPal : PayPalOrders {
    void ProcessPayPal(Order& order, const GatewayRecord& record) override
    {
        // Records which order was handed over and with which PayPalMode, so a test can check both
        // without any network traffic.
        started.push_back({order.id, record.PayPalMode});
    }
    std::vector<std::pair<uint64_t, int>> started;
};

class QueueTest : public test::ChargerTest {
protected:
    void SetUp() override
    {
        ChargerTest::SetUp();
        // Stops when the base set-up failed or skipped, since charger and journal may then not
        // exist.
        if (HasFatalFailure() || IsSkipped())
            return;
        // The queue reads gateways through a callback that returns the fixture's own table on each
        // call, so a test that clears or refills table between cases is seen on the next charge.
        queue = std::make_unique<OrderQueue>([this] { return &table; }, *charger, *journal);
        queue->setEvents(&events);
        queue->setPayPal(&paypal);
    }

    // Every field of a card order is set to fixed values. The invoice also forms the account
    // ("ACC-" + invoice), so orders built with different invoices can be told apart in requests
    // and events. Session defaults to empty.
    Order order(const QString& invoice = "INV1-", const QString& session = {})
    {
        Order o;
        o.Account = "ACC-" + invoice;
        o.Password = "acc-pw";
        o.PricePlan = 7;
        o.Description = "Two hours";
        o.Invoice = invoice;
        o.FirstName = "Ann";
        o.LastName = "Lee";
        o.CCNumber = "4111111111111111";
        o.CCMONTH = "03";
        o.CCYEAR = "31";
        o.CCCVV2 = "987";
        o.Total = 1250;
        o.Session = session;
        return o;
    }

    /// Ticks the timer every 100 ms until @p done.
    bool tickUntil(const std::function<bool()>& done, int ms = 30000)
    {
        // The timer lives only for this call. runEventsUntil spins the event loop so its timeouts
        // and the peer's replies are delivered, and returns false if done is still false after ms
        // milliseconds.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [this] { queue->Timer_ProcessPaymentTimer(); });
        timer.start(100);
        return kv::test::runEventsUntil(done, ms);
    }

    // Settled means no order is still waiting or has a charge on its way, and the queue's timer
    // step is not busy; after this point no more requests should leave.
    bool settled()
    {
        for (const Order& o : queue->orders())
            if (o.Status == kWaiting || o.Charging)
                return false;
        return !queue->OrderTimerBusy();
    }

    GatewayTable table;
    Events events;
    PayPal paypal;
    std::unique_ptr<OrderQueue> queue;
};

} // namespace

TEST_F(QueueTest, PrimaryThenOnceTheBackupNeverAfterAnUnknownOutcome)
{
    struct Case {
        const char* name;
        bool backup, backupEnabled;
        std::vector<Behaviour> answers;
        size_t requests;
        int status;   // 0: paid and deleted
    };
    // Each case scripts the peer's answers in order, and requests is how many the peer must see.
    // For example, a '3' error from the primary followed by an approval from the backup gives 2
    // requests and a paid order. An HTTP 500 gives only 1, because the charge may already have
    // been taken.
    const Case cases[] = {
        {"declined, no backup", false, false, {kv::fakes::nvpGatewayAnswer('2', "declined")}, 1, kFailed},
        {"declined, backup disabled", true, false, {kv::fakes::nvpGatewayAnswer('2', "declined")}, 1, kFailed},
        {"declined twice", true, true,
         {kv::fakes::nvpGatewayAnswer('2', "declined"), kv::fakes::nvpGatewayAnswer('2', "declined")}, 2, kFailed},
        {"kit error, then the backup approves", true, true,
         {kv::fakes::nvpGatewayAnswer('3', "error"), kv::fakes::nvpGatewayAnswer('1', "approved")}, 2, 0},
        {"HTTP 500 (may have been taken)", true, true, {Behaviour::reply("oops", 500)}, 1, kOutcomeUnknown},
        {"peer hangs after the request", true, true, {Behaviour::hang()}, 1, kOutcomeUnknown},
        {"peer closes after the request", true, true, {Behaviour::closeAfterRequest()}, 1, kOutcomeUnknown},
        {"garbled answer", true, true, {Behaviour::garbage()}, 1, kOutcomeUnknown},
        {"approved", true, true, {kv::fakes::nvpGatewayAnswer('1', "approved")}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table and a fresh Events. It counts only the requests
        // made after before, because the peer's log keeps every earlier case.
        table.clear();
        table.save(record(1, 2, "primary"));
        if (c.backup)
            table.save(record(2, 2, "backup", c.backupEnabled));
        events = Events();
        const size_t before = peer.requests().size();
        peer.script(c.answers);
        const auto id = queue->ProcessPayment(order());
        ASSERT_TRUE(id);
        ASSERT_TRUE(tickUntil([&] { return settled(); }));
        // Nothing more goes out, however long the timer runs.
        for (int i = 0; i < 5; ++i)
            queue->Timer_ProcessPaymentTimer();
        // Runs the event loop a further 300 ms with no stop condition, so a late request would
        // still reach the peer before the count.
        kv::test::runEventsUntil([] { return false; }, 300);
        ASSERT_EQ(peer.requests().size() - before, c.requests);
        EXPECT_EQ(peer.requests()[before].field("x_login"), "primary");
        if (c.requests == 2) {
            EXPECT_EQ(peer.requests()[before + 1].field("x_login"), "backup");
        }
        const Order* o = queue->find(*id);
        if (c.status == 0) {
            EXPECT_EQ(o, nullptr) << "paid orders are deleted";
            ASSERT_EQ(events.paid.size(), 1u);
            EXPECT_EQ(events.paid[0].Account, "ACC-INV1-");
            EXPECT_EQ(events.paid[0].PricePlan, 7);
            EXPECT_EQ(events.paid[0].Total, 1250);
        } else {
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->Status, c.status);
            // Card number and CVV2 must be wiped from an order that stays in the queue after
            // failing or ending unknown.
            EXPECT_TRUE(o->CCNumber.isEmpty());
            EXPECT_TRUE(o->CCCVV2.isEmpty());
            ASSERT_EQ(events.ended.size(), 1u);
            if (c.status == kOutcomeUnknown) {
                EXPECT_EQ(events.texts.back(), kUnknownOutcomeText);
            }
        }
    }
    // The journal is shared by all cases, so these finds only show that some case wrote an unknown
    // line and some case a fulfilled one.
    const std::string journal = journalText();
    EXPECT_NE(journal.find(" unknown "), std::string::npos);
    EXPECT_NE(journal.find(" fulfilled order="), std::string::npos) << journal;
}

TEST_F(QueueTest, NoRecordOrNoProtocolForThePrimaryGoesToTheBackup)
{
    table.save(record(1, 10, "payflow"));   // no protocol here: failed before contact
    table.save(record(2, 2, "backup"));
    peer.script({kv::fakes::nvpGatewayAnswer('1', "approved")});
    queue->ProcessPayment(order());
    ASSERT_TRUE(tickUntil([&] { return settled(); }));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].field("x_login"), "backup");
    EXPECT_EQ(events.paid.size(), 1u);

    // With no record at all there is nothing to try: the order fails, and the peer's count stays
    // at the one request from the first half.
    table.clear();
    const auto id = queue->ProcessPayment(order("INV2-"));
    ASSERT_TRUE(tickUntil([&] { return settled(); }));
    EXPECT_EQ(queue->find(*id)->Status, kFailed);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(QueueTest, PayPalPageOrdersWaitForPayPalWithoutACardRequest)
{
    // Modes 1 and 3 are the page flows. In each, a single tick hands the order to the PayPal hook
    // and leaves it in kWaitingPayPal.
    for (int mode : {1, 3}) {
        table.clear();
        GatewayRecord r = record(1, 1, "api");
        r.PayPalMode = mode;
        table.save(r);
        const auto id = queue->ProcessPayment(order());
        queue->Timer_ProcessPaymentTimer();
        EXPECT_EQ(queue->find(*id)->Status, kWaitingPayPal) << mode;
        ASSERT_FALSE(paypal.started.empty());
        EXPECT_EQ(paypal.started.back(), std::make_pair(*id, mode));
    }
    // Waiting 300 ms shows that no card request goes out later either.
    kv::test::runEventsUntil([] { return false; }, 300);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(QueueTest, TwoOrdersAreChargedOnSuccessiveTicksOldestFirst)
{
    table.save(record(1, 2, "primary"));
    peer.setHandler([](const auto&) { return kv::fakes::nvpGatewayAnswer('1', "approved"); });
    queue->ProcessPayment(order("OLD-"));
    queue->ProcessPayment(order("NEW-"));
    queue->Timer_ProcessPaymentTimer();
    queue->Timer_ProcessPaymentTimer();   // busy: the first charge runs
    // The handler answers every request approved, and the invoice prefix in x_invoice_num shows
    // that OLD- was charged before NEW-.
    ASSERT_TRUE(tickUntil([&] { return queue->orders().empty(); }));
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[0].field("x_invoice_num").substr(0, 4), "OLD-");
    EXPECT_EQ(peer.requests()[1].field("x_invoice_num").substr(0, 4), "NEW-");
}

TEST_F(QueueTest, OneOpenOrderPerSessionAndCancelLeavesARunningCharge)
{
    table.save(record(1, 2, "primary"));
    // The answer is held back, so the first order's charge is still open when the session cancels
    // run.
    peer.script({kv::fakes::nvpGatewayAnswer('1', "approved").heldUntil(99)});
    const auto first = queue->ProcessPayment(order("A-", "session-1"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(queue->ProcessPayment(order("B-", "session-1"))) << "Next pressed twice";
    EXPECT_TRUE(queue->ProcessPayment(order("C-", "session-2")));
    // A zero total is refused, just as a second order for session-1 was, while session-2 got its
    // own order.
    Order zero = order("D-", "session-3");
    zero.Total = 0;
    EXPECT_FALSE(queue->ProcessPayment(zero));

    queue->Timer_ProcessPaymentTimer();
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return peer.requests().size() == 1; }, 10000));
    // Cancelling fails for session-1 because its request has already reached the peer, so that
    // order stays. Session-2's order, not yet charged, is removed, leaving one order.
    EXPECT_FALSE(queue->CancelSession("session-1")) << "its charge is on its way";
    EXPECT_NE(queue->find(*first), nullptr);
    EXPECT_TRUE(queue->CancelSession("session-2"));
    EXPECT_EQ(queue->orders().size(), 1u);
}

TEST_F(QueueTest, AnApprovalThatCannotBeFulfilledIsJournalled)
{
    table.save(record(1, 2, "primary"));
    // The Events hook reports failure, so the approved charge must be journalled as unfulfilled
    // with the order's id and account.
    events.fulfil = false;
    peer.script({kv::fakes::nvpGatewayAnswer('1', "approved")});
    queue->ProcessPayment(order());
    ASSERT_TRUE(tickUntil([&] { return queue->orders().empty(); }));
    EXPECT_NE(journalText().find(" unfulfilled order=1 account=ACC-INV1-"), std::string::npos) << journalText();
}
