#pragma once
// The job record that Dellisor.dll hands to its host, the host callback it
// calls, and the library's exports.
//
// The record is laid out for x86-64 hosts: numbers little-endian, texts as
// native pointers to zero-terminated UTF-8 texts. Its field order never
// changes; the static_asserts below pin every offset.
//
// Lifetime: every text the record points to, and the record itself, stay
// valid only during the GetJob_ call. The host copies what it keeps.

#include <cstddef>
#include <cstdint>

/// Device settings of a job (paper, copies, layout, colour).
struct PrintJobDevMode {
    uint16_t PaperSize;    ///< paper code: 1 Letter, 5 Legal, 8 A3, 9 A4, 11 A5, ...; 256 for other sizes
    uint16_t Copies;
    uint16_t Orientation;  ///< 1 portrait, 2 landscape
    uint16_t PaperLength;  ///< in 0.1 mm
    uint16_t PaperWidth;   ///< in 0.1 mm
    uint16_t Duplex;       ///< 1 one-sided, 2 long edge, 3 short edge
    uint16_t Color;        ///< 1 monochrome, 2 colour
};

/// A point in time, UTC.
struct PrintJobTime {
    uint16_t Year;
    uint16_t Month;        ///< 1 to 12
    uint16_t DayOfWeek;    ///< 0 Sunday to 6 Saturday
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint16_t Milliseconds;
};

/// One print job as reported to the host.
struct PrintJobInfo {
    uint32_t JobId;
    uint32_t Reserved1;          ///< always 0
    uint32_t TotalPages;
    uint32_t BytesPrinted;
    uint32_t TotalBytes;
    uint32_t Reserved2;          ///< always 0 (keeps the texts 8-byte aligned)
    const char* MachineName;     ///< host the job came from
    const char* UserName;        ///< user who submitted it
    const char* Document;        ///< document (job) name
    const char* NotifyName;      ///< user to notify
    const char* Empty;           ///< always ""
    const char* PrintProcessor;
    const char* Parameters;      ///< print processor parameters
    const char* DriverName;      ///< the queue's make and model
    const char* Status;          ///< status text, e.g. " Paused - Printing -"
    const char* PrinterName;     ///< the queue's name
    PrintJobDevMode DevMode;
    PrintJobTime Submitted;
    uint16_t Reserved3;          ///< not set
};

static_assert(offsetof(PrintJobInfo, JobId) == 0);
static_assert(offsetof(PrintJobInfo, Reserved1) == 4);
static_assert(offsetof(PrintJobInfo, TotalPages) == 8);
static_assert(offsetof(PrintJobInfo, BytesPrinted) == 12);
static_assert(offsetof(PrintJobInfo, TotalBytes) == 16);
static_assert(offsetof(PrintJobInfo, Reserved2) == 20);
static_assert(offsetof(PrintJobInfo, MachineName) == 24);
static_assert(offsetof(PrintJobInfo, UserName) == 32);
static_assert(offsetof(PrintJobInfo, Document) == 40);
static_assert(offsetof(PrintJobInfo, NotifyName) == 48);
static_assert(offsetof(PrintJobInfo, Empty) == 56);
static_assert(offsetof(PrintJobInfo, PrintProcessor) == 64);
static_assert(offsetof(PrintJobInfo, Parameters) == 72);
static_assert(offsetof(PrintJobInfo, DriverName) == 80);
static_assert(offsetof(PrintJobInfo, Status) == 88);
static_assert(offsetof(PrintJobInfo, PrinterName) == 96);
static_assert(offsetof(PrintJobInfo, DevMode) == 104);
static_assert(offsetof(PrintJobInfo, DevMode.PaperSize) == 104);
static_assert(offsetof(PrintJobInfo, DevMode.Copies) == 106);
static_assert(offsetof(PrintJobInfo, DevMode.Orientation) == 108);
static_assert(offsetof(PrintJobInfo, DevMode.PaperLength) == 110);
static_assert(offsetof(PrintJobInfo, DevMode.PaperWidth) == 112);
static_assert(offsetof(PrintJobInfo, DevMode.Duplex) == 114);
static_assert(offsetof(PrintJobInfo, DevMode.Color) == 116);
static_assert(offsetof(PrintJobInfo, Submitted) == 118);
static_assert(offsetof(PrintJobInfo, Submitted.Year) == 118);
static_assert(offsetof(PrintJobInfo, Submitted.Month) == 120);
static_assert(offsetof(PrintJobInfo, Submitted.DayOfWeek) == 122);
static_assert(offsetof(PrintJobInfo, Submitted.Day) == 124);
static_assert(offsetof(PrintJobInfo, Submitted.Hour) == 126);
static_assert(offsetof(PrintJobInfo, Submitted.Minute) == 128);
static_assert(offsetof(PrintJobInfo, Submitted.Second) == 130);
static_assert(offsetof(PrintJobInfo, Submitted.Milliseconds) == 132);
static_assert(offsetof(PrintJobInfo, Reserved3) == 134);
static_assert(sizeof(PrintJobInfo) == 136);

/// Status codes passed to GetJob_.
enum : int32_t {
    kJobAdded = 0,    ///< a new job; it is held already
    kJobChanged = -1, ///< a change reported before any status of the same notification
    // 1 to 12: a change after a status: the number of the highest status bit set
};

/// The host's callback, exported by the host's main program as "GetJob_"
/// (link the host with exported symbols). Called on the thread that runs
/// Monitoring, one call at a time. @p printer is an opaque nonzero handle of
/// the watched queue; @p printerName stays valid while Monitoring runs.
extern "C" {
typedef void (*GetJobFunction)(int32_t code, intptr_t printer, const char* printerName,
                               PrintJobInfo* job);
}

/// Watches the print queues (mode 1: local queues; mode 0: also remote ones),
/// holds every new job and reports it and its later changes to GetJob_.
/// Jobs already waiting when it starts are reported as new ones. Every
/// watched queue is set to hold new jobs by default.
/// Returns 1 at once when there is no queue; returns 0 at once for another
/// mode, when the host exports no GetJob_, or when no queue can be watched;
/// otherwise runs until the host process ends or StopMonitoring is called
/// (then returns 1). While cupsd cannot be reached it waits for it.
int Monitoring(int mode);

/// Accepts three text buffers and leaves them unchanged.
void GetNetInf(char* a, char* b, char* c);

/// Ends every Monitoring call running in this process (each returns soon
/// after). Returns how many were running.
int StopMonitoring();
