// The card charge on the terminal's real parts: the "Credit Cards" page's
// Test Mode picks each charge's endpoint, its reply memo and the reply log
// show what came back, masked; the order timer charges queued orders.

#include "backoffice_fixture.h"

#include "kiostar/gateways/gateways.h"
#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/program/credit_cards_page.h"
#include "kiostar/program/pages.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/fakes/https_peer.h"
#include "kv/test/certs.h"
#include "kv/test/qt_wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>

using namespace kiostar;
using kiostar::test::BackOffice;

namespace {

// Built once on the first call and kept for the whole test binary; argc and argv are static
// because QApplication keeps using them after it is constructed.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "card_page_test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

} // namespace

TEST(CardPage, TestModeRepliesAndTheOrderTimerOnTheRealParts)
{
    // The page's check box and memo are widgets, so the QApplication must exist before the back
    // office is created.
    app();
    BackOffice b;
    kv::test::TestCA ca;
    // Without openssl no CA can be made, so the test is reported as unavailable rather than
    // failed.
    if (!ca.create(b.dir.path()))
        KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
    const auto cert = ca.issueServer("127.0.0.1");
    ASSERT_TRUE(cert.ok()) << ca.error();
    kv::fakes::HttpsPeer peer;
    ASSERT_TRUE(peer.start(cert.certPath, cert.keyPath)) << peer.error();
    // Every request gets the same decline, code '2', whose text carries the full card number with
    // spaces, so the masking can be checked against both spellings of the number.
    peer.setHandler([](const kv::fakes::RecordedRequest&) {
        return kv::fakes::nvpGatewayAnswer('2', "Card 4111 1111 1111 1111 declined");
    });

    // The configuration names the peer as the gateway's live and test
    // endpoints and trusts its CA.
    QDir().mkpath(b.folder() + "XML");
    const std::string configPath = b.file("XML/Kiostar_cfg.xml");
    ASSERT_TRUE(WriteDefaultConfigIfMissing(configPath));
    {
        // The block ends before b.create(), so the saved file with the peer's two URLs and the CA
        // is what the parts read.
        TXMLConfig config(configPath, kDefaultConfigText);
        config.WriteString("payment", "nvp-gateway", peer.url("/live/transact.dll"));
        config.WriteString("payment", "nvp-gateway-test", peer.url("/test/transact.dll"));
        config.WriteString("payment", "ca-file", ca.caCertPath());
        ASSERT_TRUE(config.Save()) << config.saveError();
    }
    ASSERT_TRUE(b.create());
    orders::CardCharger* charger = b.parts->Charger();
    ASSERT_NE(charger, nullptr);
    GatewayRecord primary;
    primary.GatewayNumber = 1;
    primary.GatewayID = 2;
    primary.Username = "an-login";
    primary.Password = "tr4ns+key";
    primary.GatewayEnabled = true;
    // An empty answer from saveRecord is taken as a record saved without error.
    ASSERT_TRUE(b.parts->Gateways()->saveRecord(primary).isEmpty());

    orders::CardChargeInput in;
    in.totalCents = 1250;
    in.ccNumber = "4111111111111111";
    in.ccCvv2 = "987";
    in.ccMonth = "12";
    in.ccYear = "2099";
    // Runs one charge and pumps the event loop until its callback fires, for at most 20000 ms;
    // only what the peer received and what was written down are checked afterwards.
    auto charge = [&] {
        bool done = false;
        charger->ProcessCreditCard(primary, in, [&](const orders::CardChargeResult&) { done = true; });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done; }, 20000));
    };
    // Test Mode is on for the first charge and off for the second, so request 0 must reach the
    // test path and request 1 the live path.
    b.control<QCheckBox>("Check_TestMode")->setChecked(true);
    charge();
    b.control<QCheckBox>("Check_TestMode")->setChecked(false);
    charge();
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[0].path, "/test/transact.dll");
    EXPECT_EQ(peer.requests()[1].path, "/live/transact.dll");

    const QString memo = b.control<QPlainTextEdit>("Memo_TestResponse")->toPlainText();
    // Only the last four digits survive: "4111 1111 1111 1111" becomes twelve asterisks followed
    // by "1111".
    EXPECT_TRUE(memo.contains("Text: Card ************1111 declined")) << memo.toStdString();
    EXPECT_TRUE(memo.contains("_______________________________"));
    const std::string log = kv::test::slurp(b.file("Data/result.txt"));
    const std::string journal = kv::test::slurp(b.file("Data/PaymentJournal.log"));
    // The memo, the result log and the payment journal may hold neither the card number, in either
    // spelling, nor the gateway password.
    for (const std::string& text : {memo.toStdString(), log, journal}) {
        EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
        EXPECT_EQ(text.find("4111 1111"), std::string::npos) << text;
        EXPECT_EQ(text.find("tr4ns+key"), std::string::npos) << text;
    }
    EXPECT_NE(log.find("Code: 2"), std::string::npos) << log;

    // An order queued for the wizard is charged by the window's order timer
    // (started one second after creation): once, declined, status 3.
    orders::Order order;
    // Checked below as x_amount "5.00", so 500 here is cents, as totalCents was above.
    order.Total = 500;
    order.CCNumber = "4111111111111111";
    order.CCMONTH = "12";
    order.CCYEAR = "99";
    order.CCCVV2 = "987";
    // An empty id means the order was not queued.
    const auto id = b.parts->orderQueue()->ProcessPayment(order);
    ASSERT_TRUE(id);
    ASSERT_TRUE(kv::test::runEventsUntil(
        [&] { return b.parts->orderQueue()->find(*id)->Status == orders::kFailed; }, 20000));
    // Exactly one more request: the queued order was charged once.
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.requests()[2].field("x_amount"), "5.00");
}
