#pragma once
// Print jobs of sold tickets, off the GUI thread and kept on disk until the
// spooler has them. A sold ticket is written to the spool folder (mode 0600:
// it carries the account's only credential) before its job starts, so the
// customer's receipt never waits on the printer, and a ticket whose printing
// hung or failed, or whose terminal was killed meanwhile, is printed again
// at the next start (resumePending). Jobs run one at a time, in order, on a
// worker thread; their outcomes come back on the thread that owns the spool.

#include "kiostar/tickets/printers.h"

#include <QObject>
#include <QString>

#include <memory>
#include <set>

namespace kiostar::tickets {

class TicketSpool : public QObject {
    Q_OBJECT
public:
    /// @p printers must outlive the spool and be usable from another thread;
    /// @p folder holds the tickets not printed yet (created when missing).
    TicketSpool(PrinterSystem& printers, QString folder, QObject* parent = nullptr);
    /// A job still hanging in the spooler is left to finish on its own.
    ~TicketSpool() override;

    /// Keeps @p pdf (the ticket of account @p accountId) on disk, then prints
    /// it on @p printer (empty: the system's default). False when it could not
    /// be kept (it is printed all the same; the log says why).
    bool submit(qint64 accountId, const QByteArray& pdf, const QString& printer, const QString& title);
    /// Prints again every ticket an earlier run kept and did not print.
    /// Returns how many were found.
    int resumePending(const QString& printer);

    /// True when the ticket of @p accountId is on disk waiting to print or
    /// was handed to the printer by this spool.
    bool holds(qint64 accountId) const;

    /// Tickets on disk that the spooler does not have yet.
    int pendingCount() const;
    /// Jobs handed to the worker and not finished yet.
    int busy() const { return busy_; }
    const QString& folder() const { return folder_; }

signals:
    /// One job ended: @p jobId > 0 when the spooler took it, else @p error.
    void finished(qint64 accountId, int jobId, const QString& error);

private:
    struct Worker;
    void enqueue(qint64 accountId, const QByteArray& pdf, const QString& printer, const QString& title,
                 const QString& file);
    void done(qint64 accountId, const QString& file, const PrintResult& result);

    QString folder_;
    std::shared_ptr<Worker> worker_;
    int busy_ = 0;
    std::set<qint64> handed_;   ///< accounts whose tickets went to the worker in this run
};

} // namespace kiostar::tickets
