/*
 * Test base that starts a scripted HTTPS peer and points every gateway and PayPal endpoint at
 * paths on it. It then builds transport, registry, journal and CardCharger in that order, each
 * over the one before. The journal file and reply log live in the test's folder, the charger's
 * date is fixed and its status lines are collected. Tests can then charge with record() and
 * input() and read the journal back as text.
 */
#pragma once
// A charger over the payment layer against a scripted HTTPS peer that stands
// for every gateway endpoint, with its journal in the test's folder.

#include "payment_fixture.h"

#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/payment_journal.h"

#include <memory>

namespace kiostar::orders::test {

class ChargerTest : public kv::payment::test::PeerTest {
protected:
    void SetUp() override
    {
        PeerTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        startPeer();
        // All five endpoints share the one peer and differ only by path, so a request's path shows
        // which gateway kind was used.
        endpoints.nvpGatewayLive = peer.url("/live/transact.dll");
        endpoints.nvpGatewayTest = peer.url("/test/transact.dll");
        endpoints.xmlGateway = peer.url("/payxml/process.trans");
        endpoints.payPalLive = peer.url("/live/nvp");
        endpoints.payPalSandbox = peer.url("/sandbox/nvp");
        transport = std::make_unique<kv::payment::HttpsTransport>(settings(3000));
        registry = std::make_unique<kv::payment::Registry>(*transport, endpoints);
        journal = std::make_unique<PaymentJournal>(journalPath());
        // A journal that cannot be opened ends SetUp here with charger unset, which derived
        // fixtures catch through HasFatalFailure.
        ASSERT_TRUE(journal->open()) << journal->error().toStdString();
        charger = std::make_unique<CardCharger>(*registry, *journal);
        charger->setReplyLogPath(QString::fromStdString(dir.file("result.txt")));
        // A fixed date keeps any result that depends on today the same on every run.
        charger->setToday([] { return QDate(2026, 12, 15); });
        charger->setStatusLine([this](const QString& s) { statusLine << s; });
    }

    QString journalPath() const { return QString::fromStdString(dir.file("PaymentJournal.log")); }
    std::string journalText() const { return kv::test::slurp(dir.file("PaymentJournal.log")); }

    // PayPalMode defaults to 2, which the order tests use for card gateways. The password is built
    // from the login, so each record's credentials differ.
    static GatewayRecord record(int number, int id, const QString& login, bool enabled = true)
    {
        GatewayRecord r;
        r.GatewayNumber = number;
        r.GatewayID = id;
        r.CurrencyCode = "USD";
        r.Username = login;
        r.Password = "pw+" + login;
        r.PayPalMode = 2;
        r.GatewayEnabled = enabled;
        return r;
    }

    static CardChargeInput input()
    {
        CardChargeInput in;
        in.totalCents = 1250;
        in.description = "Two hours";
        in.invoice = "INV7-";
        in.account = "ACC-7";
        in.firstName = "Ann";
        in.lastName = "Lee";
        in.ccType = 0;
        in.ccNumber = "4111 1111 1111 1111";
        in.ccCvv2 = "987";
        in.ccMonth = "3";
        in.ccYear = "31";
        in.address = "1 Main St";
        in.city = "Springfield";
        in.code = "62701";
        in.country = "US";
        return in;
    }

    // Blocks on the event loop for up to 20 s until the charger calls back. On time-out the test
    // fails and a default-constructed result is returned.
    CardChargeResult charge(const GatewayRecord& r, const CardChargeInput& in)
    {
        bool done = false;
        CardChargeResult out;
        charger->ProcessCreditCard(r, in, [&](const CardChargeResult& res) {
            out = res;
            done = true;
        });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done; }, 20000));
        return out;
    }

    kv::payment::Endpoints endpoints;
    std::unique_ptr<kv::payment::HttpsTransport> transport;
    std::unique_ptr<kv::payment::Registry> registry;
    std::unique_ptr<PaymentJournal> journal;
    std::unique_ptr<CardCharger> charger;
    QStringList statusLine;
};

} // namespace kiostar::orders::test
