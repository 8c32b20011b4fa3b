// The HTTPS transport against a scripted peer: what reaches the peer, and
// when a failure means "nothing sent" (Failed) or "may have been sent"
// (Unknown).

#include "payment_fixture.h"

#include "kv/atomic_file.h"
#include "kv/payment/encoding.h"

using namespace kv::payment;
using kv::fakes::Behaviour;
using kv::payment::test::PeerTest;

namespace {

// The content type is left at its default; PostReachesThePeerOnce shows it arrives as
// application/x-www-form-urlencoded.
HttpRequest request(const std::string& url, const std::string& body = "a=1")
{
    HttpRequest r;
    r.url = url;
    r.body = body;
    return r;
}

} // namespace

TEST(Encoding, ValuesAreEncodedWholeAndAmountsComeFromCents)
{
    // '+' is encoded as %2B and a blank as %20. The two UTF-8 bytes of the letter are encoded one
    // by one, and an empty value keeps its '='.
    EXPECT_EQ(formEncode({{"PWD", "a+b c&d=e%"}, {"x", "\xC3\xA9"}, {"empty", ""}}),
              "PWD=a%2Bb%20c%26d%3De%25&x=%C3%A9&empty=");
    // Decoding reads '+' as a blank and a name without '=' as an empty value, and skips the empty
    // pair between "&&". That leaves four fields.
    const Fields back = formDecode("PWD=a%2Bb+c%26d%3De%25&x=%C3%A9&flag&&L_LONGMESSAGE0=Two%20words");
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(fieldValue(back, "PWD"), "a+b c&d=e%");
    EXPECT_EQ(fieldValue(back, "flag"), "");
    EXPECT_EQ(fieldValue(back, "L_LONGMESSAGE0"), "Two words");
    EXPECT_EQ(xmlEscape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&apos;b");

    const struct {
        int64_t cents;
        const char* text;
        const char* whole;
    } amounts[] = {{1250, "12.50", "1250"}, {5, "0.05", "5"}, {0, "0.00", "0"}, {100000099, "1000000.99", "100000099"}};
    for (const auto& a : amounts) {
        EXPECT_EQ(amountText(a.cents), a.text);
        EXPECT_EQ(centsText(a.cents), a.whole);
    }
    EXPECT_EQ(scrubCardNumbers("card 4111 1111 1111 1111 ok, 4007000000027|x, order 12345"),
              "card ************1111 ok, *********0027|x, order 12345");
}

TEST_F(PeerTest, PostReachesThePeerOnce)
{
    startPeer();
    peer.script({Behaviour::reply("1|1|1|This transaction has been approved.")});
    HttpsTransport t(settings());
    const HttpReply r = post(t, request(peer.url("/gateway/transact.dll"), "x_login=abc&x_amount=12.50"));
    EXPECT_EQ(r.outcome, HttpReply::Outcome::Delivered) << r.error;
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.body, "1|1|1|This transaction has been approved.");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "POST");
    EXPECT_EQ(peer.requests()[0].path, "/gateway/transact.dll");
    EXPECT_EQ(peer.requests()[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(peer.requests()[0].field("x_amount"), "12.50");
}

// An HTTP 500 is a delivered answer with its status. Every other case reaches the peer and then
// breaks, so its outcome is Unknown with status 0. None of them is ok.
TEST_F(PeerTest, FailuresBeforeAndAfterSending)
{
    startPeer();
    struct Case {
        const char* name;
        Behaviour behaviour;
        HttpReply::Outcome outcome;
        int status;
    };
    const Case cases[] = {
        {"HTTP 500", Behaviour::reply("oops", 500), HttpReply::Outcome::Delivered, 500},
        {"hang past the time-out", Behaviour::hang(), HttpReply::Outcome::Unknown, 0},
        {"closed after the request", Behaviour::closeAfterRequest(), HttpReply::Outcome::Unknown, 0},
        {"garbled answer", Behaviour::garbage(), HttpReply::Outcome::Unknown, 0},
        {"endless answer", Behaviour::reply(std::string(3 << 20, 'x')), HttpReply::Outcome::Unknown, 0},
    };
    HttpsTransport t(settings(1500));
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.script({c.behaviour});
        const HttpReply r = post(t, request(peer.url("/x")));
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.ok());
        // Each case adds exactly one recorded request, so no failure led to a resend.
        EXPECT_EQ(peer.requests().size(), ++seen) << "the peer read the request exactly once";
    }
}

// Each case fails before the request can reach a peer, so the outcome is Failed, never Unknown.
TEST_F(PeerTest, NothingSentIsFailed)
{
    startPeer();
    HttpsTransport t(settings(5000));

    // Nobody listens on the port.
    const int closed = kv::test::freeTcpPort();
    HttpReply r = post(t, request("https://127.0.0.1:" + std::to_string(closed) + "/x"));
    EXPECT_EQ(r.outcome, HttpReply::Outcome::Failed);

    // Plain http, or no address at all: refused before any contact.
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(peer.port()) + "/x", std::string("ftp://x/"),
                                  std::string("not a url")}) {
        r = post(t, request(url));
        EXPECT_EQ(r.outcome, HttpReply::Outcome::Failed) << url;
        EXPECT_NE(r.error.find("https"), std::string::npos) << url;
    }

    // A certificate from a CA the transport does not trust.
    kv::test::TempDir otherDir{"payment-other-ca"};
    kv::test::TestCA other;
    ASSERT_TRUE(other.create(otherDir.path())) << other.error();
    const auto untrusted = other.issueServer("127.0.0.1");
    kv::fakes::HttpsPeer impostor;
    ASSERT_TRUE(impostor.start(untrusted.certPath, untrusted.keyPath)) << impostor.error();
    impostor.script({Behaviour::reply("1|1|1|approved")});
    r = post(t, request(impostor.url("/x")));
    EXPECT_EQ(r.outcome, HttpReply::Outcome::Failed) << r.error;
    EXPECT_TRUE(impostor.requests().empty());

    // The right CA but a certificate for another name.
    const auto wrongName = ca.issueServer("gateway.example");
    kv::fakes::HttpsPeer misnamed;
    ASSERT_TRUE(misnamed.start(wrongName.certPath, wrongName.keyPath)) << misnamed.error();
    r = post(t, request(misnamed.url("/x")));
    EXPECT_EQ(r.outcome, HttpReply::Outcome::Failed) << r.error;
    EXPECT_TRUE(misnamed.requests().empty());

    // Without the extra CA file the test CA is not trusted either.
    HttpsTransport systemOnly(TransportSettings{});
    r = post(systemOnly, request(peer.url("/x")));
    EXPECT_EQ(r.outcome, HttpReply::Outcome::Failed) << r.error;
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PeerTest, ClientCertificateRequired)
{
    // Started with the CA's path, the peer expects a client certificate; its handler reports
    // whether one came.
    startPeer(ca.caCertPath());
    peer.setHandler([](const kv::fakes::RecordedRequest& r) {
        return Behaviour::reply(r.clientCertificate ? "with" : "without");
    });
    const auto client = ca.issueClient("merchant-terminal");
    ASSERT_TRUE(client.ok()) << ca.error();
    HttpsTransport t(settings(5000));

    // PEM: certificate and key in one file, as PayPal hands them out.
    const std::string pem = dir.file("cert_key_pem.txt");
    // The certificate followed by its key in one file, mode 0600. The transport recognises this as
    // PEM because it contains "-----BEGIN".
    ASSERT_TRUE(kv::writeFileAtomic(pem, kv::test::slurp(client.certPath) + kv::test::slurp(client.keyPath), 0600));
    HttpRequest q = request(peer.url("/x"));
    q.clientCertificate = {pem, ""};
    HttpReply r = post(t, q);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "with");

    // PKCS#12 with a password.
    const std::string p12 = dir.file("client.p12");
    std::string out;
    // The store password contains '+' and must reach the PKCS#12 import byte for byte.
    ASSERT_EQ(kv::test::runCommand({"openssl", "pkcs12", "-export", "-in", client.certPath, "-inkey", client.keyPath,
                                    "-out", p12, "-passout", "pass:st0re+pw"},
                                   &out),
              0)
        << out;
    q.clientCertificate = {p12, "st0re+pw"};
    r = post(t, q);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(peer.requests().size(), 2u);

    // A wrong store password or a missing file: nothing is sent.
    for (const ClientCertificate& bad :
         {ClientCertificate{p12, "wrong"}, ClientCertificate{dir.file("missing.pem"), ""}}) {
        q.clientCertificate = bad;
        r = post(t, q);
        EXPECT_EQ(r.outcome, HttpReply::Outcome::Failed) << bad.path;
    }

    // No certificate: the peer refuses the connection and never reads the
    // request.
    q.clientCertificate = {};
    // Only Delivered is ruled out, and the request count stays at two.
    r = post(t, q);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.outcome, HttpReply::Outcome::Delivered);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_GE(peer.failedHandshakes(), 1);
}

TEST_F(PeerTest, TwoRequestsAtOnceEachKeepTheirConnection)
{
    startPeer();
    // The first answer stays on the way until the second request has been
    // read: a second request must not cut the first one's connection.
    peer.script({Behaviour::reply("first").heldUntil(2), Behaviour::reply("second")});
    HttpsTransport t(settings(8000));
    HttpReply first, second;
    int done = 0;
    t.post(request(peer.url("/a")), [&](const HttpReply& r) {
        first = r;
        ++done;
    });
    // The second request is posted only after the peer has read the first, so the two truly
    // overlap.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return peer.requests().size() == 1; }, 10000));
    t.post(request(peer.url("/b")), [&](const HttpReply& r) {
        second = r;
        ++done;
    });
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return done == 2; }, 20000));
    EXPECT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.body, "first");
    EXPECT_TRUE(second.ok()) << second.error;
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(peer.requests().size(), 2u);
}
