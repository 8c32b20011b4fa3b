// PayPal's page flow through the order queue against fake-payment-peer's
// PayPal script, and the callback server over real sockets: the payment
// addresses, returns matched by their checkout's token, one completion per
// order, cancels, a PayPal that hangs or garbles, and a client that floods,
// oversizes or trickles.

#include "orders_fixture.h"

#include "kiostar/orders/order_queue.h"
#include "kiostar/paypal/callback_server.h"
#include "kiostar/paypal/paypal_payments.h"

#include <QTcpServer>
#include <algorithm>
#include <QTcpSocket>
#include <QUrlQuery>

#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kiostar;
using namespace kiostar::orders;
using namespace kiostar::paypal;
using kv::fakes::Behaviour;
using kv::fakes::PayPalScript;

namespace {

// The tests wire a gateway table, an order queue, PayPal payments and a callback HTTP server
// together, with a recording wizard in place of the kiosk pages so that every navigate, status,
// paid and cancel call can be checked later. A test queues an order with start, which runs the
// queue's timer until the wizard shows a new address or status line. ok then plays PayPal's
// browser return as a raw GET on its own socket through get. calls counts what reached the fake
// peer by method name, and settled becomes true once payments reports nothing being confirmed.
// Address building and path parsing are also tested directly, without the fixture.
struct Wizard : PayPalWizard {
    void navigate(const QString& address) override { addresses << address; }
    void status(const QString& text) override { statusLine << text; }
    // Returns true for every order and keeps a copy of each one, so the tests can count how many
    // completions reached the page.
    bool paid(const Order& order) override
    {
        paidOrders.push_back(order);
        return true;
    }
    void cancelled(const Order& order, const QString& label) override
    {
        cancelledOrders.push_back(order);
        labels << label;
    }
    QStringList addresses, statusLine, labels;
    std::vector<Order> paidOrders, cancelledOrders;
};

// complete is set only after the blank line ending the head has arrived and the body holds at
// least Content-Length bytes, so an answer cut short or never sent leaves it false.
struct Answer {
    bool complete = false;
    QByteArray head, body;
};

// One request on its own connection, from @p source when given.
Answer get(quint16 port, const QByteArray& request, const QHostAddress& source = {})
{
    QTcpSocket s;
    // Binding to a chosen 127/8 address lets a test show up at the server as a separate client,
    // which the flooding test depends on.
    if (!source.isNull())
        s.bind(source);
    s.connectToHost(QHostAddress::LocalHost, port);
    Answer a;
    QByteArray in;
    // If the connection is not up within 10 seconds, the empty, incomplete Answer is returned.
    if (!kv::test::runEventsUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }, 10000))
        return a;
    s.write(request);
    kv::test::runEventsUntil(
        [&] {
            in += s.readAll();
            // Reads pile up across passes. Until the head's terminator appears, only a dropped
            // connection ends the wait.
            const qsizetype end = in.indexOf("\r\n\r\n");
            if (end < 0)
                return s.state() != QAbstractSocket::ConnectedState;
            a.head = in.left(end);
            const qsizetype at = a.head.indexOf("Content-Length: ");
            // 16 is the length of "Content-Length: ". The number is read up to the next CR, so
            // "Content-Length: 17\r\n" gives 17, and a head without the field counts as 0.
            const qsizetype length = at < 0 ? 0 : a.head.mid(at + 16).split('\r').front().toLongLong();
            a.body = in.mid(end + 4);
            // Using >= means bytes beyond the declared length still count as complete.
            a.complete = a.body.size() >= length;
            // The wait stops on a full answer or a closed connection. The 15-second limit ends the
            // wait on a server that neither answers nor closes.
            return a.complete || s.state() != QAbstractSocket::ConnectedState;
        },
        15000);
    return a;
}

/// Runs the calling thread alone as another account until the object goes
/// (raw system calls: the C library would switch every thread). Its
/// effective capabilities go with the effective user id.
class ThreadRunsAs {
public:
    ThreadRunsAs(uid_t uid, gid_t gid)
    {
        // The group goes first because once the effective user is no longer root the thread can no
        // longer change its group. Real and saved ids are passed as -1 and stay as they were.
        ok_ = ::syscall(SYS_setresgid, -1, gid, -1) == 0 && ::syscall(SYS_setresuid, -1, uid, -1) == 0;
    }
    // The user is restored before the group, since setting the group back needs effective root
    // again. This works because the saved user id was left untouched.
    ~ThreadRunsAs()
    {
        (void)::syscall(SYS_setresuid, -1, 0, -1);
        (void)::syscall(SYS_setresgid, -1, 0, -1);
    }
    // Copying is refused, because a copy's destructor would switch the ids back a second time.
    ThreadRunsAs(const ThreadRunsAs&) = delete;
    ThreadRunsAs& operator=(const ThreadRunsAs&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

QByteArray getLine(const QByteArray& target)
{
    // The Host header names the same host and port that the fixture's callback hands to payments.
    return "GET " + target + " HTTP/1.1\r\nHost: 203.0.113.5:83\r\n\r\n";
}

class PayPalTest : public test::ChargerTest {
protected:
    void SetUp() override
    {
        ChargerTest::SetUp();
        // After a fatal failure or a skip in the base setup, nothing more is built, and each test
        // then ends at its first use of the missing objects.
        if (HasFatalFailure() || IsSkipped())
            return;
        // std::ref makes the peer call this fixture's script member, so assigning script later in
        // a test changes what the peer answers.
        peer.setHandler(std::ref(script));
        GatewayRecord r = record(1, 1, "api");
        // Tests that never call setMode run with this mode, under which start sends
        // SetExpressCheckout to the peer.
        r.PayPalMode = 3;
        table.save(r);
        // The lambda hands out the fixture's table on every call, so records saved later, such as
        // a changed mode, are seen by the queue.
        queue = std::make_unique<OrderQueue>([this] { return &table; }, *charger, *journal);
        payments = std::make_unique<PayPalPayments>(*queue, *transport, endpoints, *journal);
        payments->setWizard(&wizard);
        payments->setCallback([] { return std::pair<QString, QString>("203.0.113.5", "83"); });
        queue->setPayPal(payments.get());
        server = std::make_unique<HttpServerPayPal>(*payments);
        // Port 0 lets the system choose a free port, which the tests read back through
        // server->port().
        server->SetupPaypalWebServer(0);
    }

    void setMode(int mode)
    {
        // The stored record is reloaded and saved again with only its mode changed.
        GatewayRecord r = *table.byNumber(1);
        r.PayPalMode = mode;
        table.save(r);
    }

    // Queues an order for @p account and lets the queue hand it to PayPal.
    uint64_t start(const QString& account = "JOHN", int64_t total = 1250)
    {
        Order o;
        o.Account = account;
        o.Description = "Two hours";
        o.Total = total;
        const auto id = queue->ProcessPayment(o);
        EXPECT_TRUE(id);
        // Both lists are counted, so the wait ends on whichever the hand-over produces: an address
        // when the checkout is set up, or a status line such as the authorization failure.
        const qsizetype before = wizard.addresses.size() + wizard.statusLine.size();
        queue->Timer_ProcessPaymentTimer();
        EXPECT_TRUE(kv::test::runEventsUntil(
            [&] { return wizard.addresses.size() + wizard.statusLine.size() > before; }, 20000));
        // A refused order yields 0 after the failed EXPECT has been recorded.
        return id.value_or(0);
    }

    // In standard mode the same field holds the cancel nonce, as
    // StandardModeCancelsWithItsNonceAndIsNeverConfirmed reads it.
    QByteArray token(uint64_t id) { return queue->find(id)->Token.toUtf8(); }

    Answer ok(const QByteArray& account, const QByteArray& tok, const QByteArray& payer = "PAYER0001")
    {
        // An empty payer still sends "PayerID=" with no value, which is the case
        // ExpressCheckoutCompletesOnceWithItsOwnToken checks.
        return get(server->port(), getLine("/OK[" + account + "]?token=" + tok + "&PayerID=" + payer));
    }

    size_t calls(const char* method) const
    {
        size_t n = 0;
        // The count covers every request the peer has recorded since setup, including earlier
        // tests' steps within the same test body.
        for (const auto& r : peer.requests())
            n += r.field("METHOD") == method;
        return n;
    }

    bool settled() { return payments->confirming() == 0; }

    PayPalScript script{"api", "pw+api"};
    GatewayTable table;
    Wizard wizard;
    std::unique_ptr<OrderQueue> queue;
    std::unique_ptr<PayPalPayments> payments;
    std::unique_ptr<HttpServerPayPal> server;
};

TEST(PayPalAddress, StandardAddressHasTwelveEncodedPairs)
{
    struct Case {
        double total;
        QString account, host, amount, notify, cancel;
    } cases[] = {
        {4.5, "JOHN", "10.0.0.2", "4.50", "http://10.0.0.2:83/OK[JOHN]", "http://10.0.0.2:83/CANCEL=[JOHN]?token=N1"},
        {1.999, "A&B=C", "10.0.0.2", "2.00", "http://10.0.0.2:83/OK[A%26B%3DC]",
         "http://10.0.0.2:83/CANCEL=[A%26B%3DC]?token=N1"},
        // Before the network watcher's first report the host is empty.
        {12.5, "JOHN", "", "12.50", "http://:83/OK[JOHN]", "http://:83/CANCEL=[JOHN]?token=N1"},
    };
    for (const Case& c : cases) {
        StandardPayment p;
        p.paymentPage = kSandboxPaymentPage;
        p.business = "shop@example.com";
        p.itemName = "Two hours & more";
        // TotalCents rounds, so 1.999 becomes 200 cents and is shown as "2.00".
        p.totalCents = TotalCents(c.total);
        p.currencyCode = "USD";
        p.callbackHost = c.host;
        p.callbackPort = "83";
        p.account = c.account;
        p.cancelNonce = "N1";
        const QString address = StandardPaymentAddress(p);
        ASSERT_TRUE(address.startsWith(QString(kSandboxPaymentPage) + "?")) << address.toStdString();
        // The pairs are split on '&', so an '&' inside a value such as "Two hours & more" or the
        // account "A&B=C" must be percent-encoded for the count of 12 to hold.
        const QStringList pairs = address.mid(address.indexOf('?') + 1).split('&');
        ASSERT_EQ(pairs.size(), 12) << address.toStdString();
        QStringList keys, values;
        for (const QString& pair : pairs) {
            keys << pair.section('=', 0, 0);
            // Exactly one '=' per pair means an '=' in a value is encoded as well.
            ASSERT_EQ(pair.count('='), 1) << pair.toStdString();
            values << QUrl::fromPercentEncoding(pair.section('=', 1).toLatin1());
        }
        EXPECT_EQ(keys, QStringList({"cmd", "business", "item_name", "item_number", "amount", "currency_code", "add",
                                     "notify_url", "cancel_return", "return", "rm", "cbt"}));
        EXPECT_EQ(values[0], "_xclick");
        EXPECT_EQ(values[1], "shop@example.com");
        EXPECT_EQ(values[2], "Two hours & more");
        EXPECT_EQ(values[4], c.amount);
        // After one round of decoding the account still reads "A%26B%3DC", so it is encoded once
        // inside the URL and then again as part of the value.
        EXPECT_EQ(values[7], c.notify);
        EXPECT_EQ(values[8], c.cancel);
        // The return address carries only the host and the port, with no path.
        EXPECT_EQ(values[9], "http://" + c.host + ":83");
        EXPECT_EQ(values[11], kReturnButtonText);
    }
}

TEST(PayPalAddress, AccountIsTakenBetweenTheBrackets)
{
    const std::pair<QByteArray, QString> cases[] = {
        {"/OK[john]", "john"},
        {"/CANCEL=[A%26B%3DC]", "A&B=C"},
        {"/CANCEL%5BJOHN%5D", "JOHN"},
        {"/OK[JO%5DHN]", "JO]HN"},
        {"/OK", ""},
        {"/OK[open", ""},
    };
    // The path is decoded before the brackets are found, and the last ']' closes them:
    // "/OK[JO%5DHN]" becomes "/OK[JO]HN]" and gives "JO]HN". A missing or unclosed bracket gives
    // an empty account.
    for (const auto& [path, account] : cases)
        EXPECT_EQ(AccountOfPath(path), account) << path.toStdString();
}

TEST_F(PayPalTest, ServerAnswersTestRootAndRefusesPost)
{
    // Any address of 127/8 is this host: the answer names the one we came from.
    Answer a = get(server->port(), getLine("/TEST"), QHostAddress("127.0.0.7"));
    ASSERT_TRUE(a.complete);
    EXPECT_TRUE(a.head.startsWith("HTTP/1.1 200 OK")) << a.head.toStdString();
    EXPECT_TRUE(a.head.contains("Content-Type: text/html"));
    EXPECT_TRUE(a.head.contains("Content-Length: 17"));
    EXPECT_EQ(a.body, "TESTOK[127.0.0.7]");

    a = get(server->port(), getLine("/"));
    ASSERT_TRUE(a.complete);
    EXPECT_TRUE(a.head.contains("Content-Length: 0"));
    EXPECT_TRUE(a.body.isEmpty());

    // Only GET is served. A POST to an otherwise valid return path gets 404.
    a = get(server->port(), "POST /OK[JOHN] HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(a.head.startsWith("HTTP/1.1 404")) << a.head.toStdString();
}

TEST_F(PayPalTest, ExpressCheckoutCompletesOnceWithItsOwnToken)
{
    // Test mode sends the calls to "/sandbox/nvp" and the customer to the sandbox page, as the
    // checks below expect.
    payments->setTestMode(true);
    // MARY's order is queued first so that her real token exists and can be tried against JOHN's
    // return.
    const uint64_t other = start("MARY", 500);
    const uint64_t id = start("JOHN");
    // Each start made one SetExpressCheckout, so back() is JOHN's.
    ASSERT_EQ(calls("SetExpressCheckout"), 2u);
    const auto& set = peer.requests().back();
    EXPECT_EQ(set.path, "/sandbox/nvp");
    // A total of 1250 cents is sent as "12.50".
    EXPECT_EQ(set.field("PAYMENTREQUEST_0_AMT"), "12.50");
    EXPECT_EQ(set.field("PAYMENTREQUEST_0_CURRENCYCODE"), "USD");
    EXPECT_EQ(set.field("RETURNURL"), "http://203.0.113.5:83/OK[JOHN]");
    // Express Checkout's cancel path is "CANCEL[" without the '=' that the standard page uses.
    EXPECT_EQ(set.field("CANCELURL"), "http://203.0.113.5:83/CANCEL[JOHN]");
    EXPECT_EQ(queue->find(id)->Status, kWaitingPayPal);
    const QByteArray tok = token(id);
    ASSERT_FALSE(tok.isEmpty());
    EXPECT_EQ(wizard.addresses.back(),
              QString(kSandboxPaymentPage) + "?cmd=_express-checkout&token=" + QString::fromLatin1(tok));

    // Guesses, another order's token, no PayerID: no call to PayPal.
    for (const QByteArray& t : {QByteArray("EC-GUESS"), token(other), QByteArray()})
        EXPECT_TRUE(ok("JOHN", t).complete);
    // A correct token with an empty PayerID is also answered without calling PayPal.
    EXPECT_TRUE(ok("JOHN", tok, "").complete);
    EXPECT_EQ(calls("DoExpressCheckoutPayment"), 0u);

    // The right return (account in another case) completes the order once.
    const Answer a = ok("john", tok);
    EXPECT_TRUE(a.complete && a.body.isEmpty());
    // The completion runs asynchronously after the answer, so the test waits for the status to
    // change.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return queue->find(id)->Status == kPaidPayPal; }, 20000));
    ASSERT_EQ(wizard.paidOrders.size(), 1u);
    EXPECT_EQ(wizard.paidOrders[0].Account, "JOHN");
    const auto& done = peer.requests().back();
    EXPECT_EQ(done.field("TOKEN"), tok.toStdString());
    EXPECT_EQ(done.field("PAYERID"), "PAYER0001");
    EXPECT_EQ(done.field("PAYMENTREQUEST_0_AMT"), "12.50");

    // Replayed: nothing.
    ok("JOHN", tok);
    // The test waits until nothing is being confirmed, so a second call started by mistake would
    // be recorded before the count is checked.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return settled(); }));
    EXPECT_EQ(calls("DoExpressCheckoutPayment"), 1u);
    EXPECT_EQ(wizard.paidOrders.size(), 1u);
    // The other customer's order stays untouched by JOHN's completion.
    EXPECT_EQ(queue->find(other)->Status, kWaitingPayPal);
    const std::string j = journalText();
    EXPECT_NE(j.find("send source=paypal"), std::string::npos) << j;
    EXPECT_NE(j.find("fulfilled order="), std::string::npos) << j;
}

TEST_F(PayPalTest, SecondReturnDuringTheCallDoesNothing)
{
    const uint64_t id = start();
    const QByteArray tok = token(id);
    // Without setTestMode the customer is sent to the live page.
    EXPECT_TRUE(wizard.addresses.back().startsWith(kLivePaymentPage));
    // PayPal's answer is held until a third request reaches it.
    peer.setHandler([this](const kv::fakes::RecordedRequest& r) { return script(r).heldUntil(3); });
    ok("JOHN", tok);
    // The held DoExpressCheckoutPayment is the peer's second request, after JOHN's
    // SetExpressCheckout.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return calls("DoExpressCheckoutPayment") == 1; }, 20000));
    // This second return arrives while the first call is held, and it must not start another one.
    ok("JOHN", tok);
    // The order cannot be paid yet because PayPal's answer is still held.
    EXPECT_EQ(queue->find(id)->Status, kWaitingPayPal);
    // Another customer's checkout is the third request and lets the answer go.
    peer.setHandler(std::ref(script));
    // MARY's SetExpressCheckout is the third request and releases the held answer.
    start("MARY");
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return queue->find(id)->Status == kPaidPayPal; }, 20000));
    ok("JOHN", tok);
    EXPECT_EQ(calls("DoExpressCheckoutPayment"), 1u);
    EXPECT_EQ(wizard.paidOrders.size(), 1u);
}

TEST_F(PayPalTest, ReturnForAnOrderNotWaitingOrCancelledDoesNothing)
{
    const uint64_t id = start();
    const QByteArray tok = token(id);
    // The status is set directly so that the return finds an order that is not waiting. It is set
    // back afterwards for the cancel checks.
    queue->find(id)->Status = kFailed;
    ok("JOHN", tok);
    queue->find(id)->Status = kWaitingPayPal;

    // Cancel needs the token too.
    get(server->port(), getLine("/CANCEL[JOHN]?token=EC-GUESS"));
    get(server->port(), getLine("/CANCEL[JOHN]"));
    EXPECT_TRUE(wizard.cancelledOrders.empty());
    get(server->port(), getLine("/CANCEL[john]?token=" + tok));
    ASSERT_EQ(wizard.cancelledOrders.size(), 1u);
    EXPECT_EQ(wizard.labels[0], kCancelledLabel);
    EXPECT_EQ(wizard.statusLine.back(), kAuthorizationFailedText);
    // After the cancel, the test expects the order at its second attempt and still waiting for
    // PayPal.
    EXPECT_EQ(queue->find(id)->Attempt, 2);
    EXPECT_EQ(queue->find(id)->Status, kWaitingPayPal);

    // A cancelled checkout is not completed afterwards.
    ok("JOHN", tok);
    EXPECT_EQ(calls("DoExpressCheckoutPayment"), 0u);
    EXPECT_TRUE(wizard.paidOrders.empty());
}

TEST_F(PayPalTest, StandardModeCancelsWithItsNonceAndIsNeverConfirmed)
{
    setMode(1);
    std::vector<QStringList> memo;
    // Every batch of reply lines that payments emits is captured; a standard-mode start is
    // expected to emit exactly one.
    payments->setReplyLines([&](const QStringList& l) { memo.push_back(l); });
    const uint64_t id = start("JOHN");
    ASSERT_EQ(memo.size(), 1u);
    // Standard mode makes no API call to PayPal at all.
    EXPECT_TRUE(peer.requests().empty());
    const QString address = wizard.addresses.back();
    // The business field carries the gateway record's account "api".
    EXPECT_TRUE(address.startsWith(QString(kLivePaymentPage) + "?cmd=_xclick&business=api&"));
    const QByteArray nonce = token(id);
    ASSERT_EQ(nonce.size(), 32);
    // Inside the payment address the cancel path is encoded as a value, so "=[" appears as
    // "%3D%5B" and "?token=" as "%3Ftoken%3D".
    EXPECT_TRUE(address.contains("CANCEL%3D%5BJOHN%5D%3Ftoken%3D" + QString::fromLatin1(nonce)));

    // A return in standard mode confirms nothing, even with the right nonce.
    ok("JOHN", nonce);
    EXPECT_EQ(queue->find(id)->Status, kWaitingPayPal);
    get(server->port(), getLine("/CANCEL=[JOHN]?token=wrong"));
    EXPECT_TRUE(wizard.cancelledOrders.empty());
    get(server->port(), getLine("/CANCEL=[JOHN]?token=" + nonce));
    EXPECT_EQ(wizard.cancelledOrders.size(), 1u);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PayPalTest, FailedSetCheckoutShowsAuthorizationFailed)
{
    // A different password makes the scripted SetExpressCheckout fail, so no address is shown and
    // no token is stored.
    script = PayPalScript("api", "another password");
    const uint64_t id = start();
    EXPECT_EQ(wizard.statusLine.back(), kAuthorizationFailedText);
    EXPECT_TRUE(wizard.addresses.isEmpty());
    EXPECT_EQ(queue->find(id)->Status, kWaitingPayPal);
    EXPECT_TRUE(queue->find(id)->Token.isEmpty());
}

TEST_F(PayPalTest, HungGarbledOrMismatchedCompletionIsNeverPaid)
{
    struct Case {
        const char* name;
        Behaviour answer;
    } cases[] = {
        {"hang", Behaviour::hang()},
        {"garbage", Behaviour::garbage()},
        {"ack unreadable", Behaviour::reply("ACK=Maybe")},
        {"other amount",
         Behaviour::reply("ACK=Success&PAYMENTINFO_0_AMT=0.01&PAYMENTINFO_0_CURRENCYCODE=USD&TOKEN=x")},
    };
    // The amounts in the "other amount" case do not match the order's 12.50, so the reply is
    // treated like the unreadable ones.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh account, ACC1 to ACC4, so one case's order and token never match
        // another's return.
        const uint64_t id = start("ACC" + QString::number(++n));
        const QByteArray tok = token(id);
        // Only the next answer is scripted, and it meets the DoExpressCheckoutPayment, since the
        // checkout was set up during start.
        peer.script({c.answer});
        ok("ACC" + QByteArray::number(n), tok);
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return settled(); }, 30000));
        // Sent and not understood: the order needs the staff, never a second call.
        EXPECT_EQ(queue->find(id)->Status, kOutcomeUnknown);
        EXPECT_EQ(wizard.statusLine.back(), kPayPalUnknownText);
        ok("ACC" + QByteArray::number(n), tok);
        // One call per case so far: the repeated return after an unknown outcome adds no call.
        EXPECT_EQ(calls("DoExpressCheckoutPayment"), size_t(n));
    }
    EXPECT_TRUE(wizard.paidOrders.empty());
    const std::string j = journalText();
    EXPECT_NE(j.find("unknown"), std::string::npos) << j;
    EXPECT_NE(j.find("unfulfilled"), std::string::npos) << j;
}

TEST_F(PayPalTest, KilledDuringCompletionLeavesTheCallOpenInTheJournal)
{
    const uint64_t id = start();
    peer.script({Behaviour::hang()});
    ok("JOHN", token(id));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return calls("DoExpressCheckoutPayment") == 1; }, 20000));
    // What the next start finds when the terminal died while PayPal was asked.
    PaymentJournal after(journalPath());
    ASSERT_TRUE(after.open());
    ASSERT_EQ(after.leftOpen().size(), 1u);
    EXPECT_NE(after.leftOpen()[0].find("no outcome"), std::string::npos) << after.leftOpen()[0];
}

TEST_F(PayPalTest, PortTakenSaysWhy)
{
    // A second server on the port the fixture already holds has to throw, and the message has to
    // name that port.
    HttpServerPayPal second(*payments);
    try {
        second.SetupPaypalWebServer(server->port());
        FAIL() << "a taken port was bound";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(server->port())), std::string::npos) << e.what();
    }
}

TEST_F(PayPalTest, PrivilegedPortWithoutTheCapabilitySaysSo)
{
    // Root may bind port 83: the bind is tried as an ordinary account made
    // for the test, on this thread only (the rest of the process stays root).
    std::unique_ptr<kv::test::TestAccount> account;
    std::optional<ThreadRunsAs> as;
    // Only root needs the switch. Otherwise the bind already runs as the current account, and if
    // that account holds the capability the test is skipped.
    if (::geteuid() == 0) {
        // The account name carries the process id so that runs at the same time do not clash.
        account = std::make_unique<kv::test::TestAccount>("kvpp" + std::to_string(::getpid()));
        if (!account->made())
            KV_SERVICE_UNAVAILABLE("cannot make a test account: " + account->error());
        as.emplace(account->uid(), account->gid());
        ASSERT_TRUE(as->ok()) << "cannot run this thread as " << account->name();
    }
    HttpServerPayPal low(*payments);
    try {
        low.SetupPaypalWebServer(83);
        // With a test account, a successful bind means the system lets ordinary accounts use low
        // ports. Without one, the process itself holds the capability.
        if (account)
            FAIL() << "an ordinary account bound port 83 (net.ipv4.ip_unprivileged_port_start?)";
        KV_SERVICE_UNAVAILABLE("this process holds CAP_NET_BIND_SERVICE");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("CAP_NET_BIND_SERVICE"), std::string::npos) << e.what();
    }
}

TEST_F(PayPalTest, FloodsOversizedAndSlowRequestsConfirmNothing)
{
    HttpServerPayPal::Limits limits;
    // Each connection may live 1.5 seconds, which ends the trickled request below well within the
    // wait.
    limits.lifetime = std::chrono::milliseconds(1500);
    HttpServerPayPal limited(*payments);
    limited.setLimits(limits);
    limited.SetupPaypalWebServer(0);
    const uint64_t id = start();

    // The 200 guessed tokens each use their own connection, and none of them reaches PayPal.
    for (int i = 0; i < 200; ++i)
        get(limited.port(), getLine("/OK[JOHN]?token=EC-" + QByteArray::number(i) + "&PayerID=P"));
    EXPECT_EQ(calls("DoExpressCheckoutPayment"), 0u);

    // Oversized: the connection is closed without an answer.
    const Answer big = get(limited.port(), "GET /OK[JOHN]?token=" + QByteArray(64 << 10, 'A') + " HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(big.complete);

    // Trickled: closed when its time is up; the server goes on answering.
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, limited.port());
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return slow.state() == QAbstractSocket::ConnectedState; }));
    // The head never ends in a blank line, so only the lifetime limit can close the connection.
    slow.write("GET /TEST HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return slow.state() == QAbstractSocket::UnconnectedState; }, 20000));
    EXPECT_EQ(get(limited.port(), getLine("/TEST")).body, "TESTOK[127.0.0.1]");
    EXPECT_EQ(queue->find(id)->Status, kWaitingPayPal);
    // Every connection, flooding or not, is closed in the end.
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return limited.connectionCount() == 0; }, 20000));
}

} // namespace

// One address holding many slow connections does not keep another
// address's return out.
TEST_F(PayPalTest, OneAddressFloodingLeavesRoomForOthers)
{
    struct Case {
        const char* what;
        int connections;
        // What each flooding connection sends, never finishing a request.
        QByteArray sent;   ///< what each flooding connection sends, never finishing a request
    } cases[] = {
        {"40 silent connections", 40, {}},
        {"40 trickled heads", 40, "GET /TEST HTTP/1.1\r\nHost: x\r\n"},
        {"200 silent connections", 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServerPayPal limited(*payments);
        limited.SetupPaypalWebServer(0);
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < c.connections; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->bind(QHostAddress("127.0.0.9"));
            flood.back()->connectToHost(QHostAddress::LocalHost, limited.port());
        }
        // The test waits until every flooding socket is either connected or refused, so the flood
        // is in place before the checked requests.
        ASSERT_TRUE(kv::test::runEventsUntil([&] {
            return std::all_of(flood.begin(), flood.end(), [](const auto& s) {
                return s->state() == QAbstractSocket::ConnectedState || s->state() == QAbstractSocket::UnconnectedState;
            });
        }, 30000));
        // The trickled heads are written only after the sockets are connected.
        for (auto& s : flood)
            if (!c.sent.isEmpty())
                s->write(c.sent);
        int answered = 0;
        for (int i = 0; i < 30; ++i)
            answered += get(limited.port(), getLine("/TEST"), QHostAddress("127.0.0.7")).body == "TESTOK[127.0.0.7]";
        // All 30 requests from the other address are answered, whatever the flooding address
        // holds.
        EXPECT_EQ(answered, 30);
        // Even with 200 flooding sockets, the server holds at most 32 connections.
        EXPECT_LE(limited.connectionCount(), 32);
    }
}
