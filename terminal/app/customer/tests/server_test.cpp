// The customer pages over HTTP on SQLite: every path, the cash sale, safe
// static files, the card form's post, the answers' headers.

#include "http_client.h"
#include "pages_rig.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <filesystem>

using namespace kiostar;
using namespace kiostar::test;

namespace {

class RecordingPrinters : public tickets::PrinterSystem {
public:
    QString failWith;
    std::vector<QByteArray> jobs;
    tickets::PrinterList printers() override { return {{"tickets"}, "tickets", {}}; }
    tickets::PrintResult printPdf(const QString&, const QByteArray& pdf, const QString&) override
    {
        if (!failWith.isEmpty())
            return {0, failWith};
        jobs.push_back(pdf);
        return {int(jobs.size()), {}};
    }
};

class RecordingCard : public customer::CardCharge {
public:
    customer::CardPayment last;
    int calls = 0;
    customer::CardOutcome outcome = customer::CardOutcome::Refused;
    int gatewayCount() override { return 2; }
    void charge(const customer::CardPayment& payment, std::function<void(customer::CardOutcome)> done) override
    {
        last = payment;
        ++calls;
        done(outcome);
    }
};

class Pages : public PagesRig {
protected:
    void SetUp() override
    {
        PagesRig::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        hour = addPlan({{"Description", "One hour"}, {"Price", 5.0}, {"Time", 3600}, {"Quota", 1048576},
                        {"ExpireIn", 30}});
        day = addPlan({{"Description", "Day <pass> 100%"}, {"Price", 12.5}, {"UnlimitedTime", true}});
        makePages(printers);
        startServer();
    }

    int accounts() { return scalar("SELECT COUNT(*) FROM Accounts").toInt(); }
    QByteArray buy(qint64 plan) { return "/ppbuy?selected=" + QByteArray::number(plan); }

    RecordingPrinters printers;
    qint64 hour = 0, day = 0;
};

} // namespace

TEST_F(Pages, StartPageListsThePlansWithTheCashTotal)
{
    cash = 1235;
    const HttpAnswer a = httpGet(port, "/cashin");
    ASSERT_EQ(a.status, 200);
    const QString body = QString::fromUtf8(a.body);
    EXPECT_TRUE(body.contains(QStringLiteral("<div id=\"%1\" class=\"xlink\">One hour ($5.00)</div>").arg(hour)));
    EXPECT_TRUE(body.contains(QStringLiteral("Day &lt;pass&gt; 100&#37; ($12.50)")));
    EXPECT_TRUE(body.contains("height=\"86px\""));
    EXPECT_TRUE(body.contains("<b>$12.35</b>")) << a.body.toStdString();
    EXPECT_FALSE(body.contains(QRegularExpression("%[A-Z_]+%"))) << a.body.toStdString();
}

TEST_F(Pages, ExactCashBuysTheTicketShowsTheReceiptAndPrints)
{
    cash = 500;
    const HttpAnswer a = httpGet(port, buy(hour));
    ASSERT_EQ(a.status, 200);
    const QString code = session->NewAccountCode();
    ASSERT_FALSE(code.isEmpty());
    EXPECT_TRUE(a.body.contains(code.toUtf8())) << a.body.toStdString();
    EXPECT_TRUE(a.body.contains("One hour"));
    EXPECT_EQ(cash, 0);
    EXPECT_EQ(cashWrites, 1);
    EXPECT_EQ(selectedPlan, -1);
    EXPECT_EQ(accounts(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Invoices WHERE AppID = 4711")).toInt(), 1);
    EXPECT_EQ(printers.jobs.size(), 1u);
    EXPECT_FALSE(a.body.contains("could not be printed"));
}

TEST_F(Pages, ASaleSubtractsItsPriceSoLaterCreditStays)
{
    cash = 2000;
    ASSERT_EQ(httpGet(port, buy(day)).status, 200);
    EXPECT_EQ(cash, 750);
    ASSERT_EQ(httpGet(port, buy(hour)).status, 200);
    EXPECT_EQ(cash, 250);
    EXPECT_EQ(accounts(), 2);
}

TEST_F(Pages, ShortCashOrABadSelectionBuysNothing)
{
    cash = 499;
    const QByteArray targets[] = {buy(hour), "/ppbuy?selected=-1", "/ppbuy?selected=abc", "/ppbuy?selected=",
                                  "/ppbuy", "/ppbuy?selected=1.0", "/ppbuy?selected=99999",
                                  "/ppbuy?selected=99999999999999", "/x/ppbuy?selected=" + QByteArray::number(hour)};
    for (const QByteArray& target : targets) {
        const HttpAnswer a = httpGet(port, target);
        EXPECT_TRUE(a.status == 200 || a.status == 404) << target.toStdString();
        EXPECT_FALSE(a.body.contains("Your ticket")) << target.toStdString();
    }
    EXPECT_EQ(httpGet(port, buy(hour)).body.contains("Not enough credit"), true);
    EXPECT_EQ(accounts(), 0);
    EXPECT_EQ(cash, 499);
    EXPECT_EQ(cashWrites, 0);
    EXPECT_TRUE(printers.jobs.empty());
}

TEST_F(Pages, AFailedSaleChargesNothingAndOffersAWayBack)
{
    QString error;
    ASSERT_TRUE(db::test::testBackend().adminExec(db::test::testBackend().failingMoneyTriggerSql(), &error))
        << error.toStdString();
    cash = 1000;
    const HttpAnswer a = httpGet(port, buy(hour));
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body.contains("href=\"/cashin\""));
    EXPECT_EQ(cash, 1000);
    EXPECT_EQ(accounts(), 0);
    EXPECT_EQ(selectedPlan, -1);
}

TEST_F(Pages, APrintFailureStillShowsTheReceiptAndSpendsTheCash)
{
    printers.failWith = QStringLiteral("out of paper");
    cash = 500;
    const HttpAnswer a = httpGet(port, buy(hour));
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.contains(session->NewAccountCode().toUtf8()));
    EXPECT_TRUE(a.body.contains("could not be printed"));
    EXPECT_EQ(cash, 0);
}

TEST_F(Pages, PrintReprintsThePreparedTicketOnceAndLeavingDropsIt)
{
    config->WriteBool("ticket", "auto-print", false);
    cash = 1000;
    ASSERT_EQ(httpGet(port, buy(hour)).status, 200);
    EXPECT_TRUE(printers.jobs.empty());
    const HttpAnswer again = httpGet(port, "/print");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body.contains("class=\"xlink\""));   // back on the start page
    EXPECT_EQ(printers.jobs.size(), 1u);
    httpGet(port, "/print");
    EXPECT_EQ(printers.jobs.size(), 1u);

    ASSERT_EQ(httpGet(port, buy(hour)).status, 200);
    httpGet(port, "/cashin");   // the customer left the receipt
    httpGet(port, "/print");
    EXPECT_EQ(printers.jobs.size(), 1u);
    EXPECT_FALSE(printing->hasPrepared());
}

TEST_F(Pages, TermsAreInsertedEscapedWithTheirLineBreaks)
{
    config->WriteBool("global", "terms", true);
    writeFile("Templates/TermsOfUse.txt", "Be nice.\r\n<b>No 100% refunds</b>");
    const HttpAnswer terms = httpGet(port, "/terms");
    ASSERT_EQ(terms.status, 200);
    EXPECT_TRUE(terms.body.contains("Be nice.</br>&lt;b&gt;No 100&#37; refunds&lt;/b&gt;")) << terms.body.toStdString();
    EXPECT_TRUE(httpGet(port, "/cashin").body.contains("<a href=\"/terms\">Terms of use</a>"));
    config->WriteBool("global", "terms", false);
    EXPECT_FALSE(httpGet(port, "/cashin").body.contains("Terms of use"));
}

TEST_F(Pages, CashinReloadClearsTheBrowserOnlyInIntegratedMode)
{
    EXPECT_EQ(httpGet(port, "/cashinreload").status, 200);
    EXPECT_EQ(browserClears, 0);
    standAlone = false;
    EXPECT_TRUE(httpGet(port, "/cashinreload").body.contains("class=\"xlink\""));
    EXPECT_EQ(browserClears, 1);
}

TEST_F(Pages, StaticFilesStayInsideWww)
{
    namespace fs = std::filesystem;
    writeFile("XML/secret.txt", "SECRET");
    writeFile("Data/CashTotal", "12345");
    fs::create_symlink(folder->path() + "/XML/secret.txt", folder->path() + "/www/linked.txt");
    fs::create_symlink(folder->path() + "/Data", folder->path() + "/www/data");
    const QByteArray refused[] = {
        "/../XML/Kiostar_cfg.xml", "/%2e%2e/XML/Kiostar_cfg.xml", "/%2E%2E%2FData%2FCashTotal",
        "/..%2fData/CashTotal", "/style.css/../../Data/CashTotal", "//etc/passwd", "/%2Fetc%2Fpasswd",
        "/linked.txt", "/data/CashTotal", "/style.css%00.html", "/nonexistent.png", "/..", "/%2e%2e",
        "/www/style.css", "/./../XML/secret.txt"};
    for (const QByteArray& target : refused) {
        const HttpAnswer a = httpGet(port, target);
        EXPECT_EQ(a.status, 404) << target.toStdString();
        EXPECT_FALSE(a.body.contains("SECRET") || a.body.contains("12345") || a.body.contains("root:"))
            << target.toStdString();
    }
    const HttpAnswer css = httpGet(port, "/style.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_TRUE(css.headers.value("content-type").startsWith("text/css"));
    EXPECT_TRUE(httpGet(port, "/").body.contains("url=/cashin"));
    EXPECT_EQ(httpGet(port, "/./style.css").status, 200);
    EXPECT_EQ(httpGet(port, "/Payment%20Home.htm").status, 200);
}

TEST_F(Pages, OnlyGetAndHeadReadPagesAndCardDataIsPostedOnly)
{
    const HttpAnswer post = httpPost(port, "/style.css", "x=1");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(httpPost(port, "/cashin", "").status, 405);
    EXPECT_EQ(rawHttp(port, "DELETE /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 405);
    const HttpAnswer get = httpGet(port, "/creditcard?ccnumber=4111111111111111&cccode=123");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.headers.value("allow"), "POST");

    const HttpAnswer full = httpGet(port, "/cashin");
    const HttpAnswer head = rawHttp(port, "HEAD /cashin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value("content-length").toLongLong(), full.body.size());
    cash = 1000;
    EXPECT_EQ(rawHttp(port, "HEAD " + buy(hour) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true).status, 405);
    EXPECT_EQ(accounts(), 0);
}

TEST_F(Pages, EveryAnswerForbidsCaching)
{
    cash = 100;
    const QByteArray targets[] = {"/cashin", "/cashinreload", "/terms", "/print", "/style.css", "/", "/missing",
                                  "/ppbuy?selected=-1", "/cardform?selected=1", "/cardform?selected=-1"};
    for (const QByteArray& target : targets) {
        const HttpAnswer a = httpGet(port, target);
        EXPECT_NE(a.status, 0) << target.toStdString();
        EXPECT_EQ(a.headers.value("pragma"), "no-cache") << target.toStdString();
        EXPECT_EQ(a.headers.value("expires"), "-1") << target.toStdString();
    }
    const HttpAnswer posted = httpPost(port, "/creditcard", "ccnumber=1");
    EXPECT_EQ(posted.headers.value("pragma"), "no-cache");
}

TEST_F(Pages, CardFormPostsDecodedFieldsAndARefusalStaysOnTheForm)
{
    config->WriteBool("config", "card", true);
    const HttpAnswer form = httpGet(port, "/cardform?selected=" + QByteArray::number(hour));
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(form.body.contains("method=\"post\" action=\"/creditcard\""));
    EXPECT_TRUE(form.body.contains("data-gateways=\"0\""));
    EXPECT_TRUE(form.body.contains("One hour<br>$5.00"));

    // The default charge refuses, with the refusal in the page.
    const QByteArray fields = "firstname=Anna+Maria&lastname=O%27Neil&ccnumber=4111111111111111&cccode=123"
                              "&cctype=1&ccmonth=01&ccyear=2030&email=a%2Bb%40example.org";
    const HttpAnswer refused = httpPost(port, "/creditcard", fields);
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(refused.body.contains("Payment was refused. Please check your credit card details!"));
    EXPECT_FALSE(refused.body.contains("4111111111111111"));
    EXPECT_FALSE(refused.body.contains("Anna"));
    EXPECT_EQ(accounts(), 0);

    RecordingCard recording;
    pages->environment().card = &recording;
    httpPost(port, "/creditcard", fields);
    ASSERT_EQ(recording.calls, 1);
    EXPECT_EQ(recording.last.firstName, "Anna Maria");
    EXPECT_EQ(recording.last.lastName, "O'Neil");
    EXPECT_EQ(recording.last.email, "a+b@example.org");
    EXPECT_EQ(recording.last.cardType, 1);
    EXPECT_EQ(recording.last.priceCents, 500);
    EXPECT_EQ(recording.last.description, "One hour");

    recording.outcome = customer::CardOutcome::GatewayNotFound;
    EXPECT_TRUE(httpPost(port, "/creditcard", fields).body.contains("Gateway not found!"));

    cash = 300;
    recording.outcome = customer::CardOutcome::Charged;
    const HttpAnswer sold = httpPost(port, "/creditcard", fields);
    EXPECT_TRUE(sold.body.contains(session->NewAccountCode().toUtf8()));
    EXPECT_EQ(cash, 300);   // a card sale leaves the cash alone
    EXPECT_EQ(creditCardSent, QStringList{"5"});
    EXPECT_EQ(selectedPlan, -1);
    EXPECT_EQ(accounts(), 1);
    // No plan chosen any more: nothing is charged.
    httpPost(port, "/creditcard", fields);
    EXPECT_EQ(recording.calls, 3);
}

TEST_F(Pages, ListensOnLoopbackOnlyAndAPortInUseIsRefused)
{
    ASSERT_FALSE(server->servers().isEmpty());
    EXPECT_EQ(server->servers().front()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket s;
        s.connectToHost(address, port);
        EXPECT_FALSE(s.waitForConnected(2000)) << address.toString().toStdString();
    }
    customer::CustomerWebServer second(*pages);
    QString error;
    EXPECT_FALSE(second.start(port, &error));
    EXPECT_TRUE(error.contains(QString::number(port))) << error.toStdString();
}
