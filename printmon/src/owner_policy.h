#pragma once
// The operation policy of watched queues. cupsd lets a job's owner release
// (Release-Job, CUPS-Authenticate-Job, or Set-Job-Attributes with
// job-hold-until=no-hold), hold until a time that cupsd itself then releases
// (Hold-Job with job-hold-until), restart and move their own job: on a
// watched queue that would print a job the host has not released, or print a
// job again after one release. While a queue is watched its policy is a copy
// of its own in which every operation that changes a job, other than
// submitting and cancelling it, needs an administrator (the host runs as
// one); the owner may still submit, add documents to and cancel their job.
// The copy is named after the queue's own policy, so stopping (or a later
// monitor after a crash) knows which one to put back.
//
// cupsd keeps what it changes in memory and writes it to disk some seconds
// later: a cupsd killed in between would come back with a queue's address
// from before the gate. The configuration the monitor writes makes cupsd
// write such changes at once.

#include <string>
#include <vector>

namespace dellisor {

/// The operations only an administrator may do on a watched queue.
extern const char* const kOwnerRestrictedOperations[13];

/// The name of the watched form of policy @p base.
std::string gatePolicyName(const std::string& base);

/// True when @p name is a watched form; @p base gets the policy it copies.
bool isGatePolicy(const std::string& name, std::string& base);

/// True when cupsd's configuration @p conf defines a policy named @p name.
bool definesPolicy(const std::string& conf, const std::string& name);

/// The <Policy> block of the watched form of @p base, made from @p base's
/// block in @p conf (or from cupsd's built-in default policy when @p base is
/// "default" and @p conf has none). False when @p base is not defined.
bool gatePolicyBlock(const std::string& conf, const std::string& base, std::string& out);

/// cupsd's configuration @p conf made ready for watching: every watched form
/// already in it made again from its base (a form written by an older
/// monitor may leave operations open), the watched form of each policy of
/// @p bases added when missing, and changes written to disk at once
/// (DirtyCleanInterval 0). Gives @p conf unchanged when it is ready. Bases
/// that are not plain names or are not defined are left out.
std::string watchedConfiguration(const std::string& conf, const std::vector<std::string>& bases);

} // namespace dellisor
