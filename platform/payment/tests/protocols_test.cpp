// The gateway protocols against scripted peers: what each sends, how each
// answer is read, and that a gateway without a protocol contacts nobody.

#include "payment_fixture.h"

#include "kv/payment/charge.h"
#include "kv/payment/paypal.h"

using namespace kv::payment;
using kv::fakes::Behaviour;
using kv::payment::test::PeerTest;

namespace {

// Builds the one charge every test sends. The password holds '+', '&' and '=', the description
// holds '<' and '>', and the last name holds an apostrophe, so each protocol's encoding and
// escaping shows in what arrives. The 1250 cents appear as "12.50" in the name-value protocols and
// as "1250" in the XML one. Month 3 of 2031 becomes "0331" at the gateway answered on
// transact.dll, and "032031" at the XML gateway and at PayPal.
ChargeRequest cardRequest(int gatewayId)
{
    ChargeRequest q;
    q.merchant.gatewayId = gatewayId;
    q.merchant.login = "merchant-login";
    q.merchant.password = "Key+with&odd=chars";
    q.merchant.currency = "USD";
    q.card = {"4111111111111111", "123", 3, 2031, 0};
    q.customer = {"ACC-7", "Ann", "O'Neil", "1 Main St", "Springfield", "IL", "62701", "US", "ann@example.com"};
    q.amountCents = 1250;
    q.description = "Two hours <fast>";
    q.invoice = "INV20140905080706";
    return q;
}

// Starts the scripted peer and points every endpoint at a different path on it. The path of each
// recorded request therefore tells which endpoint a protocol chose.
class ProtocolTest : public PeerTest {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        // Returns before startPeer when the base setup failed fatally or skipped the test.
        if (HasFatalFailure() || IsSkipped())
            return;
        // The endpoints below need the peer's address, so the peer must be started first.
        startPeer();
        endpoints.nvpGatewayLive = peer.url("/live/transact.dll");
        endpoints.nvpGatewayTest = peer.url("/test/transact.dll");
        endpoints.xmlGateway = peer.url("/payxml/process.trans");
        endpoints.payPalLive = peer.url("/live/nvp");
        endpoints.payPalSandbox = peer.url("/sandbox/nvp");
    }

    // Runs one asynchronous charge to its end by pumping events until the callback has run. If the
    // wait runs out, the expectation fails and a default ChargeResult is returned.
    ChargeResult charge(Registry& registry, const ChargeRequest& q)
    {
        bool done = false;
        ChargeResult out;
        registry.charge(q, [&](const ChargeResult& r) {
            out = r;
            done = true;
        });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done; }, 20000));
        return out;
    }

    // Filled in SetUp and handed to each Registry that a test builds after it.
    Endpoints endpoints;
};

} // namespace

// The five scripted answers are used in order, one for each charge. Code '1' approves. Codes '2'
// and '3' both decline. Code '4' (under review) and an answer that is not the gateway's format
// both leave the outcome unknown.
TEST_F(ProtocolTest, NvpGatewayApproveDeclineHeld)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    peer.script({kv::fakes::nvpGatewayAnswer('1', "This transaction has been approved.", "2000000777"),
                 kv::fakes::nvpGatewayAnswer('2', "This transaction has been declined."),
                 kv::fakes::nvpGatewayAnswer('3', "The credit card number is invalid."),
                 kv::fakes::nvpGatewayAnswer('4', "The transaction is under review."),
                 Behaviour::reply("<html>maintenance</html>")});

    // Gateway 2 without test mode goes to the live path.
    ChargeResult r = charge(registry, cardRequest(2));
    EXPECT_EQ(r.outcome, Outcome::Approved) << r.text;
    EXPECT_EQ(r.transactionId, "2000000777");
    ASSERT_EQ(peer.requests().size(), 1u);
    const auto& sent = peer.requests()[0];
    EXPECT_EQ(sent.path, "/live/transact.dll");
    EXPECT_EQ(sent.field("x_login"), "merchant-login");
    // The decoded field equals the original key, so its '+', '&' and '=' were percent-encoded, not
    // sent raw.
    EXPECT_EQ(sent.field("x_tran_key"), "Key+with&odd=chars") << "'+', '&' and '=' arrive whole";
    EXPECT_EQ(sent.field("x_amount"), "12.50");
    EXPECT_EQ(sent.field("x_exp_date"), "0331");
    EXPECT_EQ(sent.field("x_card_num"), "4111111111111111");
    // The description is the first and last name, then " , ", then the request's description. The
    // '<' and '>' are not escaped in this form protocol.
    EXPECT_EQ(sent.field("x_description"), "Ann O'Neil , Two hours <fast>");
    EXPECT_EQ(sent.field("x_cust_id"), "ACC-7");
    // Blanks in the description must be sent as %20. Then a raw '+' cannot appear, and the key's
    // '+' cannot be confused with a blank.
    EXPECT_EQ(sent.body.find('+'), std::string::npos) << "no '+' is left for the gateway to read as a blank";

    // The remaining four scripted answers, in the order they were queued.
    for (Outcome expected : {Outcome::Declined, Outcome::Declined, Outcome::Unknown, Outcome::Unknown}) {
        r = charge(registry, cardRequest(2));
        EXPECT_EQ(r.outcome, expected) << r.text;
    }
    // One request per charge: no answer, not even an unusable one, causes a resend.
    EXPECT_EQ(peer.requests().size(), 5u);
}

TEST_F(ProtocolTest, NvpGatewayTestModeAndReplacementAddress)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    peer.setHandler([](const kv::fakes::RecordedRequest&) { return kv::fakes::nvpGatewayAnswer('1', "ok"); });

    ChargeRequest q = cardRequest(2);
    q.testMode = true;
    q.merchant.addSpecialField = true;
    // Split at the first '=': the name is x_po_num and the value is "A=B".
    q.merchant.specialField = "x_po_num=A=B";
    EXPECT_TRUE(charge(registry, q).approved());
    EXPECT_EQ(peer.requests().back().path, "/test/transact.dll");
    EXPECT_EQ(peer.requests().back().field("x_po_num"), "A=B") << "split at the first '='";

    // The test mode of one charge does not stick to the next.
    q.testMode = false;
    EXPECT_TRUE(charge(registry, q).approved());
    EXPECT_EQ(peer.requests().back().path, "/live/transact.dll");

    // A replacement address on https is used in place of the gateway's own path.
    q.merchant.changeGateway = true;
    q.merchant.changeGatewayUrl = peer.url("/own/gateway");
    EXPECT_TRUE(charge(registry, q).approved());
    EXPECT_EQ(peer.requests().back().path, "/own/gateway");

    // The same replacement over plain http fails before contact, so the count stays at three.
    q.merchant.changeGatewayUrl = "http://127.0.0.1:" + std::to_string(peer.port()) + "/plain";
    const ChargeResult r = charge(registry, q);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_EQ(peer.requests().size(), 3u) << "an http address is never contacted";
}

// Only the exact status "Approved" approves. "Not Approved" and an error answer whose text
// contains "Approved" both decline. A bare "Approved" body and an empty protocol element are not
// gateway answers, so the outcome stays unknown.
TEST_F(ProtocolTest, XmlGatewayApprovesOnlyExactlyApproved)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    peer.script({kv::fakes::xmlGatewayAnswer("Approved", "T-1"), kv::fakes::xmlGatewayAnswer("Not Approved"),
                 kv::fakes::xmlGatewayError("PG0004", "Approved card but invalid merchant"),
                 Behaviour::reply("Approved"), Behaviour::reply("<protocol ver=\"4.0\"></protocol>")});
    const Outcome expected[] = {Outcome::Approved, Outcome::Declined, Outcome::Declined, Outcome::Unknown,
                                Outcome::Unknown};
    for (Outcome e : expected) {
        const ChargeResult r = charge(registry, cardRequest(73));
        EXPECT_EQ(r.outcome, e) << r.text << " / " << r.rawReply;
    }
    ASSERT_EQ(peer.requests().size(), 5u);
    EXPECT_EQ(peer.requests()[0].path, "/payxml/process.trans");
    // In attributes, '&' becomes &amp; and the apostrophe &apos;, while '+' and '=' stay as they
    // are. cref is the customer id, " : " and the escaped description. The amount is whole cents.
    EXPECT_EQ(peer.requests()[0].body,
              "<protocol ver=\"4.0\" pgid=\"merchant-login\" pwd=\"Key+with&amp;odd=chars\"><authtx "
              "cref=\"ACC-7 : Two hours &lt;fast&gt;\" cname=\"Ann O&apos;Neil\" cc=\"4111111111111111\" "
              "exp=\"032031\" budp=\"0\" amt=\"1250\" cur=\"ZAR\" cvv=\"123\" bno=\"\" /></protocol>");
}

TEST_F(ProtocolTest, PayPalDirectPayment)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    kv::fakes::PayPalScript paypal("merchant-login", "Key+with&odd=chars");
    // The script declines this card; the expectation below shows it answers with code 10417.
    paypal.declinedCards.insert("4000000000000002");
    peer.setHandler([&](const kv::fakes::RecordedRequest& r) { return paypal(r); });

    ChargeRequest q = cardRequest(1);
    // The card type travels as the text "Discover" in CREDITCARDTYPE.
    q.card.type = static_cast<int>(CardType::Discover);
    ChargeResult r = charge(registry, q);
    EXPECT_EQ(r.outcome, Outcome::Approved) << r.text;
    ASSERT_EQ(peer.requests().size(), 1u);
    const auto& sent = peer.requests()[0];
    EXPECT_EQ(sent.path, "/live/nvp");
    EXPECT_EQ(sent.field("METHOD"), "DoDirectPayment");
    EXPECT_EQ(sent.field("AMT"), "12.50");
    EXPECT_EQ(sent.field("CREDITCARDTYPE"), "Discover");
    EXPECT_EQ(sent.field("EXPDATE"), "032031");
    // PayPal's description puts "Plan: " before the request's description, unlike gateway 2's.
    EXPECT_EQ(sent.field("DESC"), "Ann O'Neil , Plan: Two hours <fast>");

    // Test mode sends the same call to the sandbox path.
    q.testMode = true;
    q.card.number = "4000000000000002";
    r = charge(registry, q);
    EXPECT_EQ(r.outcome, Outcome::Declined);
    EXPECT_EQ(r.code, "10417");
    EXPECT_EQ(peer.requests().back().path, "/sandbox/nvp");

    // Card types PayPal does not take are refused here.
    q.card.type = static_cast<int>(CardType::Diners);
    r = charge(registry, q);
    EXPECT_EQ(r.outcome, Outcome::Failed);
    // The count stays at two: the unsupported card type fails before any contact.
    EXPECT_EQ(peer.requests().size(), 2u);
}

// Drives PayPalNvp directly, not through the Registry. It runs set, get details, pay, a second pay
// on the same token, and a call with a wrong password.
TEST_F(ProtocolTest, PayPalExpressCheckout)
{
    HttpsTransport t(settings());
    kv::fakes::PayPalScript paypal("api-user", "api+pw");
    peer.setHandler([&](const kv::fakes::RecordedRequest& r) { return paypal(r); });
    PayPalNvp nvp(t, endpoints);
    // The expectations below show these credentials lead to the sandbox path.
    PayPalCredentials c{"api-user", "api+pw", "", {}, true};

    // Takes a starter that is handed the completion callback, then pumps events until that
    // callback has run. Each PayPal call thus reads like a synchronous one.
    auto run = [&](auto start) {
        bool done = false;
        NvpResult out;
        start([&](const NvpResult& r) {
            out = r;
            done = true;
        });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done; }, 20000));
        return out;
    };
    NvpResult set = run([&](NvpDone d) {
        // The http return and cancel addresses are only values sent to PayPal, never contacted.
        // They must arrive unchanged, including "?u=a".
        nvp.setExpressCheckout(c, 1250, "EUR", "Two hours", "", "http://10.0.0.5:83/OK?u=a", "http://10.0.0.5:83/CANCEL",
                               d);
    });
    ASSERT_EQ(set.outcome, Outcome::Approved) << set.message;
    const std::string token = set.value("TOKEN");
    // The next three calls all depend on this token, so an empty one stops the test.
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(peer.requests().back().field("PAYMENTREQUEST_0_AMT"), "12.50");
    EXPECT_EQ(peer.requests().back().field("RETURNURL"), "http://10.0.0.5:83/OK?u=a");
    EXPECT_EQ(peer.requests().back().path, "/sandbox/nvp");

    const NvpResult details = run([&](NvpDone d) { nvp.getExpressCheckoutDetails(c, token, d); });
    EXPECT_EQ(details.value("PAYERID"), "PAYER0001");
    const NvpResult paid =
        run([&](NvpDone d) { nvp.doExpressCheckoutPayment(c, token, "PAYER0001", 1250, "EUR", d); });
    EXPECT_EQ(paid.outcome, Outcome::Approved) << paid.message;
    EXPECT_EQ(paid.value("PAYMENTINFO_0_AMT"), "12.50");
    EXPECT_EQ(paid.value("PAYMENTINFO_0_CURRENCYCODE"), "EUR");
    // The script answers a second payment on an already paid token with 10415.
    const NvpResult again =
        run([&](NvpDone d) { nvp.doExpressCheckoutPayment(c, token, "PAYER0001", 1250, "EUR", d); });
    EXPECT_EQ(again.outcome, Outcome::Declined);
    EXPECT_EQ(again.errorCode, "10415");

    PayPalCredentials wrong = c;
    // "api pw" is what "api+pw" would become if '+' were decoded as a blank. The script refuses it
    // with 10002, so the right password must have reached the script whole.
    wrong.password = "api pw";
    const NvpResult refused = run([&](NvpDone d) { nvp.getExpressCheckoutDetails(wrong, token, d); });
    EXPECT_EQ(refused.outcome, Outcome::Declined);
    EXPECT_EQ(refused.errorCode, "10002");
}

// Every gateway id outside 1, 2 and 73 is checked, including the neighbours of 73, zero and a
// negative id. Each one fails with kNotAvailable even when a replacement address is given.
TEST_F(ProtocolTest, OtherGatewaysAreNotAvailableAndContactNobody)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    for (int id : {0, 3, 10, 38, 72, 74, 75, -1}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(registry.available(id));
        ChargeRequest q = cardRequest(id);
        q.merchant.changeGateway = true;
        q.merchant.changeGatewayUrl = peer.url("/any");
        const ChargeResult r = charge(registry, q);
        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_EQ(r.text, kNotAvailable);
    }
    // Of the ids checked, only these three are available.
    EXPECT_TRUE(registry.available(1) && registry.available(2) && registry.available(73));
    EXPECT_TRUE(peer.requests().empty());
    // Not even a connection was opened, not just no request sent.
    EXPECT_EQ(peer.openConnections(), 0);
}

// Digit runs joined by blanks, '+', %20 or %2D/%2d are masked with '*' down to their last four
// digits. For example, "4111111111111111 12 2031" is 22 digits, giving 18 stars and "2031". A
// 13-digit run keeps "0027" behind 9 stars. Short numbers such as an order number, an amount or a
// date stay as they are.
TEST(Scrubbing, CardNumbersHoweverWritten)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"card 4111 1111 1111 1111 ok", "card ************1111 ok"},
        {"Card 4111111111111111 12 2031 declined", "Card ******************2031 declined"},
        {"ACCT=4111%201111%201111%201111&X=1", "ACCT=************1111&X=1"},
        {"4111%2D1111%2d1111%2D1111 and 4111+1111+1111+1111", "************1111 and ************1111"},
        {"4007000000027|x", "*********0027|x"},
        {"order 12345, amount 12.50, 2031-03-01", "order 12345, amount 12.50, 2031-03-01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrubCardNumbers(c.in), c.out) << c.in;
}

// Gateway 1 is PayPal. The failure message quotes the number with %20 blanks in one field and '+'
// blanks in another.
TEST_F(ProtocolTest, ResultTextsHoldNoCardNumber)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    // PayPal quotes the number in its message, with blanks that the raw
    // reply carries percent-encoded.
    peer.setHandler([](const kv::fakes::RecordedRequest&) {
        return Behaviour::reply("ACK=Failure&L_ERRORCODE0=10417&L_LONGMESSAGE0=Card%204111%201111%201111%201111%20"
                                "declined&L_SHORTMESSAGE0=Card+4111111111111111+12+31");
    });
    const ChargeResult r = charge(registry, cardRequest(1));
    EXPECT_EQ(r.outcome, Outcome::Declined);
    // None of the three texts may hold the number in plain, joined or percent-encoded form.
    for (const std::string& text : {r.text, r.rawReply, r.code}) {
        EXPECT_EQ(text.find("4111 1111"), std::string::npos) << text;
        EXPECT_EQ(text.find("41111111"), std::string::npos) << text;
        EXPECT_EQ(text.find("4111%20"), std::string::npos) << text;
    }
    // The text is masked, not dropped: the last four digits and the words after them remain.
    EXPECT_NE(r.text.find("1111 declined"), std::string::npos) << r.text;
}

// A zero or negative amount fails at each of the three gateways and at both PayPal calls that take
// an amount, without any request.
TEST_F(ProtocolTest, ZeroOrNegativeAmountsContactNobody)
{
    HttpsTransport t(settings());
    Registry registry(t, endpoints);
    PayPalNvp nvp(t, endpoints);
    PayPalCredentials c{"api-user", "api+pw", "", {}, true};
    for (int64_t cents : {0, -1, -1250}) {
        SCOPED_TRACE(cents);
        for (int id : {1, 2, 73}) {
            ChargeRequest q = cardRequest(id);
            q.amountCents = cents;
            const ChargeResult r = charge(registry, q);
            EXPECT_EQ(r.outcome, Outcome::Failed) << id;
            EXPECT_EQ(r.text, kAmountNotPositive) << id;
        }
        // The PayPal refusals still arrive through their callbacks, only once events run, so both
        // are counted and waited for.
        int done = 0;
        nvp.setExpressCheckout(c, cents, "USD", "d", "", "http://x/OK", "http://x/CANCEL", [&](const NvpResult& r) {
            EXPECT_EQ(r.outcome, Outcome::Failed);
            ++done;
        });
        nvp.doExpressCheckoutPayment(c, "EC-1", "P", cents, "USD", [&](const NvpResult& r) {
            EXPECT_EQ(r.outcome, Outcome::Failed);
            ++done;
        });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done == 2; }, 10000));
    }
    EXPECT_TRUE(peer.requests().empty());
}
