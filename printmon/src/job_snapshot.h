#pragma once
// What the monitor knows of one job, read from its CUPS attributes, and the
// change entries between two such readings.

#include "job_reporter.h"

#include <cups/cups.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dellisor {

/// Defaults of a queue that fill in what a job leaves unsaid.
struct QueueDefaults {
    std::string makeAndModel;
    std::string media;           ///< media-default, e.g. "iso_a4_210x297mm"
    std::string colorMode;       ///< print-color-mode-default
    std::string sides;           ///< sides-default
    int orientation = 0;         ///< orientation-requested-default (0: none)
};

/// A job's values as reported to the host. Fields without a CUPS counterpart
/// (print processor and its parameters) stay empty and are never reported.
struct JobSnapshot {
    uint32_t jobId = 0;
    std::string machineName, userName, notifyName, driverName, document;
    PrintJobDevMode devMode{};
    PrintJobTime submitted{};
    uint32_t status = 0;         ///< status bits
    uint32_t totalPages = 0, totalBytes = 0, bytesPrinted = 0;
    int state = 0;               ///< ipp job-state (3 pending ... 9 completed)
    // Who the job is: cupsd hands out job ids again after a crash, so the id
    // alone may name another job than the one seen before.
    std::string uuid;            ///< job-uuid
    int created = 0;             ///< time-at-creation

    bool sameJob(const JobSnapshot& other) const
    {
        return uuid == other.uuid && created == other.created;
    }

    /// True once the job can change no more (canceled, aborted, completed).
    bool finished() const { return state >= IPP_JSTATE_CANCELED; }
};

/// Status bits of a job from its state, its reasons and its queue's reasons.
/// The queue's reasons (offline, paper out, errors, "-needed" ones) count only
/// while the job is printing or stopped; "-warning" reasons never count.
uint32_t statusBits(int jobState, const std::vector<std::string>& jobReasons,
                    const std::vector<std::string>& printerReasons);

/// All values of the attribute @p name in @p ipp as texts (empty when absent).
std::vector<std::string> stringValues(ipp_t* ipp, const char* name);

/// Reads a job from the job attributes that follow @p begin, which must be
/// @p ipp's current attribute: the first job of a Get-Job-Attributes or
/// Get-Jobs answer, or a later job of Get-Jobs. Reading stops at the next job
/// and leaves it current.
JobSnapshot readJob(ipp_t* ipp, ipp_attribute_t* begin, const QueueDefaults& queue,
                    const std::vector<std::string>& printerReasons);

/// The device settings of a job: its own attributes, else the queue's defaults.
PrintJobDevMode devModeFor(const std::string& media, int copies, int orientation,
                           const std::string& sides, const std::string& colorMode);

/// Paper code of a PWG or legacy media name (0 when unknown, 256 for a size
/// without a code); @p lengthTenthMm and @p widthTenthMm receive its size.
uint16_t paperCode(const std::string& media, uint16_t& lengthTenthMm, uint16_t& widthTenthMm);

/// A UTC time as a PrintJobTime.
PrintJobTime systemTime(time_t utc);

/// Entries for the fields of @p now that differ from @p before (all fields
/// when @p before is null), in ascending field order. The status is left out
/// unless @p withStatus.
std::vector<Entry> changedFields(uint32_t jobId, const JobSnapshot* before, const JobSnapshot& now,
                                 bool withStatus);

} // namespace dellisor
