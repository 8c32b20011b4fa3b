// Jobs released before cupsd had their document.
//
// Most clients make a job first (Create-Job) and send its document after
// (Send-Document). The monitor reports the job as soon as cupsd has made it,
// and a host may release it at once, before the document has come. cupsd
// then starts a job without files and aborts it at once ("Aborting job
// because it has no files."); the document that comes next is still taken
// (cupsd sends no event for it), but the job would never print. Such a job
// is the host's released job all the same: the monitor keeps it waiting for
// its document, without telling the host of the abort, restarts it once the
// document is there and lets that one run through the gate, as the host's
// release would have. A job whose document does not come within
// Options::documentWait (its client died) is given up: the host then hears
// that it was aborted. A job purged meanwhile, restarted by an administrator
// or replaced by another job under its id is no longer waited for.
//
// cupsd refuses to cancel a job it has aborted ("already aborted - can't
// cancel"), so while a job waits here only a purge ends it; once restarted
// it can be cancelled as any other.

#include "cups_monitor.h"

#include "cups_requests.h"

#include <cups/cups.h>

namespace dellisor {

namespace {

// What cupsd shows of a job that waits for its document.
struct LateJob {
    bool answered = false;  // cupsd answered (the job may not exist)
    bool found = false;
    std::string uuid;
    int created = 0;
    int state = 0;
    int documents = 0;
};

// Asks cupsd for what tells whether @p jobId still waits for its document.
// The answer is null when cupsd did not answer at all.
ipp_t* lateJobRequest(const std::string& queueUri, uint32_t jobId)
{
    ipp_t* req = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, queueUri);
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
    const char* wanted[] = {"job-state", "job-uuid", "time-at-creation", "number-of-documents"};
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    return req;
}

LateJob readLateJob(ipp_t* resp)
{
    LateJob job;
    job.answered = resp != nullptr;
    if (!succeeded(resp))
        return job;
    job.found = true;
    job.uuid = stringOf(resp, "job-uuid");
    if (ipp_attribute_t* a = ippFindAttribute(resp, "time-at-creation", IPP_TAG_INTEGER))
        job.created = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM))
        job.state = ippGetInteger(a, 0);
    if (ipp_attribute_t* a = ippFindAttribute(resp, "number-of-documents", IPP_TAG_INTEGER))
        job.documents = ippGetInteger(a, 0);
    return job;
}

} // namespace

// The job of a release whose run never started (it was waiting or held
// since, never printing) has just been aborted by cupsd: its document has
// not come yet. It waits for its document; the abort is not reported.
bool CupsMonitor::releasedBeforeItsDocument(Queue& q, const JobSnapshot& known, int state,
                                            int sequence)
{
    if (state != IPP_JSTATE_ABORTED ||
        (known.state != IPP_JSTATE_PENDING && known.state != IPP_JSTATE_HELD))
        return false;
    auto approval = approvals_.find(known.jobId);
    // A job restarted here that cupsd aborts again before it prints is not
    // restarted once more: it would go round for ever.
    if (approval == approvals_.end() || approval->second.passed || approval->second.late ||
        sequence <= approval->second.after)
        return false;
    ipp_t* resp = request(lateJobRequest(q.uri, known.jobId), "/");
    const LateJob live = readLateJob(resp);
    ippDelete(resp);
    const JobKey key{live.uuid, live.created};
    if (!live.found || live.state != IPP_JSTATE_ABORTED || key.uuid.empty() ||
        !(key == approval->second.job))
        return false;
    lateDocuments_[known.jobId] =
        LateDocument{key, std::chrono::steady_clock::now() + options_.documentWait};
    approvals_.erase(approval);  // its run is over; the restart gets one of its own
    return true;
}

// True when a job's new state is the abort of a job that waits for its
// document (it is then not reported); a job waiting so that is in any other
// state was restarted by an administrator and is no longer waited for.
bool CupsMonitor::waitsForItsDocument(Queue& q, const JobSnapshot& known, int state, int sequence)
{
    auto waiting = lateDocuments_.find(known.jobId);
    if (waiting == lateDocuments_.end())
        return releasedBeforeItsDocument(q, known, state, sequence);
    if (state == IPP_JSTATE_ABORTED)
        return true;
    lateDocuments_.erase(waiting);
    return false;
}

// Restarts each waiting job whose document has come, with an approval for
// that run; gives up the jobs that waited too long.
void CupsMonitor::runLateDocuments()
{
    if (lateDocuments_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint32_t> givenUp;
    for (auto it = lateDocuments_.begin(); it != lateDocuments_.end();) {
        const uint32_t id = it->first;
        Queue* queue = nullptr;
        for (auto& q : queues_)
            if (q->jobs.count(id))
                queue = q.get();
        if (!queue) {
            it = lateDocuments_.erase(it);
            continue;
        }
        ipp_t* resp = request(lateJobRequest(queue->uri, id), "/");
        const LateJob live = readLateJob(resp);
        ippDelete(resp);
        if (!live.answered) {
            ++it;  // cupsd is away: next time
            continue;
        }
        if (!live.found || !(JobKey{live.uuid, live.created} == it->second.job) ||
            live.state != IPP_JSTATE_ABORTED) {
            // Purged, another job under the id, or restarted by an
            // administrator: what happens to it now comes with its events.
            it = lateDocuments_.erase(it);
            continue;
        }
        if (live.documents > 0) {
            approvals_[id] = Approval{it->second.job, lastSequence(), false, true};
            ipp_t* restart = newRequest(IPP_OP_RESTART_JOB, queue->uri);
            ippAddInteger(restart, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(id));
            ipp_t* answer = request(restart, "/jobs/");
            const bool restarted = succeeded(answer);
            ippDelete(answer);
            if (restarted) {
                it = lateDocuments_.erase(it);
                continue;
            }
            approvals_.erase(id);
            logLine("job " + std::to_string(id) + " released before its document came: cannot "
                    "restart it now that the document is there: " + lastError());
        }
        if (now >= it->second.until) {
            givenUp.push_back(id);
            it = lateDocuments_.erase(it);
            continue;
        }
        ++it;
    }
    for (uint32_t id : givenUp)
        giveUpLateDocument(id);
}

// The host hears what became of a job whose document never came.
void CupsMonitor::giveUpLateDocument(uint32_t jobId)
{
    logLine("job " + std::to_string(jobId) + " was released before its document came, and no "
            "document came: cupsd keeps it aborted");
    for (auto& q : queues_) {
        auto it = q->jobs.find(jobId);
        JobSnapshot now;
        if (it == q->jobs.end() || !fetchJob(*q, jobId, now))
            continue;
        Notification changed;
        changed.flags = kJobSetFlag;
        changed.entries = changedFields(jobId, &it->second, now, true);
        it->second = now;
        q->reporter->handle(changed);
        forgetFinished(*q);
        return;
    }
}

} // namespace dellisor
