// fake-payment-peer as a program: its modes answer as the library's peer
// does, and what it prints holds no value of a request.

#include "kv/payment/transport.h"
#include "kv/test/certs.h"
#include "kv/test/qt_wait.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using kv::payment::HttpReply;
using kv::payment::HttpRequest;

namespace {

// Fixture for running fake-payment-peer as a child process. Each test gets its own temporary
// folder, a test CA and a server certificate pair. start() launches the program and waits for it,
// and post() sends one request through the library's HttpsTransport, which trusts only that CA.
struct PeerProgram : ::testing::Test {
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and the argv pointer, so both must outlive
        // it. Making them static keeps them valid after SetUp returns.
        static int argc = 1;
        static char name[] = "peer_program_test";
        static char* argv[] = {name, nullptr};
        // Only the first test in the process creates the application. Later tests reuse that
        // instance.
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        // If openssl cannot build the CA or the certificate, the CA's error text is passed to
        // KV_SERVICE_UNAVAILABLE, prefixed with "openssl: ".
        if (!ca.create(dir.path()))
            KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
        server = ca.issueServer("127.0.0.1");
        if (!server.ok())
            KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
    }

    /// Starts the program in @p mode (with @p more options); its output
    /// goes to <mode>.txt.
    void start(const std::string& mode, const std::vector<std::string>& more = {})
    {
        // Each call takes a new port. This is what lets ModesOfTheLibrary start the program once
        // per mode.
        port = kv::test::freeTcpPort();
        // One output file per mode, so the "listening" wait below cannot match a line left by an
        // earlier run in the same test.
        outFile = dir.file(mode + ".txt");
        kv::test::ChildProcess::Options o;
        o.stdoutFile = outFile;
        std::vector<std::string> args = {kv::test::binDir() + "/fake-payment-peer", "--cert", server.certPath, "--key",
                                         server.keyPath, "--port", std::to_string(port), "--answer", mode};
        args.insert(args.end(), more.begin(), more.end());
        // ASSERT_TRUE here only leaves start(). The calling test carries on and its next request
        // fails.
        ASSERT_TRUE(program.start(args, o)) << program.error();
        // Requests sent before the program prints "listening" could find no one on the port, so
        // the wait allows up to 30 seconds.
        ASSERT_TRUE(kv::test::waitFor([&] { return output().find("listening") != std::string::npos; },
                                      std::chrono::seconds(30)));
    }

    // Blocks by running the event loop until the transport's callback sets done, or until 20
    // seconds pass. On timeout it returns a default HttpReply. The transport's own 3000 ms limit
    // ends the "hang" mode case well before that.
    HttpReply post(const std::string& body, const std::string& type)
    {
        kv::payment::TransportSettings s;
        s.caFile = ca.caCertPath();
        s.timeoutMs = 3000;
        kv::payment::HttpsTransport t(s);
        HttpRequest q;
        q.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
        q.body = body;
        q.contentType = type;
        bool done = false;
        HttpReply out;
        t.post(q, [&](const HttpReply& r) {
            out = r;
            done = true;
        });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done; }, 20000));
        return out;
    }

    std::string output() const { return kv::test::slurp(outFile); }

    kv::test::TempDir dir{"peer-program"};
    kv::test::TestCA ca;
    kv::test::TestCA::Pair server;
    kv::test::ChildProcess program;
    int port = 0;
    std::string outFile;
};

} // namespace

TEST_F(PeerProgram, PrintsNoValueOfARequest)
{
    start("xml-approve");
    // An XML body read as a form would show "pwd" and half the password as
    // field names.
    const HttpReply r = post("<protocol ver=\"4.0\" pgid=\"10011\" pwd=\"s3cr&amp;et=pa55\"><authtx cc=\"4111111111111111\" "
                             "cvv=\"123\" /></protocol>",
                             "text/xml");
    EXPECT_TRUE(r.ok()) << r.error;
    // The reply is not checked; only what the program prints matters. Decoded, "%26" puts an "&"
    // inside the key value and "%20" puts a space inside the third field name.
    post("x_login=merchant&x_tran_key=k3y%26sec=ret&we%20ird=1", "application/x-www-form-urlencoded");
    // The program writes its output file on its own schedule, so the test waits until the form
    // request's line is there.
    ASSERT_TRUE(kv::test::waitFor([&] { return output().find("x_login") != std::string::npos; },
                                  std::chrono::seconds(10)));
    const std::string out = output();
    // These are pieces of the values in both bodies. "pgid" would show up only if the XML body
    // were read as a form, and "ret=" is the tail of the decoded key.
    for (const char* secret : {"s3cr", "pa55", "4111111111111111", "merchant", "k3y", "ret=", "pgid"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    // The form request is printed as its field names only. The name holding a space appears as
    // "?".
    EXPECT_NE(out.find("fields=x_login,x_tran_key,?"), std::string::npos) << out;
}

TEST_F(PeerProgram, ModesOfTheLibrary)
{
    // Expected result per mode. Only http500 and approve deliver an HTTP status; garbled, close
    // and hang must leave the outcome Unknown with status 0.
    const struct {
        const char* mode;
        HttpReply::Outcome outcome;
        int status;
    } cases[] = {
        {"http500", HttpReply::Outcome::Delivered, 500},
        {"garbled", HttpReply::Outcome::Unknown, 0},
        {"close", HttpReply::Outcome::Unknown, 0},
        {"hang", HttpReply::Outcome::Unknown, 0},
        {"approve", HttpReply::Outcome::Delivered, 200},
    };
    // Every case starts a fresh program and stops it before the next one. SCOPED_TRACE tags any
    // failure with the mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        start(c.mode);
        const HttpReply r = post("a=1", "application/x-www-form-urlencoded");
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        EXPECT_EQ(r.status, c.status);
        program.stop();
    }
}

TEST_F(PeerProgram, PayPalWebPageSendsTheCustomerBackToTheCheckoutsReturnAddress)
{
    // A second port, for the web page; the API answers on the first one.
    const int web = kv::test::freeTcpPort();
    // "api" and "pw" match USER and PWD in the body below.
    start("paypal", {"--user", "api", "--password", "pw", "--web-port", std::to_string(web)});
    const HttpReply set = post("USER=api&PWD=pw&METHOD=SetExpressCheckout&VERSION=98&"
                               "RETURNURL=http%3A%2F%2F127.0.0.1%3A1%2FOK%5BBOB%5D&CANCELURL=http%3A%2F%2F127.0.0.1%3A1%2FCANCEL",
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(set.ok()) << set.error;
    // The visits below use the token from this reply.
    ASSERT_NE(set.body.find("TOKEN=EC-TOKEN1"), std::string::npos) << set.body;

    // Where the page sends the browser (curl follows nothing).
    auto visit = [&](const std::string& query) {
        std::string out;
        kv::test::runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                              "http://127.0.0.1:" + std::to_string(web) + "/cgi-bin/webscr?" + query},
                             &out);
        return out;
    };
    // The browser is sent to the decoded return address, brackets kept as they are, with the token
    // and a payer id appended as the query.
    EXPECT_EQ(visit("cmd=_express-checkout&token=EC-TOKEN1"),
              "302 http://127.0.0.1:1/OK[BOB]?token=EC-TOKEN1&PayerID=PAYER0001");
    // An unknown token, a different cmd and a missing token each get 404.
    for (const char* other : {"cmd=_express-checkout&token=EC-TOKEN9", "cmd=_xclick&token=EC-TOKEN1", "cmd=_express-checkout"})
        EXPECT_EQ(visit(other), "404 ") << other;
    // The log records each visit by its result ("not-known", "redirected") but never the token
    // itself.
    ASSERT_TRUE(kv::test::waitFor([&] { return output().find("WEB GET /cgi-bin/webscr not-known") != std::string::npos; },
                                  std::chrono::seconds(10)));
    EXPECT_NE(output().find("WEB GET /cgi-bin/webscr redirected"), std::string::npos) << output();
    EXPECT_EQ(output().find("EC-TOKEN"), std::string::npos) << "a token in the log";
}
