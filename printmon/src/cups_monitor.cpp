#include "cups_monitor.h"

#include "device_gate.h"
#include "owner_policy.h"

#include <cups/cups.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cctype>
#include <thread>
#include <cstdio>
#include <cstring>

namespace dellisor {

namespace {

const char* const kEvents[] = {"job-created",   "job-state-changed", "job-config-changed",
                               "job-progress",  "job-completed",     "printer-added",
                               "printer-deleted", "printer-modified"};

const char* const kJobAttributes[] = {
    "job-id", "job-state", "job-state-reasons", "job-name", "job-originating-user-name",
    "job-originating-host-name", "copies", "orientation-requested", "sides", "print-color-mode",
    "media", "time-at-creation", "job-impressions", "job-impressions-completed", "job-k-octets",
    "job-k-octets-processed", "job-uuid",
};

const char* const kPrinterAttributes[] = {
    "printer-make-and-model", "media-default", "print-color-mode-default", "sides-default",
    "orientation-requested-default", "printer-state-reasons", "job-hold-until-default",
    "device-uri", "member-names", "printer-op-policy", "printer-op-policy-supported",
};

// How long a backend's question may wait for the monitoring thread (the
// backend itself waits 10 s, then holds the job).
constexpr auto kAnswerLimit = std::chrono::seconds(8);

// How often queues whose whole address was not known yet are tried again.
constexpr auto kRetryEvery = std::chrono::seconds(2);

constexpr size_t kFinishedKept = 10000;

ipp_t* newRequest(ipp_op_t op, const std::string& uri)
{
    ipp_t* req = ippNewRequest(op);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return req;
}

bool succeeded(ipp_t* resp)
{
    return resp && ippGetStatusCode(resp) < IPP_STATUS_REDIRECTION_OTHER_SITE;
}

std::string stringOf(ipp_t* ipp, const char* name)
{
    ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
    return s ? s : "";
}

// The library has no log of its own: lines go to the host's stderr (its
// journal when it runs as a service).
void logLine(const std::string& text)
{
    std::fprintf(stderr, "dellisor: %s\n", text.c_str());
}

std::string lastError()
{
    const char* s = cupsLastErrorString();
    return s && *s ? s : "no answer from cupsd";
}

// job-hold-until values are keywords ("no-hold", "indefinite", "night", ...)
// or names (a time of day).
void addHoldDefault(ipp_t* req, const std::string& value)
{
    const bool keyword = !value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    ippAddString(req, IPP_TAG_PRINTER, keyword ? IPP_TAG_KEYWORD : IPP_TAG_NAME,
                 "job-hold-until-default", nullptr, value.c_str());
}

bool isPrinterEvent(const std::string& name)
{
    return name.compare(0, 8, "printer-") == 0;
}

} // namespace

// One event of a Get-Notifications answer.
struct CupsMonitor::Event {
    int subscriptionId = 0;
    int sequence = 0;
    std::string name;
    std::string printerName;  // absent for some events of jobs not printing
    uint32_t jobId = 0;
    int jobState = 0;
    std::vector<std::string> jobReasons;
    std::vector<std::string> printerReasons;
    bool hasPrinterReasons = false;
};

namespace {

std::vector<CupsMonitor::Event> readEvents(ipp_t* resp)
{
    std::vector<CupsMonitor::Event> events;
    CupsMonitor::Event* ev = nullptr;
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
        const char* name = ippGetName(a);
        if (!name || ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION) {
            ev = nullptr;
            continue;
        }
        if (!ev) {
            events.emplace_back();
            ev = &events.back();
        }
        auto strings = [&](std::vector<std::string>& out) {
            out.clear();
            for (int i = 0; i < ippGetCount(a); ++i)
                if (const char* s = ippGetString(a, i, nullptr))
                    out.emplace_back(s);
        };
        if (!std::strcmp(name, "notify-subscription-id")) ev->subscriptionId = ippGetInteger(a, 0);
        else if (!std::strcmp(name, "notify-sequence-number")) ev->sequence = ippGetInteger(a, 0);
        else if (!std::strcmp(name, "notify-subscribed-event")) ev->name = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        else if (!std::strcmp(name, "printer-name")) ev->printerName = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        else if (!std::strcmp(name, "notify-job-id")) ev->jobId = static_cast<uint32_t>(std::max(0, ippGetInteger(a, 0)));
        else if (!std::strcmp(name, "job-state")) ev->jobState = ippGetInteger(a, 0);
        else if (!std::strcmp(name, "job-state-reasons")) strings(ev->jobReasons);
        else if (!std::strcmp(name, "printer-state-reasons")) {
            strings(ev->printerReasons);
            ev->hasPrinterReasons = true;
        }
    }
    return events;
}

} // namespace

CupsMonitor::CupsMonitor(Options options, Sink sink)
    : options_(options), sink_(std::move(sink))
{
    const char* root = std::getenv("CUPS_SERVERROOT");
    printersConf_ = std::string(root && *root ? root : "/etc/cups") + "/printers.conf";
}

void CupsMonitor::unwatched(const std::string& queue, const std::string& why)
{
    if (loggedUnwatched_.insert(queue + "\n" + why).second)
        logLine("queue \"" + queue + "\" is not watched: " + why);
}

CupsMonitor::~CupsMonitor()
{
    disconnect();
}

void CupsMonitor::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

// Waits @p d or until stop(); with @p wakeForQuestions also until the gate
// has a question. True when stopping.
bool CupsMonitor::sleep(std::chrono::milliseconds d, bool wakeForQuestions)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, d, [&] {
        return stopping_.load() || (wakeForQuestions && !questions_.empty());
    });
    return stopping_;
}

// On the gate's thread: hands the question to the monitoring thread and
// waits for its answer. No answer in time holds the job.
bool CupsMonitor::ask(uint32_t jobId)
{
    auto question = std::make_shared<Question>();
    question->jobId = jobId;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    questions_.push_back(question);
    wake_.notify_all();
    wake_.wait_for(lock, kAnswerLimit, [&] { return question->answered || stopping_.load(); });
    return question->answered && question->yes;
}

// Answers the gate's questions, after the caller has taken in every event
// cupsd had sent: all that cupsd did before it started the backend (the
// job's completion, cancellation or restart, another job under the same id)
// is then known.
void CupsMonitor::answerQuestions()
{
    std::deque<std::shared_ptr<Question>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(questions_);
    }
    if (pending.empty())
        return;
    for (auto& question : pending) {
        const bool yes = mayPrint(question->jobId);
        std::lock_guard<std::mutex> lock(mutex_);
        question->yes = yes;
        question->answered = true;
    }
    wake_.notify_all();
}

// A job may print when it was held for the host in this run and has been
// released since: cupsd shows the same job under the id (uuid and creation
// time) and it is processing. Only administrators can release jobs on
// watched queues, and the host is one.
bool CupsMonitor::mayPrint(uint32_t jobId)
{
    auto approval = approvals_.find(jobId);
    if (approval == approvals_.end())
        return false;
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    const char* wanted[] = {"job-uuid", "time-at-creation", "job-state"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                  wanted);
    ipp_t* resp = request(req, "/");
    bool yes = false;
    if (succeeded(resp)) {
        ipp_attribute_t* created = ippFindAttribute(resp, "time-at-creation", IPP_TAG_INTEGER);
        ipp_attribute_t* state = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM);
        const JobKey live{stringOf(resp, "job-uuid"), created ? ippGetInteger(created, 0) : 0};
        yes = !live.uuid.empty() && live == approval->second && state &&
              ippGetInteger(state, 0) == IPP_JSTATE_PROCESSING;
    }
    ippDelete(resp);
    return yes;
}

// The job under @p jobId is held for the host in its current run.
void CupsMonitor::approve(Queue& q, uint32_t jobId)
{
    JobKey key;
    auto it = q.jobs.find(jobId);
    if (it != q.jobs.end())
        key = keyOf(it->second);
    if (key.uuid.empty()) {
        JobSnapshot now;
        if (!fetchJob(q, jobId, now))
            return;
        key = keyOf(now);
        if (it != q.jobs.end()) {
            it->second.uuid = now.uuid;
            it->second.created = now.created;
        }
    }
    if (!key.uuid.empty())
        approvals_[jobId] = key;
}

// Another job has @p jobId now (cupsd restarted and handed it out again), or
// the job runs anew: what was known of the old one, approval included, goes.
void CupsMonitor::forgetJob(uint32_t jobId)
{
    for (auto& q : queues_) {
        q->jobs.erase(jobId);
        q->finished.erase(jobId);
    }
    approvals_.erase(jobId);
    awaitingHold_.erase(jobId);
}

bool CupsMonitor::connect()
{
    disconnect();
    http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000,
                         nullptr);
    return http_ != nullptr;
}

void CupsMonitor::disconnect()
{
    if (http_) {
        httpClose(http_);
        http_ = nullptr;
    }
}

// Between requests cupsd sends nothing: a readable or hung-up socket means
// cupsd closed the connection, most likely because it restarted. libcups
// would reconnect silently, and events of the old run would be lost unseen.
bool CupsMonitor::connectionLost()
{
    if (!http_)
        return true;
    pollfd p{httpGetFd(http_), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0)
        return true;
    return ::poll(&p, 1, 0) != 0;
}

ipp_t* CupsMonitor::request(ipp_t* req, const char* resource)
{
    if (!http_) {
        ippDelete(req);
        return nullptr;
    }
    return cupsDoRequest(http_, req, resource);
}

int CupsMonitor::listQueues(std::vector<std::unique_ptr<Queue>>& out)
{
    out.clear();
    ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    const char* attrs[] = {"printer-name", "printer-type"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, attrs);
    ipp_t* resp = request(req, "/");
    if (!resp)
        return -1;
    if (ippGetStatusCode(resp) == IPP_STATUS_ERROR_NOT_FOUND) {  // no queue at all
        ippDelete(resp);
        return 0;
    }
    if (!succeeded(resp)) {
        ippDelete(resp);
        return -1;
    }
    std::string name;
    int type = 0;
    auto flush = [&] {
        if (name.empty())
            return;
        const int notLocal = CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED;
        if (options_.mode == 0 || !(type & notLocal)) {
            auto q = std::make_unique<Queue>();
            q->name = name;
            char uri[1024];
            httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                             (type & CUPS_PRINTER_CLASS) ? "/classes/%s" : "/printers/%s",
                             name.c_str());
            q->uri = uri;
            q->isClass = (type & CUPS_PRINTER_CLASS) != 0;
            out.push_back(std::move(q));
        }
        name.clear();
        type = 0;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
        const char* n = ippGetName(a);
        if (!n || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            flush();
            continue;
        }
        if (!std::strcmp(n, "printer-name"))
            name = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        else if (!std::strcmp(n, "printer-type"))
            type = ippGetInteger(a, 0);
    }
    flush();
    ippDelete(resp);
    // Printers before classes: a class is watched only through its members.
    std::stable_partition(out.begin(), out.end(), [](const auto& q) { return !q->isClass; });
    return static_cast<int>(out.size());
}

// Reads the queue's defaults; a printer is then made to hold every new job,
// to print only through the device gate and to let only administrators
// release or restart jobs, in one request. Returns whether the queue can be
// watched: a printer whose settings cannot be changed (no administrator
// rights, no gate backend in cupsd) or whose whole address cannot be known
// is not, because its jobs could print before they are held or its address
// could not be put back. A class is checked by classCovered().
bool CupsMonitor::prepare(Queue& q)
{
    if (!q.reporter) {
        Queue* qp = &q;
        q.reporter = std::make_unique<JobReporter>(
            q.name, [this, qp](uint32_t jobId) { return hold(*qp, jobId); },
            [this, qp](int32_t code, PrintJobInfo& job) {
                sink_(code, qp->handle, qp->name.c_str(), job);
            });
    }
    ipp_t* req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, q.uri);
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kPrinterAttributes)), nullptr, kPrinterAttributes);
    ipp_t* resp = request(req, "/");
    if (!succeeded(resp)) {
        ippDelete(resp);
        unwatched(q.name, "cannot read it: " + lastError());
        return false;
    }
    q.defaults.makeAndModel = stringOf(resp, "printer-make-and-model");
    q.defaults.media = stringOf(resp, "media-default");
    q.defaults.colorMode = stringOf(resp, "print-color-mode-default");
    q.defaults.sides = stringOf(resp, "sides-default");
    ipp_attribute_t* o = ippFindAttribute(resp, "orientation-requested-default", IPP_TAG_ENUM);
    q.defaults.orientation = o ? ippGetInteger(o, 0) : 0;
    q.printerReasons = stringValues(resp, "printer-state-reasons");
    const std::string shownUri = stringOf(resp, "device-uri");
    const std::string holdNow = stringOf(resp, "job-hold-until-default");
    const std::string policyNow = stringOf(resp, "printer-op-policy");
    const std::vector<std::string> policies = stringValues(resp, "printer-op-policy-supported");
    if (q.isClass)
        q.members = stringValues(resp, "member-names");
    ippDelete(resp);

    // The policy to put back, and its watched form.
    std::string base = policyNow.empty() ? "default" : policyNow;
    isGatePolicy(policyNow, base);
    const std::string policy = gatePolicyName(base);
    // Without the policy in cupsd yet, it is added after the address is
    // gated (see restrictOwners()).
    const bool canRestrict = policyNow == policy ||
                             std::find(policies.begin(), policies.end(), policy) != policies.end();
    q.needsPolicy = !canRestrict;
    q.originalPolicy = base;
    if (q.isClass) {
        if (canRestrict && policyNow != policy)
            setPolicy(q, policy);
        else
            q.policySet = canRestrict;
        return true;
    }

    // cupsd shows addresses without their user part; its printer file has
    // them whole. The file can lag behind a change by some seconds.
    const std::map<std::string, std::string> stored = storedDeviceUris(printersConf_);
    auto storedOf = [&](const std::string& name) {
        auto it = stored.find(name);
        return it == stored.end() ? std::string() : it->second;
    };
    GatedAddress address;
    std::string deviceUri;
    const GatedAddress ours{gate_.token(), q.originalHold, q.wholeOriginal};
    if (shownUri.compare(0, std::strlen(kGateScheme) + 1, std::string(kGateScheme) + ":") == 0) {
        // Gated already: by this monitor, or by one that ended without
        // putting the queue back. Credentials are only in the whole address.
        if (q.gated && !q.wholeOriginal.empty() &&
            withoutCredentials(gateDeviceUri(ours)) == shownUri) {
            address = ours;
        } else if (!parseGatedUri(shownUri, address)) {
            const std::string file = storedOf(q.name);
            if (withoutCredentials(file) != shownUri || !parseGatedUri(file, address)) {
                waitingQueues_.insert(q.name);
                unwatched(q.name, "its whole device address is not in cupsd's printer file yet");
                return false;
            }
        }
        // A hold default set meanwhile by an administrator is the one to put
        // back.
        if (!holdNow.empty() && holdNow != "indefinite")
            address.holdDefault = holdNow;
    } else {
        if (shownUri.empty()) {
            q.gated = false;
            unwatched(q.name, "it has no device address");
            return false;
        }
        if (!wholeDeviceUri(shownUri, storedOf(q.name), deviceUri)) {
            // Writing back what cupsd shows would lose the credentials.
            q.gated = false;
            waitingQueues_.insert(q.name);
            unwatched(q.name, "its whole device address is not in cupsd's printer file yet "
                              "(it may hold a user name or password that cupsd does not show)");
            return false;
        }
        address.original = deviceUri;
        // An administrator gave a gated queue a new address: the hold
        // default it shows is still ours.
        if (q.gated && holdNow == "indefinite")
            address.holdDefault = q.originalHold;
        else
            address.holdDefault = holdNow.empty() ? "no-hold" : holdNow;
    }
    waitingQueues_.erase(q.name);
    address.token = gate_.token();
    const std::string gatedUri = gateDeviceUri(address);
    if (withoutCredentials(gatedUri) == shownUri && holdNow == "indefinite" &&
        (!canRestrict || policyNow == policy) && (gatedUri == shownUri || q.gated)) {
        q.gated = true;
        q.originalHold = address.holdDefault;
        q.wholeOriginal = address.original;
        q.policySet = canRestrict;
        return true;
    }
    req = newRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, q.uri);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, gatedUri.c_str());
    addHoldDefault(req, "indefinite");
    if (canRestrict)
        ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr,
                     policy.c_str());
    resp = request(req, "/admin/");
    const bool ok = succeeded(resp);
    const std::string why = ok ? "" : lastError();
    ippDelete(resp);
    if (!ok) {
        q.gated = false;
        unwatched(q.name, "it cannot be made to hold new jobs: " + why);
        return false;
    }
    q.gated = true;
    q.originalHold = address.holdDefault;
    q.wholeOriginal = address.original;
    q.policySet = canRestrict;
    return true;
}

// Gives watched queues whose policy cupsd did not know yet its watched form.
// Adding it makes cupsd read its configuration again and write its printer
// file: the gated addresses are then on disk (a killed cupsd comes back with
// them), and the whole addresses of queues waiting for that file are known.
void CupsMonitor::restrictOwners()
{
    for (auto& q : queues_) {
        if (!q->needsPolicy)
            continue;
        q->needsPolicy = false;
        const std::string policy = gatePolicyName(q->originalPolicy);
        if (ensurePolicy(q->originalPolicy, q->uri, {}))
            setPolicy(*q, policy);
        else if (!stopping_)
            logLine("queue \"" + q->name + "\": owners can still release and restart their jobs: "
                    "cupsd has no policy \"" + policy + "\"");
    }
}

// Sets a queue's operation policy (a class's; a printer's goes with its
// address).
bool CupsMonitor::setPolicy(Queue& q, const std::string& policy)
{
    ipp_t* req = newRequest(q.isClass ? IPP_OP_CUPS_ADD_MODIFY_CLASS : IPP_OP_CUPS_ADD_MODIFY_PRINTER,
                            q.uri);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr, policy.c_str());
    ipp_t* resp = request(req, "/admin/");
    const bool ok = succeeded(resp);
    ippDelete(resp);
    if (!ok)
        logLine("queue \"" + q.name + "\": cannot set its policy \"" + policy + "\": " + lastError());
    else
        q.policySet = policy != q.originalPolicy;
    return ok;
}

// Makes cupsd know the watched form of policy @p base: appended to its
// configuration, which cupsd then reads again (once no job is printing). The
// block stays there for later runs. @p known: the policies cupsd knows now.
bool CupsMonitor::ensurePolicy(const std::string& base, const std::string& queueUri,
                               std::vector<std::string> known)
{
    const std::string name = gatePolicyName(base);
    if (std::find(known.begin(), known.end(), name) != known.end())
        return true;
    // The name goes into cupsd's configuration: plain names only.
    if (base.empty() || !std::all_of(base.begin(), base.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }))
        return false;
    char path[] = "/tmp/dellisor-cupsd-conf-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return false;
    ::unlink(path);
    std::string conf;
    bool ok = http_ && cupsGetFd(http_, "/admin/conf/cupsd.conf", fd) == HTTP_STATUS_OK;
    if (ok) {
        char buf[8192];
        ssize_t n;
        ::lseek(fd, 0, SEEK_SET);
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            conf.append(buf, static_cast<size_t>(n));
    }
    // Only ever appended to what cupsd gave: an empty answer is no configuration.
    ok = ok && !conf.empty();
    if (ok && !definesPolicy(conf, name)) {
        std::string block;
        ok = gatePolicyBlock(conf, base, block);
        if (ok) {
            if (!conf.empty() && conf.back() != '\n')
                conf += '\n';
            conf += "\n" + block;
            ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 &&
                 ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size()) &&
                 ::lseek(fd, 0, SEEK_SET) == 0;
            ok = ok && cupsPutFd(http_, "/admin/conf/cupsd.conf", fd) == HTTP_STATUS_CREATED;
            if (ok)
                logLine("added policy \"" + name + "\" to cupsd's configuration");
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    // cupsd reads its configuration again when no job is printing, or after
    // its reload time-out at the latest; it may close our connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
        if (sleep(options_.pollInterval))
            return false;
        if (connectionLost() && !connect())
            continue;
        ipp_t* req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, queueUri);
        const char* wanted[] = {"printer-op-policy-supported"};
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                      wanted);
        ipp_t* resp = request(req, "/");
        known = stringValues(resp, "printer-op-policy-supported");
        ippDelete(resp);
        if (std::find(known.begin(), known.end(), name) != known.end())
            return true;
    }
    return false;
}

// A class's jobs print on its member printers: it is watched when every
// member is a gated printer.
bool CupsMonitor::classCovered(const Queue& q, std::string& why) const
{
    if (q.members.empty()) {
        why = "it has no member printer";
        return false;
    }
    for (const std::string& member : q.members) {
        auto it = std::find_if(queues_.begin(), queues_.end(), [&](const auto& other) {
            return !other->isClass && other->name == member;
        });
        if (it == queues_.end() || !(*it)->gated) {
            why = "its member \"" + member + "\" cannot be held";
            return false;
        }
    }
    return true;
}

// Puts a watched queue back: a printer's device address (whole, with any
// credentials) and hold default as they were, and its operation policy.
void CupsMonitor::restore(Queue& q)
{
    if (!q.gated && !q.policySet)
        return;
    ipp_t* req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, q.uri);
    const char* wanted[] = {"device-uri", "printer-op-policy"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);
    ipp_t* resp = request(req, "/");
    const bool read = succeeded(resp);
    const std::string shownUri = read ? stringOf(resp, "device-uri") : "";
    const std::string policyNow = read ? stringOf(resp, "printer-op-policy") : "";
    ippDelete(resp);
    if (!read) {
        logLine("queue \"" + q.name + "\" could not be put back: " + lastError() +
                "; it keeps holding its jobs until monitoring starts and stops again");
        return;
    }
    std::string base;
    const bool restrictsOwners = isGatePolicy(policyNow, base);

    GatedAddress address;
    bool gatedNow = false;
    if (!q.isClass) {
        GatedAddress ours{gate_.token(), q.originalHold, q.wholeOriginal};
        if (q.gated && !q.wholeOriginal.empty() && withoutCredentials(gateDeviceUri(ours)) == shownUri) {
            address = ours;
            gatedNow = true;
        } else if (parseGatedUri(shownUri, address)) {
            gatedNow = true;
        } else {
            // A gated address with credentials set by an earlier run: whole
            // only in the printer file.
            auto stored = storedDeviceUris(printersConf_);
            auto it = stored.find(q.name);
            gatedNow = it != stored.end() && withoutCredentials(it->second) == shownUri &&
                       parseGatedUri(it->second, address);
        }
    }
    if (!gatedNow && !restrictsOwners) {
        q.gated = q.policySet = false;
        return;
    }
    req = newRequest(q.isClass ? IPP_OP_CUPS_ADD_MODIFY_CLASS : IPP_OP_CUPS_ADD_MODIFY_PRINTER, q.uri);
    if (gatedNow) {
        ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                     address.original.c_str());
        addHoldDefault(req, address.holdDefault);
    }
    if (restrictsOwners)
        ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr, base.c_str());
    resp = request(req, "/admin/");
    const bool ok = succeeded(resp);
    const std::string why = ok ? "" : lastError();
    ippDelete(resp);
    if (!ok) {
        logLine("queue \"" + q.name + "\" could not be put back: " + why +
                "; it keeps holding its jobs until monitoring starts and stops again");
        return;
    }
    q.gated = q.policySet = false;
}

void CupsMonitor::restoreAll()
{
    // cupsd may be reading its configuration again (it then takes no
    // connection for a moment): wait for it a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connectionLost() && !connect() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(options_.pollInterval);
    for (auto& q : queues_)
        restore(*q);
}

void CupsMonitor::adopt(std::unique_ptr<Queue> q)
{
    q->handle = ++lastHandle_;
    queues_.push_back(std::move(q));
}

bool CupsMonitor::subscribe()
{
    subscriptionId_ = 0;
    ipp_t* req = newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, "ipp://localhost/");
    ippAddStrings(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(std::size(kEvents)), nullptr, kEvents);
    ippAddString(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  options_.leaseSeconds);
    ipp_t* resp = request(req, "/");
    if (succeeded(resp)) {
        ipp_attribute_t* id = ippFindAttribute(resp, "notify-subscription-id", IPP_TAG_INTEGER);
        if (id) {
            subscriptionId_ = ippGetInteger(id, 0);
            nextSequence_ = 1;
        }
    }
    ippDelete(resp);
    lastRenewal_ = std::chrono::steady_clock::now();
    return subscriptionId_ > 0;
}

void CupsMonitor::cancelSubscription()
{
    if (subscriptionId_ <= 0)
        return;
    ipp_t* req = newRequest(IPP_OP_CANCEL_SUBSCRIPTION, "ipp://localhost/");
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscriptionId_);
    ippDelete(request(req, "/"));
    subscriptionId_ = 0;
}

void CupsMonitor::renewSubscription()
{
    lastRenewal_ = std::chrono::steady_clock::now();
    if (subscriptionId_ <= 0)
        return;
    ipp_t* req = newRequest(IPP_OP_RENEW_SUBSCRIPTION, "ipp://localhost/");
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscriptionId_);
    ippAddInteger(req, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  options_.leaseSeconds);
    ipp_t* resp = request(req, "/");
    const bool gone = resp && ippGetStatusCode(resp) == IPP_STATUS_ERROR_NOT_FOUND;
    ippDelete(resp);
    if (gone && subscribe())
        catchUpAll();  // the lease had run out: events may be missing
}

bool CupsMonitor::fetchJob(Queue& q, uint32_t jobId, JobSnapshot& out)
{
    ipp_t* req = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, q.uri);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
    ipp_t* resp = request(req, "/");
    bool ok = succeeded(resp);
    if (ok) {
        out = readJob(resp, ippFirstAttribute(resp), q.defaults, q.printerReasons);
        out.jobId = jobId;
    }
    ippDelete(resp);
    return ok;
}

HoldResult CupsMonitor::hold(Queue& q, uint32_t jobId)
{
    ipp_t* req = newRequest(IPP_OP_HOLD_JOB, q.uri);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    ipp_t* resp = request(req, "/jobs/");
    HoldResult result;
    result.held = succeeded(resp);
    ippDelete(resp);
    // A held job may print once released: the host is told of it next,
    // and may release it during that very call, so the gate opens now. A
    // job that could not be held is let through only once it is seen held
    // (the gate holds it when it reaches the device).
    if (result.held) {
        approve(q, jobId);
        return result;
    }
    awaitingHold_.insert(jobId);

    // Say what the job really is doing, and why it is not held.
    std::string why = cupsLastErrorString() ? cupsLastErrorString() : "";
    JobSnapshot now;
    if (fetchJob(q, jobId, now)) {
        int32_t code = 0;
        result.statusText = statusText(now.status, code);
    }
    result.statusText += " Not held: " + why;
    return result;
}

void CupsMonitor::reportAdded(Queue& q, const std::vector<JobSnapshot>& jobs)
{
    if (jobs.empty())
        return;
    Notification n;
    n.flags = kJobAddedFlag;
    for (const JobSnapshot& s : jobs) {
        auto entries = changedFields(s.jobId, nullptr, s, false);
        n.entries.insert(n.entries.end(), entries.begin(), entries.end());
        forgetJob(s.jobId);
        q.jobs[s.jobId] = s;
    }
    q.reporter->handle(n);
}

// Finished jobs leave the watched set; their approval ends with their run.
void CupsMonitor::forgetFinished(Queue& q)
{
    for (auto it = q.jobs.begin(); it != q.jobs.end();) {
        if (it->second.finished()) {
            q.finished[it->first] = keyOf(it->second);
            approvals_.erase(it->first);
            awaitingHold_.erase(it->first);
            it = q.jobs.erase(it);
        } else {
            ++it;
        }
    }
    while (q.finished.size() > kFinishedKept)
        q.finished.erase(q.finished.begin());
}

// Compares every job of the queue with what was last seen: unknown jobs that
// are not finished are new, known ones report their changes.
void CupsMonitor::catchUp(Queue& q)
{
    ipp_t* req = newRequest(IPP_OP_GET_JOBS, q.uri);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
    ipp_t* resp = request(req, "/");
    if (!succeeded(resp)) {
        ippDelete(resp);
        return;
    }
    std::vector<JobSnapshot> seen;
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
        if (ippGetGroupTag(a) != IPP_TAG_JOB || !ippGetName(a))
            continue;
        seen.push_back(readJob(resp, a, q.defaults, q.printerReasons));
    }
    ippDelete(resp);
    std::sort(seen.begin(), seen.end(),
              [](const JobSnapshot& a, const JobSnapshot& b) { return a.jobId < b.jobId; });

    std::vector<JobSnapshot> added;
    Notification changed;
    changed.flags = kJobSetFlag;
    std::set<uint32_t> present;
    for (JobSnapshot& s : seen) {
        if (s.jobId == 0)
            continue;
        present.insert(s.jobId);
        auto done = q.finished.find(s.jobId);
        if (done != q.finished.end()) {
            if (s.finished() && done->second == keyOf(s))
                continue;
            // Restarted, or another job under a reused id: a new job either
            // way, held and reported again.
            forgetJob(s.jobId);
        }
        auto it = q.jobs.find(s.jobId);
        if (it != q.jobs.end() && !it->second.sameJob(s)) {
            forgetJob(s.jobId);
            it = q.jobs.end();
        }
        if (it == q.jobs.end()) {
            if (!s.finished() && !knownElsewhere(q, s))
                added.push_back(s);
            continue;
        }
        auto entries = changedFields(s.jobId, &it->second, s, true);
        changed.entries.insert(changed.entries.end(), entries.begin(), entries.end());
        it->second = s;
    }
    // Jobs cupsd no longer has (lost when it was killed, moved, purged).
    for (auto it = q.jobs.begin(); it != q.jobs.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        approvals_.erase(it->first);
        awaitingHold_.erase(it->first);
        it = q.jobs.erase(it);
    }
    reportAdded(q, added);
    for (const JobSnapshot& s : seen)
        if (s.state == IPP_JSTATE_HELD && awaitingHold_.erase(s.jobId))
            approve(q, s.jobId);
    q.reporter->handle(changed);
    forgetFinished(q);
}

// A member printer also lists the class's jobs it prints: classes go first,
// so such a job belongs to the class it was sent to, as its events do.
void CupsMonitor::catchUpAll()
{
    for (auto& q : queues_)
        if (q->isClass)
            catchUp(*q);
    for (auto& q : queues_)
        if (!q->isClass)
            catchUp(*q);
}

// The same job (id, uuid and creation time) is already another queue's.
bool CupsMonitor::knownElsewhere(const Queue& q, const JobSnapshot& s) const
{
    for (const auto& other : queues_) {
        if (other.get() == &q)
            continue;
        auto it = other->jobs.find(s.jobId);
        if (it != other->jobs.end() && it->second.sameJob(s))
            return true;
    }
    return false;
}

// cupsd went away or forgot our subscription: connect again, subscribe
// afresh and catch up on everything that happened meanwhile.
void CupsMonitor::recover()
{
    // A cupsd that was killed hands out job ids again, and may give a new job
    // the uuid and creation second of a lost one (its uuids are not random
    // across restarts). Approvals then hold only for jobs seen held after the
    // restart: anything else meets the gate, is held and needs a release.
    // (A lost subscription alone costs the same, rarely: a released job
    // not yet printing is held once more.)
    for (const auto& approval : approvals_)
        awaitingHold_.insert(approval.first);
    approvals_.clear();
    while (!stopping_) {
        if (connect())
            break;
        if (sleep(options_.pollInterval))
            return;
    }
    // A subscription that cupsd kept across its restart would resume its
    // numbering from an older point: drop it and start over.
    cancelSubscription();
    for (auto& q : queues_)
        prepare(*q);
    restrictOwners();
    if (subscribe()) {
        refreshQueues();
        catchUpAll();
    }
}

void CupsMonitor::removeQueue(const std::string& name)
{
    auto it = std::find_if(queues_.begin(), queues_.end(),
                           [&](const auto& q) { return q->name == name; });
    if (it == queues_.end())
        return;
    for (const auto& job : (*it)->jobs) {
        awaitingHold_.erase(job.first);
        approvals_.erase(job.first);
    }
    queues_.erase(it);
}

// Queues left unwatched because their whole address was not known yet (the
// printer file lags behind cupsd) are tried again now and then.
void CupsMonitor::retryUnwatched()
{
    const auto now = std::chrono::steady_clock::now();
    if (waitingQueues_.empty() || now - lastRetry_ < kRetryEvery)
        return;
    lastRetry_ = now;
    // Watched queues given such an address by an administrator meanwhile.
    for (auto& q : queues_)
        if (waitingQueues_.count(q->name))
            prepare(*q);
    refreshQueues();
}

// Watches queues that appeared since the last look (reporting the jobs they
// already have) and forgets those that are gone.
void CupsMonitor::refreshQueues()
{
    std::vector<std::unique_ptr<Queue>> all;
    if (listQueues(all) < 0)
        return;
    std::vector<std::string> gone;
    for (const auto& q : queues_)
        if (std::none_of(all.begin(), all.end(), [&](const auto& a) { return a->name == q->name; }))
            gone.push_back(q->name);
    for (const std::string& name : gone)
        removeQueue(name);
    for (auto& q : all) {
        if (std::any_of(queues_.begin(), queues_.end(),
                        [&](const auto& known) { return known->name == q->name; }))
            continue;
        std::string why;
        if (!prepare(*q))
            continue;
        if (q->isClass && !classCovered(*q, why)) {
            logLine("class \"" + q->name + "\" is not watched: " + why);
            restore(*q);
            continue;
        }
        Queue& added = *q;
        adopt(std::move(q));
        catchUp(added);
    }
    restrictOwners();
}

// Queue events, after the job events of the same answer (a deleted queue's
// last job events are still reported under its name).
void CupsMonitor::queuesChanged(const std::vector<const Event*>& events)
{
    bool relist = false;
    for (const Event* e : events) {
        auto known = std::find_if(queues_.begin(), queues_.end(),
                                  [&](const auto& q) { return q->name == e->printerName; });
        if (e->name == "printer-deleted") {
            removeQueue(e->printerName);
        } else if (e->name == "printer-modified" && known != queues_.end()) {
            // An administrator may have changed the address or the hold
            // default: gate the new address, keep the new values to put back.
            if (!prepare(**known))
                logLine("queue \"" + e->printerName + "\" was changed and can no longer be held");
        } else {
            relist = true;
        }
    }
    if (relist)
        refreshQueues();
}

bool CupsMonitor::poll()
{
    if (subscriptionId_ <= 0) {
        if (!subscribe())
            return !connectionLost();
        catchUpAll();
    }
    ipp_t* req = newRequest(IPP_OP_GET_NOTIFICATIONS, "ipp://localhost/");
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscriptionId_);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", nextSequence_);
    ipp_t* resp = request(req, "/");
    if (!resp)
        return false;
    if (ippGetStatusCode(resp) == IPP_STATUS_ERROR_NOT_FOUND) {
        ippDelete(resp);
        return false;
    }
    std::vector<Event> events = succeeded(resp) ? readEvents(resp) : std::vector<Event>{};
    ippDelete(resp);

    std::vector<const Event*> fresh;
    for (const Event& e : events)
        if (e.subscriptionId == subscriptionId_ && e.sequence >= nextSequence_)
            fresh.push_back(&e);
    if (fresh.empty())
        return true;
    std::sort(fresh.begin(), fresh.end(),
              [](const Event* a, const Event* b) { return a->sequence < b->sequence; });
    if (fresh.front()->sequence > nextSequence_) {
        // cupsd dropped events we had not fetched yet: read the queues and
        // jobs instead.
        nextSequence_ = fresh.back()->sequence + 1;
        refreshQueues();
        catchUpAll();
        return true;
    }
    nextSequence_ = fresh.back()->sequence + 1;

    std::vector<const Event*> queueEvents;
    fresh.erase(std::remove_if(fresh.begin(), fresh.end(),
                               [&](const Event* e) {
                                   if (!isPrinterEvent(e->name))
                                       return false;
                                   queueEvents.push_back(e);
                                   return true;
                               }),
                fresh.end());

    // Each event to its queue: to the queue that knows the job, else to the
    // queue an earlier event of this batch took the job to, else to the
    // printer it names. A job sent to a class is printed by a member printer,
    // and its later events name that printer, not the class: when its
    // creation and its start on the member come in one batch, both belong
    // to the class it was sent to.
    std::map<Queue*, std::vector<const Event*>> byQueue;
    std::map<uint32_t, Queue*> takenTo;
    for (const Event* e : fresh) {
        Queue* target = nullptr;
        for (auto& q : queues_) {
            if (q->jobs.count(e->jobId) || q->finished.count(e->jobId)) {
                target = q.get();
                break;
            }
        }
        if (!target && e->jobId != 0) {
            const auto taken = takenTo.find(e->jobId);
            if (taken != takenTo.end())
                target = taken->second;
        }
        for (auto it = queues_.begin(); !target && it != queues_.end(); ++it)
            if (!e->printerName.empty() && (*it)->name == e->printerName)
                target = it->get();
        if (target) {
            byQueue[target].push_back(e);
            if (e->jobId != 0)
                takenTo.emplace(e->jobId, target);
        }
    }
    for (auto& qp : queues_) {
        auto found = byQueue.find(qp.get());
        if (found != byQueue.end())
            handleEvents(*qp, found->second);
    }
    if (!queueEvents.empty())
        queuesChanged(queueEvents);
    return true;
}

void CupsMonitor::handleEvents(Queue& q, const std::vector<const Event*>& mine)
{
    std::vector<JobSnapshot> added;
    std::vector<uint32_t> addedIds, refetch;
    Notification changed;
    changed.flags = kJobSetFlag;
    for (const Event* e : mine) {
        if (e->hasPrinterReasons)
            q.printerReasons = e->printerReasons;
        const uint32_t id = e->jobId;
        if (id == 0 ||
            std::find(addedIds.begin(), addedIds.end(), id) != addedIds.end())
            continue;
        auto it = q.jobs.find(id);
        const bool finishedBefore = it != q.jobs.end() ? it->second.finished() : q.finished.count(id) > 0;
        const bool runsAgain = finishedBefore && e->jobState != 0 && e->jobState < IPP_JSTATE_CANCELED;
        if (it == q.jobs.end() && finishedBefore && !runsAgain && e->name != "job-created")
            continue;
        if ((it != q.jobs.end() || finishedBefore) && (runsAgain || e->name == "job-created")) {
            // A known id that runs again (restarted) or is created anew
            // (cupsd restarted and handed it out again): unless cupsd still
            // shows the same job unchanged, it is a new run of a job or a new
            // job, held and reported as one.
            JobSnapshot s;
            if (!fetchJob(q, id, s))
                continue;
            const auto done = q.finished.find(id);
            const JobKey before = it != q.jobs.end() ? keyOf(it->second) : done->second;
            if (!runsAgain && before == keyOf(s))
                continue;
            forgetJob(id);
            if (!s.finished()) {
                added.push_back(s);
                addedIds.push_back(id);
            }
            continue;
        }
        if (it == q.jobs.end()) {
            // Only a creation makes a job new; other events of unknown
            // jobs belong to jobs finished and forgotten.
            if (e->name != "job-created")
                continue;
            JobSnapshot s;
            if (!fetchJob(q, id, s)) {
                s.jobId = id;
                s.state = e->jobState;
                s.status = statusBits(e->jobState, e->jobReasons, q.printerReasons);
            }
            added.push_back(s);
            addedIds.push_back(id);
            continue;
        }
        JobSnapshot& known = it->second;
        const uint32_t bits = statusBits(e->jobState, e->jobReasons, q.printerReasons);
        known.state = e->jobState;
        if (e->jobState == IPP_JSTATE_HELD && awaitingHold_.erase(id)) {
            approve(q, id);
        } else if (e->jobState >= IPP_JSTATE_CANCELED) {
            // The run is over: a later one needs a release of its own.
            awaitingHold_.erase(id);
            approvals_.erase(id);
        }
        if (bits != known.status) {
            Entry entry;
            entry.jobId = id;
            entry.field = Field::Status;
            entry.number = bits;
            changed.entries.push_back(entry);
            known.status = bits;
        }
        if (e->name != "job-state-changed" &&
            std::find(refetch.begin(), refetch.end(), id) == refetch.end())
            refetch.push_back(id);
    }
    reportAdded(q, added);

    for (uint32_t id : refetch) {
        JobSnapshot now;
        auto it = q.jobs.find(id);
        if (it == q.jobs.end() || !fetchJob(q, id, now))
            continue;
        if (!it->second.uuid.empty() && !it->second.sameJob(now)) {
            // Another job under the id, whose creation went unseen.
            forgetJob(id);
            if (!now.finished())
                reportAdded(q, {now});
            continue;
        }
        // The events carry the job's state as it was at each step; the
        // answer may be ahead of them, so the state stays event-driven.
        now.status = it->second.status;
        now.state = it->second.state;
        auto entries = changedFields(id, &it->second, now, false);
        changed.entries.insert(changed.entries.end(), entries.begin(), entries.end());
        it->second = now;
    }
    q.reporter->handle(changed);
    forgetFinished(q);
}

int CupsMonitor::run()
{
    while (!connect()) {
        if (sleep(options_.pollInterval))
            return 1;
    }
    std::vector<std::unique_ptr<Queue>> all;
    int found;
    while ((found = listQueues(all)) < 0) {
        if (sleep(options_.pollInterval))
            return 1;
        connect();
    }
    if (found == 0) {
        disconnect();
        return 1;
    }
    if (!gate_.start([this](uint32_t jobId) { return ask(jobId); })) {
        logLine("cannot watch: " + gate_.error());
        disconnect();
        return 0;
    }
    // Nothing is changed on a queue unless its changes can be seen.
    if (!subscribe()) {
        logLine("cannot watch: cupsd refuses the event subscription: " + lastError());
        gate_.stop();
        disconnect();
        return 0;
    }
    for (auto& q : all) {
        if (!prepare(*q))
            continue;
        std::string why;
        if (q->isClass && !classCovered(*q, why)) {
            logLine("class \"" + q->name + "\" is not watched: " + why);
            restore(*q);
            continue;
        }
        adopt(std::move(q));
    }
    restrictOwners();
    // Adding a policy makes cupsd write its printer file: queues waiting for
    // their whole address in it get it then.
    for (auto& q : all)
        if (q && q->needsPolicy && waitingQueues_.count(q->name) &&
            ensurePolicy(q->originalPolicy, q->uri, {}))
            break;
    if (!waitingQueues_.empty())
        refreshQueues();
    if (queues_.empty() && waitingQueues_.empty()) {
        // As with no queue at all: nothing is held, so nothing is watched.
        logLine("no queue can be held: not watching");
        restoreAll();
        cancelSubscription();
        gate_.stop();
        disconnect();
        return 1;
    }
    // Jobs already waiting are reported (and held) as new ones.
    catchUpAll();
    const auto renewEvery = std::chrono::seconds(std::max(1, options_.leaseSeconds / 3));

    while (!sleep(options_.pollInterval, true)) {
        if (connectionLost()) {
            recover();
            continue;
        }
        if (std::chrono::steady_clock::now() - lastRenewal_ >= renewEvery)
            renewSubscription();
        if (!poll())
            recover();
        answerQuestions();
        retryUnwatched();
    }
    restoreAll();
    cancelSubscription();
    disconnect();
    gate_.stop();
    return 1;
}

} // namespace dellisor
