#pragma once
// Ticket printing of the terminal (the report Report_Accounts): the printer
// list of the "Print Setup" page and which printer the tickets go to
// (LoadPrinters, ComboBox_PrintersSelect), and PrintTicket, which prepares
// the tickets of a range of accounts and prints them when automatic
// printing is on. The prepared pages stay for one reprint from the receipt
// page, at most kPreparedLifetime; they carry the account's only
// credential, so the customer pages drop them once the customer leaves the
// receipt.
//
// GUI thread only; printing blocks until the spooler has the job.

#include "kiostar/tickets/printers.h"
#include "kiostar/tickets/ticket_render.h"

#include <QDateTime>
#include <QLocale>
#include <QSqlDatabase>

#include <chrono>
#include <functional>

namespace kiostar::tickets {

class TicketPrinting {
public:
    static constexpr std::chrono::minutes kPreparedLifetime{5};

    /// @p printers must outlive this object.
    explicit TicketPrinting(PrinterSystem& printers);

    /// The template file (ProgramFolder + kTicketTemplateFile).
    void setTemplatePath(const QString& path) { templatePath_ = path; }
    void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
    void setLocale(const QLocale& locale) { locale_ = locale; }

    /// Fills the printer list and selects @p configuredName (the
    /// configuration's printer/name) when the list holds it, else entry 0.
    /// The tickets go to the configured printer when the system has it,
    /// otherwise to the system's default.
    void LoadPrinters(const QString& configuredName);
    const QStringList& printerNames() const { return names_; }
    /// The list's selected entry; -1 while the list is empty.
    int selectedIndex() const { return selected_; }
    /// Where the tickets go (empty: the system's default).
    const QString& reportPrinter() const { return reportPrinter_; }
    /// What went wrong reading the printer list (empty when nothing did).
    const QString& printerListError() const { return listError_; }
    /// The operator picked entry @p index of the list.
    void ComboBox_PrintersSelect(int index);

    struct Outcome {
        bool printed = false;
        int jobId = 0;
        QString printError;   ///< printing was asked for and failed
    };
    /// Prepares the tickets of the accounts @p first..@p last with invoice
    /// @p invoiceId and prints them when @p autoPrint. Database errors throw
    /// (nothing is prepared then); a printing failure is in the outcome.
    Outcome PrintTicket(QSqlDatabase db, qint64 first, qint64 last, qint64 invoiceId, const TicketTexts& texts,
                        bool autoPrint);
    /// Prints the prepared pages once more; nothing (printed false, no
    /// error) when none are prepared or they are older than kPreparedLifetime.
    Outcome PrintPrepared();
    /// The prepared pages for one more print, which forgets them; empty when
    /// none are prepared or they are older than kPreparedLifetime.
    QByteArray TakePreparedForReprint();
    /// The account ID of the first prepared ticket (0: none).
    qint64 preparedAccountId() const { return preparedAccountId_; }
    /// Forgets the prepared pages and ReceiptAccount.
    void DropPrepared();

    /// The account code of the first prepared ticket.
    const QString& ReceiptAccount() const { return receiptAccount_; }
    bool hasPrepared() const { return !prepared_.isEmpty(); }
    const QByteArray& preparedPdf() const { return prepared_; }
    /// Why the built-in layout was used for the last tickets (empty: the
    /// template file was used).
    const QString& templateProblem() const { return templateProblem_; }

private:
    Outcome print(const QString& title);

    PrinterSystem& printers_;
    QString templatePath_;
    std::function<QDateTime()> now_ = [] { return QDateTime::currentDateTime(); };
    QLocale locale_ = QLocale::system();
    QStringList names_;
    int selected_ = -1;
    QString reportPrinter_;
    QString listError_;
    QByteArray prepared_;
    QDateTime preparedAt_;
    QString receiptAccount_;
    qint64 preparedAccountId_ = 0;
    QString templateProblem_;
};

} // namespace kiostar::tickets
