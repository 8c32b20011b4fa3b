// The watched queues: which there are, how each is gated and given the
// watched policy, and how each is put back.

#include "cups_monitor.h"

#include "cups_requests.h"
#include "device_gate.h"
#include "owner_policy.h"

#include <cups/cups.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

namespace dellisor {

namespace {

const char* const kPrinterAttributes[] = {
    "printer-make-and-model", "media-default", "print-color-mode-default", "sides-default",
    "orientation-requested-default", "printer-state-reasons", "job-hold-until-default",
    "device-uri", "member-names", "printer-op-policy", "printer-op-policy-supported",
};

// How often queues whose whole address was not known yet are tried again.
constexpr auto kRetryEvery = std::chrono::seconds(2);

} // namespace

void CupsMonitor::unwatched(const std::string& queue, const std::string& why)
{
    if (loggedUnwatched_.insert(queue + "\n" + why).second)
        logLine("queue \"" + queue + "\" is not watched: " + why);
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
// hold, release, restart or change jobs, in one request. Returns whether the queue can be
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
        // cupsd may be starting or reading its configuration: tried again.
        waitingQueues_.insert(q.name);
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
void CupsMonitor::restrictOwners()
{
    std::vector<std::string> bases;
    for (auto& q : queues_)
        if (q->needsPolicy)
            bases.push_back(q->originalPolicy);
    if (bases.empty())
        return;
    configureCupsd(bases, queues_.front()->uri);
    for (auto& q : queues_) {
        if (!q->needsPolicy)
            continue;
        q->needsPolicy = false;
        const std::string policy = gatePolicyName(q->originalPolicy);
        if (!setPolicy(*q, policy) && !stopping_)
            logLine("queue \"" + q->name + "\": owners can still hold, release and restart their "
                    "jobs: cupsd has no policy \"" + policy + "\"");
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

// Makes cupsd's configuration ready for watching (see watchedConfiguration):
// the watched forms of @p bases and of the policies it has them for already
// as this monitor makes them, and changes written to disk at once. A changed
// configuration is put to cupsd, which then reads it again (once no job is
// printing, or after its reload time-out at the latest) and closes our
// connection; it stays there for later runs. @p queueUri: a queue to ask
// which policies cupsd knows. False when cupsd keeps its configuration.
bool CupsMonitor::configureCupsd(const std::vector<std::string>& bases, const std::string& queueUri)
{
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
    // Only ever changed from what cupsd gave: an empty answer is no configuration.
    ok = ok && !conf.empty();
    const std::string wanted = ok ? watchedConfiguration(conf, bases) : conf;
    const bool changed = ok && wanted != conf;
    if (changed) {
        ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 &&
             ::write(fd, wanted.data(), wanted.size()) == static_cast<ssize_t>(wanted.size()) &&
             ::lseek(fd, 0, SEEK_SET) == 0;
        ok = ok && cupsPutFd(http_, "/admin/conf/cupsd.conf", fd) == HTTP_STATUS_CREATED;
    }
    ::close(fd);
    if (!ok) {
        logLine("cannot change cupsd's configuration: " + lastError() +
                "; owners may keep rights over their jobs and a killed cupsd may come back "
                "with queues not gated");
        return false;
    }
    if (!changed)
        return true;
    logLine("changed cupsd's configuration for watching (operation policies, DirtyCleanInterval 0)");
    std::vector<std::string> names;
    for (const std::string& base : bases)
        if (definesPolicy(wanted, gatePolicyName(base)))
            names.push_back(gatePolicyName(base));
    // Read again once cupsd has closed our connection and knows the policies.
    bool reloaded = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
        if (sleep(options_.pollInterval))
            return false;
        if (connectionLost()) {
            reloaded = true;
            if (!connect())
                continue;
        }
        if (!reloaded)
            continue;
        ipp_t* req = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, queueUri);
        const char* attrs[] = {"printer-op-policy-supported"};
        ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                      attrs);
        ipp_t* resp = request(req, "/");
        const bool answered = succeeded(resp);
        const std::vector<std::string> known = stringValues(resp, "printer-op-policy-supported");
        ippDelete(resp);
        if (answered && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                return std::find(known.begin(), known.end(), n) != known.end();
            }))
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

} // namespace dellisor
