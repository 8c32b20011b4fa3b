// Reading CUPS job attributes into the job record's values: status bits,
// device settings, times and the change entries between two readings.

#include "job_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace dellisor;

// Each case pairs a job state and the job's and printer's reason keywords with the exact bits
// expected. Printer reasons matter only for jobs that are not held: for instance "offline-report"
// adds kBlocked | kOffline to a stopped job but nothing to a held one. "toner-low-warning" adds no
// bits.
TEST(StatusBits, FromJobStateAndReasons)
{
    using V = std::vector<std::string>;
    struct Case {
        int state;
        V job, printer;
        uint32_t bits;
    };
    const Case cases[] = {
        {IPP_JSTATE_HELD, {"job-hold-until-specified"}, {"none"}, kPaused},
        {IPP_JSTATE_PENDING, {"none"}, {"none"}, 0},
        {IPP_JSTATE_PENDING, {"job-incoming"}, {}, kSpooling},
        {IPP_JSTATE_PENDING, {"printer-stopped"}, {"paused"}, kBlocked},
        {IPP_JSTATE_PROCESSING, {"job-printing"}, {"none"}, kPrinting},
        {IPP_JSTATE_PROCESSING, {"processing-to-stop-point"}, {}, kPrinting | kDeleting},
        // CUPS leaves processing-to-stop-point on finished jobs
        {IPP_JSTATE_COMPLETED, {"processing-to-stop-point"}, {}, kPrinted},
        {IPP_JSTATE_CANCELED, {"job-canceled-by-user"}, {}, kDeleted},
        {IPP_JSTATE_ABORTED, {"aborted-by-system"}, {}, kError},
        {IPP_JSTATE_STOPPED, {}, {"offline-report"}, kBlocked | kOffline},
        {IPP_JSTATE_PROCESSING, {}, {"media-empty-error"}, kPrinting | kPaperOut | kError},
        {IPP_JSTATE_PROCESSING, {}, {"media-needed"}, kPrinting | kPaperOut},
        {IPP_JSTATE_PROCESSING, {}, {"cover-open-needed"}, kPrinting | kUserIntervention},
        {IPP_JSTATE_PROCESSING, {}, {"toner-low-warning"}, kPrinting},
        {IPP_JSTATE_PROCESSING, {"document-format-error"}, {}, kPrinting | kError},
        // the queue's troubles are not those of a job that waits
        {IPP_JSTATE_HELD, {}, {"offline-report", "media-empty-error"}, kPaused},
    };
    // The message shows only the first reason of each list, or nothing for an empty list, to tell
    // a failing case apart.
    for (const Case& c : cases)
        EXPECT_EQ(statusBits(c.state, c.job, c.printer), c.bits)
            << "state " << c.state << " " << (c.job.empty() ? "" : c.job[0]) << " "
            << (c.printer.empty() ? "" : c.printer[0]);
}

TEST(DevMode, MediaLayoutAndColourBecomeDeviceSettings)
{
    struct Case {
        const char* media;
        int orientation;
        const char* sides;
        const char* color;
        PrintJobDevMode expected;
    };
    const Case cases[] = {
        {"iso_a4_210x297mm", 3, "one-sided", "monochrome", {9, 1, 1, 2970, 2100, 1, 1}},
        {"na_letter_8.5x11in", 4, "two-sided-long-edge", "color", {1, 1, 2, 2794, 2159, 2, 2}},
        {"A5", 5, "two-sided-short-edge", "", {11, 1, 2, 2100, 1480, 3, 1}},   // legacy name
        {"oe_photo-l_3.5x5in", 0, "", "", {256, 1, 1, 1270, 889, 1, 1}},     // no paper code
        {"", 0, "", "", {0, 1, 1, 0, 0, 1, 1}},
        {"bogus", 6, "", "", {0, 1, 1, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        PrintJobDevMode d = devModeFor(c.media, 1, c.orientation, c.sides, c.color);
        // memcmp compares the whole record, so fields that are not printed below are also checked.
        EXPECT_EQ(std::memcmp(&d, &c.expected, sizeof d), 0)
            << c.media << ": " << d.PaperSize << " " << d.Orientation << " " << d.PaperLength
            << "x" << d.PaperWidth << " " << d.Duplex << " " << d.Color;
    }
    // A copy count of 3 is kept, and 0 becomes 1.
    EXPECT_EQ(devModeFor("", 3, 0, "", "").Copies, 3);
    EXPECT_EQ(devModeFor("", 0, 0, "", "").Copies, 1);
}

// The first attribute group is job 42; a separator then starts job 43. The test expects 42, so the
// second job-id must not replace the first. The queue supplies media, sides, orientation and
// driver name, which the job does not carry.
TEST(ReadJob, JobAttributesWithQueueDefaultsForWhatTheJobLeavesOut)
{
    ipp_t* ipp = ippNew();
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 42);
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", IPP_JSTATE_HELD);
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr,
                 "job-hold-until-specified");
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, "Überweisung.pdf");
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr, "anna");
    ippAddString(ipp, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-host-name", nullptr, "pc-07");
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation", 1797259744);
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-k-octets", 12);
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-impressions", 4);
    ippAddSeparator(ipp);
    ippAddInteger(ipp, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 43);  // the next job

    QueueDefaults queue;
    queue.makeAndModel = "Generic text-only printer";
    queue.media = "iso_a4_210x297mm";
    queue.sides = "two-sided-long-edge";
    queue.orientation = IPP_ORIENT_LANDSCAPE;
    // The printer reason "offline-report" is passed, yet the held job's status stays kPaused.
    JobSnapshot s = readJob(ipp, ippFirstAttribute(ipp), queue, {"offline-report"});
    // The request is freed before any check, so the record must hold its own copies of the text.
    ippDelete(ipp);

    EXPECT_EQ(s.jobId, 42u);
    EXPECT_EQ(s.document, "Überweisung.pdf");
    EXPECT_EQ(s.userName, "anna");
    // The job has no notify name of its own, and the user name fills it.
    EXPECT_EQ(s.notifyName, "anna");
    EXPECT_EQ(s.machineName, "pc-07");
    EXPECT_EQ(s.driverName, "Generic text-only printer");
    EXPECT_EQ(s.status, kPaused);
    // job-k-octets counts in units of 1024: 12 gives 12288 bytes.
    EXPECT_EQ(s.totalBytes, 12u * 1024);
    EXPECT_EQ(s.totalPages, 4u);
    // The copy count comes from the job (2), while paper, duplex and orientation come from the
    // queue defaults.
    EXPECT_EQ(s.devMode.Copies, 2);
    EXPECT_EQ(s.devMode.PaperSize, 9);
    EXPECT_EQ(s.devMode.Duplex, 2);
    EXPECT_EQ(s.devMode.Orientation, 2);
    const PrintJobTime t = s.submitted;  // 2026-12-14 14:49:04 UTC, a Monday
    EXPECT_EQ(t.Year, 2026);
    EXPECT_EQ(t.Month, 12);
    EXPECT_EQ(t.Day, 14);
    EXPECT_EQ(t.DayOfWeek, 1);
    EXPECT_EQ(t.Hour, 14);
    EXPECT_EQ(t.Minute, 49);
    EXPECT_EQ(t.Second, 4);
}

// With no earlier reading, changedFields lists the fields in the fixed order below. It lists them
// even when empty, as MachineName here, and the list has no Status entry.
TEST(ChangedFields, AllFieldsWhenNewOnlyChangesLaterInAscendingOrder)
{
    JobSnapshot a;
    a.document = "a";
    a.userName = "u";
    auto all = changedFields(5, nullptr, a, false);
    std::vector<Field> fields;
    for (const Entry& e : all)
        fields.push_back(e.field);
    EXPECT_TRUE(fields == (std::vector<Field>{Field::MachineName, Field::UserName,
                                              Field::NotifyName, Field::DriverName,
                                              Field::DevMode, Field::Document, Field::Submitted,
                                              Field::TotalPages, Field::TotalBytes,
                                              Field::BytesPrinted}));

    // b starts as a copy of a, so exactly three fields differ.
    JobSnapshot b = a;
    b.document = "b";
    b.status = kPrinting;
    b.totalPages = 2;
    // Each entry carries the job id it was given. Numeric fields put their value in number and
    // text fields put theirs in text. Entries follow the field order: Status, Document, then
    // TotalPages.
    auto changes = changedFields(5, &a, b, true);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].field, Field::Status);
    EXPECT_EQ(changes[0].number, kPrinting);
    EXPECT_EQ(changes[1].field, Field::Document);
    EXPECT_EQ(changes[1].text, "b");
    EXPECT_EQ(changes[2].field, Field::TotalPages);
    EXPECT_EQ(changes[2].jobId, 5u);
    // Comparing a reading with itself gives no entries.
    EXPECT_TRUE(changedFields(5, &b, b, true).empty());
}
