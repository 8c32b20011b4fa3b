// The printer list and ticket jobs on a private cupsd with a PDF queue that
// writes into a file.

#include "pdf_text.h"

#include "kiostar/tickets/printers.h"
#include "kiostar/tickets/ticket_render.h"

#include "kv/test/cupsd.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kiostar::tickets;

namespace {

// Text of the PDF the file queue wrote, as pdftotext lays it out; the exit status is ignored, so a
// file not yet written gives empty text and the polling below simply tries again.
std::string fileText(const std::string& path)
{
    std::string text;
    kv::test::runCommand({"pdftotext", "-layout", path, "-"}, &text);
    return text;
}

} // namespace

TEST(Cups, ListsQueuesWithTheDefaultAndPrintsTicketsIntoTheQueue)
{
    kv::test::CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    // Done before makeCupsPrinters, on a fresh server that has no queues yet, as the empty list
    // checked next shows.
    cups.applyToThisProcess();
    auto printers = makeCupsPrinters();
    EXPECT_TRUE(printers->printers().names.isEmpty());

    const std::string out = cups.dir() + "/ticketq.pdf";
    std::string log;
    // Both queues use the generic PDF driver with a file URI: ticketq writes into out, other into
    // /dev/null, and other is then made the default so the default differs from the queue the
    // ticket goes to.
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "ticketq", "-E", "-v", "file://" + out, "-m",
                        "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"}, &log), 0) << log;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "other", "-E", "-v", "file:///dev/null", "-m",
                        "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"}, &log), 0) << log;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-d", "other"}, &log), 0) << log;

    const PrinterList list = printers->printers();
    EXPECT_TRUE(list.error.isEmpty()) << list.error.toStdString();
    EXPECT_TRUE(list.names.contains(QStringLiteral("ticketq")));
    EXPECT_TRUE(list.names.contains(QStringLiteral("other")));
    EXPECT_EQ(list.defaultName, QStringLiteral("other"));

    const QByteArray pdf = RenderTicketsPdf(BuiltInTicketTemplate(),
                                            {Row{{"Account", "PRINTED42"}, {"Description", "Week pass"}, {"Price", 9.5}}},
                                            {}, {{"Top"}, {"Bottom"}}, QDateTime::currentDateTime(), QLocale::c());
    const PrintResult r = printers->printPdf(QStringLiteral("ticketq"), pdf, QStringLiteral("Ticket"));
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    std::string text;
    // The job completes after printPdf returns, so the output is polled for up to a minute; on
    // timeout the text and the server's error log are shown.
    EXPECT_TRUE(kv::test::waitFor([&] {
        text = fileText(out);
        return text.find("PRINTED42") != std::string::npos;
    }, std::chrono::seconds(60))) << text << kv::test::slurp(cups.errorLogPath());
    for (const char* expected : {"Week pass", "Price: 9.50", "Top", "Bottom"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

    // An unknown queue must fail with a message.
    const PrintResult missing = printers->printPdf(QStringLiteral("nosuchqueue"), pdf, QStringLiteral("Ticket"));
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error.isEmpty());
}
