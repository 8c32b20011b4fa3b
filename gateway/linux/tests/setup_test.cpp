// quorlen-setup between two namespaces: what prepare changes on the card and
// its twin, that the LAN still works with no process, and that undo puts
// everything back.

#include "lan.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorlen::test {
namespace {

std::string run(Lan& lan, const std::string& command)
{
    std::string out;
    Lan::sh(lan.gateway, command, &out);
    return out;
}

std::string twinOf(Lan& lan)
{
    std::string out;
    lan.setup({"status"}, &out);
    const auto at = out.find("card0 twin ");
    if (at == std::string::npos)
        return {};
    const auto start = at + 11;
    return out.substr(start, out.find_first_of(" \n", start) - start);
}

/// The card's queueing disciplines and the filters on its hooks.
std::string tcOf(Lan& lan)
{
    return run(lan, "tc qdisc show dev card0; tc filter show dev card0 ingress; tc filter show dev card0 egress");
}

TEST(SetupTool, PrepareMovesTheHostToTheTwinAndUndoGivesItBack)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    ASSERT_EQ(Lan::sh(lan.gateway, "ip route add 10.99.0.0/16 via 10.77.0.2 dev card0 && "
                                   "ip route add default via 10.77.0.2 dev card0 table 1000 && "
                                   "ethtool -K card0 gro off"), 0);
    const std::string tcBefore = tcOf(lan);
    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    const std::string twin = twinOf(lan);
    ASSERT_FALSE(twin.empty());
    EXPECT_NE(tcOf(lan), tcBefore);

    EXPECT_EQ(run(lan, "ip -o -4 addr show dev card0"), "");
    EXPECT_NE(run(lan, "ip -o -4 addr show dev " + twin).find("10.77.0.1/24"), std::string::npos);
    EXPECT_NE(run(lan, "ip -o link show dev " + twin).find(kGatewayMac), std::string::npos);
    EXPECT_NE(run(lan, "ip route show 10.99.0.0/16").find("via 10.77.0.2 dev " + twin), std::string::npos);
    EXPECT_NE(run(lan, "ip route show table 1000").find("default via 10.77.0.2 dev " + twin), std::string::npos);
    EXPECT_EQ(run(lan, "cat /proc/sys/net/ipv6/conf/card0/disable_ipv6"), "1\n");
    EXPECT_NE(run(lan, "ethtool -k card0").find("generic-receive-offload: on"), std::string::npos);
    EXPECT_NE(run(lan, "tc filter show dev card0 ingress").find("bpf"), std::string::npos);
    EXPECT_NE(run(lan, "tc filter show dev " + twin + " egress").find("bpf"), std::string::npos);
    // What the engine writes to the twin is spread over the cores.
    const std::string steering = run(lan, "cat /sys/class/net/" + twin + "/queues/rx-0/rps_cpus");
    EXPECT_NE(steering.find_first_not_of("0,\n"), std::string::npos) << steering;
    // Frames of the stack wait for the engine in a queue as long as the ring.
    EXPECT_NE(run(lan, "ip -o link show dev " + twin).find("qlen 16384"), std::string::npos);
    // No process runs: the kernel passes frames between card and twin.
    EXPECT_TRUE(lan.clientPing());
    EXPECT_TRUE(lan.gatewayPing(kClientAddress));

    // Preparing again changes nothing.
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    EXPECT_EQ(twinOf(lan), twin);
    const std::string twinAddresses = run(lan, "ip -o -4 addr show dev " + twin);
    EXPECT_EQ(std::count(twinAddresses.begin(), twinAddresses.end(), '\n'), 1);

    ASSERT_EQ(lan.setup({"undo", "card0"}, &out), 0) << out;
    EXPECT_NE(run(lan, "ip -o -4 addr show dev card0").find("10.77.0.1/24"), std::string::npos);
    EXPECT_NE(run(lan, "ip route show 10.99.0.0/16").find("via 10.77.0.2 dev card0"), std::string::npos);
    EXPECT_NE(run(lan, "ip route show table 1000").find("default via 10.77.0.2 dev card0"), std::string::npos);
    EXPECT_NE(Lan::sh(lan.gateway, "ip link show dev " + twin + " 2>/dev/null"), 0) << "the twin is gone";
    EXPECT_EQ(run(lan, "cat /proc/sys/net/ipv6/conf/card0/disable_ipv6"), "0\n");
    EXPECT_NE(run(lan, "ethtool -k card0").find("generic-receive-offload: off"), std::string::npos);
    EXPECT_EQ(tcOf(lan), tcBefore) << "the hook prepare made is gone with its programs";
    EXPECT_TRUE(lan.clientPing());
    EXPECT_EQ(lan.setup({"undo", "card0"}, &out), 0) << "undoing twice is harmless: " << out;
}

TEST(SetupTool, PreparingAgainCompletesAnInterruptedPreparation)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    // A run that stopped right after making the twin left a bare TAP.
    std::string index = run(lan, "cat /sys/class/net/card0/ifindex");
    index.erase(index.find_last_not_of('\n') + 1);
    const std::string twin = "qt" + index;
    ASSERT_EQ(Lan::sh(lan.gateway, "ip tuntap add " + twin + " mode tap"), 0);
    // The card had a clsact hook of its own before: undo leaves it. It was
    // down too: prepare brings it up, undo takes it down again.
    ASSERT_EQ(Lan::sh(lan.gateway, "tc qdisc add dev card0 clsact && ip link set card0 down"), 0);
    const std::string tcBefore = tcOf(lan);

    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    EXPECT_EQ(twinOf(lan), twin);
    EXPECT_EQ(run(lan, "ip -o -4 addr show dev card0"), "");
    EXPECT_NE(run(lan, "ip -o -4 addr show dev " + twin).find("10.77.0.1/24"), std::string::npos);
    EXPECT_NE(run(lan, "ip -o link show dev " + twin).find(kGatewayMac), std::string::npos);
    EXPECT_TRUE(lan.clientPing());
    ASSERT_EQ(lan.setup({"undo", "card0"}, &out), 0) << out;
    EXPECT_NE(run(lan, "ip -o -4 addr show dev card0").find("10.77.0.1/24"), std::string::npos);
    EXPECT_EQ(tcOf(lan), tcBefore);
    EXPECT_NE(tcBefore.find("clsact"), std::string::npos);
    EXPECT_EQ(run(lan, "ip -o link show dev card0").find(",UP"), std::string::npos)
        << run(lan, "ip -o link show dev card0");
}

TEST(SetupTool, RefusesWhatItCannotPrepare)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{"prepare", "nosuch0"}, 1},
        {{"prepare", "lo"}, 1},
        {{"prepare"}, 2},
        {{"remove", "card0"}, 2},
        {{}, 2},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(lan.setup(c.args, &out), c.exit) << (c.args.empty() ? "" : c.args[0]) << ": " << out;
    }
    EXPECT_NE(run(lan, "ip -o -4 addr show dev card0").find("10.77.0.1/24"), std::string::npos)
        << "a refused command leaves the card alone";
}

TEST(SetupTool, RaisesTheMachinesBacklogUntilTheLastCardIsUndone)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    // A second card of the gateway, for the count of prepared cards.
    ASSERT_EQ(Lan::sh(lan.gateway, "ip link add card1 type veth peer name card1p"), 0);
    // The setting belongs to the machine's first namespace: each case sees
    // a stand-in of it, in a mount namespace of its own.
    const std::string setup = kv::test::binDir() + "/quorlen-setup";
    const std::string file = "/proc/sys/net/core/netdev_max_backlog";
    auto value = [&](const std::string& step) { return step + " && cat " + file; };
    struct Case {
        const char* what;
        std::string steps;
        const char* expected; ///< the value after each step, one a line
    } cases[] = {
        {"raised while any card is prepared, back after the last",
         "echo 1000 >" + file + " && " + value(setup + " prepare card0") + " && " + value(setup + " prepare card1") +
             " && " + value(setup + " undo card0") + " && " + value(setup + " undo card1"),
         "16384\n16384\n16384\n1000\n"},
        {"the record survives the undo of the card that made it",
         "echo 1000 >" + file + " && " + value(setup + " prepare card0") + " && " + value(setup + " prepare card1") +
             " && " + value(setup + " undo card1") + " && " + value(setup + " prepare card1") + " && " +
             value(setup + " undo card0") + " && " + value(setup + " undo card1"),
         "16384\n16384\n16384\n16384\n16384\n1000\n"},
        {"a value set since is left as it is",
         "echo 1000 >" + file + " && " + value(setup + " prepare card0") + " && echo 20000 >" + file + " && " +
             value(setup + " undo card0"),
         "16384\n20000\n"},
        {"a higher value is neither lowered nor taken back",
         "echo 50000 >" + file + " && " + value(setup + " prepare card0") + " && " + value(setup + " undo card0"),
         "50000\n50000\n"},
        {"no such setting: the card is prepared all the same",
         setup + " prepare card0 && " + setup + " undo card0 && echo done",
         "done\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Lan::sh(lan.gateway, "unshare -m --propagation private sh -c 'mount -t tmpfs none "
                                       "/proc/sys/net/core && " + c.steps + "' 2>&1",
                          &out),
                  0)
            << c.what << ": " << out;
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_TRUE(twinOf(lan).empty()) << c.what;
    }
}

} // namespace
} // namespace quorlen::test
