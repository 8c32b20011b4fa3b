#include "cups_monitor.h"

#include "cups_requests.h"
#include "device_gate.h"
#include "owner_policy.h"

#include <cups/cups.h>

#include <poll.h>
#include <unistd.h>

#include <climits>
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

constexpr size_t kFinishedKept = 10000;

bool isPrinterEvent(const std::string& name)
{
    return name.compare(0, 8, "printer-") == 0;
}

} // namespace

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

bool CupsMonitor::connect()
{
    disconnect();
    http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000,
                         nullptr);
    lost_ = false;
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
// request() looks before each request too, and keeps what it found until
// the next connect().
bool CupsMonitor::connectionLost()
{
    if (!http_ || lost_)
        return true;
    pollfd p{httpGetFd(http_), POLLIN | POLLRDHUP, 0};
    if (p.fd < 0)
        return true;
    return ::poll(&p, 1, 0) != 0;
}

// cupsd may be killed and started again between two of our requests (or
// during one), while the monitor is busy with a batch of events: libcups
// then reconnects on the next request without a word, and that request and
// the ones after it meet the new cupsd. The monitor must learn of it all the
// same (the new cupsd has lost holds and runs cut-off jobs again), so the
// connection is looked at before each request and a request that got no
// answer at all counts as the connection lost.
ipp_t* CupsMonitor::request(ipp_t* req, const char* resource)
{
    if (!http_) {
        ippDelete(req);
        return nullptr;
    }
    if (connectionLost())
        lost_ = true;
    ipp_t* resp = cupsDoRequest(http_, req, resource);
    if (!resp && cupsLastError() >= IPP_STATUS_ERROR_INTERNAL)
        lost_ = true;
    return resp;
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
    // cupsd can list one id twice: when it comes back from a kill with a job
    // cache that names a job whose control file is gone, it reads its spool
    // folder on top of the jobs it has already taken from the cache. Every
    // request by id reaches the first of the two, so that is the job; the
    // other copy can only meet the gate, which refuses it. One id is one job
    // to the host.
    std::stable_sort(seen.begin(), seen.end(),
                     [](const JobSnapshot& a, const JobSnapshot& b) { return a.jobId < b.jobId; });
    seen.erase(std::unique(seen.begin(), seen.end(),
                           [](const JobSnapshot& a, const JobSnapshot& b) { return a.jobId == b.jobId; }),
               seen.end());

    std::vector<JobSnapshot> added;
    std::vector<uint32_t> unheld;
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
        // A job known only from its event (cupsd did not answer for it, e.g.
        // while restarting) has no identity to compare yet: it is that job.
        if (it != q.jobs.end() && !it->second.uuid.empty() && !it->second.sameJob(s)) {
            forgetJob(s.jobId);
            it = q.jobs.end();
        }
        if (it == q.jobs.end()) {
            if (!s.finished() && !knownElsewhere(q, s))
                added.push_back(s);
            continue;
        }
        if (waitsForItsDocument(q, it->second, s.state, INT_MAX))
            continue;
        auto entries = changedFields(s.jobId, &it->second, s, true);
        changed.entries.insert(changed.entries.end(), entries.begin(), entries.end());
        it->second = s;
        if (waitsUnreleased(s))
            unheld.push_back(s.jobId);
    }
    // Jobs cupsd no longer has (lost when it was killed, moved, purged).
    for (auto it = q.jobs.begin(); it != q.jobs.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        approvals_.erase(it->first);
        awaitingHold_.erase(it->first);
        lateDocuments_.erase(it->first);
        it = q.jobs.erase(it);
    }
    reportAdded(q, added);
    for (const JobSnapshot& s : seen)
        if (s.state == IPP_JSTATE_HELD && awaitingHold_.erase(s.jobId))
            hold(q, s.jobId);
    // Known jobs waiting or printing without a release: cupsd lost our hold
    // (it came back from a kill before writing it) or restarted a run that
    // the kill cut short. Neither can pass the gate, and each would reach
    // the device in turn, be refused there and keep the jobs behind it
    // waiting meanwhile (a refused run that never ends keeps them waiting
    // for good): they are held now, which also tells the host.
    for (uint32_t id : unheld) {
        awaitingHold_.erase(id);
        hold(q, id);
    }
    q.reporter->handle(changed);
    forgetFinished(q);
}

// Whether cupsd shows @p s waiting to print or printing although no release
// of the host lets it through the gate.
bool CupsMonitor::waitsUnreleased(const JobSnapshot& s) const
{
    return (s.state == IPP_JSTATE_PENDING || s.state == IPP_JSTATE_PROCESSING) &&
           !approvals_.count(s.jobId);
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

// The number of the latest event cupsd has for our subscription, read
// without taking the events (the next poll does). Without an answer: the
// number of the last event taken.
int CupsMonitor::lastSequence()
{
    int last = nextSequence_ - 1;
    if (subscriptionId_ <= 0)
        return last;
    ipp_t* req = newRequest(IPP_OP_GET_NOTIFICATIONS, "ipp://localhost/");
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscriptionId_);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", nextSequence_);
    ipp_t* resp = request(req, "/");
    if (succeeded(resp))
        for (const Event& e : readEvents(resp))
            if (e.subscriptionId == subscriptionId_)
                last = std::max(last, e.sequence);
    ippDelete(resp);
    return last;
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
        if (waitsForItsDocument(q, known, e->jobState, e->sequence))
            continue;
        const uint32_t bits = statusBits(e->jobState, e->jobReasons, q.printerReasons);
        known.state = e->jobState;
        approvalSees(q, *e);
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
    if (!gate_.start([this](uint32_t jobId, int connection) { return ask(jobId, connection); })) {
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
    // Before any queue is gated: cupsd then writes each gate to disk at
    // once, knows the watched form of the usual policy, and a reload makes
    // it write its printer file (queues whose whole address is only there
    // can then be watched).
    configureCupsd({"default"}, all.front()->uri);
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
        // Questions are answered only with what the running cupsd shows:
        // if it restarted meanwhile, the approvals of the old run end first.
        if (!poll() || connectionLost())
            recover();
        answerQuestions();
        runLateDocuments();
        retryUnwatched();
    }
    restoreAll();
    cancelSubscription();
    disconnect();
    gate_.stop();
    return 1;
}

} // namespace dellisor
