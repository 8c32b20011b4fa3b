/*
 * Keeps each sold ticket's PDF on disk until the printer system reports it printed, and prints
 * queued tickets in order on one background thread. submit writes the PDF atomically as
 * ticket-<account>.pdf in the folder and queues it. Worker::run takes one job at a time and calls
 * printPdf without holding the mutex. It then posts the result back to the spool's thread, where
 * done removes the file only on success. resumePending queues files left by an earlier run, and
 * holds and pendingCount look at the queue and the folder. The spool and the thread each hold the
 * Worker through a shared_ptr, so the destructor can detach a thread stuck in printing.
 */
#include "kiostar/tickets/ticket_spool.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kiostar::tickets {

namespace {

// At most 18 digits, so every captured id fits in a qint64, whose largest value has 19 digits.
const QRegularExpression kPendingName(QStringLiteral("^ticket-(\\d{1,18})\\.pdf$"));

QString pendingName(qint64 accountId)
{
    // Must stay in step with kPendingName: account 42 gives "ticket-42.pdf".
    return QStringLiteral("ticket-%1.pdf").arg(accountId);
}

} // namespace

// The queue and the thread that works it. Shared with the thread, so a job
// that hangs in the spooler past the spool's end touches nothing freed.
struct TicketSpool::Worker {
    // One print request. file is empty when the PDF could not be kept on disk, and done then
    // removes nothing.
    struct Job {
        qint64 accountId;
        QByteArray pdf;
        QString printer, title, file;
    };

    PrinterSystem* printers = nullptr;
    QObject* receiver = nullptr;   // lives on the owner's thread; null once the spool is gone
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Job> jobs;
    // True while printPdf runs outside the lock; the destructor waits on idle for it to turn
    // false.
    bool working = false;
    bool stop = false;
    std::thread thread;

    // self is a shared_ptr copy, so the Worker stays alive for as long as this function runs, also
    // after a detach.
    static void run(std::shared_ptr<Worker> self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            // Sleeps until a job arrives or stop is set. A stop with an empty queue ends the
            // thread; the destructor empties the queue when it sets stop.
            self->wake.wait(lock, [&] { return self->stop || !self->jobs.empty(); });
            if (self->jobs.empty())
                return;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            self->working = true;
            PrinterSystem* printers = self->printers;
            // The lock is released while printing, so enqueue and the destructor can take the
            // mutex in the meantime.
            lock.unlock();
            PrintResult result = printers->printPdf(job.printer, job.pdf, job.title);
            lock.lock();
            self->working = false;
            self->idle.notify_all();
            // receiver is read under the mutex, and the destructor clears it under the same mutex,
            // so a non-null value means the spool had not begun its destruction.
            if (!self->receiver)
                return;   // the spool is gone: what is left stays on disk for the next start
            auto* spool = static_cast<TicketSpool*>(self->receiver);
            // The job and result are copied into the functor. Posting with the spool as context
            // runs done on the spool's thread through its event loop.
            QMetaObject::invokeMethod(
                spool, [spool, job, result] { spool->done(job.accountId, job.file, result); }, Qt::QueuedConnection);
        }
    }
};

TicketSpool::TicketSpool(PrinterSystem& printers, QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), worker_(std::make_shared<Worker>())
{
    // A trailing '/' lets file names be appended straight to folder_.
    if (!folder_.endsWith(u'/'))
        folder_ += u'/';
    QDir().mkpath(folder_);
    // The folder is restricted to its owner, as the ticket files are written with mode 0600.
    QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    worker_->printers = &printers;
    worker_->receiver = this;
    // The thread starts last, after printers and receiver are set, because run reads both.
    worker_->thread = std::thread(&Worker::run, worker_);
}

TicketSpool::~TicketSpool()
{
    // Under the mutex: clearing receiver stops any further posting of results, and clearing jobs
    // drops queued work, whose files stay on disk for resumePending.
    std::unique_lock lock(worker_->mutex);
    worker_->receiver = nullptr;
    worker_->stop = true;
    worker_->jobs.clear();
    worker_->wake.notify_all();
    // A job hung in the spooler must not hold up the terminal's end: its
    // ticket stays on disk and is printed at the next start.
    const bool ended = worker_->idle.wait_for(lock, std::chrono::seconds(2), [this] { return !worker_->working; });
    lock.unlock();
    if (ended) {
        // Join only when no print is running; the thread then sees stop with an empty queue and
        // returns.
        worker_->thread.join();
    } else {
        kv::log::warning("Ticket printing still waits on the print service; the ticket is printed at the next start");
        worker_->thread.detach();
    }
}

bool TicketSpool::submit(qint64 accountId, const QByteArray& pdf, const QString& printer, const QString& title)
{
    // A second submit for the same account writes over the same file.
    const QString file = folder_ + pendingName(accountId);
    const kv::WriteResult written =
        kv::writeFileAtomic(file.toStdString(), std::string_view(pdf.constData(), std::size_t(pdf.size())), 0600);
    if (!written)
        kv::log::error("Ticket for account " + std::to_string(accountId) + " not kept for a reprint: " +
                       written.message);
    // The ticket is printed even when it could not be written to disk. The return value only says
    // whether a copy for a reprint was kept.
    enqueue(accountId, pdf, printer, title, written ? file : QString());
    return bool(written);
}

int TicketSpool::resumePending(const QString& printer)
{
    int found = 0;
    // Sorted by name, which is lexical: "ticket-10.pdf" comes before "ticket-9.pdf".
    const QStringList names = QDir(folder_).entryList({QStringLiteral("ticket-*.pdf")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QRegularExpressionMatch m = kPendingName.match(name);
        if (!m.hasMatch())
            continue;
        QFile f(folder_ + name);
        // Files that cannot be opened, or that are larger than 64 MiB (64 << 20 bytes), are
        // skipped and stay in the folder.
        if (!f.open(QIODevice::ReadOnly) || f.size() > (64 << 20))
            continue;
        const qint64 accountId = m.captured(1).toLongLong();
        kv::log::warning("Ticket for account " + std::to_string(accountId) +
                         " was sold but not printed: printing it again");
        // The file's path goes with the job, so a successful reprint deletes it.
        enqueue(accountId, f.readAll(), printer, QStringLiteral("Ticket (not printed before)"), f.fileName());
        ++found;
    }
    return found;
}

bool TicketSpool::holds(qint64 accountId) const
{
    // True for every account this spool has queued, because done does not take accounts out of
    // handed_, and also for every account whose file is still in the folder.
    return handed_.count(accountId) > 0 || QFile::exists(folder_ + pendingName(accountId));
}

int TicketSpool::pendingCount() const
{
    int n = 0;
    // Counts only files on disk that match the strict pattern; a job whose file could not be
    // written is not counted.
    for (const QString& name : QDir(folder_).entryList({QStringLiteral("ticket-*.pdf")}, QDir::Files))
        n += kPendingName.match(name).hasMatch() ? 1 : 0;
    return n;
}

void TicketSpool::enqueue(qint64 accountId, const QByteArray& pdf, const QString& printer, const QString& title,
                          const QString& file)
{
    // busy_ counts jobs handed to the worker and not yet reported back; done decrements it. busy_
    // and handed_ are touched outside the worker mutex, here and in done.
    ++busy_;
    handed_.insert(accountId);
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back({accountId, pdf, printer, title, file});
    worker_->wake.notify_all();
}

void TicketSpool::done(qint64 accountId, const QString& file, const PrintResult& result)
{
    --busy_;
    // On success the kept file is removed; on failure it stays, so resumePending picks it up at
    // the next start.
    if (result.ok()) {
        kv::log::info("Ticket for account " + std::to_string(accountId) + " printed: job " +
                      std::to_string(result.jobId));
        if (!file.isEmpty())
            QFile::remove(file);
    } else {
        kv::log::error("Ticket for account " + std::to_string(accountId) + " not printed: " +
                       result.error.toStdString() + "; it is printed again at the next start");
    }
    // finished is emitted for success and failure alike, with the job id and the error text.
    emit finished(accountId, result.jobId, result.error);
}

} // namespace kiostar::tickets
