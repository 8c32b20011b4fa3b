// A sign-up paid through PayPal Express Checkout, end to end on the
// terminal's real parts: the back-office window with its order queue,
// gateway records, payment journal and PayPal callback server, the wizard's
// window with WB_Pay on the real browser engine, the window messages on a
// private runtime folder with winmsg-peer playing the core program
// ("BRWCore") and winmsg-send the café programs, and fake-payment-peer as
// PayPal: its NVP API over HTTPS and its web payment page, which sends the
// browser straight back to the callback server's "/OK" address. The
// customer types into the wizard's widgets; PayPal's calls are counted at
// the peer.
//
// The callback addresses take the host's own address from the network
// watcher; here the watcher finds none, and the test points them at the
// callback server on loopback as the watcher's report would.

#include "wizard_e2e_fixture.h"

#include "kiostar/address_source.h"
#include "kiostar/paypal/paypal_payments.h"

#include <QWebEngineView>

using namespace kiostar;

namespace {

/// A host without an address: the network watcher never reports it online.
struct NoAddress : AddressSource {
    QStringList HostAddresses() override { return {}; }
    QStringList InterfaceAddresses() override { return {}; }
};

class PayPalSignUp : public kiostar::test::WizardFixture {
protected:
    void SetUp() override
    {
        // PayPal's page allowed to WB_Pay only through the hosts setting; the
        // callback server on a free port.
        const int webPort = kv::test::freeTcpPort();
        const std::string web = "http://127.0.0.1:" + std::to_string(webPort);
        callbackPort = kv::test::freeTcpPort();
        GatewayRecord paypal;
        paypal.GatewayNumber = 1;
        paypal.GatewayID = 1;
        paypal.PayPalMode = 3; // Express Checkout
        paypal.Username = "api-user";
        paypal.Password = "api-pw";
        paypal.CurrencyCode = "USD";
        paypal.GatewayEnabled = true;
        b.addressSource = std::make_shared<NoAddress>();
        startTerminal({"--answer", "paypal", "--user", "api-user", "--password", "api-pw", "--web-port",
                       std::to_string(webPort)},
                      [&](TXMLConfig& config, const std::string& url) {
                          config.WriteString("payment", "paypal", url + "nvp");
                          config.WriteInteger("payment", "paypal-callback-port", callbackPort);
                          config.WriteString("payment", "paypal-web-page", web + "/cgi-bin/webscr");
                          config.WriteString("payment", "paypal-web-hosts", web);
                      },
                      paypal);
        if (HasFatalFailure() || IsSkipped())
            return;
        // The callback server starts a second after the window; the return
        // addresses then point at it as the watcher's report would.
        ASSERT_TRUE(until([&] { return b.parts->callbackServer() != nullptr; }));
        CallbackHost = QStringLiteral("127.0.0.1");
        CallbackPort = QString::number(callbackPort);
    }

    void TearDown() override
    {
        WizardFixture::TearDown();
        CallbackHost.clear();
        CallbackPort.clear();
    }

    /// DoExpressCheckoutPayment calls at PayPal (the only call with a PAYERID).
    size_t completions() { return kv::test::occurrences(paymentLog(), ",PAYERID"); }
    size_t accountsCreated() { return kv::test::occurrences(coreLog(), "SIGNUPCREATEACCOUNT|"); }

    int callbackPort = 0;
};

} // namespace

TEST_F(PayPalSignUp, ExpressCheckoutCreatesTheAccountOnceThroughTheBrowsersReturn)
{
    auto* browser = form->findChild<PayBrowser*>(QStringLiteral("WB_Pay"));
    ASSERT_NE(browser, nullptr) << "WB_Pay is not the browser";

    // The login program asks for a sign-up; the café server offers plans.
    ASSERT_NO_FATAL_FAILURE(signUpToPlans());

    // PayPal's road: step 4 with WB_Pay; the queue starts the checkout, the
    // browser opens PayPal's page, which sends it back to "/OK".
    click("Button_SignUpNext");
    ASSERT_TRUE(until([&] { return accountsCreated() == 1; }, 60000)) << status().toStdString() << "\n" << paymentLog() << coreLog();
    EXPECT_EQ(completions(), 1u) << paymentLog();
    EXPECT_EQ(kv::test::occurrences(paymentLog(), "WEB GET /cgi-bin/webscr redirected"), 1u) << paymentLog();
    ASSERT_TRUE(until([&] { return browser->url().path() == QStringLiteral("/OK[BOB]"); }))
        << browser->url().toString().toStdString();
    EXPECT_EQ(browser->url().port(), callbackPort);
    ASSERT_TRUE(until([&] { return form->wizard().WizardStep() == 9; })) << status().toStdString();
    EXPECT_TRUE(control<QLabel>("Label_ProcessingStatus")->text().startsWith("THANK YOU!"));
    const std::string log = coreLog();
    EXPECT_NE(log.find("SIGNUPCREATEACCOUNT|\\r\\nUSERNAME|BOB\\r\\nPASSWORD|S3CRET\\r\\nFIRSTNAME|\\r\\nLASTNAME|"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CCNUMBER|\\r\\nCCExpM|\\r\\nCCExpY|\\r\\nADDRESS|\\r\\nCITY|\\r\\nPOSTALCODE|\\r\\nSTATE|\\r\\n"
                       "COUNTRY|\\r\\nPLANID|7"),
              std::string::npos)
        << log;

    // The same return once more, from the browser (a reload) and from
    // outside (a replayed address): nothing is completed or created again.
    const QUrl back = browser->url();
    bool reloaded = false;
    QObject::connect(browser->view(), &QWebEngineView::loadFinished, [&](bool ok) { reloaded = ok; });
    browser->view()->reload();
    EXPECT_TRUE(until([&] { return reloaded; }));
    for (int i = 0; i < 2; ++i) {
        // The terminal answers on this thread: the event loop runs meanwhile.
        kv::test::ChildProcess curl;
        kv::test::ChildProcess::Options co;
        co.stdoutFile = b.dir.file("replay" + std::to_string(i) + ".status");
        co.stderrFile = b.dir.file("replay" + std::to_string(i) + ".err");
        ASSERT_TRUE(curl.start({"curl", "-sSg", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                back.toString(QUrl::FullyEncoded).toStdString()},
                               co));
        ASSERT_TRUE(until([&] { return !curl.running(); }));
        EXPECT_EQ(kv::test::slurp(co.stdoutFile), "200") << kv::test::slurp(co.stderrFile);
    }
    ASSERT_TRUE(until([&] { return b.parts->payPal()->confirming() == 0; }));
    EXPECT_EQ(completions(), 1u) << paymentLog();
    EXPECT_EQ(accountsCreated(), 1u) << coreLog();
    const std::string journal = kv::test::slurp(b.file("Data/PaymentJournal.log"));
    EXPECT_EQ(kv::test::occurrences(journal, " fulfilled "), 1u) << journal;

    // Login: the window hides and the next customer finds no PayPal session.
    click("Button_SignUpNext");
    ASSERT_TRUE(until([&] { return coreLog().find("CLIENTLOGIN|") != std::string::npos; }));
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(until([&] { return browser->url() == QUrl("about:blank"); }));
}
