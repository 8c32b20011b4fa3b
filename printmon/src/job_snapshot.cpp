#include "job_snapshot.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace dellisor {

namespace {

bool endsWith(const std::string& s, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Windows paper codes of the common PWG sizes.
struct PaperCode {
    const char* pwg;
    uint16_t code;
};
const PaperCode kPaperCodes[] = {
    {"na_letter_8.5x11in", 1},     {"na_ledger_11x17in", 3},   {"na_legal_8.5x14in", 5},
    {"na_invoice_5.5x8.5in", 6},   {"na_executive_7.25x10.5in", 7},
    {"iso_a3_297x420mm", 8},       {"iso_a4_210x297mm", 9},    {"iso_a5_148x210mm", 11},
    {"jis_b4_257x364mm", 12},      {"jis_b5_182x257mm", 13},   {"na_foolscap_8.5x13in", 14},
    {"na_number-10_4.125x9.5in", 20}, {"iso_dl_110x220mm", 27}, {"iso_c5_162x229mm", 28},
    {"iso_c3_324x458mm", 29},      {"iso_c4_229x324mm", 30},   {"iso_c6_114x162mm", 31},
    {"iso_b4_250x353mm", 33},      {"iso_b5_176x250mm", 34},   {"na_monarch_3.875x7.5in", 37},
    {"iso_a6_105x148mm", 70},
};

uint32_t clampToU32(long long v)
{
    if (v < 0)
        return 0;
    if (v > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

} // namespace

uint32_t statusBits(int jobState, const std::vector<std::string>& jobReasons,
                    const std::vector<std::string>& printerReasons)
{
    uint32_t bits = 0;
    switch (jobState) {
    case IPP_JSTATE_HELD: bits |= kPaused; break;
    case IPP_JSTATE_PROCESSING: bits |= kPrinting; break;
    case IPP_JSTATE_STOPPED: bits |= kBlocked; break;
    case IPP_JSTATE_CANCELED: bits |= kDeleted; break;
    case IPP_JSTATE_ABORTED: bits |= kError; break;
    case IPP_JSTATE_COMPLETED: bits |= kPrinted; break;
    default: break;
    }
    const bool active = jobState == IPP_JSTATE_PROCESSING || jobState == IPP_JSTATE_STOPPED;

    auto reason = [&](const std::string& r) {
        if (endsWith(r, "-warning"))
            return;
        if (endsWith(r, "-error"))
            bits |= kError;
        std::string base = r;
        if (endsWith(base, "-error"))
            base.resize(base.size() - 6);
        else if (endsWith(base, "-report"))
            base.resize(base.size() - 7);
        if (base == "offline")
            bits |= kOffline;
        else if (base == "media-empty" || base == "media-needed")
            bits |= kPaperOut;
        else if (endsWith(base, "-needed"))
            bits |= kUserIntervention;
    };

    for (const std::string& r : jobReasons) {
        if (r == "job-incoming")
            bits |= kSpooling;
        else if (r == "processing-to-stop-point") {
            // CUPS leaves this reason on finished jobs; only a running
            // cancellation is "deleting".
            if (jobState < IPP_JSTATE_CANCELED)
                bits |= kDeleting;
        } else if (r == "printer-stopped")
            bits |= kBlocked;
        else if (r == "job-restartable" || r == "job-hold-until-specified" || r == "none")
            continue;
        else
            reason(r);
    }
    if (active) {
        for (const std::string& r : printerReasons)
            if (r != "none")
                reason(r);
    }
    return bits;
}

std::vector<std::string> stringValues(ipp_t* ipp, const char* name)
{
    std::vector<std::string> out;
    ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    for (int i = 0; a && i < ippGetCount(a); ++i) {
        const char* s = ippGetString(a, i, nullptr);
        if (s)
            out.emplace_back(s);
    }
    return out;
}

PrintJobTime systemTime(time_t utc)
{
    PrintJobTime t{};
    struct tm tm {};
    if (!gmtime_r(&utc, &tm))
        return t;
    t.Year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.Month = static_cast<uint16_t>(tm.tm_mon + 1);
    t.DayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    t.Day = static_cast<uint16_t>(tm.tm_mday);
    t.Hour = static_cast<uint16_t>(tm.tm_hour);
    t.Minute = static_cast<uint16_t>(tm.tm_min);
    t.Second = static_cast<uint16_t>(tm.tm_sec);
    return t;
}

uint16_t paperCode(const std::string& media, uint16_t& lengthTenthMm, uint16_t& widthTenthMm)
{
    lengthTenthMm = widthTenthMm = 0;
    if (media.empty())
        return 0;
    pwg_media_t* pwg = pwgMediaForPWG(media.c_str());
    if (!pwg)
        pwg = pwgMediaForLegacy(media.c_str());
    if (!pwg)
        pwg = pwgMediaForPPD(media.c_str());
    if (!pwg)
        return 0;
    // pwg sizes are in hundredths of a millimetre.
    lengthTenthMm = static_cast<uint16_t>((pwg->length + 5) / 10);
    widthTenthMm = static_cast<uint16_t>((pwg->width + 5) / 10);
    for (const PaperCode& p : kPaperCodes)
        if (pwg->pwg && std::strcmp(pwg->pwg, p.pwg) == 0)
            return p.code;
    return 256;
}

PrintJobDevMode devModeFor(const std::string& media, int copies, int orientation,
                           const std::string& sides, const std::string& colorMode)
{
    PrintJobDevMode d{};
    d.PaperSize = paperCode(media, d.PaperLength, d.PaperWidth);
    d.Copies = static_cast<uint16_t>(copies > 0 && copies <= 0xffff ? copies : 1);
    // landscape and reverse landscape are landscape; everything else portrait
    d.Orientation = (orientation == IPP_ORIENT_LANDSCAPE || orientation == IPP_ORIENT_REVERSE_LANDSCAPE) ? 2 : 1;
    if (sides == "two-sided-long-edge")
        d.Duplex = 2;
    else if (sides == "two-sided-short-edge")
        d.Duplex = 3;
    else
        d.Duplex = 1;
    d.Color = (colorMode == "color" || colorMode == "process-color" || colorMode == "auto") ? 2 : 1;
    return d;
}

JobSnapshot readJob(ipp_t* ipp, ipp_attribute_t* begin, const QueueDefaults& queue,
                    const std::vector<std::string>& printerReasons)
{
    JobSnapshot s;
    std::string media, sides, colorMode;
    int copies = 1, orientation = 0;
    std::vector<std::string> reasons;
    long long kOctets = 0, kOctetsProcessed = 0;
    int impressions = -1, impressionsCompleted = 0;
    bool inJob = false;

    for (ipp_attribute_t* a = begin; a; a = ippNextAttribute(ipp)) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_JOB) {
            if (inJob)
                break;  // the next job of a Get-Jobs answer begins
            continue;
        }
        inJob = true;
        auto str = [&]() -> std::string {
            const char* v = ippGetString(a, 0, nullptr);
            return v ? v : "";
        };
        std::string n = name;
        if (n == "job-id") s.jobId = clampToU32(ippGetInteger(a, 0));
        else if (n == "job-state") s.state = ippGetInteger(a, 0);
        else if (n == "job-state-reasons") {
            for (int i = 0; i < ippGetCount(a); ++i)
                if (const char* v = ippGetString(a, i, nullptr))
                    reasons.emplace_back(v);
        } else if (n == "job-name") s.document = str();
        else if (n == "job-originating-user-name") s.userName = str();
        else if (n == "job-originating-host-name") s.machineName = str();
        else if (n == "copies") copies = ippGetInteger(a, 0);
        else if (n == "orientation-requested") orientation = ippGetInteger(a, 0);
        else if (n == "sides") sides = str();
        else if (n == "print-color-mode") colorMode = str();
        else if (n == "media") media = str();
        else if (n == "time-at-creation") {
            s.created = ippGetInteger(a, 0);
            s.submitted = systemTime(s.created);
        } else if (n == "job-uuid" && ippGetString(a, 0, nullptr))
            s.uuid = ippGetString(a, 0, nullptr);
        else if (n == "job-impressions") impressions = ippGetInteger(a, 0);
        else if (n == "job-impressions-completed") impressionsCompleted = ippGetInteger(a, 0);
        else if (n == "job-k-octets") kOctets = ippGetInteger(a, 0);
        else if (n == "job-k-octets-processed") kOctetsProcessed = ippGetInteger(a, 0);
    }
    // CUPS counts the pages of most jobs only while printing them.
    s.totalPages = clampToU32(impressions >= 0 ? impressions : impressionsCompleted);
    s.notifyName = s.userName;
    s.driverName = queue.makeAndModel;
    s.totalBytes = clampToU32(kOctets * 1024);
    s.bytesPrinted = clampToU32(kOctetsProcessed * 1024);
    s.devMode = devModeFor(media.empty() ? queue.media : media, copies,
                           orientation ? orientation : queue.orientation,
                           sides.empty() ? queue.sides : sides,
                           colorMode.empty() ? queue.colorMode : colorMode);
    s.status = statusBits(s.state, reasons, printerReasons);
    return s;
}

std::vector<Entry> changedFields(uint32_t jobId, const JobSnapshot* before, const JobSnapshot& now,
                                 bool withStatus)
{
    std::vector<Entry> out;
    auto text = [&](Field f, const std::string& was, const std::string& is) {
        if (!before || was != is) {
            Entry e;
            e.jobId = jobId;
            e.field = f;
            e.text = is;
            out.push_back(std::move(e));
        }
    };
    auto number = [&](Field f, uint32_t was, uint32_t is) {
        if (!before || was != is) {
            Entry e;
            e.jobId = jobId;
            e.field = f;
            e.number = is;
            out.push_back(std::move(e));
        }
    };
    const JobSnapshot none;
    const JobSnapshot& b = before ? *before : none;

    text(Field::MachineName, b.machineName, now.machineName);
    text(Field::UserName, b.userName, now.userName);
    text(Field::NotifyName, b.notifyName, now.notifyName);
    text(Field::DriverName, b.driverName, now.driverName);
    if (!before || std::memcmp(&b.devMode, &now.devMode, sizeof now.devMode) != 0) {
        Entry e;
        e.jobId = jobId;
        e.field = Field::DevMode;
        e.devMode = now.devMode;
        out.push_back(e);
    }
    if (withStatus)
        number(Field::Status, b.status, now.status);
    text(Field::Document, b.document, now.document);
    if (!before || std::memcmp(&b.submitted, &now.submitted, sizeof now.submitted) != 0) {
        Entry e;
        e.jobId = jobId;
        e.field = Field::Submitted;
        e.time = now.submitted;
        out.push_back(e);
    }
    number(Field::TotalPages, b.totalPages, now.totalPages);
    number(Field::TotalBytes, b.totalBytes, now.totalBytes);
    number(Field::BytesPrinted, b.bytesPrinted, now.bytesPrinted);
    return out;
}

} // namespace dellisor
