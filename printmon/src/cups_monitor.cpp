#include "cups_monitor.h"

#include "device_gate.h"

#include <cups/cups.h>

#include <poll.h>

#include <algorithm>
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
    "job-k-octets-processed",
};

const char* const kPrinterAttributes[] = {
    "printer-make-and-model", "media-default", "print-color-mode-default", "sides-default",
    "orientation-requested-default", "printer-state-reasons", "job-hold-until-default",
    "device-uri", "member-names",
};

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

bool CupsMonitor::sleep(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, d, [this] { return stopping_.load(); });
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

// Reads the queue's defaults; a printer is then made to hold every new job
// and to print only through the device gate, in one request. Returns whether
// the queue can be watched: a printer whose settings cannot be changed (no
// administrator rights, no gate backend in cupsd) is not, because its jobs
// could print before they are held. A class is checked by classCovered().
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
        logLine("queue \"" + q.name + "\" is not watched: cannot read it: " + lastError());
        return false;
    }
    q.defaults.makeAndModel = stringOf(resp, "printer-make-and-model");
    q.defaults.media = stringOf(resp, "media-default");
    q.defaults.colorMode = stringOf(resp, "print-color-mode-default");
    q.defaults.sides = stringOf(resp, "sides-default");
    ipp_attribute_t* o = ippFindAttribute(resp, "orientation-requested-default", IPP_TAG_ENUM);
    q.defaults.orientation = o ? ippGetInteger(o, 0) : 0;
    q.printerReasons = stringValues(resp, "printer-state-reasons");
    const std::string deviceUri = stringOf(resp, "device-uri");
    const std::string holdNow = stringOf(resp, "job-hold-until-default");
    if (q.isClass)
        q.members = stringValues(resp, "member-names");
    ippDelete(resp);
    if (q.isClass)
        return true;

    GatedAddress address;
    if (parseGatedUri(deviceUri, address)) {
        // Gated already: by this monitor, or by one that ended without
        // putting the queue back. A hold default set meanwhile by an
        // administrator is the one to put back.
        if (!holdNow.empty() && holdNow != "indefinite")
            address.holdDefault = holdNow;
    } else {
        const char* refused = nullptr;
        if (deviceUri.empty())
            refused = "it has no device address";
        else if (uriHasCredentials(deviceUri))
            refused = "its device address holds a user name or password, which cupsd does "
                      "not show back, so it could not be put back as it was";
        if (refused) {
            q.gated = false;
            logLine("queue \"" + q.name + "\" is not watched: " + refused);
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
    address.token = gate_.token();
    const std::string gatedUri = gateDeviceUri(address);
    if (gatedUri == deviceUri && holdNow == "indefinite") {
        q.gated = true;
        q.originalHold = address.holdDefault;
        return true;
    }
    req = newRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, q.uri);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, gatedUri.c_str());
    addHoldDefault(req, "indefinite");
    resp = request(req, "/admin/");
    const bool ok = succeeded(resp);
    const std::string why = ok ? "" : lastError();
    ippDelete(resp);
    if (!ok) {
        q.gated = false;
        logLine("queue \"" + q.name + "\" is not watched: it cannot be made to hold new jobs: " +
                why);
        return false;
    }
    q.gated = true;
    q.originalHold = address.holdDefault;
    return true;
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

// Puts a gated printer back: its device address and hold default as they
// were, read from the gated address itself.
void CupsMonitor::restore(Queue& q)
{
    if (!q.gated)
        return;
    ipp_t* req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, q.uri);
    const char* wanted[] = {"device-uri"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                  wanted);
    ipp_t* resp = request(req, "/");
    const bool read = succeeded(resp);
    const std::string deviceUri = read ? stringOf(resp, "device-uri") : "";
    ippDelete(resp);
    GatedAddress address;
    if (!read || !parseGatedUri(deviceUri, address)) {
        if (!read)
            logLine("queue \"" + q.name + "\" could not be put back: " + lastError() +
                    "; it keeps holding its jobs until monitoring starts and stops again");
        q.gated = !read;
        return;
    }
    req = newRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER, q.uri);
    ippAddString(req, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                 address.original.c_str());
    addHoldDefault(req, address.holdDefault);
    resp = request(req, "/admin/");
    const bool ok = succeeded(resp);
    const std::string why = ok ? "" : lastError();
    ippDelete(resp);
    if (!ok) {
        logLine("queue \"" + q.name + "\" could not be put back: " + why +
                "; it keeps holding its jobs until monitoring starts and stops again");
        return;
    }
    q.gated = false;
}

void CupsMonitor::restoreAll()
{
    if (connectionLost())
        connect();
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
        gate_.approve(jobId);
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
        q.jobs[s.jobId] = s;
    }
    q.reporter->handle(n);
}

void CupsMonitor::forgetFinished(Queue& q)
{
    for (auto it = q.jobs.begin(); it != q.jobs.end();) {
        if (it->second.finished()) {
            q.finished.insert(it->first);
            it = q.jobs.erase(it);
        } else {
            ++it;
        }
    }
    while (q.finished.size() > kFinishedKept) {
        gate_.revoke(*q.finished.begin());
        q.finished.erase(q.finished.begin());
    }
}

// A finished job that runs again (restarted by its owner or an operator) is
// watched again, so that its new run is reported like any change. Its last
// status is not kept, so the next status is reported whatever it is.
bool CupsMonitor::revive(Queue& q, uint32_t jobId, int jobState)
{
    if (jobState == 0 || jobState >= IPP_JSTATE_CANCELED)
        return false;
    JobSnapshot s;
    if (!fetchJob(q, jobId, s))
        return false;
    s.status = 0;
    s.state = jobState;
    q.finished.erase(jobId);
    q.jobs[jobId] = s;
    return true;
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
    for (JobSnapshot& s : seen) {
        if (s.jobId == 0 || (q.finished.count(s.jobId) && !revive(q, s.jobId, s.state)))
            continue;
        auto it = q.jobs.find(s.jobId);
        if (it == q.jobs.end()) {
            if (!s.finished())
                added.push_back(s);
            continue;
        }
        auto entries = changedFields(s.jobId, &it->second, s, true);
        changed.entries.insert(changed.entries.end(), entries.begin(), entries.end());
        it->second = s;
    }
    reportAdded(q, added);
    for (const JobSnapshot& s : seen)
        if (s.state == IPP_JSTATE_HELD && awaitingHold_.erase(s.jobId))
            gate_.approve(s.jobId);
    q.reporter->handle(changed);
    forgetFinished(q);
}

void CupsMonitor::catchUpAll()
{
    for (auto& q : queues_)
        catchUp(*q);
}

// cupsd went away or forgot our subscription: connect again, subscribe
// afresh and catch up on everything that happened meanwhile.
void CupsMonitor::recover()
{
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
    for (const auto& job : (*it)->jobs)
        awaitingHold_.erase(job.first);
    queues_.erase(it);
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
            continue;
        }
        Queue& added = *q;
        adopt(std::move(q));
        catchUp(added);
    }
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
    // printer it names. A job sent to a class is printed by a member printer,
    // and its later events name that printer, not the class.
    std::map<Queue*, std::vector<const Event*>> byQueue;
    for (const Event* e : fresh) {
        Queue* target = nullptr;
        for (auto& q : queues_) {
            if (q->jobs.count(e->jobId) || q->finished.count(e->jobId)) {
                target = q.get();
                break;
            }
        }
        for (auto it = queues_.begin(); !target && it != queues_.end(); ++it)
            if (!e->printerName.empty() && (*it)->name == e->printerName)
                target = it->get();
        if (target)
            byQueue[target].push_back(e);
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
        if (q.finished.count(id) && !revive(q, id, e->jobState))
            continue;
        if (id == 0 ||
            std::find(addedIds.begin(), addedIds.end(), id) != addedIds.end())
            continue;
        auto it = q.jobs.find(id);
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
        if (e->jobState == IPP_JSTATE_HELD && awaitingHold_.erase(id))
            gate_.approve(id);
        else if (e->jobState >= IPP_JSTATE_CANCELED)
            awaitingHold_.erase(id);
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
    if (!gate_.start()) {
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
            continue;
        }
        adopt(std::move(q));
    }
    if (queues_.empty()) {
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

    while (!sleep(options_.pollInterval)) {
        if (connectionLost()) {
            recover();
            continue;
        }
        if (std::chrono::steady_clock::now() - lastRenewal_ >= renewEvery)
            renewSubscription();
        if (!poll())
            recover();
    }
    restoreAll();
    cancelSubscription();
    disconnect();
    gate_.stop();
    return 1;
}

} // namespace dellisor
