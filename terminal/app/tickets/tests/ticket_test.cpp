// The ticket template, its fields, the PDF tickets and the printing logic
// (with a recording printer; CUPS itself is in cups_test.cpp).

#include "pdf_text.h"
#include "session_fixture.h"

#include "kiostar/tickets/ticket_data.h"
#include "kiostar/tickets/ticket_printing.h"

#include <QFile>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kiostar::tickets;
using kiostar::test::pdfText;

namespace {

// Directory of the shipped .fr3 templates, set at build time by the KIOSTAR_TEMPLATES_DIR
// definition.
const QString kTemplates = QStringLiteral(KIOSTAR_TEMPLATES_DIR);

class RecordingPrinters : public PrinterSystem {
public:
    PrinterList list;
    QString failWith;
    struct Job {
        QString printer;
        QByteArray pdf;
    };
    std::vector<Job> jobs;
    PrinterList printers() override { return list; }
    PrintResult printPdf(const QString& printer, const QByteArray& pdf, const QString&) override
    {
        if (!failWith.isEmpty())
            return {0, failWith};
        jobs.push_back({printer, pdf});
        return {int(jobs.size()), {}};
    }
};

// Builds an accounts-dataset row; an invalid expire becomes a null value, which FormatValue turns
// into empty text.
Row account(const QString& code, const QString& plan, double price, const QDateTime& expire)
{
    return Row{{"Account", code}, {"Description", plan}, {"Price", price},
               {"Expire", expire.isValid() ? QVariant(expire) : QVariant()}};
}

} // namespace

TEST(Template, ShippedTemplatesLoadWithHeaderAndFooterItems)
{
    // Both shipped templates must load cleanly and contain the items Memo43 and Memo44.
    for (const char* name : {"Accounts - Tickets - Default.fr3", "Accounts - Tickets - Receipt Roll.fr3"}) {
        const TemplateLoad load = LoadTicketTemplate(kTemplates + u'/' + QString::fromLatin1(name));
        EXPECT_TRUE(load.problem.isEmpty()) << name << ": " << load.problem.toStdString();
        TicketTemplate t = load.layout;
        EXPECT_NE(t.item(QStringLiteral("Memo43")), nullptr) << name;
        EXPECT_NE(t.item(QStringLiteral("Memo44")), nullptr) << name;
    }
    const TemplateLoad a4 = LoadTicketTemplate(kTemplates + QStringLiteral("/Accounts - Tickets - Default.fr3"));
    EXPECT_EQ(TicketsPerPage(a4.layout), 9);  // three across, three down
    EXPECT_EQ(a4.layout.columns, 3);
}

// Each case overwrites the same file (Truncate) and must yield a problem naming the reason and a
// layout with as many items as the built-in one, showing it fell back.
TEST(Template, BadTemplatesFallBackToTheBuiltInLayoutAndSayWhy)
{
    // The first three break a field placeholder (unknown field, unknown dataset, unclosed
    // bracket), the next two the geometry (a ticket 260 wide on A4, a page with no height), the
    // last two the XML itself.
    const struct {
        const char* xml;
        const char* reason;
    } cases[] = {
        {"<ticket-template><page size=\"A4\"/><ticket width=\"60\" height=\"80\"><item name=\"a\" x=\"0\" y=\"0\" "
         "width=\"10\" height=\"5\">[Reportdb_Accounts.\"Nope\"]</item></ticket></ticket-template>",
         "has no field \"Nope\""},
        {"<ticket-template><page size=\"A4\"/><ticket width=\"60\" height=\"80\"><item name=\"a\" x=\"0\" y=\"0\" "
         "width=\"10\" height=\"5\">[Other.\"Account\"]</item></ticket></ticket-template>",
         "unknown dataset"},
        {"<ticket-template><page size=\"A4\"/><ticket width=\"60\" height=\"80\"><item name=\"a\" x=\"0\" y=\"0\" "
         "width=\"10\" height=\"5\">[Reportdb_Accounts.\"Account\"</item></ticket></ticket-template>",
         "not written"},
        {"<ticket-template><page size=\"A4\"/><ticket width=\"260\" height=\"80\"/></ticket-template>", "does not fit"},
        {"<ticket-template><page width=\"80\"/><ticket width=\"60\" height=\"80\"/></ticket-template>", "no height"},
        {"<ticket", "not XML"},
        {"<report/>", "no <ticket-template>"},
    };
    kv::test::TempDir dir("kv-ticket");
    for (const auto& c : cases) {
        const QString path = QString::fromStdString(dir.file("t.fr3"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.xml);
        f.close();
        const TemplateLoad load = LoadTicketTemplate(path);
        EXPECT_TRUE(load.problem.contains(QString::fromLatin1(c.reason))) << c.xml << "\n" << load.problem.toStdString();
        EXPECT_EQ(load.layout.items.size(), BuiltInTicketTemplate().items.size());
    }
    // A file that does not exist is reported separately, with a problem starting no ticket
    // template.
    const TemplateLoad missing = LoadTicketTemplate(QString::fromStdString(dir.file("none.fr3")));
    EXPECT_TRUE(missing.problem.startsWith(QStringLiteral("no ticket template")));
}

// Each case expands one text with the account and invoice rows, the clock and a locale; every real
// placeholder must also pass CheckFields.
TEST(Fields, ValuesAreFormattedAsTheTemplateAsks)
{
    const QDateTime expire(QDate(2027, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // Quota exceeds 32 bits to show that integers print whole and without group separators.
    const Row acc{{"Account", "ABC123"}, {"Price", 5.0}, {"Expire", expire}, {"UnlimitedTime", true},
                  {"Quota", qint64(5368709120)}};
    // Total 12.345 with format 0.00 must round to two decimals, 12.35.
    const Row inv{{"InvoiceNumber", "7/2026"}, {"Total", 12.345}};
    const QDateTime now(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC);
    // German uses a comma as the decimal separator, so 5.0 at 0.00 gives 5,00.
    const QLocale german(QLocale::German);
    const struct {
        const char* text;
        QLocale locale;
        const char* expected;
    } cases[] = {
        {"[Reportdb_Accounts.\"Account\"]", QLocale::c(), "ABC123"},
        {"Price: [Reportdb_Accounts.\"Price\":0.00]", QLocale::c(), "Price: 5.00"},
        {"[Reportdb_Accounts.\"Price\":0.00]", german, "5,00"},
        {"[ReportDB_Invoice.\"Total\":0.00] [ReportDB_Invoice.\"InvoiceNumber\"]", QLocale::c(), "12.35 7/2026"},
        {"[Reportdb_Accounts.\"Quota\"]", QLocale::c(), "5368709120"},
        {"[Reportdb_Accounts.\"UnlimitedTime\"]", QLocale::c(), "True"},
        {"[Reportdb_Accounts.\"Expire\":yyyy]", QLocale::c(), "2027"},
        {"[Reportdb_Accounts.\"GroupPlanID\"]", QLocale::c(), ""},   // not in the row: empty
        {"[Date:yyyy-MM]", QLocale::c(), "2026-12"},
        {"100% [sic]", QLocale::c(), "100% [sic]"},
    };
    for (const auto& c : cases) {
        QString error;
        // 100% [sic] is not a field, so its leftover [ would fail CheckFields, while ExpandFields
        // copies it unchanged.
        if (QString::fromUtf8(c.text) != QLatin1String("100% [sic]")) {
            EXPECT_TRUE(CheckFields(QString::fromUtf8(c.text), &error)) << c.text << error.toStdString();
        }
        EXPECT_EQ(ExpandFields(QString::fromUtf8(c.text), acc, inv, now, c.locale).toStdString(), c.expected) << c.text;
    }
}

TEST(Render, TicketsCarryCodePlanPriceExpiryHeaderAndFooterThreeAcross)
{
    const TemplateLoad load = LoadTicketTemplate(kTemplates + QStringLiteral("/Accounts - Tickets - Default.fr3"));
    ASSERT_TRUE(load.problem.isEmpty());
    const QDateTime expire(QDate(2027, 1, 31), QTime(12, 0), Qt::UTC);
    QList<Row> accounts;
    // Ten accounts against nine tickets per page give two pages, the second holding CODE9XY alone.
    for (int i = 0; i < 10; ++i)
        accounts << account(QStringLiteral("CODE%1XY").arg(i), QStringLiteral("One hour"), 2.5, expire);
    TicketTexts texts{{QStringLiteral("Welcome to the Harbour Cafe")}, {QStringLiteral("Thank you, come again")}};
    int pages = 0;
    const std::string text = pdfText(
        RenderTicketsPdf(load.layout, accounts, Row{{"InvoiceNumber", "42/2026"}}, texts, QDateTime::currentDateTime(),
                         QLocale::c()),
        &pages);
    EXPECT_EQ(pages, 2) << text;   // nine per page
    for (const char* expected : {"CODE0XY", "CODE9XY", "One hour", "Price: 2.50", "Valid until:", "2027",
                                 "Welcome to the Harbour Cafe", "Thank you, come again", "Invoice 42/2026"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // Three across: the first row of the page holds codes 0, 1 and 2 on one line.
    EXPECT_NE(text.find("CODE0XY"), std::string::npos);
    // Start of the line holding CODE0XY: the newline before it plus one, or 0 when it is on the
    // first line, since npos + 1 wraps to 0.
    const auto line = text.substr(text.rfind('\n', text.find("CODE0XY")) + 1);
    EXPECT_NE(line.substr(0, line.find('\n')).find("CODE2XY"), std::string::npos) << text;

    // No accounts render no PDF at all.
    EXPECT_TRUE(RenderTicketsPdf(load.layout, {}, {}, texts, QDateTime::currentDateTime(), QLocale::c()).isEmpty());
}

TEST(Render, MissingTemplatePrintsTheBuiltInLayout)
{
    // An unreadable template still yields a layout, the built-in one, so printing goes on.
    const TemplateLoad load = LoadTicketTemplate(QStringLiteral("/nonexistent/ticket.fr3"));
    ASSERT_FALSE(load.problem.isEmpty());
    const std::string text =
        pdfText(RenderTicketsPdf(load.layout, {account("ZZ99ZZ99", "Day pass", 10, {})}, {},
                                 {{"Head"}, {"Foot"}}, QDateTime::currentDateTime(), QLocale::c()));
    // A price of 10 prints as Price: 10.00 in the built-in layout.
    for (const char* expected : {"ZZ99ZZ99", "Day pass", "Price: 10.00", "Head", "Foot"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST(Printers, LoadPrintersSelectsTheConfiguredPrinterAndRoutesTickets)
{
    // Each case gives the queue names, the system default, the configured name, and the expected
    // selection index and target printer.
    const struct {
        QStringList names;
        QString defaultName;
        QString configured;
        int selected;
        QString reportPrinter;
    } cases[] = {
        {{"a", "b", "c"}, "a", "b", 1, "b"},       // configured, not the default
        {{"a", "b", "c"}, "b", "b", 1, "b"},       // configured is the default: untouched
        {{"a", "b", "c"}, "c", "gone", 0, "c"},    // configured printer gone: entry 0, default kept
        {{"a", "b", "c"}, "c", "B", 0, "c"},       // names are compared with their case
        {{"a", "b"}, "", "b", 1, "b"},             // no default: the configured one still gets the tickets
        {{"a", "b"}, "a", "", 0, "a"},
        {{}, "", "b", -1, ""},                     // no printers
    };
    // A fresh fake and TicketPrinting per case, so no state carries over.
    for (const auto& c : cases) {
        RecordingPrinters printers;
        printers.list = {c.names, c.defaultName, {}};
        TicketPrinting printing(printers);
        printing.LoadPrinters(c.configured);
        EXPECT_EQ(printing.printerNames(), c.names);
        EXPECT_EQ(printing.selectedIndex(), c.selected) << c.configured.toStdString();
        EXPECT_EQ(printing.reportPrinter(), c.reportPrinter) << c.configured.toStdString();
    }
    RecordingPrinters printers;
    printers.list = {{"a", "b"}, "a", {}};
    TicketPrinting printing(printers);
    printing.LoadPrinters({});
    // Choosing entry 1 moves the target to b; index 7 is out of range and leaves it on b.
    printing.ComboBox_PrintersSelect(1);
    EXPECT_EQ(printing.reportPrinter(), QStringLiteral("b"));
    printing.ComboBox_PrintersSelect(7);
    EXPECT_EQ(printing.reportPrinter(), QStringLiteral("b"));
}

// Each test starts with one plan (Two hours, price 4, ExpireIn 30), one ticket account sold from
// it, a single default printer named tickets, the shipped A4 template, and a clock that reads the
// member now, so a test moves time by assigning now.
class PrintTicketTest : public kiostar::test::SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // Stops when the base skipped the test (no backend) or failed, since there is no session
        // to use.
        if (IsSkipped() || HasFatalFailure())
            return;
        planId = addPlan({{"Description", "Two hours"}, {"Price", 4.0}, {"ExpireIn", 30}});
        kiostar::db::TicketSale sale;
        sale.selectedPlan = int(planId);
        sale.codeLength = 10;
        sale.appName = QStringLiteral("VNT");
        sale.appId = 7;
        session->GenerateTicketAccount(sale);
        printers.list = {{"tickets"}, "tickets", {}};
        printing.setTemplatePath(kTemplates + QStringLiteral("/Accounts - Tickets - Default.fr3"));
        printing.setClock([this] { return now; });
        printing.setLocale(QLocale::c());
    }
    qint64 planId = 0;
    RecordingPrinters printers;
    // Declared after printers, so the fake exists before TicketPrinting keeps it.
    TicketPrinting printing{printers};
    QDateTime now = QDateTime::currentDateTime();
    TicketTexts texts{{"Header text"}, {"Footer text"}};
};

TEST_F(PrintTicketTest, OneAccountAutomaticallyPrinted)
{
    printing.LoadPrinters({});
    const qint64 id = session->NewAccountID();
    // first and last are the same ID, so the range holds just the new account; true prints at
    // once.
    const auto outcome = printing.PrintTicket(session->database(), id, id, session->NewInvoiceID(), texts, true);
    EXPECT_TRUE(outcome.printed);
    EXPECT_EQ(printing.ReceiptAccount(), session->NewAccountCode());
    ASSERT_EQ(printers.jobs.size(), 1u);
    EXPECT_EQ(printers.jobs[0].printer, QStringLiteral("tickets"));
    const std::string text = pdfText(printers.jobs[0].pdf);
    // The expected year is that of now plus 30 days in local time, matching the plan's ExpireIn.
    for (const std::string& expected : {session->NewAccountCode().toStdString(), std::string("Two hours"),
                                       std::string("Price: 4.00"), std::string("Header text"),
                                       std::string("Footer text"),
                                       now.addDays(30).toLocalTime().date().toString("yyyy").toStdString()})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The invoice line reads Invoice, the invoice ID and a slash.
    EXPECT_NE(text.find("Invoice " + QString::number(session->NewInvoiceID()).toStdString() + "/"), std::string::npos)
        << text;
}

TEST_F(PrintTicketTest, WithoutAutomaticPrintingOnlyTheReprintPrintsOnceThenExpires)
{
    const qint64 id = session->NewAccountID();
    // Without autoPrint the PDF is only prepared; PrintPrepared then sends it.
    EXPECT_FALSE(printing.PrintTicket(session->database(), id, id, session->NewInvoiceID(), texts, false).printed);
    EXPECT_TRUE(printers.jobs.empty());
    EXPECT_TRUE(printing.PrintPrepared().printed);
    EXPECT_EQ(printers.jobs.size(), 1u);
    // Left on the receipt longer than the lifetime: no longer printable.
    now = now.addSecs(TicketPrinting::kPreparedLifetime.count() * 60 + 1);
    EXPECT_FALSE(printing.PrintPrepared().printed);
    EXPECT_FALSE(printing.hasPrepared());
    EXPECT_EQ(printers.jobs.size(), 1u);
}

TEST_F(PrintTicketTest, EmptyRangePreparesNothingAndFailuresAreReported)
{
    // IDs with no accounts render nothing, so there is no receipt code, nothing prepared and no
    // job.
    EXPECT_FALSE(printing.PrintTicket(session->database(), 9999, 9999, 9999, texts, true).printed);
    EXPECT_TRUE(printing.ReceiptAccount().isEmpty());
    EXPECT_FALSE(printing.hasPrepared());
    EXPECT_TRUE(printers.jobs.empty());

    // A failing printer: the error comes back in the outcome, while the prepared PDF and receipt
    // code stay until DropPrepared.
    printers.failWith = QStringLiteral("printer on fire");
    const qint64 id = session->NewAccountID();
    const auto outcome = printing.PrintTicket(session->database(), id, id, session->NewInvoiceID(), texts, true);
    EXPECT_FALSE(outcome.printed);
    EXPECT_EQ(outcome.printError, QStringLiteral("printer on fire"));
    EXPECT_EQ(printing.ReceiptAccount(), session->NewAccountCode());   // the receipt still shows the code
    printing.DropPrepared();
    EXPECT_FALSE(printing.hasPrepared());
    EXPECT_TRUE(printing.ReceiptAccount().isEmpty());
}
