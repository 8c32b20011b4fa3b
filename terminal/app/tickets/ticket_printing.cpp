/*
 * Keeps the printer choice and one prepared ticket PDF between a sale and its printing.
 * LoadPrinters takes the list from the PrinterSystem given to the constructor and picks the
 * selected entry and the printer jobs go to; ComboBox_PrintersSelect changes both. PrintTicket
 * queries the accounts and invoice, renders the PDF with the current template, the injected clock
 * and the locale, and stores it with its time and first account, printing at once only when asked.
 * PrintPrepared and TakePreparedForReprint use the PDF only within kPreparedLifetime of that time,
 * and every job goes through print.
 */
#include "kiostar/tickets/ticket_printing.h"

#include "kiostar/tickets/ticket_data.h"

#include "kv/log.h"

namespace kiostar::tickets {

TicketPrinting::TicketPrinting(PrinterSystem& printers)
    : printers_(printers)
{
}

void TicketPrinting::LoadPrinters(const QString& configuredName)
{
    const PrinterList list = printers_.printers();
    names_ = list.names;
    listError_ = list.error;
    reportPrinter_ = list.defaultName;
    // Reset first, so an empty list leaves no selection (-1) and the system default as target.
    selected_ = -1;
    if (!list.error.isEmpty())
        kv::log::warning("Printer list: " + list.error.toStdString());
    if (names_.isEmpty())
        return;
    // Exact, case-sensitive match: a configured B with queues a, b, c selects entry 0.
    const qsizetype configured = configuredName.isEmpty() ? -1 : names_.indexOf(configuredName);
    selected_ = configured >= 0 ? int(configured) : 0;
    // The operator's printer, also when the system has no default printer
    // (a CUPS queue is often not the default); a configured printer that is
    // gone leaves the default.
    if (configured >= 0)
        reportPrinter_ = configuredName;
}

void TicketPrinting::ComboBox_PrintersSelect(int index)
{
    if (index < 0 || index >= names_.size())
        return;
    selected_ = index;
    reportPrinter_ = names_[index];
}

TicketPrinting::Outcome TicketPrinting::PrintTicket(QSqlDatabase db, qint64 first, qint64 last, qint64 invoiceId,
                                                    const TicketTexts& texts, bool autoPrint)
{
    // The queries come first: a database error leaves the pages of the last
    // sale dropped and nothing prepared.
    DropPrepared();
    const QList<Row> accounts = QueryReportAccounts(db, first, last);
    const QList<Row> invoice = QueryInvoice(db, invoiceId);
    receiptAccount_ = accounts.isEmpty() ? QString() : accounts.front().value(QStringLiteral("Account")).toString();
    preparedAccountId_ = accounts.isEmpty() ? 0 : accounts.front().value(QStringLiteral("ID")).toLongLong();

    const TemplateLoad layout = LoadTicketTemplate(templatePath_);
    // Logs a template problem only when it differs from the last one, so a bad template is not
    // reported on every sale.
    if (layout.problem != templateProblem_ && !layout.problem.isEmpty())
        kv::log::warning("Ticket: " + layout.problem.toStdString());
    templateProblem_ = layout.problem;
    const QDateTime now = now_();
    prepared_ = RenderTicketsPdf(layout.layout, accounts, invoice.isEmpty() ? Row{} : invoice.front(), texts, now,
                                 locale_);
    preparedAt_ = now;
    if (!autoPrint)
        return {};
    return print(QStringLiteral("Ticket"));
}

TicketPrinting::Outcome TicketPrinting::PrintPrepared()
{
    if (prepared_.isEmpty())
        return {};
    // Older than kPreparedLifetime: dropped, not printed; exactly at the lifetime it still prints.
    if (preparedAt_.secsTo(now_()) > std::chrono::duration_cast<std::chrono::seconds>(kPreparedLifetime).count()) {
        DropPrepared();
        return {};
    }
    return print(QStringLiteral("Ticket (reprint)"));
}

QByteArray TicketPrinting::TakePreparedForReprint()
{
    QByteArray pdf;
    if (!prepared_.isEmpty() &&
        preparedAt_.secsTo(now_()) <= std::chrono::duration_cast<std::chrono::seconds>(kPreparedLifetime).count())
        pdf = prepared_;
    // Drops in every case, so the PDF is handed out at most once.
    DropPrepared();
    return pdf;
}

TicketPrinting::Outcome TicketPrinting::print(const QString& title)
{
    Outcome outcome;
    if (prepared_.isEmpty())
        return outcome;
    const PrintResult r = printers_.printPdf(reportPrinter_, prepared_, title);
    outcome.printed = r.ok();
    outcome.jobId = r.jobId;
    outcome.printError = r.error;
    if (r.ok())
        kv::log::info("Ticket printed: job " + std::to_string(r.jobId));
    else
        kv::log::error("Ticket not printed: " + r.error.toStdString());
    return outcome;
}

void TicketPrinting::DropPrepared()
{
    prepared_.clear();
    preparedAt_ = {};
    receiptAccount_.clear();
    preparedAccountId_ = 0;
}

} // namespace kiostar::tickets
