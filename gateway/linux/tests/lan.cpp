/*
 * Builds and drives the two-namespace test LAN. build creates both namespaces, joins them with a
 * veth pair, then sets each end's MAC and MTU, the client's default route and its offloads. The
 * ping helpers and setup run commands inside one namespace through sh, each with a 30-second
 * limit. InNamespace moves the calling thread into a namespace with setns and returns it on
 * destruction.
 */
#include "lan.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace quorlen::test {

int Lan::sh(kv::test::NetNamespace& ns, const std::string& command, std::string* output)
{
    // Runs through sh -c so a command can chain steps with && and redirect output; the result is
    // the shell's exit code.
    return ns.exec({"sh", "-c", command}, output, std::chrono::seconds(30));
}

bool Lan::build(std::string* why, int mtu)
{
    if (!gateway.create()) {
        *why = gateway.error();
        return false;
    }
    if (!client.create()) {
        *why = client.error();
        return false;
    }
    if (!kv::test::makeVethPair({&gateway, "card0", std::string(kGatewayAddress) + "/24"},
                                {&client, "eth0", std::string(kClientAddress) + "/24"}, why))
        return false;
    const std::string m = std::to_string(mtu);
    std::string out;
    // The || stops at the first failing command, so the client's link is left untouched when the
    // gateway's fails, and why carries that command's output.
    if (sh(gateway, "ip link set card0 address " + std::string(kGatewayMac) + " mtu " + m, &out) != 0 ||
        sh(client, "ip link set eth0 address " + std::string(kClientMac) + " mtu " + m +
                       " && ip route add default via " + kGatewayAddress +
                       " && ethtool -K eth0 tx on tso off gso off >/dev/null",
           &out) != 0) {
        *why = "cannot set up the wire: " + out;
        return false;
    }
    return true;
}

int Lan::setup(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> argv = {kv::test::binDir() + "/quorlen-setup"};
    // Caller's arguments follow the program path unchanged.
    argv.insert(argv.end(), args.begin(), args.end());
    return gateway.exec(argv, output, std::chrono::seconds(30));
}

bool Lan::clientPing(const std::string& address, int size, int seconds)
{
    // With a deadline, ping sends every interval until one answer came.
    return sh(client, "ping -n -q -c 1 -i 0.2 -s " + std::to_string(size) + " -w " + std::to_string(seconds) +
                          " " + address + " >/dev/null") == 0;
}

bool Lan::clientPingOnce(const std::string& address, int size)
{
    // One echo and no deadline: a single lost frame reads as a blocked path.
    return sh(client, "ping -n -q -c 1 -s " + std::to_string(size) + " -W 1 " + address + " >/dev/null") == 0;
}

bool Lan::gatewayPing(const std::string& address)
{
    return sh(gateway, "ping -n -q -c 1 -i 0.2 -w 5 " + address + " >/dev/null") == 0;
}

InNamespace::InNamespace(const std::string& name)
{
    // The current namespace is opened before switching so the destructor can return to it; ok_
    // stays false if either open or setns fails.
    saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
}

InNamespace::~InNamespace()
{
    // Also runs when the switch failed, which only rejoins the namespace the thread is already in.
    if (saved_ >= 0) {
        ::setns(saved_, CLONE_NEWNET);
        ::close(saved_);
    }
}

} // namespace quorlen::test
