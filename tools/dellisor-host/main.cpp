// dellisor-host [--mode 0|1] [--library PATH]
//
// Plays a host program of Dellisor.dll: loads the library (by default
// Dellisor.dll next to this program), runs Monitoring(mode) on a thread of its
// own and prints one JSON line on stdout for every GetJob_ call. When
// Monitoring returns, prints {"monitoring":<result>} and exits. SIGTERM or
// SIGINT stops the monitoring (which puts the queues back) before exiting.

#include "kv/program_info.h"
#include "dellisor/print_job_info.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Keeps each JSON line whole on stdout when GetJob_ calls and main's final line come from
// different threads.
std::mutex g_outMutex;

std::string quoted(const char* s)
{
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", *p);
                out += buf;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

std::string ownFolder()
{
    char path[PATH_MAX];
    // readlink does not add a terminating NUL, so one byte is kept free and path[n] is set by
    // hand. The result drops everything from the last slash on, and on failure it falls back to
    // ".".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

} // namespace

// Exported by name with C linkage so that code in the loaded library can look it up. Each call
// writes one JSON object describing job.
extern "C" __attribute__((visibility("default"))) void GetJob_(int32_t code, intptr_t printer,
                                                               const char* printerName,
                                                               PrintJobInfo* job)
{
    const PrintJobDevMode& d = job->DevMode;
    const PrintJobTime& t = job->Submitted;
    char times[64];
    // Formats the submission time as an ISO-8601 UTC timestamp with milliseconds. snprintf cuts
    // off anything past the 64 bytes.
    std::snprintf(times, sizeof times, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.Year, t.Month,
                  t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds);
    std::string line = "{\"code\":" + std::to_string(code) +
                       ",\"handle\":" + std::to_string(printer) +
                       ",\"printer\":" + quoted(printerName) +
                       ",\"job\":" + std::to_string(job->JobId) +
                       ",\"pages\":" + std::to_string(job->TotalPages) +
                       ",\"bytesPrinted\":" + std::to_string(job->BytesPrinted) +
                       ",\"totalBytes\":" + std::to_string(job->TotalBytes) +
                       ",\"machine\":" + quoted(job->MachineName) +
                       ",\"user\":" + quoted(job->UserName) +
                       ",\"document\":" + quoted(job->Document) +
                       ",\"notifyName\":" + quoted(job->NotifyName) +
                       ",\"driver\":" + quoted(job->DriverName) +
                       ",\"status\":" + quoted(job->Status) +
                       ",\"recordPrinter\":" + quoted(job->PrinterName) +
                       ",\"paperSize\":" + std::to_string(d.PaperSize) +
                       ",\"copies\":" + std::to_string(d.Copies) +
                       ",\"orientation\":" + std::to_string(d.Orientation) +
                       ",\"paperLength\":" + std::to_string(d.PaperLength) +
                       ",\"paperWidth\":" + std::to_string(d.PaperWidth) +
                       ",\"duplex\":" + std::to_string(d.Duplex) +
                       ",\"color\":" + std::to_string(d.Color) +
                       ",\"submitted\":\"" + times + "\"}\n";
    // The line is built before the lock is taken, so the lock only covers the write. The flush
    // lets a reader of a pipe see each job line at once.
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "dellisor-host",
                                  "usage: dellisor-host [--mode 0|1] [--library PATH]\n"
    "A host program of the print-job monitor for tests.\n"))
        return 0;
    int mode = 1;
    std::string library = ownFolder() + "/Dellisor.dll";
    for (int i = 1; i < argc; ++i) {
        // An option given as the last argument, with no value after it, falls through to the usage
        // error and exit code 2.
        if (!std::strcmp(argv[i], "--mode") && i + 1 < argc)
            mode = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--library") && i + 1 < argc)
            library = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--mode 0|1] [--library PATH]\n", argv[0]);
            return 2;
        }
    }
    void* lib = dlopen(library.c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "dellisor-host: %s\n", dlerror());
        return 1;
    }
    // These are the Itanium C++ mangled names of int Monitoring(int) and int StopMonitoring(), so
    // the library's functions are looked up without extern "C".
    auto monitoring = reinterpret_cast<int (*)(int)>(dlsym(lib, "_Z10Monitoringi"));
    if (!monitoring) {
        std::fprintf(stderr, "dellisor-host: no Monitoring in %s\n", library.c_str());
        return 1;
    }
    // May be null. The stop loop below then does nothing, and main simply waits for Monitoring to
    // return.
    auto stopMonitoring = reinterpret_cast<int (*)()>(dlsym(lib, "_Z14StopMonitoringv"));

    // Signals are taken by one thread with sigwait; every other thread
    // (the library's too) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The signals are blocked before any thread starts, so the worker and every thread it creates
    // inherit the mask. A SIGTERM can then only be taken by sigwait, instead of its default action
    // ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The hosts run Monitoring on a thread of their own.
    std::atomic<bool> done{false};
    int result = 0;
    std::thread worker([&] {
        // result is read only after worker.join(), and the join orders that read after this write.
        result = monitoring(mode);
        done = true;
        // When Monitoring ends on its own, this pending SIGTERM releases sigwait, so main never
        // waits for an outside signal.
        kill(getpid(), SIGTERM);  // wakes the signal thread
    });
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Monitoring may not have registered yet: ask until it has returned.
    while (!done && stopMonitoring) {
        // Calls StopMonitoring again every 50 ms, because an early call can come before Monitoring
        // is ready to be stopped.
        stopMonitoring();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    // The lock keeps the final line from mixing with a GetJob_ line that is still being written.
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::printf("{\"monitoring\":%d}\n", result);
    std::fflush(stdout);
    return 0;
}
