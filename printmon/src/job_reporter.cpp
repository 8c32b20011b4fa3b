#include "job_reporter.h"

#include <map>
#include <utility>

namespace dellisor {

namespace {

const char* const kStatusPieces[12] = {
    " Paused -", " Error -", " Deleting -", " Spooling -", " Printing -", " Offline -",
    " Paperout -", " Printed -", " Deleted -", " Blocked DEVQ -", " User Intervention -",
    " Restart -",
};

const char kEmpty[] = "";

} // namespace

std::string statusText(uint32_t bits, int32_t& code)
{
    std::string text;
    for (int bit = 0; bit < 12; ++bit) {
        if (bits & (1u << bit)) {
            text += kStatusPieces[bit];
            code = bit + 1;
        }
    }
    return text;
}

bool isTakenOver(Field field)
{
    switch (field) {
    case Field::MachineName:
    case Field::UserName:
    case Field::NotifyName:
    case Field::PrintProcessor:
    case Field::Parameters:
    case Field::DriverName:
    case Field::DevMode:
    case Field::Status:
    case Field::Document:
    case Field::Submitted:
    case Field::TotalPages:
    case Field::TotalBytes:
    case Field::BytesPrinted:
        return true;
    default:
        return false;
    }
}

// The record of one job together with the texts it points to. Texts are kept
// here so that the record's pointers stay valid until the notification is done.
struct JobReporter::Record {
    PrintJobInfo info{};
    std::string machineName, userName, document, notifyName, printProcessor, parameters,
        driverName, status;
    int32_t code = kJobChanged;

    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    Record(Record&& other) noexcept { *this = std::move(other); }
    Record& operator=(Record&& other) noexcept
    {
        info = other.info;
        machineName = std::move(other.machineName);
        userName = std::move(other.userName);
        document = std::move(other.document);
        notifyName = std::move(other.notifyName);
        printProcessor = std::move(other.printProcessor);
        parameters = std::move(other.parameters);
        driverName = std::move(other.driverName);
        status = std::move(other.status);
        code = other.code;
        return *this;
    }

    // Points the record's texts at this object's strings (after a move or a
    // change of any of them).
    PrintJobInfo& bind()
    {
        info.MachineName = machineName.c_str();
        info.UserName = userName.c_str();
        info.Document = document.c_str();
        info.NotifyName = notifyName.c_str();
        info.Empty = kEmpty;
        info.PrintProcessor = printProcessor.c_str();
        info.Parameters = parameters.c_str();
        info.DriverName = driverName.c_str();
        info.Status = status.c_str();
        return info;
    }

    // Stores one entry's value; the status field builds the status text and
    // code. Returns false for fields that are not taken over.
    bool store(const Entry& e, bool takeStatus)
    {
        switch (e.field) {
        case Field::MachineName: machineName = e.text; return true;
        case Field::UserName: userName = e.text; return true;
        case Field::NotifyName: notifyName = e.text; return true;
        case Field::PrintProcessor: printProcessor = e.text; return true;
        case Field::Parameters: parameters = e.text; return true;
        case Field::DriverName: driverName = e.text; return true;
        case Field::Document: document = e.text; return true;
        case Field::DevMode: info.DevMode = e.devMode; return true;
        case Field::Submitted: info.Submitted = e.time; return true;
        case Field::TotalPages: info.TotalPages = e.number; return true;
        case Field::TotalBytes: info.TotalBytes = e.number; return true;
        case Field::BytesPrinted: info.BytesPrinted = e.number; return true;
        case Field::Status:
            if (takeStatus)
                status = statusText(e.number, code);
            return true;
        default:
            return false;
        }
    }
};

JobReporter::JobReporter(std::string printerName, HoldFunction hold, ReportFunction report)
    : printerName_(std::move(printerName)), hold_(std::move(hold)), report_(std::move(report))
{
}

JobReporter::Record JobReporter::freshRecord(uint32_t jobId, const char* status) const
{
    Record r;
    r.info.JobId = jobId;
    r.info.PrinterName = printerName_.c_str();
    r.status = status;
    return r;
}

void JobReporter::handle(const Notification& n)
{
    if (n.entries.empty())
        return;

    // Jobs in the order they first appear in the notification.
    std::vector<uint32_t> order;
    std::map<uint32_t, Record> records;
    auto recordFor = [&](uint32_t jobId, const char* status) -> Record& {
        auto it = records.find(jobId);
        if (it == records.end()) {
            order.push_back(jobId);
            it = records.emplace(jobId, freshRecord(jobId, status)).first;
        }
        return it->second;
    };

    if (n.flags & kJobAddedFlag) {
        // Every job named here is new: each gets its own record, is held,
        // and then reported once.
        for (const Entry& e : n.entries)
            recordFor(e.jobId, "Spooling -").store(e, false);
        for (uint32_t jobId : order) {
            Record& r = records.at(jobId);
            HoldResult held = hold_(jobId);
            if (!held.held)
                r.status = held.statusText;
            report_(kJobAdded, r.bind());
        }
        return;
    }

    if (n.flags & kJobSetFlag) {
        // Each taken-over field is one call, with the fields of the same job
        // seen so far in this notification.
        for (const Entry& e : n.entries) {
            if (!isTakenOver(e.field))
                continue;
            Record& r = recordFor(e.jobId, kEmpty);
            r.store(e, true);
            report_(r.code, r.bind());
        }
    }
}

} // namespace dellisor
