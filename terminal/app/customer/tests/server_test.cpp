// The customer pages over HTTP on SQLite: every path, the cash sale, safe
// static files, the card form's post, the answers' headers.

#include "http_client.h"
#include "pages_rig.h"
#include "pdf_text.h"

#include <QNetworkInterface>
#include <QSqlError>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kiostar;
using namespace kiostar::test;

namespace {

// Print jobs arrive on the spool's thread; the tests read them once the
// spool reported them done.
class RecordingPrinters : public tickets::PrinterSystem {
public:
    // Tests the customer web server over HTTP on an SQLite database through the PagesRig fixture,
    // checking each answer's status, body and headers together with the state it changes: the
    // fixture's cash and write count, the selected plan, the Accounts and Invoices rows and the
    // print jobs. The Pages fixture adds a 5.00 plan and a 12.50 plan whose description needs HTML
    // escaping, builds the pages on RecordingPrinters and starts the server; some tests replace
    // the server with one that has tighter Limits. RecordingPrinters and HangingPrinters take the
    // place of the print service and RecordingCard that of the card gateway, each keeping what it
    // received for the assertions. cardFormFields copies the hidden fields of a served card form
    // so a post can send them back, and PendingRequest, connectionsNotYetAccepted and
    // sentAndAcknowledged let a test keep requests open and wait until the kernel has handed every
    // connection and byte to the server.
    QString failWith;
    // One PDF for each accepted job, in arrival order; it is read only after the spool has
    // reported its jobs done.
    std::vector<QByteArray> jobs;
    tickets::PrinterList printers() override { return {{"tickets"}, "tickets", {}}; }
    tickets::PrintResult printPdf(const QString&, const QByteArray& pdf, const QString&) override
    {
        // The lock is held for the whole call because jobs arrive on the spool's thread.
        std::lock_guard lock(mutex);
        // With failWith set the job is refused with that text and job id 0, and nothing is
        // recorded.
        if (!failWith.isEmpty())
            return {0, failWith};
        jobs.push_back(pdf);
        // Job ids count from 1: the first recorded job gets id 1.
        return {int(jobs.size()), {}};
    }
    std::mutex mutex;
};

// Records each card payment and each ended sale; a charge is answered at once with outcome, or,
// with hold set, later through answer().
class RecordingCard : public customer::CardCharge {
public:
    customer::CardPayment last;
    std::vector<customer::CardPayment> payments;
    int calls = 0;
    customer::CardOutcome outcome = customer::CardOutcome::Refused;
    /// Charges wait for answer() (a gateway that takes its time).
    bool hold = false;
    std::vector<std::function<void(customer::CardOutcome, uint64_t)>> held;
    std::vector<std::string> ended;
    int gatewayCount() override { return 2; }
    void charge(const customer::CardPayment& payment,
                std::function<void(customer::CardOutcome, uint64_t)> done) override
    {
        last = payment;
        payments.push_back(payment);
        // Without hold the callback runs inside charge() and gets the number of this call as the
        // charge id, so the third charge is #3.
        ++calls;
        if (hold)
            held.push_back(std::move(done));
        else
            done(outcome, uint64_t(calls));
    }
    // Answers the i-th held charge with the id 100 + i; at() throws for an index that is not held
    // yet.
    void answer(size_t i, customer::CardOutcome o) { held.at(i)(o, 100 + i); }
    // Each ended sale becomes one string such as "#3 sold <account> <invoice>", which the tests
    // compare whole.
    void saleEnded(uint64_t charge, bool sold, const QString& account, qint64 invoice) override
    {
        ended.push_back("#" + std::to_string(charge) + (sold ? " sold " : " not sold ") + account.toStdString() +
                        " " + std::to_string(invoice));
    }
};

/// The hidden fields of the card form served for @p plan ("plan=..&price=..
/// &formtoken=..&"): what the browser sends back with the customer's input.
QByteArray cardFormFields(quint16 port, qint64 plan)
{
    // The value of each field is taken from its input tag by a regular expression; a field that is
    // not found gives an empty value, as in "price=&".
    const HttpAnswer form = httpGet(port, "/cardform?selected=" + QByteArray::number(plan));
    QByteArray fields;
    for (const char* name : {"plan", "price", "formtoken"}) {
        const QRegularExpression value(QStringLiteral("name=\"%1\" value=\"([^\"]*)\"").arg(QLatin1String(name)));
        // Each pair ends with '&', so the caller can append the customer's fields directly.
        fields += name + QByteArray("=") + value.match(QString::fromUtf8(form.body)).captured(1).toUtf8() + '&';
    }
    return fields;
}

/// A request sent now and answered later: its answer is read while the
/// test runs the event loop.
struct PendingRequest {
    // The request is written before the connection is up; QTcpSocket holds it until the connection
    // opens.
    PendingRequest(quint16 port, const QByteArray& request)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write(request);
    }
    // The answer counts as read once the end of the header block is seen and the bytes after it
    // reach Content-Length: with the blank line ending at offset 100 and Content-Length 50, data
    // needs 154 bytes. An answer without Content-Length never counts as read.
    bool answered()
    {
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        // The search runs on a lowercased copy, whose offsets match data's for ASCII text, so any
        // capitalisation of the header name is found.
        const qsizetype at = data.toLower().indexOf("content-length: ");
        return at >= 0 && data.size() - end - 4 >= data.mid(at + 16).split('\r').front().toLongLong();
    }
    QTcpSocket socket;
    QByteArray data;
};

/// Connections to the local @p port that the kernel holds and the server
/// has not accepted yet: half-open ones (SYN_RECV) and those queued on the
/// listening socket. A burst beyond the listen backlog does not reach the
/// server at once: the kernel drops handshakes and lets them come again
/// seconds later, after the client already took its connection as open.
int connectionsNotYetAccepted(quint16 port)
{
    // Only /proc/net/tcp, the IPv4 table, is read; its first line is a heading.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    // Local addresses end in the port as four upper-case hex digits: port 8080 becomes ":1F90".
    const std::string ours = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0').toStdString();
    int waiting = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // Each row begins with the slot, the local and remote addresses, the state and the tx:rx
        // queue pair.
        fields >> slot >> local >> remote >> state >> queues;
        // Matching on the suffix also finds sockets the server has already accepted, but their
        // state is neither 03 nor 0A, so they add nothing.
        if (local.size() < ours.size() || local.compare(local.size() - ours.size(), ours.size(), ours) != 0)
            continue;
        // State 03 is SYN_RECV, a handshake the kernel has not finished; for the listening socket
        // the hex rx half of the queue pair counts the connections waiting for accept().
        if (state == "03")
            ++waiting;
        else if (state == "0A")   // listening: the accept queue's length
            waiting += std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return waiting;
}

/// Everything @p socket wrote has reached its peer's kernel (or the
/// connection is gone).
bool sentAndAcknowledged(QTcpSocket& socket)
{
    // A closed or failed socket counts as done, so a connection the server dropped does not hold
    // up the wait.
    if (socket.state() != QAbstractSocket::ConnectedState)
        return true;
    int unacknowledged = 0;
    // Qt's own buffer must be empty and TIOCOUTQ, the byte count the kernel still holds in the
    // send queue, must be zero.
    return socket.bytesToWrite() == 0 &&
           ::ioctl(int(socket.socketDescriptor()), TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// Builds the raw POST that PendingRequest sends, with kFromOwnPage so the request passes the
// own-page check, and with a Content-Length that matches the form.
QByteArray cardPost(quint16 port, const QByteArray& form)
{
    return "POST /creditcard HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n" + kFromOwnPage +
           "Content-Length: " + QByteArray::number(form.size()) + "\r\n\r\n" + form;
}

// Every test starts with two plans, the pages built on RecordingPrinters and the server started on
// the fixture's port.
class Pages : public PagesRig {
protected:
    void SetUp() override
    {
        PagesRig::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // hour costs 500 cents; day's description holds <, > and %, which the pages must escape.
        hour = addPlan({{"Description", "One hour"}, {"Price", 5.0}, {"Time", 3600}, {"Quota", 1048576},
                        {"ExpireIn", 30}});
        day = addPlan({{"Description", "Day <pass> 100%"}, {"Price", 12.5}, {"UnlimitedTime", true}});
        makePages(printers);
        startServer();
    }

    // Each sale adds one Accounts row, so tests compare this count with the number of sales they
    // expect.
    int accounts() { return scalar("SELECT COUNT(*) FROM Accounts").toInt(); }
    // A failing statement is reported as a non-fatal failure with the database's error, and the
    // test goes on.
    void exec(const QString& sql)
    {
        QSqlQuery q(session->database());
        EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }
    QByteArray buy(qint64 plan) { return "/ppbuy?selected=" + QByteArray::number(plan); }

    RecordingPrinters printers;
    qint64 hour = 0, day = 0;
};

} // namespace

TEST_F(Pages, StartPageListsThePlansWithTheCashTotal)
{
    // 1235 cents is shown as $12.35.
    cash = 1235;
    const HttpAnswer a = httpGet(port, "/cashin");
    ASSERT_EQ(a.status, 200);
    const QString body = QString::fromUtf8(a.body);
    EXPECT_TRUE(body.contains(QStringLiteral("<div id=\"%1\" class=\"xlink\">One hour ($5.00)</div>").arg(hour)));
    EXPECT_TRUE(body.contains(QStringLiteral("Day &lt;pass&gt; 100&#37; ($12.50)")));
    EXPECT_TRUE(body.contains("height=\"86px\""));
    EXPECT_TRUE(body.contains("<b>$12.35</b>")) << a.body.toStdString();
    // No %NAME% placeholder of the template may be left unreplaced.
    EXPECT_FALSE(body.contains(QRegularExpression("%[A-Z_]+%"))) << a.body.toStdString();
}

TEST_F(Pages, ExactCashBuysTheTicketShowsTheReceiptAndPrints)
{
    // The cash equals the 500-cent price.
    cash = 500;
    const HttpAnswer a = httpGet(port, buy(hour));
    ASSERT_EQ(a.status, 200);
    const QString code = session->NewAccountCode();
    ASSERT_FALSE(code.isEmpty());
    EXPECT_TRUE(a.body.contains(code.toUtf8())) << a.body.toStdString();
    EXPECT_TRUE(a.body.contains("One hour"));
    EXPECT_EQ(cash, 0);
    // The sale changes the cash total with exactly one write.
    EXPECT_EQ(cashWrites, 1);
    // The selection is cleared to -1 after the sale.
    EXPECT_EQ(selectedPlan, -1);
    EXPECT_EQ(accounts(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Invoices WHERE AppID = 4711")).toInt(), 1);
    // Jobs are counted only after printsDone reports the spool finished, because they arrive on
    // its thread.
    ASSERT_TRUE(printsDone());
    EXPECT_EQ(printers.jobs.size(), 1u);
    EXPECT_EQ(spool->pendingCount(), 0);   // the spooler has it: nothing kept for a reprint
    EXPECT_FALSE(a.body.contains("could not be printed"));
}

TEST_F(Pages, ASaleThatCannotBeRecordedOnDiskIsNotMade)
{
    // Data is a file: the sale's marker cannot be written before COMMIT.
    namespace fs = std::filesystem;
    fs::remove_all(folder->path() + "/Data");
    writeFile(QStringLiteral("Data"), "not a folder");
    cash = 500;
    const HttpAnswer a = httpGet(port, buy(hour));
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body.contains("Your money is still credited")) << a.body.toStdString();
    EXPECT_EQ(accounts(), 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Invoices")).toInt(), 0);
    EXPECT_EQ(cash, 500);
    EXPECT_EQ(cashWrites, 0);
    EXPECT_TRUE(printers.jobs.empty());
}

TEST_F(Pages, ShortCashOrABadSelectionBuysNothing)
{
    // One cent below the 500-cent price, then each malformed or unknown selection, including a
    // number beyond any plan and the buy path under another folder.
    cash = 499;
    const QByteArray targets[] = {buy(hour), "/ppbuy?selected=-1", "/ppbuy?selected=abc", "/ppbuy?selected=",
                                  "/ppbuy", "/ppbuy?selected=1.0", "/ppbuy?selected=99999",
                                  "/ppbuy?selected=99999999999999", "/x/ppbuy?selected=" + QByteArray::number(hour)};
    for (const QByteArray& target : targets) {
        const HttpAnswer a = httpGet(port, target);
        // Either the start page or a not-found answer is accepted, but neither may be a receipt.
        EXPECT_TRUE(a.status == 200 || a.status == 404) << target.toStdString();
        EXPECT_FALSE(a.body.contains("Your ticket")) << target.toStdString();
    }
    // A short credit is reported only for a valid selection.
    EXPECT_EQ(httpGet(port, buy(hour)).body.contains("Not enough credit"), true);
    EXPECT_EQ(accounts(), 0);
    EXPECT_EQ(cash, 499);
    EXPECT_EQ(cashWrites, 0);
    EXPECT_TRUE(printers.jobs.empty());
}

TEST_F(Pages, AFailedSaleChargesNothingAndOffersAWayBack)
{
    QString error;
    // With the backend's failing trigger installed the sale cannot be stored, so the page must
    // keep the credit and link back to /cashin.
    ASSERT_TRUE(db::test::testBackend().adminExec(db::test::testBackend().failingMoneyTriggerSql(), &error))
        << error.toStdString();
    cash = 1000;
    const HttpAnswer a = httpGet(port, buy(hour));
    EXPECT_EQ(a.status, 503);
    EXPECT_TRUE(a.body.contains("href=\"/cashin\""));
    EXPECT_EQ(cash, 1000);
    EXPECT_EQ(accounts(), 0);
    // Even a failed sale leaves no plan selected.
    EXPECT_EQ(selectedPlan, -1);
}

TEST_F(Pages, APrintFailureStillShowsTheReceiptSpendsTheCashAndKeepsTheTicket)
{
    // Every print is refused with this text.
    printers.failWith = QStringLiteral("out of paper");
    cash = 500;
    const HttpAnswer a = httpGet(port, buy(hour));
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.contains(session->NewAccountCode().toUtf8()));
    EXPECT_EQ(cash, 0);
    ASSERT_TRUE(printsDone());
    // Kept on disk, owner only, and printed by the next start.
    ASSERT_EQ(spool->pendingCount(), 1);
    // The kept ticket file is named after the new account's id.
    const QString kept = spool->folder() + QStringLiteral("ticket-%1.pdf").arg(session->NewAccountID());
    // 0x0777 masks Qt's user, group and other bits and leaves out the owner bits; only read and
    // write for the user may remain.
    EXPECT_EQ(QFile::permissions(kept) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    printers.failWith.clear();
    // A new spool on the same folder acts as the next start: it finds the kept ticket and prints
    // it now that the printer works.
    tickets::TicketSpool next(printers, spool->folder());
    EXPECT_EQ(next.resumePending(QString()), 1);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return next.busy() == 0; }, 30000));
    EXPECT_EQ(printers.jobs.size(), 1u);
    EXPECT_EQ(next.pendingCount(), 0);
    EXPECT_EQ(accounts(), 1);
}

TEST_F(Pages, PrintReprintsThePreparedTicketOnceAndLeavingDropsIt)
{
    // With auto-print off the sale prepares the ticket without printing it.
    config->WriteBool("ticket", "auto-print", false);
    cash = 1000;
    ASSERT_EQ(httpGet(port, buy(hour)).status, 200);
    EXPECT_TRUE(printers.jobs.empty());
    const HttpAnswer again = httpGet(port, "/print");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body.contains("class=\"xlink\""));   // back on the start page
    ASSERT_TRUE(printsDone());
    EXPECT_EQ(printers.jobs.size(), 1u);
    // A second /print finds nothing prepared, so the job count stays at one.
    httpGet(port, "/print");
    ASSERT_TRUE(printsDone());
    EXPECT_EQ(printers.jobs.size(), 1u);

    cash = 1000;
    ASSERT_EQ(httpGet(port, buy(hour)).status, 200);
    // Going back to the start page drops the prepared ticket, so the /print after it prints
    // nothing.
    httpGet(port, "/cashin");   // the customer left the receipt
    httpGet(port, "/print");
    ASSERT_TRUE(printsDone());
    EXPECT_EQ(printers.jobs.size(), 1u);
    EXPECT_FALSE(printing->hasPrepared());
}

TEST_F(Pages, TermsAreInsertedEscapedWithTheirLineBreaks)
{
    config->WriteBool("global", "terms", true);
    // The text has a CRLF break and characters that need escaping: the break becomes </br>, and <,
    // > and % become entities.
    writeFile("Templates/TermsOfUse.txt", "Be nice.\r\n<b>No 100% refunds</b>");
    const HttpAnswer terms = httpGet(port, "/terms");
    ASSERT_EQ(terms.status, 200);
    EXPECT_TRUE(terms.body.contains("Be nice.</br>&lt;b&gt;No 100&#37; refunds&lt;/b&gt;")) << terms.body.toStdString();
    EXPECT_TRUE(httpGet(port, "/cashin").body.contains("<a href=\"/terms\">Terms of use</a>"));
    // With terms turned off the start page no longer links to them.
    config->WriteBool("global", "terms", false);
    EXPECT_FALSE(httpGet(port, "/cashin").body.contains("Terms of use"));
}

TEST_F(Pages, CashinReloadClearsTheBrowserOnlyInIntegratedMode)
{
    // In standalone mode, as the fixture starts, the reload does not clear the browser; once
    // standAlone is false, each reload clears it once.
    EXPECT_EQ(httpGet(port, "/cashinreload").status, 200);
    EXPECT_EQ(browserClears, 0);
    standAlone = false;
    EXPECT_TRUE(httpGet(port, "/cashinreload").body.contains("class=\"xlink\""));
    EXPECT_EQ(browserClears, 1);
}

TEST_F(Pages, StaticFilesStayInsideWww)
{
    namespace fs = std::filesystem;
    // Files outside www hold marker text, and symbolic links inside www point at them, so
    // following a link would serve that text.
    writeFile("XML/secret.txt", "SECRET");
    writeFile("Data/CashTotal", "12345");
    fs::create_symlink(folder->path() + "/XML/secret.txt", folder->path() + "/www/linked.txt");
    fs::create_symlink(folder->path() + "/Data", folder->path() + "/www/data");
    // Each target tries to leave www through dot segments, percent-encoded dots or slashes, a
    // doubled slash, a link, a NUL byte or the www prefix itself, or names a missing file; every
    // one must be 404.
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
    // The root page points on to /cashin.
    EXPECT_TRUE(httpGet(port, "/").body.contains("url=/cashin"));
    // A dot segment that stays inside www is accepted, and %20 is decoded to the space in the file
    // name.
    EXPECT_EQ(httpGet(port, "/./style.css").status, 200);
    EXPECT_EQ(httpGet(port, "/Payment%20Home.htm").status, 200);
}

TEST_F(Pages, OnlyGetAndHeadReadPagesAndCardDataIsPostedOnly)
{
    // Only GET and HEAD read pages: a POST to a static file or to /cashin, and any other method,
    // get 405.
    const HttpAnswer post = httpPost(port, "/style.css", "x=1");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(httpPost(port, "/cashin", "").status, 405);
    EXPECT_EQ(rawHttp(port, "DELETE /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 405);
    // Card data in a query string is refused with Allow: POST, so card fields are taken only from
    // a posted body.
    const HttpAnswer get = httpGet(port, "/creditcard?ccnumber=4111111111111111&cccode=123");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.headers.value("allow"), "POST");

    const HttpAnswer full = httpGet(port, "/cashin");
    const HttpAnswer head = rawHttp(port, "HEAD /cashin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    // HEAD reports the same Content-Length as the GET body.
    EXPECT_EQ(head.headers.value("content-length").toLongLong(), full.body.size());
    cash = 1000;
    // HEAD may not buy: even with enough cash it gets 405 and no account is made.
    EXPECT_EQ(rawHttp(port, "HEAD " + buy(hour) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true).status, 405);
    EXPECT_EQ(accounts(), 0);
}

TEST_F(Pages, EveryAnswerForbidsCaching)
{
    cash = 100;
    // The targets include errors, a refused sale and card forms, so every kind of answer carries
    // the cache headers.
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
    // Card payments are turned on so the form is served.
    config->WriteBool("config", "card", true);
    const HttpAnswer form = httpGet(port, "/cardform?selected=" + QByteArray::number(hour));
    ASSERT_EQ(form.status, 200);
    EXPECT_TRUE(form.body.contains("method=\"post\" action=\"/creditcard\""));
    // The form is fetched before a RecordingCard is set, and it shows 0 gateways.
    EXPECT_TRUE(form.body.contains("data-gateways=\"0\""));
    EXPECT_TRUE(form.body.contains("One hour<br>$5.00"));

    // The default charge refuses, with the refusal in the page.
    const QByteArray fields = "firstname=Anna+Maria&lastname=O%27Neil&ccnumber=4111111111111111&cccode=123"
                              "&cctype=1&ccmonth=01&ccyear=2030&email=a%2Bb%40example.org";
    // The posted fields are URL-encoded: + becomes a space, %27 an apostrophe, %2B a plus and %40
    // an at sign, which the recording checks below.
    const HttpAnswer refused = httpPost(port, "/creditcard", cardFormFields(port, hour) + fields);
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(refused.body.contains("Payment was refused. Please check your credit card details!"));
    // The refusal page echoes neither the card number nor the name.
    EXPECT_FALSE(refused.body.contains("4111111111111111"));
    EXPECT_FALSE(refused.body.contains("Anna"));
    EXPECT_EQ(accounts(), 0);

    // From here on charges go to the recording, whose default outcome is a refusal.
    RecordingCard recording;
    pages->environment().card = &recording;
    httpPost(port, "/creditcard", cardFormFields(port, hour) + fields);
    ASSERT_EQ(recording.calls, 1);
    EXPECT_EQ(recording.last.firstName, "Anna Maria");
    EXPECT_EQ(recording.last.lastName, "O'Neil");
    EXPECT_EQ(recording.last.email, "a+b@example.org");
    EXPECT_EQ(recording.last.cardType, 1);
    EXPECT_EQ(recording.last.priceCents, 500);
    EXPECT_EQ(recording.last.description, "One hour");

    // The second charge: a missing gateway gives its own message.
    recording.outcome = customer::CardOutcome::GatewayNotFound;
    EXPECT_TRUE(httpPost(port, "/creditcard", cardFormFields(port, hour) + fields).body.contains("Gateway not found!"));

    // The third charge succeeds; cash is set first to show that a card sale leaves it alone.
    cash = 300;
    recording.outcome = customer::CardOutcome::Charged;
    const QByteArray paid = cardFormFields(port, hour) + fields;
    const HttpAnswer sold = httpPost(port, "/creditcard", paid);
    EXPECT_TRUE(sold.body.contains(session->NewAccountCode().toUtf8()));
    EXPECT_EQ(cash, 300);   // a card sale leaves the cash alone
    EXPECT_EQ(creditCardSent, QStringList{"5"});
    EXPECT_EQ(selectedPlan, -1);
    EXPECT_EQ(accounts(), 1);
    // The ended sale is the third charge, hence #3, with the new account and invoice.
    EXPECT_EQ(recording.ended, std::vector<std::string>{"#3 sold " + session->NewAccountCode().toStdString() + " " +
                                                        std::to_string(session->NewInvoiceID())});
    // The same form again (a reload of the receipt): nothing is charged.
    EXPECT_EQ(httpPost(port, "/creditcard", paid).status, 409);
    // The repeated post is refused before it reaches the gateway, so calls stays at three.
    EXPECT_EQ(recording.calls, 3);
}

TEST_F(Pages, ListensOnLoopbackOnlyAndAPortInUseIsRefused)
{
    // The server listens on the IPv4 loopback address only; every other IPv4 address of the
    // machine must fail to connect within 2 seconds.
    EXPECT_EQ(server->address(), QHostAddress(QHostAddress::LocalHost));
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket s;
        s.connectToHost(address, port);
        EXPECT_FALSE(s.waitForConnected(2000)) << address.toString().toStdString();
    }
    // A second server on the same pages and port fails, and its error names the port.
    customer::CustomerWebServer second(*pages);
    QString error;
    EXPECT_FALSE(second.start(port, &error));
    EXPECT_TRUE(error.contains(QString::number(port))) << error.toStdString();
}

TEST_F(Pages, TheSaleTakesPricesInWholeCentsSpendsTheWholeCreditAndRefusesFreePlans)
{
    // 2.675 is stored as a double slightly below 2.675, so rounding that double directly gives
    // 2.67; the pages must show and charge 268 cents.
    const qint64 odd = addPlan({{"Description", "Odd"}, {"Price", 2.675}});
    const qint64 negative = addPlan({{"Description", "Negative"}, {"Price", -1.0}});
    const qint64 free = addPlan({{"Description", "Free"}, {"Price", 0.0}});
    const qint64 tiny = addPlan({{"Description", "Tiny"}, {"Price", 0.004}});   // 0.00 in cents

    EXPECT_TRUE(httpGet(port, "/cashin").body.contains("Odd ($2.68)"));
    // Negative, zero and below-one-cent prices are refused with 409, and there is no cash write.
    for (qint64 refused : {negative, free, tiny}) {
        cash = 1000;
        const HttpAnswer a = httpGet(port, buy(refused));
        EXPECT_EQ(a.status, 409) << refused;
        EXPECT_TRUE(a.body.contains("cannot be sold")) << refused;
        EXPECT_EQ(cash, 1000) << refused;
        EXPECT_EQ(cashWrites, 0) << refused;
    }
    EXPECT_EQ(accounts(), 0);

    // With exactly the rounded price the sale spends all 268 cents and records 2.68 in both the
    // invoice and its item.
    cash = 268;
    const HttpAnswer sold = httpGet(port, buy(odd));
    ASSERT_EQ(sold.status, 200);
    EXPECT_TRUE(sold.body.contains("<td>$2.68</td>")) << sold.body.toStdString();
    EXPECT_EQ(cash, 0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT Total FROM Invoices WHERE ID = %1").arg(session->NewInvoiceID())).toDouble(),
              2.68);
    EXPECT_EQ(scalar(QStringLiteral("SELECT ItemPrice FROM InvoiceItems WHERE InvoiceID = %1")
                         .arg(session->NewInvoiceID())).toDouble(), 2.68);
    ASSERT_TRUE(printsDone());
    ASSERT_EQ(printers.jobs.size(), 1u);
    const std::string ticket = pdfText(printers.jobs[0]);
    EXPECT_NE(ticket.find("2.68"), std::string::npos) << ticket;
    // The ticket must not show the unrounded 2.67.
    EXPECT_EQ(ticket.find("2.67"), std::string::npos) << ticket;

    // One cent short of the rounded price buys nothing.
    cash = 267;
    // The plan can still be sold, so the answer is not 409; only the credit is short.
    EXPECT_NE(httpGet(port, buy(odd)).status, 409);
    EXPECT_EQ(accounts(), 1);
    EXPECT_EQ(cash, 267);
}

TEST_F(Pages, TheStartPageSaysNoChangeIsGivenAndTheCardFormRefusesFreePlans)
{
    cash = 700;
    const HttpAnswer start = httpGet(port, "/cashin");
    // The no-change notice appears both on the page and in kiosk.js.
    EXPECT_TRUE(start.body.contains("No change is given")) << start.body.toStdString();
    EXPECT_TRUE(httpGet(port, "/kiosk.js").body.contains("is lost"));

    config->WriteBool("config", "card", true);
    const qint64 free = addPlan({{"Description", "Free"}, {"Price", 0.0}});
    RecordingCard recording;
    recording.outcome = customer::CardOutcome::Charged;
    pages->environment().card = &recording;
    // A zero-price plan is refused before the gateway is called.
    EXPECT_EQ(httpPost(port, "/creditcard", cardFormFields(port, free) + "ccnumber=4111111111111111").status, 409);
    EXPECT_EQ(recording.calls, 0);
    EXPECT_EQ(accounts(), 0);
}

TEST_F(Pages, WithoutTheDatabaseThePagesShowTheCreditAndNeverAskForMoney)
{
    // Without a session the pages cannot reach the database: each page answers 503 but still shows
    // the 200-cent credit and never asks for coins.
    pages->environment().session = nullptr;
    cash = 200;
    for (const QByteArray& target : {QByteArray("/cashin"), buy(hour), QByteArray("/cashinreload")}) {
        const HttpAnswer a = httpGet(port, target);
        EXPECT_EQ(a.status, 503) << target.toStdString();
        EXPECT_TRUE(a.body.contains("temporarily out of service")) << target.toStdString();
        EXPECT_TRUE(a.body.contains("$2.00")) << a.body.toStdString();
        EXPECT_FALSE(a.body.contains("insert") || a.body.contains("Insert")) << a.body.toStdString();
        EXPECT_FALSE(a.body.contains("Not enough credit")) << target.toStdString();
    }
    EXPECT_EQ(cash, 200);
    EXPECT_EQ(selectedPlan, -1);
}

// The print service takes the job and never answers.
class HangingPrinters : public tickets::PrinterSystem {
public:
    tickets::PrinterList printers() override { return {{"tickets"}, "tickets", {}}; }
    // Each call blocks on the condition variable until release(), then fails, so the thread that
    // called it stays blocked until then.
    tickets::PrintResult printPdf(const QString&, const QByteArray&, const QString&) override
    {
        std::unique_lock lock(mutex);
        ++calls;
        // The predicate covers spurious wakeups, and it also lets a call that starts after
        // release() return at once.
        wake.wait(lock, [&] { return released; });
        return {0, QStringLiteral("the print service went away")};
    }
    // Sets the flag under the lock and wakes every blocked call.
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }
    int callCount()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    int calls = 0;
};

TEST_F(Pages, AReceiptNeverWaitsOnAHungPrintAndTheSoldTicketIsPrintedAfterARestart)
{
    // Static because the spool's blocked job still uses this object after the test body ends,
    // until release() lets it return.
    static HangingPrinters hanging;   // its hung job outlives the test
    // The hung spool shares the fixture spool's folder, so the fixture spool sees its kept ticket
    // as pending.
    auto hungSpool = std::make_unique<tickets::TicketSpool>(hanging, spool->folder());
    pages->environment().spool = hungSpool.get();
    cash = 500;
    const HttpAnswer receipt = httpGet(port, buy(hour));
    ASSERT_EQ(receipt.status, 200);
    EXPECT_TRUE(receipt.body.contains(session->NewAccountCode().toUtf8()));
    // The wait confirms that the job reached the hanging printer, which holds it from then on.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return hanging.callCount() == 1; }, 30000));
    // The pages go on answering while the job hangs.
    EXPECT_EQ(httpGet(port, "/cashin").status, 200);
    EXPECT_EQ(cash, 0);
    EXPECT_EQ(spool->pendingCount(), 1);

    // The terminal ends while the job hangs (as a kill would leave it: the
    // ticket on disk); the next start prints it, and nothing is sold again.
    pages->environment().spool = spool.get();
    // Destroying the hung spool has to return while its job is still blocked, because release()
    // comes only at the end.
    hungSpool.reset();
    // The fixture spool resumes the one kept ticket and prints it on the recording printers.
    EXPECT_EQ(spool->resumePending(QString()), 1);
    ASSERT_TRUE(printsDone());
    EXPECT_EQ(printers.jobs.size(), 1u);
    EXPECT_EQ(spool->pendingCount(), 0);
    EXPECT_EQ(accounts(), 1);
    EXPECT_EQ(cash, 0);
    // Unblocks the hung call so its thread can finish.
    hanging.release();
}

TEST_F(Pages, OnlyRequestsFromThePagesThemselvesSpendPrintOrPay)
{
    config->WriteBool("config", "card", true);
    RecordingCard recording;
    recording.outcome = customer::CardOutcome::Charged;
    pages->environment().card = &recording;
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(port);
    // Each header set lacks the mark of a request from this server's own page; the list covers no
    // headers, other sites, another port, another loopback address, https and a typed address.
    const QByteArray foreign[] = {
        "",                                                    // no browser said where it came from
        "Sec-Fetch-Site: same-site\r\n",                       // a page on another port of 127.0.0.1
        "Sec-Fetch-Site: cross-site\r\n",
        "Sec-Fetch-Site: none\r\n",                            // typed or opened by a program
        "Sec-Fetch-Site: same-site\r\nReferer: " + own + "/cashin\r\n",
        "Origin: http://127.0.0.1:1\r\n",
        "Origin: http://127.0.0.2:" + QByteArray::number(port) + "\r\n",
        "Origin: null\r\n",
        "Referer: http://evil.example/\r\n",
        "Referer: https://127.0.0.1:" + QByteArray::number(port) + "/cashin\r\n"};
    config->WriteBool("ticket", "auto-print", false);
    for (const QByteArray& headers : foreign) {
        cash = 1000;
        // Buying, printing, the card form and the card post are each refused with 403.
        EXPECT_EQ(httpGet(port, buy(hour), headers).status, 403) << headers.toStdString();
        EXPECT_EQ(httpGet(port, "/print", headers).status, 403) << headers.toStdString();
        EXPECT_EQ(httpGet(port, "/cardform?selected=" + QByteArray::number(day), headers).status, 403);
        EXPECT_EQ(httpPost(port, "/creditcard", "ccnumber=4111111111111111", headers).status, 403);
        // Reading the pages stays open to every request of the browser.
        EXPECT_EQ(httpGet(port, "/cashin", headers).status, 200) << headers.toStdString();
    }
    EXPECT_EQ(accounts(), 0);
    EXPECT_EQ(recording.calls, 0);
    EXPECT_EQ(cash, 1000);
    EXPECT_EQ(selectedPlan, -1);

    // A name that another site points at 127.0.0.1 reaches nothing.
    for (const QByteArray& host : {QByteArray("evil.example:") + QByteArray::number(port), QByteArray("127.0.0.2"),
                                   QByteArray("127.0.0.1:1"), QByteArray("localhost.:") + QByteArray::number(port)}) {
        // The Host check comes first: this buy carries kFromOwnPage and is still refused with 421.
        EXPECT_EQ(rawHttp(port, "GET " + buy(hour) + " HTTP/1.1\r\nHost: " + host + "\r\n" + kFromOwnPage + "\r\n")
                      .status, 421) << host.toStdString();
        EXPECT_EQ(rawHttp(port, "GET /cashin HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 421);
    }
    // A request with no Host header at all is refused the same way.
    EXPECT_EQ(rawHttp(port, "GET /cashin HTTP/1.1\r\n\r\n").status, 421);
    EXPECT_EQ(accounts(), 0);

    // The pages' own requests, as the browser marks them, buy.
    EXPECT_EQ(httpGet(port, buy(hour), "Origin: " + own + "\r\n").status, 200);
    cash = 1000;
    EXPECT_EQ(httpGet(port, buy(hour), "Referer: http://localhost:" + QByteArray::number(port) + "/cashin\r\n").status,
              200);
    EXPECT_EQ(accounts(), 2);
}

TEST_F(Pages, OversizedRequestsAreRefusedAndTheServerGoesOn)
{
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    struct Case {
        QByteArray request;
        int status;
    } cases[] = {
        {"GET /cashin?" + QByteArray(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"GET /cashin?" + QByteArray(20000, 'a'), 414},   // no end of line at all
        {"GET /cashin HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(20000, 'b') + "\r\n\r\n", 431},
        {"GET /cashin HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(20000, 'b'), 431},
        {"POST /creditcard HTTP/1.1\r\n" + host + "Content-Length: 1610612736\r\n\r\n" + QByteArray(1000, 'c'), 413},
        {"POST /creditcard HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST /creditcard HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
        {"GET /cashin HTTP/2.0\r\n" + host + "\r\n", 505},
        {"GET /cashin HTTP/1.1\r\n" + host + " folded: header\r\n\r\n", 400},
        {"GET http://127.0.0.1/cashin HTTP/1.1\r\n" + host + "\r\n", 400},
    };
    // Each request goes on its own connection, and every refusal closes it. A long request line,
    // ended or not, gets 414; an oversized header block 431; a declared body of 1610612736 bytes
    // 413; a Content-Length too long for 64 bits 400; a chunked body 501; HTTP/2.0 505; a folded
    // header line and an absolute target 400.
    for (const Case& c : cases) {
        const HttpAnswer a = rawHttp(port, c.request);
        EXPECT_EQ(a.status, c.status) << c.request.left(60).toStdString();
        EXPECT_EQ(a.headers.value("connection"), "close") << c.request.left(60).toStdString();
    }
    // The server still answers after every refusal.
    EXPECT_EQ(httpGet(port, "/cashin").status, 200);
    // A form within the limit is read whole.
    config->WriteBool("config", "card", true);
    RecordingCard recording;
    pages->environment().card = &recording;
    // A 60000-byte first name fits within the body limit and reaches the gateway whole.
    httpPost(port, "/creditcard", cardFormFields(port, hour) + "firstname=" + QByteArray(60000, 'x'));
    ASSERT_EQ(recording.calls, 1);
    EXPECT_EQ(recording.last.firstName.size(), 60000);
}

TEST_F(Pages, IdleConnectionsAreBoundedAndClosedWhileTheKioskIsStillAnswered)
{
    // The server is rebuilt with a 1500 ms idle limit on a new port.
    server.reset();
    server = std::make_unique<customer::CustomerWebServer>(*pages);
    customer::CustomerWebServer::Limits limits;
    limits.idle = std::chrono::milliseconds(1500);
    server->setLimits(limits);
    QString error;
    ASSERT_TRUE(server->start(0, &error)) << error.toStdString();
    port = server->port();

    // The flood comes in bursts that the listen queue holds, each taken in
    // by the server before the next. A larger burst would not reach it at
    // once: the kernel drops the handshakes beyond the queue and they come
    // back in retransmissions for a minute and more, on connections their
    // clients already took as open.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    // A socket has settled once it is connected or has given up; one still connecting is still on
    // its way through the kernel.
    const auto settled = [](const auto& s) {
        return s->state() == QAbstractSocket::ConnectedState || s->state() == QAbstractSocket::UnconnectedState;
    };
    // 1100 connections arrive in bursts of 32, and each burst must settle and leave the kernel's
    // queues empty before the next one starts.
    while (flood.size() < 1100) {
        const size_t burst = flood.size();
        for (int i = 0; i < 32 && flood.size() < 1100; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        ASSERT_TRUE(kv::test::runEventsUntil([&] {
            return std::all_of(flood.begin() + burst, flood.end(), settled) && connectionsNotYetAccepted(port) == 0;
        }, 60000)) << connectionsNotYetAccepted(port);
    }
    // Half of them start a request and never finish it.
    for (size_t i = 0; i < flood.size(); i += 2)
        flood[i]->write("GET /cashin HTTP/1.1\r\n");
    // The flood has landed: what it sent reached the server. Only then is
    // the kiosk's request the newest, as it is on a kiosk after a flood.
    ASSERT_TRUE(kv::test::runEventsUntil([&] {
        return std::all_of(flood.begin(), flood.end(), [](const auto& s) { return sentAndAcknowledged(*s); }) &&
               connectionsNotYetAccepted(port) == 0;
    }, 60000)) << connectionsNotYetAccepted(port);
    // The server keeps at most limits.connections open, however many arrive.
    EXPECT_LE(server->connectionCount(), limits.connections);
    cash = 300;
    // The kiosk's request is answered while the flood's connections are still open.
    const HttpAnswer a = httpGet(port, "/cashin");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.contains("<b>$3.00</b>"));
    EXPECT_LE(server->connectionCount(), limits.connections);
    // Idle and unfinished connections are closed after their time.
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return server->connectionCount() == 0; }, 60000))
        << server->connectionCount();
    // A keep-alive connection serves one request after another.
    QTcpSocket kiosk;
    // This new connection comes after the flood has been closed.
    kiosk.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return kiosk.state() == QAbstractSocket::ConnectedState; }, 10000));
    const QByteArray get = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
    // Two requests go out in one write, and both must be answered on the same connection.
    kiosk.write(get + get);
    QByteArray got;
    EXPECT_TRUE(kv::test::runEventsUntil([&] {
        got += kiosk.readAll();
        // Answers are counted by their status lines, so two means both requests were served.
        return got.count("HTTP/1.1 200 OK") == 2;
    }, 10000)) << got.left(200).toStdString();
}

// What a card form charges is what that form showed: its plan at its price,
// once, whatever the Back button, another browser or the database did since.
TEST_F(Pages, ACardFormChargesItsOwnPlanAtThePriceItShowedOnce)
{
    config->WriteBool("config", "card", true);
    RecordingCard recording;
    recording.outcome = customer::CardOutcome::Charged;
    pages->environment().card = &recording;
    const QByteArray card = "firstname=Ann&lastname=Lee&ccnumber=4111111111111111&cccode=123&ccmonth=1&ccyear=2030";
    struct Case {
        const char* what;
        std::function<QByteArray()> form;   ///< the form as posted, after what happened since it was shown
        int status;
        int64_t charged;                    ///< cents charged; 0: none
    } cases[] = {
        {"a form shown before another plan's (the Back button): its own plan",
         [&] {
             // The earlier form is posted after a later one for another plan was fetched, as the
             // Back button would leave it.
             const QByteArray first = cardFormFields(port, hour);
             cardFormFields(port, day);
             return first;
         },
         200, 500},
        {"the plan's price changed since", [&] {
             const QByteArray f = cardFormFields(port, hour);
             // The price changes from 5 to 6 after the form was shown.
             exec(QStringLiteral("UPDATE PricePlans SET Price = 6 WHERE ID = %1").arg(hour));
             return f;
         }, 409, 0},
        {"the plan was taken off sale since", [&] {
             const QByteArray f = cardFormFields(port, day);
             exec(QStringLiteral("DELETE FROM PricePlans WHERE ID = %1").arg(day));
             return f;
         }, 409, 0},
        {"a form that names another plan than its token", [&] {
             // The plan field is switched to day while the token stays the one handed out for
             // hour.
             return cardFormFields(port, hour).replace("plan=" + QByteArray::number(hour), "plan=" + QByteArray::number(day));
         }, 409, 0},
        {"a form that names another price", [&] { return cardFormFields(port, hour).replace("price=", "price=1"); }, 409, 0},
        {"no token", [&] { return "plan=" + QByteArray::number(hour) + "&price=600&"; }, 409, 0},
        {"a token never handed out", [&] { return cardFormFields(port, hour).replace("formtoken=", "formtoken=0"); }, 409, 0},
    };
    // Each case compares calls and accounts before and after, so earlier cases do not count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = recording.calls;
        const qint64 accountsBefore = accounts();
        const HttpAnswer a = httpPost(port, "/creditcard", c.form() + card);
        EXPECT_EQ(a.status, c.status) << a.body.toStdString();
        // A charged case makes exactly one call, at hour's 500 cents; any other case makes none
        // and says Nothing was charged.
        EXPECT_EQ(recording.calls - before, c.charged ? 1 : 0);
        if (c.charged) {
            EXPECT_EQ(recording.last.priceCents, c.charged);
            EXPECT_EQ(recording.last.planId, hour);
            EXPECT_TRUE(a.body.contains("One hour")) << a.body.toStdString();
            EXPECT_EQ(accounts(), accountsBefore + 1);
        } else {
            EXPECT_TRUE(a.body.contains("Nothing was charged")) << a.body.toStdString();
            EXPECT_EQ(accounts(), accountsBefore);
        }
    }
}

TEST_F(Pages, TwoBrowsersPayingAtOnceEachGetTheirOwnChargeAndAnswer)
{
    config->WriteBool("config", "card", true);
    RecordingCard recording;
    // With hold set each charge waits for answer(), so its request stays open.
    recording.hold = true;
    pages->environment().card = &recording;
    const QByteArray card = "firstname=Ann&lastname=Lee&ccnumber=4111111111111111&cccode=123&ccmonth=1&ccyear=2030";
    const QByteArray formA = cardFormFields(port, hour) + card;
    const QByteArray formB = cardFormFields(port, day) + card;

    // A pays; A's Pay is pressed again; B pays while A's charge runs.
    PendingRequest a(port, cardPost(port, formA));
    // A's charge must be running before the repeat and B are sent.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return recording.calls == 1; }));
    PendingRequest again(port, cardPost(port, formA));
    PendingRequest b(port, cardPost(port, formB));
    // The repeated A starts no second charge: two calls means A and B, and the second is B at 1250
    // cents.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return recording.calls == 2; }));
    EXPECT_EQ(recording.payments[0].priceCents, 500);
    EXPECT_EQ(recording.payments[1].priceCents, 1250);
    EXPECT_EQ(recording.payments[1].planId, day);

    // A's card is charged, B's refused: each page shows its own outcome.
    recording.answer(0, customer::CardOutcome::Charged);
    // Answering A's charge answers both of A's requests.
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return a.answered() && again.answered(); }));
    const QByteArray code = session->NewAccountCode().toUtf8();
    EXPECT_TRUE(a.data.contains(code) && a.data.contains("One hour")) << a.data.toStdString();
    // The repeat gets the same body as A; comparing from the blank line on leaves the headers out.
    EXPECT_EQ(again.data.mid(again.data.indexOf("\r\n\r\n")), a.data.mid(a.data.indexOf("\r\n\r\n")));
    // B's page waits for its own charge.
    EXPECT_FALSE(b.answered());
    recording.answer(1, customer::CardOutcome::Refused);
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return b.answered(); }));
    EXPECT_FALSE(b.data.contains(code)) << b.data.toStdString();
    EXPECT_TRUE(b.data.contains("Payment was refused")) << b.data.toStdString();
    // B's refusal names its own plan, escaped.
    EXPECT_TRUE(b.data.contains("Day &lt;pass&gt; 100&#37;")) << b.data.toStdString();
    EXPECT_EQ(accounts(), 1);
    EXPECT_EQ(recording.calls, 2);
}

TEST_F(Pages, APlanWithAnUnreadablePriceIsLeftOutAndTheOthersSell)
{
    config->WriteBool("config", "card", true);
    // A price of 1e17, and one set by SQL to a literal beyond the range of a double, must both be
    // left out of the listing.
    const qint64 huge = addPlan({{"Description", "Huge"}, {"Price", 1e17}});
    const qint64 infinite = addPlan({{"Description", "Infinite"}, {"Price", 1.0}});
    exec(QStringLiteral("UPDATE PricePlans SET Price = 9e999 WHERE ID = %1").arg(infinite));
    // Two rounds, so the left-out plans stay out on a repeated request too.
    for (int round = 0; round < 2; ++round) {
        const HttpAnswer start = httpGet(port, "/cashin");
        EXPECT_EQ(start.status, 200);
        EXPECT_TRUE(start.body.contains("One hour ($5.00)")) << start.body.toStdString();
        EXPECT_FALSE(start.body.contains("Huge") || start.body.contains("Infinite")) << start.body.toStdString();
        EXPECT_EQ(httpGet(port, "/cardform?selected=" + QByteArray::number(hour)).status, 200);
        // Not on sale: nothing is bought with it.
        cash = 100000;
        // Buying a left-out plan with ample cash changes nothing.
        httpGet(port, buy(huge));
        EXPECT_EQ(cash, 100000);
        EXPECT_EQ(accounts(), 0);
    }
    cash = 500;
    const HttpAnswer sold = httpGet(port, buy(hour));
    EXPECT_EQ(sold.status, 200);
    EXPECT_EQ(accounts(), 1);
}

TEST_F(Pages, TheCardFormNumbersCardTypesAsTheOrdersDo)
{
    config->WriteBool("config", "card", true);
    const QByteArray form = httpGet(port, "/cardform?selected=" + QByteArray::number(hour)).body;
    // Card types are numbered 0 to 3 in this order.
    for (const char* option : {"<option value=\"0\">Visa</option>", "<option value=\"1\">MasterCard</option>",
                               "<option value=\"2\">Discover</option>", "<option value=\"3\">American Express</option>"})
        EXPECT_TRUE(form.contains(option)) << option;
}

// The same bytes get the same answer however the reads split them.
TEST_F(Pages, TheSameRequestGetsTheSameAnswerWhereverItIsSplit)
{
    server.reset();
    server = std::make_unique<customer::CustomerWebServer>(*pages);
    customer::CustomerWebServer::Limits limits;
    // Both limits are set to 64 bytes so that the exact boundary is easy to build.
    limits.requestLine = 64;
    limits.headers = 64;
    server->setLimits(limits);
    QString error;
    ASSERT_TRUE(server->start(0, &error)) << error.toStdString();
    port = server->port();
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(port);
    // A request line and a header block of exactly the limit, and one byte over.
    const QByteArray line64 = "GET /style.css?" + QByteArray(64 - 24, 'a') + " HTTP/1.1";
    const QByteArray line65 = "GET /style.css?" + QByteArray(65 - 24, 'a') + " HTTP/1.1";
    // The host line, CRLF, "X: ", the b's and a closing CRLF add up to 64 bytes.
    const QByteArray headers64 = host + "\r\nX: " + QByteArray(64 - host.size() - 2 - 3 - 2, 'b') + "\r\n";
    const QByteArray headers65 = host + "\r\nX: " + QByteArray(65 - host.size() - 2 - 3 - 2, 'b') + "\r\n";
    // "GET /style.css?" has 15 bytes and " HTTP/1.1" has 9, so 40 a's make 64.
    ASSERT_EQ(line64.size(), 64);
    ASSERT_EQ(headers64.size(), 64);
    struct Case {
        QByteArray request;
        int status;
    } cases[] = {
        {line64 + "\r\n" + host + "\r\n\r\n", 200},
        {line65 + "\r\n" + host + "\r\n\r\n", 414},
        {"GET /style.css HTTP/1.1\r\n" + headers64 + "\r\n", 200},
        {"GET /style.css HTTP/1.1\r\n" + headers65 + "\r\n", 431},
        {"GET /style.css HTTP/1.1\n" + host + "\n\n", 200},   // bare LF ends lines too
        {"\nGET /style.css HTTP/1.1\r\n" + host + "\r\n\r\n", 400},
        {"GET /style.css HTTP/1.1\rX\r\n" + host + "\r\n\r\n", 400},
    };
    // Exactly the limit passes and one byte over is refused; a bare LF ends a line, while a
    // leading empty line or a bare CR inside a line is an error.
    for (const Case& c : cases) {
        // Every split point from 1 to size-1 gets a fresh connection, so the parser meets every
        // possible first fragment.
        for (qsizetype split = 1; split < c.request.size(); ++split) {
            SCOPED_TRACE(c.request.left(40).toStdString() + " split at " + std::to_string(split));
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(kv::test::runEventsUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
            s.write(c.request.left(split));
            s.flush();
            // The first part is read on its own before the rest comes.
            kv::test::runEventsUntil([&] { return s.bytesToWrite() == 0; }, 1000);
            // A short pause after the first part is sent lets the server read it before the rest
            // arrives.
            kv::test::runEventsUntil([] { return false; }, 20);
            s.write(c.request.mid(split));
            QByteArray got;
            ASSERT_TRUE(kv::test::runEventsUntil([&] {
                got += s.readAll();
                // Only the status line is needed, and a connection the server closes also ends the
                // wait.
                return got.contains("\r\n") || s.state() != QAbstractSocket::ConnectedState;
            }));
            got += s.readAll();
            // The first 12 bytes hold the protocol and the status code.
            EXPECT_EQ(got.left(12), "HTTP/1.1 " + QByteArray::number(c.status));
        }
    }
}

// At the connection limit a newcomer takes an idle connection's place; a
// request that came with its connection and was not read yet is not idle.
TEST_F(Pages, AKioskRequestNotReadYetIsNeverTheIdleConnectionDropped)
{
    server.reset();
    server = std::make_unique<customer::CustomerWebServer>(*pages);
    customer::CustomerWebServer::Limits limits;
    // Four connections fill the server.
    limits.connections = 4;
    server->setLimits(limits);
    QString error;
    ASSERT_TRUE(server->start(0, &error)) << error.toStdString();
    port = server->port();

    // Four connections with a request started and never finished.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->connectToHost(QHostAddress::LocalHost, port);
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return slow.back()->state() == QAbstractSocket::ConnectedState; }));
        // Each slow connection sends an unfinished request, so it stays open without a complete
        // request.
        slow.back()->write("GET /cashin HTTP/1.1\r\n");
    }
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return server->connectionCount() == 4; }));
    kv::test::runEventsUntil([] { return false; }, 100);

    // The kiosk's request and idle newcomers reach the server before it
    // accepts any of them: connected and written by the kernel alone.
    auto connectRaw = [&] {
        // Plain sockets connect and write through the kernel alone, with no event loop, so the
        // kiosk's request and the six idle newcomers all wait in the listen queue before the
        // server accepts any of them.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    };
    const int kiosk = connectRaw();
    const QByteArray get = "GET /cashin HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
    // The kiosk's full request is written before the idle ones connect.
    ASSERT_EQ(::write(kiosk, get.constData(), size_t(get.size())), get.size());
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i)
        idle.push_back(connectRaw());
    QByteArray got;
    EXPECT_TRUE(kv::test::runEventsUntil([&] {
        char buf[4096];
        // Non-blocking reads let the event loop run between attempts; n == 0 means the server
        // closed the kiosk's connection.
        const ssize_t n = ::recv(kiosk, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got += QByteArray(buf, n);
        return got.contains("</html>") || n == 0;
    }, 20000));
    // The kiosk must get its page instead of being dropped to make room.
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.left(200).toStdString();
    ::close(kiosk);
    // The raw sockets are closed by hand because nothing else owns them.
    for (int fd : idle)
        ::close(fd);
}
