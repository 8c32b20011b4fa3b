// The gate's questions and the approvals that answer them.
//
// An approval is the monitor's own hold of a job, reported to the host: the
// next release of the job (only administrators, the host among them, can
// release on a watched queue) lets one run of it through the gate. It ends
//  - at any later hold of the job, with or without a time at which cupsd
//    would release the job itself (a hold for authentication too);
//  - once the gate let its run through, at anything but printing (held,
//    stopped, pending for another try, finished): a second run needs a
//    second release;
//  - when the job finishes or another job takes its id.
// A job seen held without an approval is held by the monitor once more (its
// hold replaces any time the other one carried) and approved again, so the
// host, told that it is paused, can release it again. So is a job that the
// monitor, catching up (after cupsd restarted or dropped events), finds
// waiting or printing without an approval: it would only be refused at the
// device, and keep the jobs behind it waiting until then.

#include "cups_monitor.h"

#include "cups_requests.h"
#include "gate_server.h"

#include <cups/cups.h>

#include <fcntl.h>
#include <unistd.h>

namespace dellisor {

namespace {

// How long a backend's question may wait for the monitoring thread (the
// backend itself waits 10 s, then holds the job).
constexpr auto kAnswerLimit = std::chrono::seconds(8);

} // namespace

CupsMonitor::Question::~Question()
{
    if (asker >= 0)
        ::close(asker);
}

// On the gate's thread: hands the question to the monitoring thread and
// waits for its answer. No answer in time holds the job. The question keeps
// a copy of the backend's connection: the gate closes its own when it stops
// waiting, and the monitoring thread may only come to the question later.
bool CupsMonitor::ask(uint32_t jobId, int connection)
{
    auto question = std::make_shared<Question>();
    question->jobId = jobId;
    question->asker = ::fcntl(connection, F_DUPFD_CLOEXEC, 0);
    if (question->asker < 0)
        return false;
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
        const bool yes = mayPrint(*question);
        std::lock_guard<std::mutex> lock(mutex_);
        question->yes = yes;
        question->answered = true;
    }
    wake_.notify_all();
}

// A job may print when it was held for the host, has been released since
// and this run has not ended: cupsd shows the same job under the id (uuid
// and creation time) and it is processing, and the backend that asked still
// waits for the answer. A backend that has gone asked for a run that is
// over: when our hold stops a job that has just started, its backend's
// question can still be waiting here after the host released the job and
// the next run began. That run is then the processing one, and a yes meant
// for the dead backend would spend the release the next run needs.
bool CupsMonitor::mayPrint(const Question& question)
{
    const uint32_t jobId = question.jobId;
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
        yes = !live.uuid.empty() && live == approval->second.job && state &&
              ippGetInteger(state, 0) == IPP_JSTATE_PROCESSING && askerWaiting(question.asker);
    }
    ippDelete(resp);
    if (yes)
        approval->second.passed = true;
    return yes;
}

// The job under @p jobId is held for the host by our hold that has just
// succeeded: what the job's events said before that hold is superseded.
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
        approvals_[jobId] = Approval{key, lastSequence(), false};
}

// An event of a job the queue knows, in the order cupsd numbered them.
void CupsMonitor::approvalSees(Queue& q, const Event& e)
{
    auto approval = approvals_.find(e.jobId);
    if (approval != approvals_.end() && e.sequence <= approval->second.after)
        return;  // from before our hold
    if (e.jobState >= IPP_JSTATE_CANCELED) {
        // The run is over: a later one needs a release of its own.
        awaitingHold_.erase(e.jobId);
        if (approval != approvals_.end())
            approvals_.erase(approval);
        return;
    }
    // A hold shows as a change of state to held. cupsd reports attribute
    // changes of a held job too, and the release itself starts with one.
    const bool held = e.jobState == IPP_JSTATE_HELD && e.name == "job-state-changed";
    if (approval != approvals_.end() &&
        (held || (approval->second.passed && e.jobState != IPP_JSTATE_PROCESSING))) {
        approvals_.erase(approval);
        approval = approvals_.end();
    }
    if (held && approval == approvals_.end() && !stopping_)
        hold(q, e.jobId);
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
    lateDocuments_.erase(jobId);
}

} // namespace dellisor
