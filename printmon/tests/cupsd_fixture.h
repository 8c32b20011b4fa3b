#pragma once
// The fixture of the print monitor's tests against a private cupsd: the
// host side (GetJob_ records every call; the test program exports it),
// Monitoring on a thread of its own, the cupsd and helpers to read it.

#include <cstring>
#include "cups_monitor.h"
#include "device_gate.h"
#include "dellisor/print_job_info.h"
#include "kv/test/cupsd.h"
#include "kv/test/support.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <pthread.h>
#include <netinet/in.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace dellisor_test {

// One GetJob_ call as this host saw it.
struct Seen {
    int32_t code;
    intptr_t handle;
    std::string printer, recordPrinter, user, document, status;
    uint32_t job;
    Clock::time_point at;
};

inline std::mutex g_mutex;
inline std::vector<Seen> g_seen;
inline std::atomic<bool> g_releaseInCallback{false};
// What the host does when told of a new job, on the monitoring thread.
inline std::function<void(uint32_t jobId)> g_onAdded;

// Releases a job the way a host does (Release-Job), from inside GetJob_.
inline void releaseNow(uint32_t jobId)
{
    ipp_t* req = ippNewRequest(IPP_OP_RELEASE_JOB);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/printers/q");
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/jobs/"));
}

inline void record(int32_t code, intptr_t printer, const char* name, PrintJobInfo* job)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.push_back({code, printer, name, job->PrinterName, job->UserName, job->Document,
                          job->Status, job->JobId, Clock::now()});
    }
    if (code == 0 && g_releaseInCallback)
        releaseNow(job->JobId);
    if (code == 0 && g_onAdded)
        g_onAdded(job->JobId);
}

struct Library {
    void* handle = nullptr;
    int (*monitoring)(int) = nullptr;
    int (*stop)() = nullptr;

    Library()
    {
        handle = dlopen((kv::test::binDir() + "/Dellisor.dll").c_str(), RTLD_NOW);
        if (handle) {
            monitoring = reinterpret_cast<int (*)(int)>(dlsym(handle, "_Z10Monitoringi"));
            stop = reinterpret_cast<int (*)()>(dlsym(handle, "_Z14StopMonitoringv"));
        }
    }
};

inline Library& library()
{
    static Library lib;
    return lib;
}

// Monitoring(mode) on a thread of its own, as the hosts run it.
class MonitorThread {
public:
    explicit MonitorThread(int mode)
    {
        thread_ = std::thread([this, mode] {
            result_ = library().monitoring(mode);
            done_ = true;
        });
    }
    ~MonitorThread() { finish(); }
    bool done() const { return done_; }
    /// CPU time the Monitoring thread has used so far.
    double cpuSeconds()
    {
        clockid_t clock;
        timespec t{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &t) != 0)
            return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    int result() const { return result_; }
    // Stops a running Monitoring (retrying until it has registered) and joins.
    int finish()
    {
        if (thread_.joinable()) {
            kv::test::waitFor([this] { return done_ || library().stop() > 0; }, 20s);
            thread_.join();
        }
        return result_;
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{-100};
};

class DellisorCups : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        g_releaseInCallback = false;
        g_onAdded = nullptr;
        ASSERT_NE(library().monitoring, nullptr) << dlerror();
        cups.addBackend("dellisor", kv::test::binDir() + "/dellisor-backend");
        configure();
        if (!cups.start())
            KV_SERVICE_UNAVAILABLE(cups.error());
        cups.applyToThisProcess();
        // Where the monitor reads cupsd's printer file.
        ::setenv("CUPS_SERVERROOT", cups.dir().c_str(), 1);
        file = temp.file("page.txt");
        std::ofstream(file) << "hello printer\n";
    }

    /// Called before cupsd starts: the place for its configuration.
    virtual void configure() {}

    static std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_seen;
    }

    static bool waitSeen(const std::function<bool(const Seen&)>& match,
                         std::chrono::milliseconds timeout = 20s)
    {
        return kv::test::waitFor(
            [&] {
                for (const Seen& s : seen())
                    if (match(s))
                        return true;
                return false;
            },
            timeout);
    }

    // Submits with lp and returns the job id.
    uint32_t lp(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv{"lp", "-d", "q"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        std::string out;
        EXPECT_EQ(cups.run(argv, &out), 0) << out;
        const std::string marker = "request id is q-";
        size_t at = out.find(marker);
        if (at == std::string::npos)
            return 0;
        return static_cast<uint32_t>(std::strtoul(out.c_str() + at + marker.size(), nullptr, 10));
    }

    // The job's state and the queue's hold default, read through libcups.
    int jobState(uint32_t id)
    {
        ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://localhost/printers/q");
        ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
        ipp_attribute_t* a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM);
        int state = a ? ippGetInteger(a, 0) : 0;
        ippDelete(resp);
        return state;
    }

    std::string printerAttribute(const std::string& queue, const char* name)
    {
        ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     ("ipp://localhost" + queue).c_str());
        ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
        ipp_attribute_t* a = ippFindAttribute(resp, name, IPP_TAG_ZERO);
        std::string v = a && ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        ippDelete(resp);
        return v;
    }
    std::string holdDefault(const std::string& queue = "/printers/q")
    {
        return printerAttribute(queue, "job-hold-until-default");
    }
    std::string deviceUri(const std::string& queue = "q")
    {
        return printerAttribute("/printers/" + queue, "device-uri");
    }
    // What restoring must give back: the queue's address and hold default.
    std::pair<std::string, std::string> settings(const std::string& queue = "q")
    {
        return {deviceUri(queue), holdDefault("/printers/" + queue)};
    }

    // True once the monitor has subscribed to cupsd's events.
    bool watching() { return subscriptionId() != 0; }

    // True once the monitor has subscribed and gated every printer (its
    // device address runs the gate backend, it holds new jobs and only
    // administrators release them): it subscribes first and prepares the
    // queues after.
    bool ready()
    {
        if (!watching())
            return false;
        ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
        const char* wanted[] = {"printer-name", "printer-type", "device-uri",
                                "job-hold-until-default", "printer-op-policy"};
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5,
                      nullptr, wanted);
        ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
        int printers = 0, gated = 0;
        bool isClass = false, hasGate = false, holds = false, restricted = false;
        auto flush = [&] {
            if (!isClass) {
                ++printers;
                gated += hasGate && holds && restricted;
            }
            isClass = hasGate = holds = restricted = false;
        };
        bool inPrinter = false;
        for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
            const char* name = ippGetName(a);
            if (!name || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
                if (inPrinter)
                    flush();
                inPrinter = false;
                continue;
            }
            inPrinter = true;
            const char* v = ippGetString(a, 0, nullptr);
            if (!std::strcmp(name, "printer-type"))
                isClass = (ippGetInteger(a, 0) & CUPS_PRINTER_CLASS) != 0;
            else if (!std::strcmp(name, "device-uri") && v)
                hasGate = !std::strncmp(v, "dellisor:/", 10);
            else if (!std::strcmp(name, "job-hold-until-default") && v)
                holds = !std::strcmp(v, "indefinite");
            else if (!std::strcmp(name, "printer-op-policy") && v)
                restricted = !std::strncmp(v, "dellisor-", 9);
        }
        if (inPrinter)
            flush();
        ippDelete(resp);
        return printers > 0 && gated == printers;
    }

    int subscriptionId()
    {
        ipp_t* req = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://localhost/");
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
        ipp_attribute_t* a = ippFindAttribute(resp, "notify-subscription-id", IPP_TAG_INTEGER);
        int id = a ? ippGetInteger(a, 0) : 0;
        ippDelete(resp);
        return id;
    }

    uint32_t printFromHere(int n, const std::string& queue = "q", bool atOnce = false)
    {
        std::string title = "burst-" + std::to_string(n);
        cups_option_t noHold{const_cast<char*>("job-hold-until"), const_cast<char*>("no-hold")};
        return static_cast<uint32_t>(cupsPrintFile(queue.c_str(), file.c_str(), title.c_str(),
                                                   atOnce ? 1 : 0, atOnce ? &noHold : nullptr));
    }

    // A queue that prints into a file, so that bytes reaching the device show.
    bool addFileQueue(const std::string& name, const std::string& path)
    {
        std::string out;
        return cups.run({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", "file://" + path, "-m",
                         "drv:///cupsfilters.drv/textonly.ppd"},
                        &out) == 0;
    }

    // Every job of a queue (finished ones too) with its state.
    std::map<uint32_t, int> jobsOf(const std::string& queue)
    {
        ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     ("ipp://localhost/printers/" + queue).c_str());
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        const char* wanted[] = {"job-id", "job-state"};
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                      wanted);
        ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
        std::map<uint32_t, int> jobs;
        uint32_t id = 0;
        for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
            const char* name = ippGetName(a);
            if (!name)
                continue;
            if (!std::strcmp(name, "job-id"))
                id = static_cast<uint32_t>(ippGetInteger(a, 0));
            else if (!std::strcmp(name, "job-state") && id)
                jobs[id] = ippGetInteger(a, 0);
        }
        ippDelete(resp);
        return jobs;
    }

    // How many times cupsd started the gate backend so far.
    size_t backendStarts()
    {
        std::ifstream in(cups.errorLogPath());
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        size_t n = 0;
        for (size_t at = 0; (at = log.find("/backend/dellisor (PID", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    // How often each job was reported as added.
    static std::map<uint32_t, int> addedCounts(const std::string& printer = "")
    {
        std::map<uint32_t, int> counts;
        for (const Seen& s : seen())
            if (s.code == 0 && (printer.empty() || s.printer == printer))
                ++counts[s.job];
        return counts;
    }

    static void clearSeen()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
    }

    kv::test::CupsServer cups;
    kv::test::TempDir temp{"dellisor"};
    std::string file;
};

inline double cpuSecondsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// An ordinary local account, made for the test and removed after it. Its
// commands run with group lp, which only lets them reach the private cupsd's
// socket: cupsd's administrators are root alone.
class OrdinaryAccount {
public:
    static constexpr const char* kName = "dellisor-owner";
    OrdinaryAccount()
    {
        if (!::getpwnam(kName))
            made_ = kv::test::runCommand({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", kName}) == 0;
        const passwd* pw = ::getpwnam(kName);
        const group* lp = ::getgrnam("lp");
        if (pw && lp) {
            uid_ = pw->pw_uid;
            gid_ = lp->gr_gid;
        }
    }
    ~OrdinaryAccount()
    {
        if (made_)
            kv::test::runCommand({"userdel", kName});
    }
    bool ok() const { return uid_ != 0; }
    // Runs a client program as the account; its exit code.
    int run(const kv::test::CupsServer& cups, const std::vector<std::string>& argv,
            std::string* out = nullptr) const
    {
        kv::test::ChildProcess::Options opts;
        opts.env = cups.env();
        opts.uid = uid_;
        opts.gid = gid_;
        return kv::test::runCommand(argv, out, opts);
    }

private:
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

inline size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// A client that makes its job on queue q first (Create-Job) and sends the
// document later (Send-Document), on a connection of its own.
class LateClient {
public:
    LateClient()
        : http_(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                             HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr))
    {
    }
    ~LateClient()
    {
        if (http_)
            httpClose(http_);
    }
    LateClient(const LateClient&) = delete;
    LateClient& operator=(const LateClient&) = delete;

    /// Makes the job; its id, 0 when cupsd refused.
    uint32_t create()
    {
        id_ = http_ ? cupsCreateJob(http_, "q", "late.txt", 0, nullptr) : 0;
        return static_cast<uint32_t>(std::max(id_, 0));
    }
    /// Sends the job's one document; true when cupsd took it.
    bool send(const std::string& text)
    {
        return id_ > 0 &&
               cupsStartDocument(http_, "q", id_, "late.txt", CUPS_FORMAT_TEXT, 1) ==
                   HTTP_STATUS_CONTINUE &&
               cupsWriteRequestData(http_, text.data(), text.size()) == HTTP_STATUS_CONTINUE &&
               cupsFinishDocument(http_, "q") == IPP_STATUS_OK;
    }

private:
    http_t* http_;
    int id_ = 0;
};

// How many jobs cupsd lists on @p queue, counting each copy of an id that
// it lists more than once.
inline size_t listedCopies(const std::string& queue)
{
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 ("ipp://localhost/printers/" + queue).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
    ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
    size_t n = 0;
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp))
        n += ippGetName(a) && !std::strcmp(ippGetName(a), "job-id");
    ippDelete(resp);
    return n;
}

// Every job cupsd has on @p queue: id -> (uuid and creation time, state).
// Of an id that cupsd lists twice (see listedCopies) the first copy counts:
// it is the one every request by id reaches.
inline std::map<uint32_t, std::pair<std::string, int>> jobsWithUuid(const std::string& queue)
{
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 ("ipp://localhost/printers/" + queue).c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    const char* wanted[] = {"job-id", "job-state", "job-uuid", "time-at-creation"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, wanted);
    ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
    std::map<uint32_t, std::pair<std::string, int>> jobs;
    uint32_t id = 0;
    std::string uuid, created;
    int state = 0;
    auto flush = [&] {
        if (id)
            jobs.emplace(id, std::make_pair(uuid + " " + created, state));
        id = 0;
        uuid.clear();
        created.clear();
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_JOB) {
            flush();
            continue;
        }
        if (!std::strcmp(name, "job-id"))
            id = static_cast<uint32_t>(ippGetInteger(a, 0));
        else if (!std::strcmp(name, "job-state"))
            state = ippGetInteger(a, 0);
        else if (!std::strcmp(name, "job-uuid") && ippGetString(a, 0, nullptr))
            uuid = ippGetString(a, 0, nullptr);
        else if (!std::strcmp(name, "time-at-creation"))
            created = std::to_string(ippGetInteger(a, 0));
    }
    flush();
    ippDelete(resp);
    return jobs;
}

/// A network printer on a loopback port: takes one connection (within a
/// minute of start()) and keeps every byte sent on it.
class LoopbackPrinter {
public:
    LoopbackPrinter()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 4) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~LoopbackPrinter()
    {
        join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    /// The port it listens on; 0 when it could not listen.
    uint16_t port() const { return port_; }
    void start()
    {
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) != 1)
                return;
            const int c = ::accept(fd_, nullptr, nullptr);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0)
                received_.append(buf, static_cast<size_t>(n));
            ::close(c);
        });
    }
    /// What the printer received, once its connection has ended.
    const std::string& received()
    {
        join();
        return received_;
    }

private:
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
};

} // namespace dellisor_test
