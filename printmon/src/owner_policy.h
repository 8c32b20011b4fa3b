#pragma once
// The operation policy of watched queues. cupsd lets a job's owner release
// (Release-Job, or Set-Job-Attributes with job-hold-until=no-hold), restart
// and move their own job: on a watched queue that would print a job the host
// has not released, or print a job again after one release. While a queue is
// watched its policy is a copy of its own in which those operations need an
// administrator (the host runs as one); the owner may still submit, hold and
// cancel. The copy is named after the queue's own policy, so stopping (or a
// later monitor after a crash) knows which one to put back.

#include <string>

namespace dellisor {

/// The operations only an administrator may do on a watched queue.
extern const char* const kOwnerRestrictedOperations[5];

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

} // namespace dellisor
