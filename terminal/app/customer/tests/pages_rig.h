/*
 * Builds CustomerPages on a throwaway program folder so tests can drive the pages directly or over
 * HTTP. makePages has to run first. It copies in the www tree and the ticket template, writes a
 * configuration with fixed currency and ticket settings, and loads settings and printers. It then
 * hands the pages an Environment whose pointers and callbacks lead back to this rig's fields.
 * startServer serves those pages, and printsDone waits on the spool. Tests then read cash,
 * cashWrites, lastSale, browserClears and creditCardSent to see what the pages asked the terminal
 * to do.
 */
#pragma once
// The customer pages on a test's own program folder (the shipped www and
// ticket template copied in), configuration, settings, database session and
// printers, with the terminal state they change kept here.

#include "session_fixture.h"

#include "kiostar/customer/customer_pages.h"
#include "kiostar/customer/web_server.h"
#include "kiostar/settings.h"
#include "kiostar/tickets/ticket_printing.h"
#include "kiostar/tickets/ticket_spool.h"
#include "kiostar/tickets/ticket_template.h"
#include "kiostar/xml_config.h"

#include "kv/test/qt_wait.h"

#include <QDir>
#include <QFile>

#include <filesystem>
#include <memory>

namespace kiostar::test {

class PagesRig : public SessionFixture {
protected:
    /// Builds the pages with @p printers (must outlive the rig's pages).
    void makePages(tickets::PrinterSystem& printers)
    {
        // Each call makes a fresh temporary folder, replacing any earlier one held here.
        folder = std::make_unique<kv::test::TempDir>("kiostar-pages");
        // The trailing slash is needed because relative names such as Data/Tickets are appended to
        // this string directly.
        programFolder = QString::fromStdString(folder->path()) + u'/';
        namespace fs = std::filesystem;
        fs::copy(KIOSTAR_WWW_DIR, folder->path() + "/www", fs::copy_options::recursive);
        fs::create_directories(folder->path() + "/Templates");
        fs::create_directories(folder->path() + "/XML");
        fs::create_directories(folder->path() + "/Data");
        // The source name is kTicketTemplateFile from its eleventh character on, while the
        // destination uses the full name relative to the program folder.
        fs::copy_file(std::string(KIOSTAR_TEMPLATES_DIR) + "/" + (tickets::kTicketTemplateFile + 10),
                      folder->path() + "/" + tickets::kTicketTemplateFile);
        const std::string configPath = folder->path() + "/XML/Kiostar_cfg.xml";
        // An ASSERT in a void method only returns from makePages, so the caller must check
        // HasFatalFailure before using pages.
        ASSERT_TRUE(WriteDefaultConfigIfMissing(configPath));
        config = std::make_unique<TXMLConfig>(configPath, kDefaultConfigText);
        // These fixed values make pages show "$" prices, print automatically and use ten-character
        // codes with no prefix.
        config->WriteString("global", "currency", "$");
        config->WriteBool("ticket", "auto-print", true);
        config->WriteBool("ticket", "prefix-allowed", false);
        config->WriteInteger("ticket", "code-length", 10);
        // Saved before the settings model is built, so the file on disk holds the same values as
        // this config object.
        ASSERT_TRUE(config->Save()) << config->saveError();
        settings = std::make_unique<SettingsModel>(*config, programFolder, QLocale::c());
        settings->LoadSettings();

        printing = std::make_unique<tickets::TicketPrinting>(printers);
        printing->setTemplatePath(programFolder + QString::fromLatin1(tickets::kTicketTemplateFile));
        printing->setLocale(QLocale::c());
        // An unset printer name reads as an empty string.
        printing->LoadPrinters(QString::fromStdString(config->ReadString("printer", "name", "")));
        // Held tickets go under Data/Tickets inside the program folder.
        spool = std::make_unique<tickets::TicketSpool>(printers, programFolder + QStringLiteral("Data/Tickets"));

        customer::CustomerPages::Environment env;
        env.config = config.get();
        env.settings = settings.get();
        env.session = session.get();
        env.printing = printing.get();
        env.spool = spool.get();
        env.card = &card;
        env.programFolder = programFolder;
        env.cashTotal = &cash;
        env.selectedPlan = &selectedPlan;
        env.standAlone = &standAlone;
        env.appName = &appName;
        env.appId = &appId;
        // Always reports success. A positive sale replaces lastSale and zero keeps it, so (300, 0)
        // sets cash to 300, keeps lastSale and adds one to cashWrites.
        env.setCashTotal = [this](int64_t cents, qint64 sale) {
            cash = cents;
            lastSale = sale > 0 ? sale : lastSale;
            ++cashWrites;
            return true;
        };
        env.lastCashSale = [this] { return lastSale; };
        env.clearBrowser = [this] { ++browserClears; };
        env.sendCreditCard = [this](const QString& price) { creditCardSent << price; };
        env.locale = QLocale::c();
        pages = std::make_unique<customer::CustomerPages>(std::move(env));
    }

    /// Waits until every print job handed to the spool has ended.
    bool printsDone() { return kv::test::runEventsUntil([&] { return spool->busy() == 0; }, 30000); }

    /// Starts the web server on a free loopback port.
    void startServer()
    {
        // Needs makePages first, since the server is built on *pages.
        server = std::make_unique<customer::CustomerWebServer>(*pages);
        QString error;
        // Port 0 lets the system pick a free port, which port() then reads back.
        ASSERT_TRUE(server->start(0, &error)) << error.toStdString();
        port = server->port();
    }

    // Replaces a file relative to the program folder; the directory must exist, and a failed open
    // writes nothing.
    void writeFile(const QString& relative, const QByteArray& bytes)
    {
        QFile f(programFolder + relative);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    std::unique_ptr<kv::test::TempDir> folder;
    QString programFolder;
    std::unique_ptr<TXMLConfig> config;
    std::unique_ptr<SettingsModel> settings;
    std::unique_ptr<tickets::TicketPrinting> printing;
    std::unique_ptr<tickets::TicketSpool> spool;
    customer::CardCharge card;
    std::unique_ptr<customer::CustomerPages> pages;
    std::unique_ptr<customer::CustomerWebServer> server;
    quint16 port = 0;

    int64_t cash = 0;
    int32_t selectedPlan = -1;
    bool standAlone = true;
    QString appName = QStringLiteral("VNT");
    int32_t appId = 4711;
    // Counts every setCashTotal call, including those that leave the amount unchanged.
    int cashWrites = 0;
    qint64 lastSale = 0;
    int browserClears = 0;
    QStringList creditCardSent;
};

} // namespace kiostar::test
