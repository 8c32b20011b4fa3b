/*
 * Implements the network namespace helpers by running iproute2's "ip" program through runCommand.
 * create() adds a uniquely named namespace and brings its loopback up; exec() and wrap() prefix
 * commands with "ip netns exec"; remove() kills the processes that "ip netns pids" lists before
 * deleting the namespace. makeVethPair() makes both ends in one "ip link add" call, then sets each
 * end's address and link state inside that end's namespace. One process-wide counter feeds both
 * namespace and interface names.
 */
#include "kv/test/netns.h"

#include <atomic>
#include <csignal>
#include <sstream>
#include <unistd.h>

namespace kv::test {

namespace {

// Shared by namespace names and interface names; atomic, so fixtures on different threads never
// draw the same number.
std::atomic<unsigned> g_counter{0};

// Each ip call is limited to 30 seconds; the result is ip's exit code, or -1 when it could not
// run.
int ip(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output, {}, std::chrono::seconds(30));
}

// Runs an ip command inside @p ns (or here when null).
int ipIn(const NetNamespace* ns, const std::vector<std::string>& args, std::string* output)
{
    if (!ns)
        return ip(args, output);
    // "-n <name>" makes ip act inside that namespace, so lo and veth ends are found by their names
    // there.
    std::vector<std::string> argv = {"-n", ns->name()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ip(argv, output);
}

} // namespace

NetNamespace::NetNamespace(const std::string& prefix) : prefix_(prefix) {}

NetNamespace::~NetNamespace()
{
    remove();
}

bool NetNamespace::create()
{
    error_.clear();
    // A second create() keeps the namespace it already has instead of adding another.
    if (!name_.empty())
        return true;
    if (::geteuid() != 0) {
        error_ = "network namespaces need root";
        return false;
    }
    if (findProgram("ip").empty()) {
        error_ = "ip (iproute2) is not installed";
        return false;
    }
    // A name may be left over from a test that died with the same process id.
    std::string out;
    // Up to five names are tried, each with a fresh counter value; error_ keeps only the last
    // failure.
    for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
        std::string candidate = prefix_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(++g_counter);
        if (ip({"netns", "add", candidate}, &out) == 0)
            name_ = candidate;
        else
            error_ = "ip netns add " + candidate + " failed: " + out;
    }
    if (name_.empty())
        return false;
    // Drops the messages of failed attempts once a name was added.
    error_.clear();
    if (ip({"-n", name_, "link", "set", "lo", "up"}, &out) != 0) {
        error_ = "cannot bring up lo in " + name_ + ": " + out;
        // Deletes the half-made namespace, so a failed create() leaves name_ empty.
        remove();
        return false;
    }
    return true;
}

std::vector<std::string> NetNamespace::wrap(const std::vector<std::string>& argv) const
{
    std::vector<std::string> out = {"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

int NetNamespace::exec(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout)
{
    if (name_.empty()) {
        if (output)
            *output = "namespace not created";
        return -1;
    }
    return runCommand(wrap(argv), output, {}, timeout);
}

std::vector<pid_t> NetNamespace::pids() const
{
    std::vector<pid_t> result;
    if (name_.empty())
        return result;
    std::string out;
    if (ip({"netns", "pids", name_}, &out) != 0)
        return result;
    std::istringstream in(out);
    long pid = 0;
    // Reading stops at the first non-numeric token; ids that are zero or negative are skipped.
    while (in >> pid)
        if (pid > 0)
            result.push_back(static_cast<pid_t>(pid));
    return result;
}

void NetNamespace::remove()
{
    if (name_.empty())
        return;
    // Processes inside keep the namespace alive after its name is gone.
    for (int round = 0; round < 5; ++round) {
        std::vector<pid_t> inside = pids();
        if (inside.empty())
            break;
        for (pid_t pid : inside)
            ::kill(pid, SIGKILL);
        waitFor([&] {
            for (pid_t pid : inside)
                if (processAlive(pid))
                    return false;
            return true;
        }, std::chrono::seconds(5));
    }
    std::string out;
    // A failed delete is ignored and name_ is cleared anyway, so later calls (the destructor's
    // too) do nothing.
    ip({"netns", "delete", name_}, &out);
    name_.clear();
}

bool makeVethPair(const VethEnd& a, const VethEnd& b, std::string* error)
{
    auto fail = [&](const std::string& what, const std::string& out) {
        if (error)
            *error = what + ": " + out;
        return false;
    };
    // 15 characters is the longest interface name the kernel accepts.
    if (a.name.empty() || b.name.empty() || a.name.size() > 15 || b.name.size() > 15)
        return fail("bad interface names", a.name + " / " + b.name);
    // Example: a in ns1 and b here give "link add A netns ns1 type veth peer name B".
    std::vector<std::string> add = {"link", "add", a.name};
    if (a.ns)
        add.insert(add.end(), {"netns", a.ns->name()});
    add.insert(add.end(), {"type", "veth", "peer", "name", b.name});
    if (b.ns)
        add.insert(add.end(), {"netns", b.ns->name()});
    std::string out;
    if (ip(add, &out) != 0)
        return fail("ip link add " + a.name + " failed", out);
    for (const VethEnd* end : {&a, &b}) {
        std::string what;
        // A failed address skips the link-up step for that end.
        if (!end->address.empty()
            && ipIn(end->ns, {"addr", "add", end->address, "dev", end->name}, &out) != 0)
            what = "cannot set " + end->address + " on " + end->name;
        else if (ipIn(end->ns, {"link", "set", end->name, "up"}, &out) != 0)
            what = "cannot bring up " + end->name;
        if (!what.empty()) {
            std::string ignored;
            // Runs in a's namespace, where a now lives.
            ipIn(a.ns, {"link", "delete", a.name}, &ignored); // takes the peer with it
            return fail(what, out);
        }
    }
    return true;
}

std::string uniqueInterfaceName(const std::string& prefix)
{
    // Example: prefix "kv", pid 4321, counter 7 give suffix "4321x7" (6 characters), room for 9 of
    // the prefix, so "kv4321x7"; a suffix of 15 or more leaves no prefix and keeps its last 15
    // characters.
    std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(++g_counter);
    std::string head = prefix.substr(0, suffix.size() < 15 ? 15 - suffix.size() : 0);
    std::string name = head + suffix;
    return name.size() > 15 ? name.substr(name.size() - 15) : name;
}

} // namespace kv::test
