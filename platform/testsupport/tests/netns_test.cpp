#include "kv/test/netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace kv::test {
namespace {

bool namespaceListed(const std::string& name)
{
    std::string out;
    runCommand({"ip", "netns", "list"}, &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.substr(0, line.find(' ')) == name)
            return true;
    return false;
}

TEST(NetNamespace, PairTalksOverVethAndRemovalKillsWhatRunsInside)
{
    NetNamespace a, b("kvt-peer");
    if (!a.create())
        KV_SERVICE_UNAVAILABLE(a.error());
    ASSERT_TRUE(b.create()) << b.error();
    EXPECT_NE(a.name(), b.name());
    EXPECT_TRUE(namespaceListed(a.name()));

    std::string error;
    ASSERT_TRUE(makeVethPair({&a, "kva0", "10.213.0.1/30"}, {&b, "kvb0", "10.213.0.2/30"}, &error)) << error;
    std::string out;
    // Pings every 0.2 s until one is answered, for at most 5 s.
    EXPECT_EQ(a.exec({"ping", "-n", "-c", "1", "-i", "0.2", "-w", "5", "10.213.0.2"}, &out), 0) << out;
    // A name taken inside a namespace is reported and leaves no half-made pair.
    EXPECT_FALSE(makeVethPair({&a, "kva0", ""}, {&b, "kvb1", ""}, &error));
    EXPECT_EQ(a.exec({"ip", "link", "show", "kvb1"}, &out), 1) << "half-made pair left behind";

    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.start(a.wrap({"sleep", "600"}))) << sleeper.error();
    ASSERT_TRUE(waitFor([&] {
        auto inside = a.pids();
        return std::find(inside.begin(), inside.end(), sleeper.pid()) != inside.end();
    }));

    const std::string name = a.name();
    a.remove();
    EXPECT_TRUE(a.name().empty());
    EXPECT_FALSE(processAlive(sleeper.pid()));
    EXPECT_FALSE(namespaceListed(name));
    // The peer goes with its partner, a moment after the namespace.
    EXPECT_TRUE(waitFor([&] { return b.exec({"ip", "link", "show", "kvb0"}, &out) != 0; })) << out;
}

TEST(NetNamespace, VethEndHereGoesWithTheNamespace)
{
    NetNamespace ns;
    if (!ns.create())
        KV_SERVICE_UNAVAILABLE(ns.error());
    const std::string here = uniqueInterfaceName("kvh");
    EXPECT_LE(here.size(), 15u);
    EXPECT_NE(here, uniqueInterfaceName("kvh"));
    std::string error, out;
    ASSERT_TRUE(makeVethPair({nullptr, here, ""}, {&ns, "inner0", "10.214.0.1/24"}, &error)) << error;
    ASSERT_EQ(runCommand({"ip", "link", "show", here}, &out), 0) << out;
    ASSERT_EQ(ns.exec({"ip", "-4", "addr", "show", "inner0"}, &out), 0) << out;
    EXPECT_NE(out.find("10.214.0.1/24"), std::string::npos) << out;
    ns.remove();
    // The kernel takes the peer away a moment after the namespace is gone.
    EXPECT_TRUE(waitFor([&] { return runCommand({"ip", "link", "show", here}, &out) != 0; }))
        << "host end left behind";
}

} // namespace
} // namespace kv::test
