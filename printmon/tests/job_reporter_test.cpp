// The monitor's core on hand-made notifications: status texts and codes,
// holding before reporting, and one record per job.

#include "job_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dellisor;

namespace {

// What one GetJob_ call saw (copied during the call, as a host does).
struct Call {
    int32_t code;
    uint32_t jobId;
    std::string document, user, status, printer;
    uint32_t totalPages;
};

struct Recorder {
    std::vector<std::string> log;  // "hold 7", "report 7"
    std::vector<Call> calls;
    HoldResult holdResult{true, ""};

    JobReporter reporter{
        "lobby",
        [this](uint32_t id) {
            log.push_back("hold " + std::to_string(id));
            return holdResult;
        },
        [this](int32_t code, PrintJobInfo& job) {
            log.push_back("report " + std::to_string(job.JobId));
            calls.push_back({code, job.JobId, job.Document, job.UserName, job.Status,
                             job.PrinterName, job.TotalPages});
            EXPECT_STREQ(job.Empty, "");
            EXPECT_EQ(job.Reserved1, 0u);
        }};
};

Entry text(uint32_t job, Field f, const std::string& value)
{
    Entry e;
    e.jobId = job;
    e.field = f;
    e.text = value;
    return e;
}

Entry number(uint32_t job, Field f, uint32_t value)
{
    Entry e;
    e.jobId = job;
    e.field = f;
    e.number = value;
    return e;
}

} // namespace

TEST(StatusText, PiecesInBitOrderAndCodeOfHighestBit)
{
    struct Case {
        uint32_t bits;
        int32_t codeBefore;
        const char* text;
        int32_t code;
    };
    const Case cases[] = {
        {kPaused | kPrinting, -1, " Paused - Printing -", 5},
        {0, -1, "", -1},   // no bit: the code stays
        {0, 8, "", 8},
        {kError, -1, " Error -", 2},
        {kRestart, -1, " Restart -", 12},
        {kPrinted | kDeleted, -1, " Printed - Deleted -", 9},
        {0xFFF, -1,
         " Paused - Error - Deleting - Spooling - Printing - Offline - Paperout - Printed -"
         " Deleted - Blocked DEVQ - User Intervention - Restart -",
         12},
        {0x1000 | kOffline, -1, " Offline -", 6},  // bits above 11 are not statuses
    };
    for (const Case& c : cases) {
        int32_t code = c.codeBefore;
        EXPECT_EQ(statusText(c.bits, code), c.text) << std::hex << c.bits;
        EXPECT_EQ(code, c.code) << std::hex << c.bits;
    }
}

TEST(JobReporter, DocumentThenStatusGivesTwoCallsAndKeepsEarlierFields)
{
    Recorder r;
    r.reporter.handle({kJobSetFlag,
                       {text(7, Field::Document, "report.pdf"),
                        number(7, Field::Status, kPaused | kPrinting)}});
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].code, -1);
    EXPECT_EQ(r.calls[0].document, "report.pdf");
    EXPECT_EQ(r.calls[0].status, "");
    EXPECT_EQ(r.calls[1].code, 5);
    EXPECT_EQ(r.calls[1].document, "report.pdf");
    EXPECT_EQ(r.calls[1].status, " Paused - Printing -");
    EXPECT_EQ(r.calls[1].jobId, 7u);
    EXPECT_EQ(r.calls[1].printer, "lobby");
    EXPECT_TRUE(r.log == (std::vector<std::string>{"report 7", "report 7"}));  // no hold
}

TEST(JobReporter, StatusWithoutBitsKeepsTheCodeOfTheNotification)
{
    Recorder r;
    r.reporter.handle({kJobSetFlag,
                       {number(7, Field::Status, kPrinting), number(7, Field::Status, 0),
                        text(7, Field::Document, "a")}});
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[1].code, 5);
    EXPECT_EQ(r.calls[1].status, "");
    EXPECT_EQ(r.calls[2].code, 5);
}

TEST(JobReporter, NewJobIsHeldBeforeItIsReportedWithItsFields)
{
    Recorder r;
    r.reporter.handle({kJobAddedFlag,
                       {text(12, Field::UserName, "anna"), number(12, Field::Status, kPrinting),
                        number(12, Field::Priority, 1), text(12, Field::Document, "cv.odt"),
                        number(12, Field::TotalPages, 3)}});
    EXPECT_TRUE(r.log == (std::vector<std::string>{"hold 12", "report 12"}));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].code, 0);
    EXPECT_EQ(r.calls[0].status, "Spooling -");  // the status entry is not taken over
    EXPECT_EQ(r.calls[0].user, "anna");
    EXPECT_EQ(r.calls[0].document, "cv.odt");
    EXPECT_EQ(r.calls[0].totalPages, 3u);
}

TEST(JobReporter, EveryJobOfAnAddedNotificationIsHeldAndReportedAlone)
{
    Recorder r;
    r.reporter.handle({kJobAddedFlag | kJobSetFlag,
                       {text(3, Field::Document, "three"), text(4, Field::Document, "four"),
                        text(3, Field::UserName, "u3")}});
    EXPECT_TRUE(r.log ==
                (std::vector<std::string>{"hold 3", "report 3", "hold 4", "report 4"}));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].document, "three");
    EXPECT_EQ(r.calls[0].user, "u3");
    EXPECT_EQ(r.calls[1].document, "four");
    EXPECT_EQ(r.calls[1].user, "");  // nothing of job 3 leaks into job 4
    EXPECT_EQ(r.calls[1].code, 0);
}

TEST(JobReporter, FailedHoldIsReportedWithCodeZeroAndTheRealStatus)
{
    Recorder r;
    r.holdResult = {false, " Printed - Not held: job is finished"};
    r.reporter.handle({kJobAddedFlag, {text(9, Field::Document, "late")}});
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].code, 0);
    EXPECT_EQ(r.calls[0].status, " Printed - Not held: job is finished");
}

TEST(JobReporter, ChangesOfSeveralJobsKeepSeparateRecordsAndCodes)
{
    Recorder r;
    r.reporter.handle({kJobSetFlag,
                       {number(5, Field::Status, kPrinting), text(6, Field::Document, "six"),
                        text(5, Field::Document, "five")}});
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0].jobId, 5u);
    EXPECT_EQ(r.calls[0].code, 5);
    EXPECT_EQ(r.calls[1].jobId, 6u);
    EXPECT_EQ(r.calls[1].code, -1);   // job 5's status is not job 6's
    EXPECT_EQ(r.calls[1].status, "");
    EXPECT_EQ(r.calls[2].jobId, 5u);
    EXPECT_EQ(r.calls[2].code, 5);
    EXPECT_EQ(r.calls[2].document, "five");
    EXPECT_EQ(r.calls[2].status, " Printing -");
}

TEST(JobReporter, NotificationsWithoutReportableContentGiveNoCall)
{
    Recorder r;
    r.reporter.handle({kJobAddedFlag, {}});                                 // empty added
    r.reporter.handle({kJobSetFlag, {}});                                   // empty set
    r.reporter.handle({kJobDeletedFlag, {text(1, Field::Document, "x")}});  // not reported
    r.reporter.handle({kJobSetFlag,
                       {number(1, Field::Priority, 3), text(1, Field::PortName, "usb"),
                        text(1, Field::StatusText, "x"), number(1, Field::PagesPrinted, 2)}});
    EXPECT_TRUE(r.log.empty());
}
