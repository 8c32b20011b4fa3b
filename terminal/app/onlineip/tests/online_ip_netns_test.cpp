// The network watcher with the system's resolver, in a network namespace of
// its own whose addresses, host name and hosts file the test changes. Each
// change must be seen by the first look-up that starts after it, that is
// within one DispatchInterval (1000 ms), and reported by the watcher.

#include "kv/atomic_file.h"
#include "kv/test/netns.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kv::test;

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// One line of the probe: kind, time, values.
struct Line {
    std::string kind;
    long long ms = 0;
    std::vector<std::string> values;
    std::string joined() const
    {
        std::string s;
        for (const std::string& v : values)
            s += (s.empty() ? "" : " ") + v;
        return s;
    }
};

class WatcherInNamespace : public ::testing::Test {
protected:
    NetNamespace ns{"kvoip"};
    TempDir dir{"online-ip-netns"};
    ChildProcess probe;

    std::string etc() const { return dir.file("etc"); }

    /// Writes the namespace's hosts file (atomically, so a look-up never
    /// reads half of it).
    void writeHosts(const std::string& text)
    {
        const kv::WriteResult r = kv::writeFileAtomic(etc() + "/hosts", text, 0644);
        ASSERT_TRUE(r.ok) << r.message;
    }

    /// The namespace and the probe's /etc; false with the reason in error.
    bool prepare()
    {
        if (!ns.create()) {
            error = ns.error();
            return false;
        }
        std::filesystem::create_directories(etc());
        // Only the hosts file answers: no name server is asked.
        for (const auto& [name, text] : {std::pair{"nsswitch.conf", "hosts: files\n"}, {"host.conf", "multi on\n"}}) {
            const kv::WriteResult r = kv::writeFileAtomic(etc() + "/" + name, text, 0644);
            if (!r.ok) {
                error = r.message;
                return false;
            }
        }
        return true;
    }
    std::string error;

    void ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"ip", "-n", ns.name()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        ASSERT_EQ(runCommand(argv, &out), 0) << out;
    }

    void startProbe()
    {
        ChildProcess::Options options;
        options.stdoutFile = dir.file("probe.out");
        options.stderrFile = dir.file("probe.err");
        ASSERT_TRUE(probe.start(ns.wrap({ONLINE_IP_PROBE, "--etc", etc(), "--hostname", "kvt-probe"}), options))
            << probe.error();
        ASSERT_TRUE(waitFor([&] { return !find("ready", 0).empty() || !probe.running(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(probe.running()) << slurp(dir.file("probe.err"));
    }

    std::vector<Line> lines()
    {
        std::vector<Line> result;
        std::istringstream in(slurp(dir.file("probe.out")));
        std::string text;
        while (std::getline(in, text)) {
            if (in.eof())
                break; // a line still being written
            std::istringstream words(text);
            Line l;
            words >> l.kind >> l.ms;
            for (std::string w; words >> w;)
                l.values.push_back(w);
            result.push_back(l);
        }
        return result;
    }

    /// Lines of @p kind at or after @p since.
    std::vector<Line> find(const std::string& kind, long long since)
    {
        std::vector<Line> out;
        for (const Line& l : lines())
            if (l.kind == kind && l.ms >= since)
                out.push_back(l);
        return out;
    }

    /// The watcher's reports (address changes and flips) at or after @p since.
    std::vector<std::string> reports(long long since)
    {
        std::vector<std::string> out;
        for (const Line& l : lines())
            if ((l.kind == "ip" || l.kind == "on" || l.kind == "off") && l.ms >= since)
                out.push_back(l.kind + " " + l.joined());
        return out;
    }

    /// After a change made at @p changedAt: the first look-up of @p kind
    /// that started later must give @p seen, and the watcher must report
    /// @p expected (nothing else) by the time two more look-ups ran.
    void expectSeen(long long changedAt, const std::string& kind, const std::string& seen,
                    const std::vector<std::string>& expected)
    {
        ASSERT_TRUE(waitFor([&] { return find(kind, changedAt).size() >= 3; }, std::chrono::seconds(30)))
            << "no look-up after the change; probe stderr: " << slurp(dir.file("probe.err"));
        const std::vector<Line> after = find(kind, changedAt);
        EXPECT_EQ(after.front().joined(), seen) << "first look-up after the change";
        ASSERT_TRUE(waitFor([&] { return reports(changedAt).size() >= expected.size(); }, std::chrono::seconds(30)));
        EXPECT_EQ(reports(changedAt), expected);
        std::vector<Line> all = lines();
        for (const Line& l : all)
            if (l.ms >= changedAt && (l.kind == "ip" || l.kind == "on" || l.kind == "off")) {
                std::cout << "[ latency ] " << l.kind << " " << l.joined() << " seen " << (l.ms - changedAt)
                          << " ms after the change\n";
                break;
            }
    }
};

TEST_F(WatcherInNamespace, InterfaceAddressChangesAreSeenWithinTheInterval)
{
    if (!prepare())
        KV_SERVICE_UNAVAILABLE(error);
    // As on most Linux hosts, the host name maps to a loopback address, so
    // the interfaces give the address.
    writeHosts("127.0.0.1 localhost\n127.0.1.1 kvt-probe\n");
    ASSERT_TRUE(makeVethPair({&ns, "kvo0", "10.77.1.5/24"}, {&ns, "kvo1", ""}, &error)) << error;
    const long long start = nowMs();
    startProbe();
    expectSeen(start, "interfaces", "10.77.1.5", {"ip 10.77.1.5", "on 10.77.1.5"});

    // A new interface comes up with an address: it comes last (the system
    // lists interfaces by index), the address moves, the host stays online.
    ASSERT_TRUE(makeVethPair({&ns, "kvn0", "10.77.2.9/24"}, {&ns, "kvn1", ""}, &error)) << error;
    long long changed = nowMs();
    expectSeen(changed, "interfaces", "10.77.1.5 10.77.2.9", {"ip 10.77.2.9"});

    // The first one loses its address: nothing to report.
    ip({"addr", "del", "10.77.1.5/24", "dev", "kvo0"});
    changed = nowMs();
    expectSeen(changed, "interfaces", "10.77.2.9", {});

    // The new interface goes down: only the loopback name is left.
    ip({"link", "set", "kvn0", "down"});
    changed = nowMs();
    expectSeen(changed, "interfaces", "", {"ip 127.0.1.1", "off 127.0.1.1"});

    ip({"link", "set", "kvn0", "up"});
    changed = nowMs();
    ASSERT_TRUE(waitFor([&] { return !reports(changed).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(reports(changed), (std::vector<std::string>{"ip 10.77.2.9", "on 10.77.2.9"}));

    EXPECT_EQ(find("on", 0).size(), 2u);
    EXPECT_EQ(find("off", 0).size(), 1u);
    EXPECT_TRUE(probe.running());
}

TEST_F(WatcherInNamespace, HostNameChangesAreSeenWithinTheInterval)
{
    if (!prepare())
        KV_SERVICE_UNAVAILABLE(error);
    // Two addresses for the name, in this order: the last one counts.
    writeHosts("127.0.0.1 localhost\n10.77.3.1 kvt-probe\n10.77.3.2 kvt-probe\n");
    const long long start = nowMs();
    startProbe();
    expectSeen(start, "host", "10.77.3.1 10.77.3.2", {"ip 10.77.3.2", "on 10.77.3.2"});

    writeHosts("127.0.0.1 localhost\n10.77.3.7 kvt-probe\n");
    long long changed = nowMs();
    expectSeen(changed, "host", "10.77.3.7", {"ip 10.77.3.7"});

    // The name stops resolving.
    writeHosts("127.0.0.1 localhost\n");
    changed = nowMs();
    expectSeen(changed, "host", "", {"ip ", "off "});

    // Loopback only, and no interface with an address: still offline.
    writeHosts("127.0.0.1 localhost\n127.0.1.1 kvt-probe\n");
    changed = nowMs();
    expectSeen(changed, "host", "127.0.1.1", {"ip 127.0.1.1"});

    EXPECT_EQ(find("on", 0).size(), 1u);
    EXPECT_EQ(find("off", 0).size(), 1u);
    // The test's own host name is untouched.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_STRNE(name, "kvt-probe");
}

} // namespace
