#pragma once
// Watches CUPS queues: every watched printer holds new jobs and prints only
// through the device gate (see device_gate.h), only administrators may hold,
// release, restart or change jobs on it (see owner_policy.h), cupsd writes
// the gate to disk at once, each new job gets a Hold-Job,
// and one server-wide ippget subscription is polled for the changes (cupsd
// sends some job events, such as the cancellation of a held job, to
// server-wide subscriptions only). Feeds the JobReporter of each queue with
// neutral notifications. Queues added later are watched from their
// printer-added event on; when watching ends every queue is put back.

#include "gate_server.h"
#include "job_reporter.h"
#include "job_snapshot.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _http_s http_t;

namespace dellisor {

class CupsMonitor {
public:
    struct Options {
        int mode = 1;                                   ///< 1 local queues, 0 also remote ones
        std::chrono::milliseconds pollInterval{100};    ///< time between Get-Notifications
        int leaseSeconds = 300;                         ///< subscription lease, renewed at a third
        /// How long a job released before cupsd had its document waits for
        /// the document (cupsd's own limit between a job's creation and its
        /// documents is 15 minutes by default).
        std::chrono::seconds documentWait{900};
    };
    /// Receives every report: code, queue handle, queue name, job record.
    using Sink = std::function<void(int32_t code, intptr_t printer, const char* printerName,
                                    PrintJobInfo& job)>;

    CupsMonitor(Options options, Sink sink);
    ~CupsMonitor();
    CupsMonitor(const CupsMonitor&) = delete;
    CupsMonitor& operator=(const CupsMonitor&) = delete;

    /// Watches until stop(). Returns 1 at once when there is no queue or no
    /// queue can be held, 0 when cupsd's events cannot be subscribed to or
    /// the gate cannot be opened, 1 after stop(). Waits for cupsd while it
    /// cannot be reached.
    int run();

    /// Makes run() return soon; callable from any thread.
    void stop();

    // One event of a Get-Notifications answer.
    struct Event {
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

private:
    // Who a job is (see JobSnapshot::sameJob).
    struct JobKey {
        std::string uuid;
        int created = 0;
        bool operator==(const JobKey& o) const { return uuid == o.uuid && created == o.created; }
    };
    static JobKey keyOf(const JobSnapshot& s) { return {s.uuid, s.created}; }

    // A question of the gate backend, answered on the monitoring thread.
    struct Question {
        uint32_t jobId = 0;
        int asker = -1;             // our own copy of the backend's connection
        bool answered = false, yes = false;
        Question() = default;
        Question(const Question&) = delete;
        Question& operator=(const Question&) = delete;
        ~Question();
    };

    struct Queue {
        std::string name, uri;
        bool isClass = false;
        bool gated = false;                     // its device address is ours
        std::string originalHold;               // hold default to put back
        std::string wholeOriginal;              // device address to put back, whole
        std::string originalPolicy;             // operation policy to put back
        bool policySet = false;                 // its policy is the watched form
        bool needsPolicy = false;               // cupsd lacks the watched form yet
        std::vector<std::string> members;       // of a class
        intptr_t handle = 0;
        QueueDefaults defaults;
        std::vector<std::string> printerReasons;
        std::unique_ptr<JobReporter> reporter;
        std::map<uint32_t, JobSnapshot> jobs;   // jobs seen and not finished
        std::map<uint32_t, JobKey> finished;    // jobs reported finished
    };

    bool connect();
    void disconnect();
    bool connectionLost();
    bool sleep(std::chrono::milliseconds d, bool wakeForQuestions = false);
    ipp_t* request(ipp_t* req, const char* resource);

    int listQueues(std::vector<std::unique_ptr<Queue>>& out);   // -1 connection failed
    bool prepare(Queue& q);
    bool classCovered(const Queue& q, std::string& why) const;
    void restore(Queue& q);
    void restoreAll();
    void adopt(std::unique_ptr<Queue> q);
    void queuesChanged(const std::vector<const Event*>& events);
    void refreshQueues();
    void removeQueue(const std::string& name);
    bool subscribe();
    void cancelSubscription();
    void renewSubscription();
    void catchUpAll();
    bool knownElsewhere(const Queue& q, const JobSnapshot& s) const;
    bool poll();
    void handleEvents(Queue& q, const std::vector<const Event*>& events);
    void catchUp(Queue& q);
    bool waitsUnreleased(const JobSnapshot& s) const;
    void recover();
    HoldResult hold(Queue& q, uint32_t jobId);
    bool fetchJob(Queue& q, uint32_t jobId, JobSnapshot& out);
    void reportAdded(Queue& q, const std::vector<JobSnapshot>& jobs);
    void forgetFinished(Queue& q);
    void forgetJob(uint32_t jobId);
    bool releasedBeforeItsDocument(Queue& q, const JobSnapshot& known, int state, int sequence);
    bool waitsForItsDocument(Queue& q, const JobSnapshot& known, int state, int sequence);
    void runLateDocuments();
    void giveUpLateDocument(uint32_t jobId);
    void approve(Queue& q, uint32_t jobId);
    int lastSequence();
    void approvalSees(Queue& q, const Event& e);
    bool ask(uint32_t jobId, int connection);
    void answerQuestions();
    bool mayPrint(const Question& question);
    bool configureCupsd(const std::vector<std::string>& bases, const std::string& queueUri);
    bool setPolicy(Queue& q, const std::string& policy);
    void restrictOwners();
    void retryUnwatched();
    void unwatched(const std::string& queue, const std::string& why);

    Options options_;
    Sink sink_;
    GateServer gate_;
    intptr_t lastHandle_ = 0;
    std::set<uint32_t> awaitingHold_;   // Hold-Job failed, not yet seen held
    // Jobs held for the host: only these may pass the gate, once released,
    // for one run, and only while cupsd shows the same job (id, uuid,
    // creation). See cups_approvals.cpp.
    struct Approval {
        JobKey job;
        int after = 0;          // the job's events up to this number came before our hold
        bool passed = false;    // the gate let its run through
        bool late = false;      // for the run of a job restarted once its document came
    };
    std::map<uint32_t, Approval> approvals_;
    // Jobs the host released before cupsd had their document: cupsd aborted
    // each for having no files, and it runs once its document has come. See
    // cups_late_documents.cpp.
    struct LateDocument {
        JobKey job;
        std::chrono::steady_clock::time_point until;    // then it is given up
    };
    std::map<uint32_t, LateDocument> lateDocuments_;
    std::deque<std::shared_ptr<Question>> questions_;   // under mutex_
    std::string printersConf_;          // cupsd's printer file (read as root)
    std::set<std::string> waitingQueues_;   // not watched until their address is known
    std::set<std::string> loggedUnwatched_;
    std::chrono::steady_clock::time_point lastRetry_;
    http_t* http_ = nullptr;
    bool lost_ = false;                 // cupsd closed the connection since connect()
    std::vector<std::unique_ptr<Queue>> queues_;
    int subscriptionId_ = 0;
    int nextSequence_ = 1;
    std::chrono::steady_clock::time_point lastRenewal_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
};

} // namespace dellisor
