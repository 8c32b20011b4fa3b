#pragma once
// The monitor's core: turns neutral change notifications (flags plus entries
// of job id, field and value) into held jobs and GetJob_ calls. It knows
// nothing of CUPS; the adapter feeds it and performs the holds.

#include "dellisor/print_job_info.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dellisor {

/// Job notification fields, numbered as in the job notification field list.
enum class Field : uint8_t {
    PrinterName = 0, MachineName = 1, PortName = 2, UserName = 3, NotifyName = 4,
    DataType = 5, PrintProcessor = 6, Parameters = 7, DriverName = 8, DevMode = 9,
    Status = 10, StatusText = 11, SecurityDescriptor = 12, Document = 13,
    Priority = 14, Position = 15, Submitted = 16, StartTime = 17, UntilTime = 18,
    Time = 19, TotalPages = 20, PagesPrinted = 21, TotalBytes = 22, BytesPrinted = 23,
};

/// Change flags of a notification.
enum ChangeFlags : uint32_t {
    kJobAddedFlag = 0x0100,
    kJobSetFlag = 0x0200,
    kJobDeletedFlag = 0x0400,
    kJobWrittenFlag = 0x0800,
};

/// Job status bits.
enum StatusBits : uint32_t {
    kPaused = 0x001, kError = 0x002, kDeleting = 0x004, kSpooling = 0x008,
    kPrinting = 0x010, kOffline = 0x020, kPaperOut = 0x040, kPrinted = 0x080,
    kDeleted = 0x100, kBlocked = 0x200, kUserIntervention = 0x400, kRestart = 0x800,
};

/// One changed field of one job. Which member holds the value depends on the
/// field: numbers (status bits, pages, bytes) in number, texts in text.
struct Entry {
    uint32_t jobId = 0;
    Field field = Field::PrinterName;
    uint32_t number = 0;
    std::string text;
    PrintJobDevMode devMode{};
    PrintJobTime time{};
};

struct Notification {
    uint32_t flags = 0;
    std::vector<Entry> entries;
};

/// Builds the status text of @p bits: for each set bit from 0 to 11 its piece
/// (" Paused -", " Printing -", ...). @p code becomes the code of the highest
/// set bit (1 to 12) and stays unchanged when no bit is set.
std::string statusText(uint32_t bits, int32_t& code);

/// What holding a new job came to.
struct HoldResult {
    bool held = false;
    std::string statusText;  ///< when not held: the job's real status and why
};

/// Turns the notifications of one watched queue into GetJob_ calls.
class JobReporter {
public:
    using HoldFunction = std::function<HoldResult(uint32_t jobId)>;
    using ReportFunction = std::function<void(int32_t code, PrintJobInfo& job)>;

    JobReporter(std::string printerName, HoldFunction hold, ReportFunction report);

    /// Handles one notification. Added jobs: each job named in it is held,
    /// then reported once with code 0 and its own fields. Otherwise, for a
    /// job-set notification, each taken-over field gives one call; every job
    /// has its own record and code. Empty notifications give no call.
    void handle(const Notification& notification);

    const std::string& printerName() const { return printerName_; }

private:
    struct Record;
    Record freshRecord(uint32_t jobId, const char* status) const;

    std::string printerName_;
    HoldFunction hold_;
    ReportFunction report_;
};

/// True for the fields copied into the record (the others are ignored).
bool isTakenOver(Field field);

} // namespace dellisor
