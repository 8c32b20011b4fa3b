// The cash sale end to end: a coin from the device simulator reaches the
// cash total through the terminal's acceptors, the plan is bought through
// HTTP on a private PostgreSQL, the ticket lands in a private cupsd's PDF
// queue, and headless Chromium shows the start page and the receipt
// (screenshots kept under KV_SCREENSHOT_DIR, default build/artefacts).

#include "http_client.h"
#include "pages_rig.h"
#include "pdf_text.h"

#include "kiostar/delay.h"
#include "kiostar/program/acceptors.h"
#include "kiostar/program/globals.h"

#include "cctalk/qt_line.h"
#include "ccsim/pty_sim.h"

#include "kv/log.h"
#include "kv/test/cupsd.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kiostar;
using namespace kiostar::test;
using namespace std::chrono_literals;

namespace {

std::string artefactsDir()
{
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    std::string path = dir && *dir ? dir : KIOSTAR_ARTEFACTS_DIR;
    std::filesystem::create_directories(path);
    return path;
}

/// Headless Chromium's picture of @p url; the event loop keeps running so
/// the server on this thread answers it.
bool screenshot(const std::string& url, const std::string& file, std::string* log)
{
    // Without a chromium program the call returns false and puts the reason in log, so the
    // caller's EXPECT shows why.
    const std::string browser = kv::test::findProgram("chromium");
    if (browser.empty()) {
        *log = "chromium is not installed";
        return false;
    }
    // An older picture is removed first, so a file left by an earlier run cannot pass the PNG
    // check below.
    std::filesystem::remove(file);
    // A throwaway profile folder keeps each run free of earlier browser state, and it also holds
    // the browser's output and error logs.
    kv::test::TempDir profile("kv-chromium");
    kv::test::ChildProcess chromium;
    kv::test::ChildProcess::Options options;
    options.stdoutFile = profile.file("out.log");
    options.stderrFile = profile.file("err.log");
    // The window size fixes the picture at 1024 by 768; the browser writes the file itself and
    // then exits.
    if (!chromium.start({browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                         "--no-first-run", "--user-data-dir=" + profile.path() + "/profile",
                         "--window-size=1024,768", "--screenshot=" + file, url},
                        options)) {
        *log = chromium.error();
        return false;
    }
    // The event loop keeps running during the wait because the server answering the browser lives
    // on this thread; a blocking wait would leave the browser without an answer.
    const bool ended = kv::test::runEventsUntil([&] { return !chromium.running(); }, 90000);
    *log = kv::test::slurp(profile.file("err.log"));
    // A browser still running when the limit is reached is stopped, and the call then returns
    // false whatever the file holds.
    if (!ended)
        chromium.stop();
    // A PNG file starts with one non-ASCII byte followed by the letters PNG, so bytes 1 to 3 are
    // compared; a missing or short file leaves magic zeroed and fails the check.
    std::ifstream png(file, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    return ended && std::string(magic + 1, 3) == "PNG";
}

// Adds a private CUPS server and a PDF print queue to the PagesRig setup, fresh for each test.
class Sale : public PagesRig {
protected:
    void SetUp() override
    {
        PagesRig::SetUp();
        // When PagesRig skipped the test or failed fatally, nothing more is set up.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Without a running CUPS server the test is reported through KV_SERVICE_UNAVAILABLE with
        // the server's error.
        if (!cups.start())
            KV_SERVICE_UNAVAILABLE(cups.error());
        cups.applyToThisProcess();
        // The queue's device is a file URI on this path, so every job sent to ticketq is written
        // to this one PDF file, which the test reads back.
        out = cups.dir() + "/ticketq.pdf";
        std::string log;
        // -E enables the queue and -m picks a generic PDF driver; the command's output lands in
        // log and is shown when it exits non-zero.
        ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "ticketq", "-E", "-v", "file://" + out, "-m",
                            "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"}, &log), 0) << log;
        // The printer system is built only after the queue exists, because the test later asks for
        // ticketq by name.
        printers = tickets::makeCupsPrinters();
    }

    kv::test::CupsServer cups;
    // Path of the PDF file the queue writes to; empty until SetUp has started the server.
    std::string out;
    std::unique_ptr<tickets::PrinterSystem> printers;
};

} // namespace

TEST_F(Sale, CoinFromTheSimulatorBuysAPlanThroughHttpAndTheTicketIsPrinted)
{
    // ExpireIn 7 matters at the end: the ticket must show the year that falls seven days from now.
    const qint64 plan = addPlan({{"Description", "Ninety minutes"}, {"Price", 1.5}, {"Time", 5400},
                                 {"Quota", qint64(2147483648)}, {"ExpireIn", 7}});
    addPlan({{"Description", "Whole day"}, {"Price", 6.0}, {"UnlimitedTime", true}, {"UnlimitedQuota", true}});
    makePages(*printers);
    // The printer name and the header and footer templates reach the ticket; both template lines
    // are looked for in the PDF text later.
    config->WriteString("printer", "name", "ticketq");
    config->WriteString("vendrikalo", "location", "Harbour Cafe");
    ASSERT_TRUE(config->Save());
    ASSERT_TRUE(WriteTicketText(programFolder + "Templates/Header.txt", {"Harbour Cafe Internet"}));
    ASSERT_TRUE(WriteTicketText(programFolder + "Templates/Footer.txt", {"Thank you, come again"}));
    // Settings and printers are read again after the writes above, and the assertion stops the
    // test before any sale when ticketq was not picked as the report printer.
    settings->LoadSettings();
    printing->LoadPrinters(QStringLiteral("ticketq"));
    ASSERT_EQ(printing->reportPrinter(), QStringLiteral("ticketq"));

    // The terminal's acceptors on the simulator, its cash total in Data/.
    StandAlone = true;
    // The cash total starts at zero in memory; the store keeps it in Data/CashTotal under the
    // program folder, and that file is checked after the sale.
    CashTotal = 0;
    CashTotalStore store(programFolder + QStringLiteral("Data/CashTotal"));
    ccsim::PtySim sim;
    cctalk::QtTimerService timers;
    ::setenv("KV_CCTALK_EXTRA_PORTS", sim.path().c_str(), 1);
    auto cc = std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), timers);
    ::unsetenv("KV_CCTALK_EXTRA_PORTS");
    TAcceptors::Hooks hooks;
    // sendToVantlow answers false for every message, and delays go through Delay.
    hooks.sendToVantlow = [](const std::string&) { return false; };
    hooks.delay = [](int ms) { Delay(ms); };
    TAcceptors acceptors(std::move(cc), std::move(hooks), &store);
    // Activation opens the simulator's path, and the test waits for coin polling so that the coins
    // below are inserted only once polling runs.
    ASSERT_TRUE(acceptors.Button_ActivateClick(QString::fromStdString(sim.path())));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return acceptors.state().coinPoll; }, 60000));

    customer::CustomerPages::Environment& env = pages->environment();
    // The pages read and spend the same CashTotal that the acceptors raise, and every change they
    // make is saved to the store: with the sale id when the id is positive, without one otherwise.
    env.cashTotal = &CashTotal;
    env.selectedPlan = &SelectedPlan;
    env.setCashTotal = [&store](int64_t cents, qint64 sale) {
        CashTotal = cents;
        return sale > 0 ? store.save(cents, sale) : store.save(cents);
    };
    env.lastCashSale = [&store] { return qint64(store.lastSale()); };
    startServer();

    // Two coins of 1.00 (channel 5).
    for (int i = 0; i < 2; ++i) {
        // Each coin is checked on its own: the total must rise by exactly 100 cents from its value
        // before that coin, so two coins give 200.
        const int64_t before = CashTotal;
        ASSERT_TRUE(sim.with([](ccsim::Simulator& s) { return s.insertCoin(5); }));
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return CashTotal == before + 100; }, 30000)) << CashTotal;
    }
    // With 200 cents of credit the start page shows $2.00 and lists the 1.50 plan.
    const HttpAnswer start = httpGet(port, "/cashin");
    ASSERT_EQ(start.status, 200);
    EXPECT_TRUE(start.body.contains("<b>$2.00</b>"));
    EXPECT_TRUE(start.body.contains("Ninety minutes ($1.50)"));

    const std::string dir = artefactsDir();
    std::string log;
    EXPECT_TRUE(screenshot("http://127.0.0.1:" + std::to_string(port) + "/cashin", dir + "/cashin.png", &log)) << log;

    // The 150-cent plan is bought with 200 cents of credit.
    const HttpAnswer receipt = httpGet(port, "/ppbuy?selected=" + QByteArray::number(plan));
    ASSERT_EQ(receipt.status, 200);
    // The sale's account code is read from the session; it must have ten characters and appear on
    // the receipt.
    const QString code = session->NewAccountCode();
    ASSERT_EQ(code.size(), 10);
    EXPECT_TRUE(receipt.body.contains(code.toUtf8()));
    EXPECT_TRUE(receipt.body.contains("Ninety minutes"));
    EXPECT_TRUE(receipt.body.contains("<td>$1.50</td>"));
    EXPECT_TRUE(receipt.body.contains("<td>$0.00</td>"));   // credit left: no change is given
    EXPECT_FALSE(receipt.body.contains("could not be printed"));

    // The whole credit is spent, in memory and on disk.
    EXPECT_EQ(CashTotal, 0);
    // store.load() reads the file back, so the saved total is checked and not only the variable.
    EXPECT_EQ(store.load(), 0);

    // The account and its invoice are in the database.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Accounts WHERE Account = '%1' AND Active AND GroupPlanID = %2")
                         .arg(code).arg(plan)).toInt(), 1);
    // The join counts the invoice only if it has at least one item.
    EXPECT_EQ(scalar(QStringLiteral("SELECT i.Total FROM Invoices i JOIN InvoiceItems t ON t.InvoiceID = i.ID "
                                    "WHERE i.ID = %1 AND i.AppID = 4711").arg(session->NewInvoiceID())).toDouble(), 1.5);

    // The ticket in the queue.
    std::string text;
    // The queue writes the file some time after the sale, so the loop reads it until its text
    // holds the account code; an empty file is not handed to pdfText. On failure the last text and
    // the CUPS error log are shown.
    EXPECT_TRUE(kv::test::waitFor([&] {
        text = kv::test::slurp(out).empty() ? std::string() : pdfText(QByteArray::fromStdString(kv::test::slurp(out)));
        return text.find(code.toStdString()) != std::string::npos;
    }, 60s)) << text << kv::test::slurp(cups.errorLogPath());
    // Only the year of the expiry date is looked for, taken from now plus the plan's seven days.
    const QDateTime expire = QDateTime::currentDateTime().addDays(7);
    for (const std::string& expected : {std::string("Ninety minutes"), std::string("Price: 1.50"),
                                        std::string("Valid until:"), expire.date().toString("yyyy").toStdString(),
                                        std::string("Harbour Cafe Internet"), std::string("Thank you, come again")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

    // The printed ticket kept beside the screenshots, with a picture of its page.
    std::filesystem::copy_file(out, dir + "/ticket.pdf", std::filesystem::copy_options::overwrite_existing);
    // pdftoppm renders the page at 60 dpi to ticket.png beside the PDF; its result is not checked
    // here.
    kv::test::runCommand({"pdftoppm", "-png", "-r", "60", "-singlefile", dir + "/ticket.pdf", dir + "/ticket"});

    // The receipt as the customer sees it.
    writeFile("www/receipt-shot.html", receipt.body);
    // The receipt's HTML is served as a static file from www, so the browser shows it without
    // requesting /ppbuy again.
    EXPECT_TRUE(screenshot("http://127.0.0.1:" + std::to_string(port) + "/receipt-shot.html", dir + "/receipt.png",
                           &log)) << log;
    // Polling is stopped before the acceptors and the simulator go out of scope.
    acceptors.StopPolling();
}

namespace {

/// Headless Chromium's document after @p url and whatever its scripts load
/// within a few seconds of virtual time.
std::string browse(const std::string& url, std::string* log)
{
    // Returns an empty document when chromium is missing or cannot start, with the reason in log.
    const std::string browser = kv::test::findProgram("chromium");
    if (browser.empty()) {
        *log = "chromium is not installed";
        return {};
    }
    kv::test::TempDir profile("kv-chromium");
    kv::test::ChildProcess chromium;
    kv::test::ChildProcess::Options options;
    options.stdoutFile = profile.file("out.html");
    options.stderrFile = profile.file("err.log");
    // --virtual-time-budget lets scripts and timers run for 5000 ms of virtual time before
    // --dump-dom writes the document to standard output, which goes to out.html.
    if (!chromium.start({browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--user-data-dir=" + profile.path() + "/profile", "--virtual-time-budget=5000",
                         "--dump-dom", url},
                        options)) {
        *log = chromium.error();
        return {};
    }
    // The event loop keeps running so that the servers on this thread answer the browser; a
    // browser still running at the limit is stopped, and whatever it wrote is returned.
    if (!kv::test::runEventsUntil([&] { return !chromium.running(); }, 90000))
        chromium.stop();
    *log = kv::test::slurp(profile.file("err.log"));
    return kv::test::slurp(profile.file("out.html"));
}

} // namespace

// The pages in a real browser engine: BUY on our own start page sells; a
// page on another port of this machine that points the browser at /ppbuy
// (an image, a navigation) buys nothing.
TEST_F(Sale, TheBrowserBuysFromOurPageButNotFromAnotherOrigin)
{
    // Without chromium the test is reported unavailable before anything is set up.
    if (kv::test::findProgram("chromium").empty())
        KV_SERVICE_UNAVAILABLE("chromium is not installed");
    const qint64 plan = addPlan({{"Description", "Half hour"}, {"Price", 1.0}, {"Time", 1800}});
    makePages(*printers);
    // With auto-print off a sale prepares the ticket without printing it.
    config->WriteBool("ticket", "auto-print", false);
    startServer();
    // ppbuy is an absolute URL to this server, so a page from another origin can point at it.
    const QByteArray ours = "http://127.0.0.1:" + QByteArray::number(port);
    const QByteArray ppbuy = ours + "/ppbuy?selected=" + QByteArray::number(plan);

    // Another site on this machine: its own server, its own page.
    kv::test::TempDir otherFolder("kiostar-other-site");
    std::filesystem::create_directories(otherFolder.path() + "/www");
    // The other site's page requests the buy URL twice: once as an image and once by navigating
    // there 300 ms after it loads, well within the browser's 5000 ms budget.
    std::ofstream(otherFolder.path() + "/www/attack.html")
        << "<!DOCTYPE html><html><body><img src=\"" << ppbuy.toStdString() << "\">"
        << "<script>setTimeout(function () { location = '" << ppbuy.toStdString() << "'; }, 300);</script>"
        << "</body></html>";
    // The second server gets its own cash, plan, mode and app values, so nothing it does can touch
    // the fixture's state; only requests that the browser sends on to our port could spend.
    int64_t otherCash = 0;
    int32_t otherPlan = -1;
    bool otherStandAlone = true;
    QString otherApp = QStringLiteral("X");
    int32_t otherAppId = 1;
    customer::CustomerPages::Environment env;
    env.programFolder = QString::fromStdString(otherFolder.path()) + u'/';
    env.cashTotal = &otherCash;
    env.selectedPlan = &otherPlan;
    env.standAlone = &otherStandAlone;
    env.appName = &otherApp;
    env.appId = &otherAppId;
    customer::CustomerPages otherPages(env);
    customer::CustomerWebServer otherServer(otherPages);
    QString error;
    // Port 0 lets the system choose a free port, which is read back through port().
    ASSERT_TRUE(otherServer.start(0, &error)) << error.toStdString();

    std::string log;
    int refused = 0;
    // The sink counts the log lines the pages write when they turn a request away; the two
    // expected per round are the image and the navigation.
    kv::log::setSink([&refused](kv::log::Level, std::string_view text) {
        if (text.find("did not come from the terminal's own page") != std::string_view::npos)
            ++refused;
    });
    // The page is loaded under both names of the loopback host, since the browser treats a
    // different host name as a different origin.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        // Credit is reset before each round, so a sale in either round would show as a change from
        // 500.
        cash = 500;
        refused = 0;
        browse(std::string("http://") + host + ":" + std::to_string(otherServer.port()) + "/attack.html", &log);
        // The picture and the navigation both reached the pages, and were refused.
        EXPECT_EQ(refused, 2) << host << "\n" << log;
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Accounts")).toInt(), 0) << host;
        EXPECT_EQ(cash, 500) << host;
    }
    // The sink is removed so later log lines no longer reach the counter.
    kv::log::setSink({});

    // Our own start page, with BUY pressed by its own script.
    QString home = settings->fields().paymentHome;
    // The start page template gets a script that picks the plan's element by its id and calls
    // Overlay(1) once the page has loaded, acting as the customer pressing BUY.
    home.replace(QStringLiteral("</body>"),
                 QStringLiteral("<script>window.addEventListener('load', function () {"
                                " choosePlan(document.getElementById('%1')); Overlay(1); });</script></body>")
                     .arg(plan));
    // The changed page is written under the name the settings read it from and is loaded again
    // before browsing.
    writeFile("www/Payment Home.htm", home.toUtf8());
    settings->LoadSettings();
    cash = 500;
    // The document returned is what the browser holds after its scripts ran, which is the receipt
    // when the sale went through.
    const std::string receipt = browse(ours.toStdString() + "/cashin", &log);
    ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM Accounts")).toInt(), 1) << receipt << log;
    EXPECT_NE(receipt.find(session->NewAccountCode().toStdString()), std::string::npos) << receipt;
    // The 100-cent plan takes the whole 500 cents of credit, because no change is given.
    EXPECT_EQ(cash, 0);
}
