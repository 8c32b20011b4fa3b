// The printers through libcups: destinations from cupsGetDests2, a job made
// with cupsCreateDestJob and one PDF document streamed into it.

#include "kiostar/tickets/printers.h"

#include <cups/cups.h>

namespace kiostar::tickets {

namespace {

// Keeps no state of its own; every call goes through CUPS_HTTP_DEFAULT.
class CupsPrinters : public PrinterSystem {
public:
    PrinterList printers() override
    {
        PrinterList list;
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
        // An error is reported only when no destinations came back and the last status is a
        // failure. Statuses above OK_CONFLICTING are failures, and NOT_FOUND just means there are
        // no printers, so the list stays empty without an error.
        if (count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
            list.error = cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE
                             ? QStringLiteral("the print service (CUPS) does not answer")
                             : QString::fromUtf8(cupsLastErrorString());
        for (int i = 0; i < count; ++i) {
            // Instances ("queue/copy2") are option sets of a queue, not printers.
            if (dests[i].instance)
                continue;
            const QString name = QString::fromUtf8(dests[i].name);
            list.names << name;
            if (dests[i].is_default)
                list.defaultName = name;
        }
        // Freed with the count cupsGetDests2 returned, including skipped instances.
        cupsFreeDests(count, dests);
        return list;
    }

    PrintResult printPdf(const QString& printer, const QByteArray& pdf, const QString& title) override
    {
        PrintResult result;
        const QByteArray name = printer.toUtf8();
        // An empty printer name passes null, which asks CUPS for its default destination.
        cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.isEmpty() ? nullptr : name.constData(), nullptr);
        if (!dest) {
            result.error = printer.isEmpty() ? QStringLiteral("no default printer")
                                             : QStringLiteral("printer %1 not found").arg(printer);
            return result;
        }
        cups_dinfo_t* info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
        int job = 0;
        const QByteArray jobTitle = title.toUtf8();
        if (!info) {
            result.error = QString::fromUtf8(cupsLastErrorString());
        } else if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, dest, info, &job, jobTitle.constData(), 0, nullptr) >
                   IPP_STATUS_OK_CONFLICTING) {
            result.error = QString::fromUtf8(cupsLastErrorString());
        } else if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, dest, info, job, "ticket.pdf", CUPS_FORMAT_PDF, 0, nullptr,
                                         1) != HTTP_STATUS_CONTINUE) {
            result.error = QString::fromUtf8(cupsLastErrorString());
            // The job was already created, so it is cancelled because no document reached it.
            cupsCancelDestJob(CUPS_HTTP_DEFAULT, dest, job);
        } else {
            const bool written = cupsWriteRequestData(CUPS_HTTP_DEFAULT, pdf.constData(), std::size_t(pdf.size())) ==
                                 HTTP_STATUS_CONTINUE;
            // The document is finished even after a failed write. jobId is set only when both
            // steps succeed, so ok() stays false otherwise.
            const ipp_status_t finished = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, dest, info);
            if (written && finished <= IPP_STATUS_OK_CONFLICTING)
                result.jobId = job;
            else
                result.error = QString::fromUtf8(cupsLastErrorString());
        }
        if (info)
            cupsFreeDestInfo(info);
        cupsFreeDests(1, dest);
        return result;
    }
};

} // namespace

std::unique_ptr<PrinterSystem> makeCupsPrinters()
{
    return std::make_unique<CupsPrinters>();
}

} // namespace kiostar::tickets
