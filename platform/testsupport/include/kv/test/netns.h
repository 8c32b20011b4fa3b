#pragma once
// Network namespaces for tests (root only): each has a unique name, its
// loopback up, and is removed at the end with every process still inside.

#include "kv/test/support.h"

#include <string>
#include <vector>

namespace kv::test {

class NetNamespace {
public:
    explicit NetNamespace(const std::string& prefix = "kvt");
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    /// Adds the namespace as "<prefix>-<pid>-<n>" and brings its loopback
    /// up. False when it cannot (not root, no iproute2); error() says why.
    bool create();
    std::string error() const { return error_; }
    const std::string& name() const { return name_; }

    /// Runs argv inside the namespace to its end; returns its exit code (-1
    /// when it could not run). output gets its stdout and stderr.
    int exec(const std::vector<std::string>& argv, std::string* output = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
    /// The argument list that starts argv inside the namespace, for a
    /// long-running ChildProcess:
    ///   ChildProcess p; p.start(ns.wrap({"socat", ...}), options);
    /// ("ip netns exec" replaces itself with the program, so p.pid() is the
    /// program's own id.)
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    /// Ids of the processes now inside the namespace.
    std::vector<pid_t> pids() const;

    /// Kills what still runs inside (by id) and deletes the namespace, which
    /// also takes its interfaces (and the veth peers of those) with it.
    void remove();

private:
    std::string prefix_;
    std::string name_;
    std::string error_;
};

/// One end of a veth pair: the namespace it goes to (nullptr: the test's own
/// namespace), the interface name and an optional address ("10.9.0.1/24").
struct VethEnd {
    const NetNamespace* ns = nullptr;
    std::string name;
    std::string address;
};

/// Makes a veth pair between two namespaces, sets the addresses and brings
/// both ends up. An end in the test's own namespace is not removed by
/// NetNamespace::remove() unless its peer sits in a removed namespace.
/// False on failure, with the reason in @p error when given.
bool makeVethPair(const VethEnd& a, const VethEnd& b, std::string* error = nullptr);

/// An interface name unlikely to clash with another test's: "<prefix><pid><n>",
/// at most 15 characters (prefix cut short when needed).
std::string uniqueInterfaceName(const std::string& prefix = "kv");

} // namespace kv::test
