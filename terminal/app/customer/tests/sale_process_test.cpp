// Kiostar.exe itself, killed during a sale: while printing hangs (the
// customer already has the receipt with the code, the sold ticket waits on
// disk, and the next start prints it without selling or charging anything
// again), and at each step between the sale's marker and its ticket on disk
// (the next start finishes or drops the sale: one account or none, the
// credit spent once or kept, the ticket printed once).

#include "http_client.h"
#include "pdf_text.h"
#include "terminal_process.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/atomic_file.h"
#include "kv/test/cupsd.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kv::test::slurp;

namespace {

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

using kiostar::test::sqlValue;

// A program folder with kdb-server (one plan of 2.00), a private cupsd whose
// queue writes PDF files, automatic printing on it, and 5.00 inserted.
struct SaleRig {
    kiostar::test::TerminalFolder folder{"kiostar-sale-kill", {"Kiostar.exe", "DBServerDefaults.ini"}};
    kiostar::test::KdbWithAdmin db;
    kv::test::CupsServer cups;
    std::string plan;
    std::string out;   // the queue's PDF file
    std::string program = folder.program;

    // Fails or skips the calling test (check HasFatalFailure, IsSkipped).
    void setUp()
    {
        kiostar::test::coreApp("sale_process_test");
        ASSERT_NO_FATAL_FAILURE(db.start(folder));
        if (::testing::Test::IsSkipped())
            return;
        plan = db.addPlan("Hour", 2);
        ASSERT_NE(plan, "<error>");

        if (!cups.start())
            KV_SERVICE_UNAVAILABLE(cups.error());
        out = cups.dir() + "/ticketq.pdf";
        ASSERT_NO_FATAL_FAILURE(kiostar::test::addPdfQueue(cups, "ticketq", out));
        folder.env["CUPS_SERVER"] = cups.socketPath();

        const std::string configPath = program + "/XML/Kiostar_cfg.xml";
        ASSERT_TRUE(kiostar::WriteDefaultConfigIfMissing(configPath));
        kiostar::TXMLConfig config(configPath, kiostar::kDefaultConfigText);
        config.WriteString("global", "currency", "$");
        config.WriteBool("ticket", "auto-print", true);
        config.WriteString("printer", "name", "ticketq");
        config.WriteString("cc-talk", "port", "");
        ASSERT_TRUE(config.Save()) << config.saveError();
        std::ofstream(program + "/Data/CashTotal") << "500\n";
    }

    // Starts Kiostar.exe logging to @p logName (with @p extraEnv) and waits
    // for its customer pages.
    void startTerminal(kv::test::ChildProcess& terminal, const std::string& logName,
                       const std::map<std::string, std::string>& extraEnv = {})
    {
        kv::test::ChildProcess::Options o;
        o.env = folder.env;
        o.env.insert(extraEnv.begin(), extraEnv.end());
        o.stderrFile = folder.dir.file(logName);
        ASSERT_TRUE(terminal.start({folder.dir.file("bin/Kiostar.exe")}, o));
        ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(logName), "Price plans read: 1"); }, 60s))
            << log(logName);
        ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(logName), "Customer pages on"); }, 30s))
            << log(logName);
    }

    std::string log(const std::string& name) { return slurp(folder.dir.file(name)); }

    kiostar::test::HttpAnswer buy()
    {
        return kiostar::test::httpGet(quint16(folder.webPort),
                                      QByteArray("/ppbuy?selected=") + QByteArray::fromStdString(plan));
    }

    std::string cashFile() { return slurp(program + "/Data/CashTotal"); }

    // Jobs the queue has had, finished or not.
    int jobCount()
    {
        std::string listed;
        cups.run({"lpstat", "-W", "all", "-o", "ticketq"}, &listed);
        int n = 0;
        for (std::size_t at = listed.find("ticketq-"); at != std::string::npos; at = listed.find("ticketq-", at + 1))
            ++n;
        return n;
    }

    std::string printedText()
    {
        const std::string pdf = slurp(out);
        return pdf.empty() ? std::string() : kiostar::test::pdfText(QByteArray::fromStdString(pdf));
    }
};

} // namespace

TEST(SaleProcess, KilledDuringAHungPrintTheSoldTicketIsPrintedAtTheNextStartAndNothingIsChargedAgain)
{
    SaleRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp());
    if (IsSkipped())
        return;
    const std::string& program = rig.program;
    kiostar::db::DbSession& admin = *rig.db.admin;
    kv::test::CupsServer& cups = rig.cups;
    auto log = [&] { return rig.log("first.log") + rig.log("second.log"); };

    kv::test::ChildProcess terminal;
    ASSERT_NO_FATAL_FAILURE(rig.startTerminal(terminal, "first.log"));

    // The print service stops answering; the customer buys.
    ASSERT_EQ(::kill(cups.pid(), SIGSTOP), 0);
    const kiostar::test::HttpAnswer receipt = rig.buy();
    ASSERT_EQ(receipt.status, 200) << log();
    const std::string code = sqlValue(admin, "SELECT Account FROM Accounts");
    ASSERT_GE(code.size(), 8u) << code;
    EXPECT_TRUE(receipt.body.contains(QByteArray::fromStdString(code)));
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Sale: ticket " + code); }, 10s)) << log();
    EXPECT_TRUE(contains(log(), "price 2.00, paid in cash: cash total 5.00 before, 0.00 after")) << log();
    EXPECT_EQ(rig.cashFile().substr(0, 1), "0");
    ASSERT_EQ(QDir(QString::fromStdString(program + "/Data/Tickets")).entryList({"ticket-*.pdf"}).size(), 1);
    EXPECT_FALSE(fs::exists(program + "/Data/SaleInProgress")) << "the sale finished: its marker is gone";

    // Killed while the job hangs; the print service comes back.
    terminal.stop(SIGKILL);
    ASSERT_EQ(::kill(cups.pid(), SIGCONT), 0);

    kv::test::ChildProcess again;
    ASSERT_NO_FATAL_FAILURE(rig.startTerminal(again, "second.log"));
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "printed: job"); }, 90s)) << log();
    EXPECT_TRUE(contains(log(), "was sold but not printed: printing it again")) << log();
    std::string text;
    EXPECT_TRUE(kv::test::waitFor([&] {
        text = rig.printedText();
        return contains(text, code);
    }, 60s)) << text << slurp(cups.errorLogPath());
    EXPECT_TRUE(kv::test::waitFor([&] {
        return QDir(QString::fromStdString(program + "/Data/Tickets")).entryList({"ticket-*.pdf"}).isEmpty();
    }, 10s));
    EXPECT_EQ(sqlValue(admin, "SELECT COUNT(*) FROM Accounts"), "1");
    EXPECT_EQ(sqlValue(admin, "SELECT COUNT(*) FROM Invoices"), "1");
    EXPECT_EQ(rig.cashFile().substr(0, 1), "0");
    again.stop();
}

// The terminal ends at a step of a cash sale (as on a power cut), a coin of
// 1.00 is credited before the next start, and that start settles the sale.
struct KillStep {
    const char* step;
    bool committed;
    const char* cashAfter;   // first line of Data/CashTotal once settled
};

void PrintTo(const KillStep& k, std::ostream* os)
{
    *os << k.step;
}

class SaleKilled : public ::testing::TestWithParam<KillStep> {};

TEST_P(SaleKilled, TheNextStartFinishesOrDropsTheSaleOnce)
{
    const KillStep& k = GetParam();
    SaleRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp());
    if (IsSkipped())
        return;
    kiostar::db::DbSession& admin = *rig.db.admin;
    auto log = [&] { return rig.log("first.log") + rig.log("second.log"); };

    kv::test::ChildProcess terminal;
    ASSERT_NO_FATAL_FAILURE(rig.startTerminal(terminal, "first.log", {{"KIOSTAR_TEST_KILL_SALE_AT", k.step}}));
    const kiostar::test::HttpAnswer killed = rig.buy();
    EXPECT_EQ(killed.status, 0) << "no answer from a terminal killed mid-sale";
    const int status = terminal.wait(30s);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << log();
    ASSERT_TRUE(fs::exists(rig.program + "/Data/SaleInProgress"));
    EXPECT_EQ(rig.jobCount(), 0);

    // A coin credited after the stop (here: straight into the file, as the
    // acceptors' write would) is never taken by the sale.
    std::string cash = rig.cashFile();
    const std::string before = cash.substr(0, cash.find('\n'));
    EXPECT_EQ(before, k.step == std::string("after-cash") ? "0" : "500");
    cash.replace(0, before.size(), std::to_string(std::stoll(before) + 100));
    ASSERT_TRUE(kv::writeFileAtomic(rig.program + "/Data/CashTotal", cash, 0600));

    kv::test::ChildProcess again;
    ASSERT_NO_FATAL_FAILURE(rig.startTerminal(again, "second.log"));
    EXPECT_TRUE(kv::test::waitFor([&] { return !fs::exists(rig.program + "/Data/SaleInProgress"); }, 30s)) << log();
    const std::string code = sqlValue(admin, "SELECT Account FROM Accounts");
    EXPECT_EQ(sqlValue(admin, "SELECT COUNT(*) FROM Accounts"), k.committed ? "1" : "0");
    EXPECT_EQ(sqlValue(admin, "SELECT COUNT(*) FROM Invoices"), k.committed ? "1" : "0");
    EXPECT_EQ(rig.cashFile().substr(0, rig.cashFile().find('\n')), k.cashAfter) << log();
    if (k.committed) {
        EXPECT_TRUE(contains(log(), "Unfinished sale settled: the sale of ticket " + code)) << log();
        std::string text;
        EXPECT_TRUE(kv::test::waitFor([&] {
            text = rig.printedText();
            return contains(text, code);
        }, 60s)) << text << log();
        EXPECT_TRUE(kv::test::waitFor([&] { return contains(log(), "printed: job"); }, 30s)) << log();
    } else {
        EXPECT_TRUE(contains(log(), "did not commit before the terminal stopped")) << log();
    }
    // A third start has nothing left to settle or print.
    again.stop();
    kv::test::ChildProcess third;
    ASSERT_NO_FATAL_FAILURE(rig.startTerminal(third, "third.log"));
    EXPECT_FALSE(contains(rig.log("third.log"), "Unfinished sale")) << rig.log("third.log");
    EXPECT_EQ(rig.jobCount(), k.committed ? 1 : 0);
    third.stop();
}

INSTANTIATE_TEST_SUITE_P(Steps, SaleKilled,
                         ::testing::Values(KillStep{"before-commit", false, "600"},
                                           KillStep{"after-commit", true, "100"},
                                           KillStep{"after-cash", true, "100"}),
                         [](const ::testing::TestParamInfo<KillStep>& i) {
                             std::string name = i.param.step;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });
