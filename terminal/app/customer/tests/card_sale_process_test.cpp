// Kiostar.exe selling by card: its card form over HTTP, kdb-server's
// PostgreSQL, a private cupsd and fake-payment-peer standing for the card
// gateway, counting the gateway's requests exactly. Approved -> one account,
// one invoice, one printed ticket; declined or unknown -> none; a second
// submit while the charge runs -> no second charge; killed mid-charge ->
// nothing charged again and the journal shows the open charge.

#include "pdf_text.h"
#include "terminal_process.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/test/certs.h"
#include "kv/test/cupsd.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv::test::slurp;

namespace {

// Plain substring search, used on logs, journals, page bodies and PDF text.
bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}


std::string artefactsDir()
{
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    // An unset or empty KV_SCREENSHOT_DIR falls back to the build-time folder, which is created
    // when missing.
    std::string path = dir && *dir ? dir : KIOSTAR_ARTEFACTS_DIR;
    fs::create_directories(path);
    return path;
}

/// Headless Chromium's picture of @p url.
bool screenshot(const std::string& url, const std::string& file)
{
    const std::string browser = kv::test::findProgram("chromium");
    // Without chromium no picture is taken, and the loop that calls this reports each page as a
    // failure.
    if (browser.empty())
        return false;
    fs::remove(file);
    // A fresh temporary profile for each shot, so no browser state carries over from one picture
    // to the next.
    kv::test::TempDir profile("kv-chromium");
    kv::test::ChildProcess chromium;
    kv::test::ChildProcess::Options options;
    options.stdoutFile = profile.file("out.log");
    options.stderrFile = profile.file("err.log");
    if (!chromium.start({browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                         "--no-first-run", "--user-data-dir=" + profile.path() + "/profile", "--window-size=1024,768",
                         "--screenshot=" + file, url},
                        options))
        return false;
    const int status = chromium.wait(90s);
    std::ifstream png(file, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    // A PNG file starts with one byte followed by "PNG", so bytes 1..3 show that a picture was
    // written; a wait status of -1 counts as a failure.
    return status != -1 && std::string(magic + 1, 3) == "PNG";
}

struct Answer {
    int status = 0;
    std::string body;
};

/// A request as the kiosk browser sends it from one of the pages (curl, so
/// that several can run at once).
class Request {
public:
    Request(const kv::test::TempDir& dir, int port, const std::string& target, const std::string& form = {})
        : out_(dir.file("answer-" + std::to_string(++serial_)))
    {
        // The Sec-Fetch-Site and matching Origin headers are what a page of the terminal sends;
        // the cross-origin request further down differs only in these.
        std::vector<std::string> args = {"curl", "-s", "-o", out_ + ".body", "-w", "%{http_code}", "--max-time",
                                         "120", "-H", "Sec-Fetch-Site: same-origin", "-H",
                                         "Origin: http://127.0.0.1:" + std::to_string(port)};
        if (!form.empty())
            args.insert(args.end(), {"--data", form});
        args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
        kv::test::ChildProcess::Options o;
        o.stdoutFile = out_ + ".status";
        started_ = process_.start(args, o);
    }
    Answer wait()
    {
        Answer a;
        // Status 0 with an empty body when curl did not start or did not end in 150 s; curl's own
        // 120 s limit normally ends it first.
        if (!started_ || process_.wait(150s) == -1)
            return a;
        a.status = std::atoi(slurp(out_ + ".status").c_str());
        a.body = slurp(out_ + ".body");
        return a;
    }
    bool running() { return process_.running(); }

private:
    // Shared by all requests, so requests running at once write to distinct answer-N files.
    static inline int serial_ = 0;
    std::string out_;
    kv::test::ChildProcess process_;
    bool started_ = false;
};

// Every field the card form asks for; the fields of the form itself are added by withFormFields.
const std::string kCard = "firstname=Ann&lastname=Lee&street=1+Main+St&city=Springfield&postal=62701&country=US&"
                          "state=IL&phone=&email=&cctype=0&ccnumber=4111+1111+1111+1111&ccmonth=03&ccyear=31&"
                          "cccode=987";

/// The card form's own fields (plan, price, one-time token) from its page,
/// with the customer's input: what the browser posts.
std::string withFormFields(const std::string& formPage, const std::string& input)
{
    // For plan, price and formtoken in that order, the text between name="X" value=" and the next
    // quote is copied as it stands; a field missing from the page gives "X=", so the result is
    // always three fields, each ending with "&", followed by the input.
    std::string fields;
    for (const char* name : {"plan", "price", "formtoken"}) {
        const std::string key = std::string("name=\"") + name + "\" value=\"";
        const size_t at = formPage.find(key);
        const size_t from = at == std::string::npos ? 0 : at + key.size();
        fields += std::string(name) + "=" +
                  (at == std::string::npos ? std::string() : formPage.substr(from, formPage.find('"', from) - from)) + "&";
    }
    return fields + input;
}

} // namespace

using kiostar::test::sqlValue;

TEST(CardSaleProcess, ApprovedDeclinedTwiceSubmittedUnknownAndKilledMidCharge)
{
    kiostar::test::coreApp("card_sale_process_test");
    kiostar::test::TerminalFolder folder(
        "kiostar-card-sale", {"Kiostar.exe", "DBServerDefaults.ini", "gateway-records", "fake-payment-peer"});
    kv::test::TempDir& dir = folder.dir;
    const std::string& program = folder.program;
    const int webPort = folder.webPort;
    std::map<std::string, std::string>& env = folder.env;

    // The database server with one plan.
    kiostar::test::KdbWithAdmin db;
    // Starting the database may skip the test, which then ends here.
    ASSERT_NO_FATAL_FAILURE(db.start(folder));
    if (IsSkipped())
        return;
    kiostar::db::DbSession& admin = *db.admin;
    // The returned text is the plan's id as used in "?selected="; "<error>" marks a failure.
    const std::string plan = db.addPlan("Two hours", 12.5);
    ASSERT_NE(plan, "<error>");
    auto accounts = [&] { return sqlValue(admin, "SELECT COUNT(*) FROM Accounts"); };
    auto invoices = [&] { return sqlValue(admin, "SELECT COUNT(*) FROM Invoices"); };

    // The printer: a private cupsd whose queue writes PDF files.
    kv::test::CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    const std::string out = cups.dir() + "/ticketq.pdf";
    ASSERT_NO_FATAL_FAILURE(kiostar::test::addPdfQueue(cups, "ticketq", out));
    // Points the terminal's printing at the private cupsd.
    env["CUPS_SERVER"] = cups.socketPath();

    // The card gateway: fake-payment-peer on a fixed port, restarted with
    // the answer each step needs.
    kv::test::TestCA ca;
    fs::create_directories(dir.file("ca"));
    if (!ca.create(dir.file("ca")))
        KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
    const auto cert = ca.issueServer("127.0.0.1");
    ASSERT_TRUE(cert.ok()) << ca.error();
    // Chosen once, so the gateway URL written into the config stays valid across every restart of
    // the peer.
    const int peerPort = kv::test::freeTcpPort();
    kv::test::ChildProcess peer;
    std::string peerLog;
    int peerRun = 0;
    // The running peer is stopped first, and each run logs to its own file, so charges() counts
    // only the current run's requests. Requests wait until the new peer reports "listening".
    auto startPeer = [&](std::vector<std::string> answer) {
        peer.stop();
        peerLog = dir.file("peer-" + std::to_string(++peerRun) + ".log");
        kv::test::ChildProcess::Options o;
        o.stdoutFile = peerLog;
        std::vector<std::string> args = {dir.file("bin/fake-payment-peer"), "--cert", cert.certPath, "--key",
                                         cert.keyPath, "--port", std::to_string(peerPort), "--answer"};
        args.insert(args.end(), answer.begin(), answer.end());
        ASSERT_TRUE(peer.start(args, o)) << peer.error();
        ASSERT_TRUE(kv::test::waitFor([&] { return contains(slurp(peerLog), "listening"); }, 30s));
    };
    // Counts the current run's POST requests to the gateway.
    auto charges = [&] { return kv::test::occurrences(slurp(peerLog), "POST /gateway/transact.dll"); };

    // The terminal: cards on, the gateway at the peer, its CA trusted, the
    // primary record written by gateway-records.
    {
        const std::string configPath = program + "/XML/Kiostar_cfg.xml";
        ASSERT_TRUE(kiostar::WriteDefaultConfigIfMissing(configPath));
        kiostar::TXMLConfig config(configPath, kiostar::kDefaultConfigText);
        config.WriteString("global", "currency", "$");
        config.WriteBool("config", "card", true);
        config.WriteBool("ticket", "auto-print", true);
        config.WriteString("printer", "name", "ticketq");
        config.WriteString("cc-talk", "port", "");
        config.WriteString("payment", "nvp-gateway",
                           "https://127.0.0.1:" + std::to_string(peerPort) + "/gateway/transact.dll");
        config.WriteString("payment", "ca-file", ca.caCertPath());
        config.WriteInteger("payment", "timeout-ms", 8000);
        ASSERT_TRUE(config.Save()) << config.saveError();
        kv::test::ChildProcess tool;
        kv::test::ChildProcess::Options o;
        o.env = env;
        o.pipeStdin = true;
        // Writes gateway record 1 for the terminal; the secret is given on stdin, and the tool
        // must exit with 0.
        ASSERT_TRUE(tool.start({dir.file("bin/gateway-records"), "--file", program + "/Data/KiostarGateways.KConfig",
                                "set", "--number", "1", "--id", "2", "--user", "an-login", "--secrets-stdin"},
                               o));
        tool.writeStdin("tr4ns+key\n");
        tool.closeStdin();
        ASSERT_EQ(tool.wait(30s), 0);
    }

    kv::test::ChildProcess terminal;
    kv::test::ChildProcess::Options o;
    o.env = env;
    o.stderrFile = dir.file("first.log");
    ASSERT_TRUE(terminal.start({dir.file("bin/Kiostar.exe")}, o));
    auto log = [&] { return slurp(o.stderrFile); };
    // Requests are only sent once the terminal reports its customer pages.
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Customer pages on"); }, 60s)) << log();
    // Each fetch of the card form gives a page with its own form fields, so every call to filled()
    // posts a fresh token; step 3 reuses one filled form for both of its submits.
    auto cardForm = [&] {
        Answer a = Request(dir, webPort, "/cardform?selected=" + plan).wait();
        EXPECT_EQ(a.status, 200) << a.body;
        return a;
    };
    // The form as the customer fills it in and sends it.
    auto filled = [&] { return withFormFields(cardForm().body, kCard); };
    const std::string journalPath = program + "/Data/PaymentJournal.log";

    // 1. Approved: one charge, one account, one invoice, one printed ticket.
    startPeer({"approve"});
    // The form page is kept so that it can be saved for the screenshots.
    const Answer form = cardForm();
    const Answer receipt = Request(dir, webPort, "/creditcard", withFormFields(form.body, kCard)).wait();
    ASSERT_EQ(receipt.status, 200) << receipt.body << log();
    EXPECT_EQ(charges(), 1u);
    // Only one account exists yet, so this is the new account's code.
    const std::string code = sqlValue(admin, "SELECT Account FROM Accounts");
    ASSERT_GE(code.size(), 8u) << code;
    EXPECT_TRUE(contains(receipt.body, code));
    EXPECT_EQ(accounts(), "1");
    EXPECT_EQ(invoices(), "1");
    std::string printed;
    // auto-print is on, so the ticket lands as a PDF in the queue's file; it counts as printed
    // once that file's text holds the account's code.
    EXPECT_TRUE(kv::test::waitFor(
        [&] {
            printed = slurp(out).empty() ? std::string() : kiostar::test::pdfText(QByteArray::fromStdString(slurp(out)));
            return contains(printed, code);
        },
        60s))
        << printed;
    {
        // Written into the terminal's www folder, so its own server serves them for the
        // screenshots.
        std::ofstream(program + "/www/card-form-shot.html") << form.body;
        std::ofstream(program + "/www/card-receipt-shot.html") << receipt.body;
    }

    // 2. Declined: the refusal on the card form, nothing sold.
    startPeer({"decline"});
    const Answer refused = Request(dir, webPort, "/creditcard", filled()).wait();
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains(refused.body, "Payment was refused. Please check your credit card details!")) << refused.body;
    // The declined charge still reached the new peer once, but no account was made.
    EXPECT_EQ(charges(), 1u);
    EXPECT_EQ(accounts(), "1");
    std::ofstream(program + "/www/card-refused-shot.html") << refused.body;

    // 3. Submitted twice while the gateway takes its time: one charge, one
    // ticket, both answers show it.
    startPeer({"approve", "--delay-ms", "2000"});
    const std::string twice = filled();
    Request first(dir, webPort, "/creditcard", twice);
    // The second submit is sent only after the gateway has the first charge, so it arrives while
    // that charge is held for 2000 ms.
    ASSERT_TRUE(kv::test::waitFor([&] { return charges() == 1; }, 30s)) << log();
    Request second(dir, webPort, "/creditcard", twice);
    const Answer a1 = first.wait();
    const Answer a2 = second.wait();
    // One charge and one new account, and both answers show that account's code.
    EXPECT_EQ(charges(), 1u) << "the second submit charged again";
    EXPECT_EQ(accounts(), "2");
    const std::string code2 = sqlValue(admin, "SELECT Account FROM Accounts ORDER BY ID DESC LIMIT 1");
    EXPECT_TRUE(contains(a1.body, code2)) << a1.body;
    EXPECT_TRUE(contains(a2.body, code2)) << a2.body;

    // 4. The gateway closes after reading the charge: outcome unknown, no
    // ticket, the customer is sent to the staff.
    startPeer({"close"});
    const Answer unknown = Request(dir, webPort, "/creditcard", filled()).wait();
    EXPECT_TRUE(contains(unknown.body, "Please contact the staff")) << unknown.body;
    // The gateway read the charge, so it counts as one, yet no account was made.
    EXPECT_EQ(charges(), 1u);
    EXPECT_EQ(accounts(), "2");
    std::ofstream(program + "/www/card-unknown-shot.html") << unknown.body;

    // While the customer is on the card form, a page of another origin
    // cannot charge through the kiosk's browser.
    startPeer({"approve"});
    // The same filled form, sent with another origin's headers, must get no 200 answer and reach
    // no gateway: the new peer run counts zero requests.
    const std::string attacked = filled();
    {
        kv::test::ChildProcess curl;
        kv::test::ChildProcess::Options co;
        co.stdoutFile = dir.file("attack.status");
        ASSERT_TRUE(curl.start({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                "Origin: http://evil.example", "-H", "Sec-Fetch-Site: cross-site", "--data", attacked,
                                "http://127.0.0.1:" + std::to_string(webPort) + "/creditcard"},
                               co));
        curl.wait(60s);
        EXPECT_NE(slurp(dir.file("attack.status")), "200");
    }
    EXPECT_EQ(charges(), 0u);

    // Screenshots of what the customer saw (served by the terminal itself).
    const std::string shots = artefactsDir();
    for (const char* page : {"card-form", "card-receipt", "card-refused", "card-unknown"}) {
        const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/" + page + "-shot.html";
        if (!screenshot(url, shots + "/" + page + ".png"))
            ADD_FAILURE() << "no screenshot of " << page;
    }

    // 5. Killed while the gateway holds the charge: after the restart nothing
    // is charged again and the journal shows the open charge.
    startPeer({"hang"});
    // The peer holds the charge without answering, so this request stays open until the terminal
    // is killed.
    Request hung(dir, webPort, "/creditcard", filled());
    ASSERT_TRUE(kv::test::waitFor([&] { return charges() == 1; }, 30s)) << log();
    const std::string beforeKill = slurp(journalPath);
    // One " send " journal entry per charge sent so far: steps 1 to 5, the cross-origin request
    // having sent none.
    EXPECT_EQ(kv::test::occurrences(beforeKill, " send "), 5u) << beforeKill;
    // SIGKILL leaves the terminal no chance to finish or record the charge; the open request ends
    // when its connection drops.
    terminal.stop(SIGKILL);
    hung.wait();

    kv::test::ChildProcess again;
    // log() reads o.stderrFile, so from here it reads the restarted terminal's log.
    o.stderrFile = dir.file("second.log");
    ASSERT_TRUE(again.start({dir.file("bin/Kiostar.exe")}, o));
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Customer pages on"); }, 60s)) << log();
    EXPECT_TRUE(contains(log(), "was sent and has no outcome")) << log();
    // The result is ignored: this only gives the restarted terminal 1.5 s in which it could send
    // the charge again.
    kv::test::waitFor([&] { return charges() > 1; }, 1500ms);   // the order timer ticks meanwhile
    EXPECT_EQ(charges(), 1u);
    EXPECT_EQ(accounts(), "2");
    const std::string journal = slurp(journalPath);
    EXPECT_TRUE(contains(journal, "#5 unknown text=the_terminal_stopped_during_the_charge")) << journal;
    // Steps 1 and 3 were approved and fulfilled; charge #5 is recorded as unknown, not as
    // unfulfilled.
    EXPECT_EQ(kv::test::occurrences(journal, " approved "), 2u) << journal;
    EXPECT_EQ(kv::test::occurrences(journal, " fulfilled "), 2u) << journal;
    EXPECT_EQ(kv::test::occurrences(journal, " unfulfilled "), 0u) << journal;
    // Neither form of the card number nor the gateway secret may appear in the journal, the result
    // file or either log.
    for (const std::string& text : {journal, slurp(program + "/Data/result.txt"), slurp(dir.file("first.log")), log()}) {
        EXPECT_FALSE(contains(text, "4111111111111111")) << text;
        EXPECT_FALSE(contains(text, "4111 1111")) << text;
        EXPECT_FALSE(contains(text, "tr4ns+key")) << text;
    }
    struct stat st {};
    ASSERT_EQ(::stat(journalPath.c_str(), &st), 0);
    // The journal may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    again.stop();

    // 6. Killed around the approved sale's commit: after the restart the
    // journal holds what really happened to the charge, and the log calls
    // a sold ticket neither unfulfilled nor open.
    struct KillCase {
        const char* at;
        bool sold;
    } kills[] = {{"before-commit", false}, {"after-commit", true}};
    startPeer({"approve"});
    for (const KillCase& k : kills) {
        SCOPED_TRACE(k.at);
        kv::test::ChildProcess killed;
        kv::test::ChildProcess::Options ko = o;
        // The terminal is to stop on its own at this point of the sale; killed.wait must then
        // return within 60 s.
        ko.env["KIOSTAR_TEST_KILL_SALE_AT"] = k.at;
        ko.stderrFile = dir.file(std::string("killed-") + k.at + ".log");
        ASSERT_TRUE(killed.start({dir.file("bin/Kiostar.exe")}, ko));
        ASSERT_TRUE(kv::test::waitFor([&] { return contains(slurp(ko.stderrFile), "Customer pages on"); }, 60s));
        const std::string before = accounts();
        // Taken per case, since both cases run against the same peer, and each case must add
        // exactly one charge.
        const size_t chargesBefore = charges();
        Request paid(dir, webPort, "/creditcard", filled());
        paid.wait();
        EXPECT_NE(killed.wait(60s), -1) << "the terminal was to stop at " << k.at;
        EXPECT_EQ(charges(), chargesBefore + 1);

        kv::test::ChildProcess restarted;
        kv::test::ChildProcess::Options ro = o;
        ro.stderrFile = dir.file(std::string("after-") + k.at + ".log");
        ASSERT_TRUE(restarted.start({dir.file("bin/Kiostar.exe")}, ro));
        // Five charges precede these, so the case before the commit is charge #6 and the one after
        // it is #7; this relies on the order of kills.
        const std::string charge = "#" + std::to_string(5 + (k.sold ? 2 : 1)) + " ";
        ASSERT_TRUE(kv::test::waitFor(
            [&] {
                const std::string j = slurp(journalPath);
                return contains(j, charge + "fulfilled") || contains(j, charge + "unfulfilled");
            },
            60s))
            << slurp(journalPath) << slurp(ro.stderrFile);
        const std::string j = slurp(journalPath);
        const std::string sold = sqlValue(admin, "SELECT Account FROM Accounts ORDER BY ID DESC LIMIT 1");
        // An account is added only when the kill came after the commit.
        EXPECT_EQ(accounts(), std::to_string(std::stoi(before) + (k.sold ? 1 : 0)));
        if (k.sold) {
            // A sold ticket's charge is fulfilled with that account's code and an invoice, is
            // never unfulfilled, and the log does not call it approved and not fulfilled.
            EXPECT_TRUE(contains(j, charge + "fulfilled account=" + sold + " invoice=")) << j;
            EXPECT_FALSE(contains(j, charge + "unfulfilled")) << j;
            EXPECT_FALSE(contains(slurp(ro.stderrFile), "approved and not fulfilled")) << slurp(ro.stderrFile);
        } else {
            EXPECT_TRUE(contains(j, charge + "unfulfilled")) << j;
        }
        restarted.stop();
    }
    peer.stop();
}
