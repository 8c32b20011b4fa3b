// Kiostar.exe itself, killed while printing hangs: the customer already has
// the receipt with the code, the sold ticket waits on disk, and the next
// start prints it without selling or charging anything again.

#include "http_client.h"
#include "pdf_text.h"
#include "terminal_process.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/test/cupsd.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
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

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "sale_process_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

using kiostar::test::sqlValue;

TEST(SaleProcess, KilledDuringAHungPrintTheSoldTicketIsPrintedAtTheNextStartAndNothingIsChargedAgain)
{
    app();
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    kiostar::test::TerminalFolder folder("kiostar-sale-kill", {"Kiostar.exe", "DBServerDefaults.ini"});
    kv::test::TempDir& dir = folder.dir;
    const std::string& program = folder.program;
    const int webPort = folder.webPort;
    std::map<std::string, std::string>& env = folder.env;

    // The database server with one plan.
    const kiostar::db::InstallDefaults login =
        kiostar::db::readInstallDefaults(QString::fromStdString(dir.file("bin/DBServerDefaults.ini")));
    ASSERT_TRUE(login.valid);
    kv::test::ChildProcess dbServer;
    ASSERT_NO_FATAL_FAILURE(kiostar::test::startKdbServer(folder, login, dbServer));
    if (IsSkipped())
        return;
    auto store = kiostar::db::makeRegistryStore();
    auto codec = kiostar::db::makeSecretBox();
    kiostar::db::DbSession admin(*store, *codec, login);
    ASSERT_TRUE(admin.LoadDBSettings()) << admin.lastError().toStdString();
    ASSERT_TRUE(admin.ConnectDB()) << admin.lastError().toStdString();
    const std::string plan = sqlValue(admin, "INSERT INTO PricePlans (Description, Price) VALUES ('Hour', 2) RETURNING ID");
    ASSERT_NE(plan, "<error>");

    // The printer: a private cupsd whose queue writes PDF files.
    kv::test::CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    const std::string out = cups.dir() + "/ticketq.pdf";
    ASSERT_NO_FATAL_FAILURE(kiostar::test::addPdfQueue(cups, "ticketq", out));
    env["CUPS_SERVER"] = cups.socketPath();

    // The terminal's settings: automatic printing on ticketq, 5.00 inserted.
    {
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

    kv::test::ChildProcess terminal;
    kv::test::ChildProcess::Options o;
    o.env = env;
    o.stderrFile = dir.file("first.log");
    ASSERT_TRUE(terminal.start({dir.file("bin/Kiostar.exe")}, o));
    auto log = [&] { return slurp(o.stderrFile); };
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Price plans read: 1"); }, 60s)) << log();
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Customer pages on"); }, 30s)) << log();

    // The print service stops answering; the customer buys.
    ASSERT_EQ(::kill(cups.pid(), SIGSTOP), 0);
    const kiostar::test::HttpAnswer receipt =
        kiostar::test::httpGet(quint16(webPort), QByteArray("/ppbuy?selected=") + QByteArray::fromStdString(plan));
    ASSERT_EQ(receipt.status, 200) << log();
    const std::string code = sqlValue(admin, "SELECT Account FROM Accounts");
    ASSERT_GE(code.size(), 8u) << code;
    EXPECT_TRUE(receipt.body.contains(QByteArray::fromStdString(code)));
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "Sale: ticket " + code); }, 10s)) << log();
    EXPECT_TRUE(contains(log(), "price 2.00, paid in cash: cash total 5.00 before, 0.00 after")) << log();
    EXPECT_EQ(slurp(program + "/Data/CashTotal").substr(0, 1), "0");
    ASSERT_EQ(QDir(QString::fromStdString(program + "/Data/Tickets")).entryList({"ticket-*.pdf"}).size(), 1);

    // Killed while the job hangs; the print service comes back.
    terminal.stop(SIGKILL);
    ASSERT_EQ(::kill(cups.pid(), SIGCONT), 0);

    kv::test::ChildProcess again;
    o.stderrFile = dir.file("second.log");
    ASSERT_TRUE(again.start({dir.file("bin/Kiostar.exe")}, o));
    ASSERT_TRUE(kv::test::waitFor([&] { return contains(log(), "printed: job"); }, 90s)) << log();
    EXPECT_TRUE(contains(log(), "was sold but not printed: printing it again")) << log();
    std::string text;
    EXPECT_TRUE(kv::test::waitFor([&] {
        text = slurp(out).empty() ? std::string() : kiostar::test::pdfText(QByteArray::fromStdString(slurp(out)));
        return contains(text, code);
    }, 60s)) << text << slurp(cups.errorLogPath());
    EXPECT_TRUE(kv::test::waitFor([&] {
        return QDir(QString::fromStdString(program + "/Data/Tickets")).entryList({"ticket-*.pdf"}).isEmpty();
    }, 10s));
    EXPECT_EQ(sqlValue(admin, "SELECT COUNT(*) FROM Accounts"), "1");
    EXPECT_EQ(sqlValue(admin, "SELECT COUNT(*) FROM Invoices"), "1");
    EXPECT_EQ(slurp(program + "/Data/CashTotal").substr(0, 1), "0");
    again.stop();
}
