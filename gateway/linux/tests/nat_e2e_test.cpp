// Address translation on a real network: the venue's uplink card is prepared
// like the LAN card, the uplink host has no route back to the LAN, and the
// gateway does not forward until translation is on. Answers from the uplink
// host (an HTTP server and a DNS-like UDP server run by socat) name the
// address they saw the client come from.

#include "venue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quorlen::test {
namespace {

using kv::test::waitFor;

constexpr const char* kUplinkMac = "02:00:0a:58:00:01";

class TranslationToTheUplink : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!venue.build(&why))
            KV_SERVICE_UNAVAILABLE("no venue: " + why);
        if (kv::test::findProgram("socat").empty())
            KV_SERVICE_UNAVAILABLE("socat is not installed");
        // No way back to the LAN but through translation; no forwarding
        // until translation turns it on.
        ASSERT_EQ(Venue::sh(venue.uplink, "ip route del 10.77.0.0/24 && ethtool -K eth0 tso off gso off >/dev/null"),
                  0);
        ASSERT_EQ(Venue::sh(venue.gateway, "sysctl -qw net.ipv4.ip_forward=0 && ip link set uplink0 address " +
                                               std::string(kUplinkMac)),
                  0);
        std::string out;
        ASSERT_EQ(venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "prepare", "uplink0"}, &out), 0) << out;
        if (!venue.cardGro) {
            ASSERT_EQ(Venue::sh(venue.gateway, "ethtool -K uplink0 gro off >/dev/null"), 0);
        }
        uplinkTwin = twinOf("uplink0");
        ASSERT_FALSE(uplinkTwin.empty());
        ASSERT_EQ(Venue::sh(venue.gateway, "ip route add default via 10.88.0.2 dev " + uplinkTwin), 0);

        kv::test::ChildProcess::Options quiet;
        quiet.stdoutFile = quiet.stderrFile = "/dev/null";
        // Reads the request to its blank line, answers with the peer address
        // (a script file: socat reads parentheses in an address itself).
        const std::string page = folder.file("page.sh");
        std::ofstream(page) << "while IFS= read -r l; do case \"$l\" in \"$(printf '\\r')\"|'') break;; esac; done\n"
                               "printf 'HTTP/1.0 200 OK\\r\\n\\r\\n%s' \"$SOCAT_PEERADDR\"\n";
        ASSERT_TRUE(web.start(venue.uplink.wrap({"socat", "-T5", "TCP-LISTEN:80,bind=10.88.0.2,fork,reuseaddr",
                                                 "SYSTEM:sh " + page}),
                              quiet));
        ASSERT_TRUE(dns.start(venue.uplink.wrap({"socat", "-T2", "UDP-RECVFROM:53,bind=10.88.0.2,fork",
                                                 "SYSTEM:echo answer-to-$SOCAT_PEERADDR"}),
                              quiet));
        ASSERT_TRUE(waitFor([&] {
            std::string s;
            Venue::sh(venue.uplink, "ss -Htln; ss -Huln", &s);
            return s.find("10.88.0.2:80") != std::string::npos && s.find("10.88.0.2:53") != std::string::npos;
        }));

        ASSERT_TRUE(host.start(venue.gateway, folder.path()));
        ASSERT_EQ(host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1"), "ok 1");
        ASSERT_EQ(host.command("user 10.77.0.11 0 0 1"), "ok 1");
    }

    std::string twinOf(const std::string& card)
    {
        std::string out;
        venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "status"}, &out);
        const auto at = out.find(card + " twin ");
        if (at == std::string::npos)
            return {};
        const auto from = at + card.size() + 6;
        return out.substr(from, out.find_first_of(" \n", from) - from);
    }

    /// The address the uplink host saw client 1 come from; "(failed)" when
    /// nothing came back within @p seconds.
    std::string seenAs(int seconds = 3)
    {
        return Venue::get(venue.client1, "10.88.0.2/", 0, seconds);
    }
    /// Waits until the uplink host sees client 1 as @p address.
    bool reachesAs(const std::string& address)
    {
        return waitFor([&] { return seenAs() == address; }, std::chrono::seconds(30));
    }
    /// What the host said and how the gateway's links stand, for failures.
    std::string state()
    {
        std::string links, routes;
        Venue::sh(venue.gateway, "sysctl net.ipv4.ip_forward; ip -s -br link; ip -br addr", &links);
        Venue::sh(venue.gateway, "ip route; " + kv::test::binDir() + "/quorlen-setup status", &routes);
        return host.output() + links + routes;
    }
    std::string forwarding()
    {
        std::string out;
        Venue::sh(venue.gateway, "sysctl -n net.ipv4.ip_forward", &out);
        return out.substr(0, out.find('\n'));
    }
    /// Files "up" and "down" of @p size random bytes in the folder; the uplink
    /// host takes one connection on port 9100 into "got-up" and sends "down"
    /// to one on port 9101. False when that could not be set up.
    bool serveCopies(size_t size)
    {
        const std::string n = std::to_string(size);
        if (Venue::sh(venue.gateway, "head -c " + n + " /dev/urandom >" + folder.file("up") + " && head -c " + n +
                                         " /dev/urandom >" + folder.file("down")) != 0)
            return false;
        kv::test::ChildProcess::Options quiet;
        quiet.stdoutFile = quiet.stderrFile = "/dev/null";
        return sink.start(venue.uplink.wrap({"socat", "-u", "TCP-LISTEN:9100,bind=10.88.0.2,reuseaddr",
                                             "CREATE:" + folder.file("got-up")}),
                          quiet) &&
               source.start(venue.uplink.wrap({"socat", "-u", "OPEN:" + folder.file("down"),
                                               "TCP-LISTEN:9101,bind=10.88.0.2,reuseaddr"}),
                            quiet) &&
               waitFor([&] { return Venue::sh(venue.uplink, "ss -Htln | grep -q ':9101'") == 0 &&
                                    Venue::sh(venue.uplink, "ss -Htln | grep -q ':9100'") == 0; });
    }

    /// Threads of the host named as the engine names its uplink monitor.
    size_t monitors()
    {
        std::error_code ec;
        size_t n = 0;
        const std::string tasks = "/proc/" + std::to_string(host.pid()) + "/task";
        for (auto it = std::filesystem::directory_iterator(tasks, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            if (kv::test::slurp(it->path().string() + "/comm") == "quorlen-uplink\n")
                ++n;
        return n;
    }

    kv::test::TempDir folder;
    Venue venue;
    std::string uplinkTwin;
    kv::test::ChildProcess web, dns;
    kv::test::ChildProcess sink, source; ///< serveCopies
    HostProgram host;
};

TEST_F(TranslationToTheUplink, AnAuthorisedClientReachesAHostWithNoRouteBack)
{
    EXPECT_EQ(seenAs(2), "(failed)") << "nothing forwards before translation";
    ASSERT_EQ(host.command(std::string("nat ") + kUplinkMac + " 10.88.0.2"), "ok 1");
    ASSERT_TRUE(reachesAs("10.88.0.1")) << state();
    EXPECT_EQ(forwarding(), "1");

    // ICMP echo through translation.
    EXPECT_EQ(Venue::sh(venue.client1, "ping -c 2 -W 3 10.88.0.2 >/dev/null"), 0);
    // A query to any DNS server goes to the configured one; the answer comes
    // back from the address asked (socat takes it only from there).
    std::string answer;
    Venue::sh(venue.client1, "echo q | socat -T3 - UDP:10.99.99.99:53", &answer);
    EXPECT_EQ(answer, "answer-to-10.88.0.1\n");

    // The gateway's own connections to the uplink keep its address.
    std::string own;
    Venue::sh(venue.gateway, "curl -s -m 5 http://10.88.0.2/", &own);
    EXPECT_EQ(own, "10.88.0.1");

    // The uplink host cannot reach into the LAN, even with a route to it.
    kv::test::ChildProcess inside;
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = quiet.stderrFile = "/dev/null";
    ASSERT_TRUE(inside.start(venue.client1.wrap({"socat", "TCP-LISTEN:8080,bind=10.77.0.11,fork,reuseaddr",
                                                 "SYSTEM:echo inside"}),
                             quiet));
    ASSERT_TRUE(waitFor([&] { return Venue::sh(venue.client1, "ss -Htln | grep -q ':8080'") == 0; }));
    ASSERT_EQ(Venue::sh(venue.uplink, "ip route add 10.77.0.0/24 via 10.88.0.1"), 0);
    std::string in;
    Venue::sh(venue.uplink, "echo hi | socat -T2 - TCP:10.77.0.11:8080,connect-timeout=3 2>/dev/null", &in);
    EXPECT_EQ(in, "");
    // Control: with translation off and the kernel forwarding, it could.
    ASSERT_EQ(host.command("nat-off"), "ok 1");
    ASSERT_EQ(Venue::sh(venue.gateway, "sysctl -qw net.ipv4.ip_forward=1"), 0);
    EXPECT_TRUE(waitFor([&] {
        Venue::sh(venue.uplink, "echo hi | socat -T2 - TCP:10.77.0.11:8080,connect-timeout=3", &in);
        return in == "inside\n";
    }));
}

TEST_F(TranslationToTheUplink, AnUplinkAddressChangeRestartsTranslation)
{
    ASSERT_EQ(host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0"), "ok 1");
    ASSERT_TRUE(reachesAs("10.88.0.1")) << state();

    ASSERT_EQ(Venue::sh(venue.gateway, "ip addr del 10.88.0.1/24 dev " + uplinkTwin + " && ip addr add 10.88.0.7/24 dev " +
                                           uplinkTwin + " && ip route replace default via 10.88.0.2 dev " + uplinkTwin),
              0);
    EXPECT_TRUE(reachesAs("10.88.0.7")) << state();
}

TEST_F(TranslationToTheUplink, LongSegmentedFramesCrossTranslationWhole)
{
    // Client and uplink host hand their cards TCP frames of up to 64 KB.
    ASSERT_EQ(Venue::sh(venue.client1, "ethtool -K eth0 tso on gso on >/dev/null"), 0);
    ASSERT_EQ(Venue::sh(venue.uplink, "ethtool -K eth0 tso on gso on >/dev/null"), 0);
    ASSERT_EQ(host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0"), "ok 1");
    ASSERT_TRUE(reachesAs("10.88.0.1")) << state();

    const std::string up = folder.file("up"), down = folder.file("down"), gotUp = folder.file("got-up"),
                      gotDown = folder.file("got-down");
    ASSERT_TRUE(serveCopies(3000000));
    const auto before = Venue::received(venue.uplink, "eth0");
    // A checksum left wrong after the address change would make the
    // receivers drop every long frame: the copies would never complete.
    EXPECT_EQ(Venue::sh(venue.client1, "timeout 30 socat -u OPEN:" + up + " TCP:10.88.0.2:9100"), 0);
    EXPECT_EQ(Venue::sh(venue.client1, "timeout 30 socat -u TCP:10.88.0.2:9101 CREATE:" + gotDown), 0);
    const auto after = Venue::received(venue.uplink, "eth0");
    EXPECT_TRUE(waitFor([&] { return kv::test::slurp(gotUp).size() == 3000000; })) << state();
    EXPECT_TRUE(kv::test::slurp(gotUp) == kv::test::slurp(up)) << "upload arrived changed";
    EXPECT_TRUE(kv::test::slurp(gotDown) == kv::test::slurp(down)) << "download arrived changed";
    // The upload left the uplink card in long frames, each sent once.
    const uint64_t frames = after.first - before.first, bytes = after.second - before.second;
    ASSERT_GT(frames, 0u);
    EXPECT_GT(bytes / frames, 1514u) << frames << " frames, " << bytes << " bytes";
    EXPECT_LT(bytes, 3000000u * 11 / 10) << "data sent more than once";
}

/// Translated transfers with the clients' cards segmenting or not and the
/// gateway's cards merging what they receive (GRO) or not.
struct Cards {
    bool clientOffloads;
    bool gro;
};

class TranslatedTransfers : public TranslationToTheUplink, public ::testing::WithParamInterface<Cards> {
protected:
    void SetUp() override
    {
        venue.clientOffloads = GetParam().clientOffloads;
        venue.cardGro = GetParam().gro;
        TranslationToTheUplink::SetUp();
    }
};

TEST_P(TranslatedTransfers, CompleteOnceWithCountersOfTheClientsCard)
{
    const std::string c1 = "10.77.0.11";
    ASSERT_EQ(host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0"), "ok 1");
    ASSERT_TRUE(reachesAs("10.88.0.1")) << state();
    // No ARP in the measured window: the engine counts IPv4 frames only.
    ASSERT_TRUE(venue.pinClient1Neighbours());

    const size_t size = 3000000;
    const std::string up = folder.file("up"), down = folder.file("down"), gotUp = folder.file("got-up"),
                      gotDown = folder.file("got-down");
    ASSERT_TRUE(serveCopies(size));

    host.command("traffic " + c1); // zeroes the counters
    Capture atClient(venue.client1, "eth0");
    Capture atUplink(venue.uplink, "eth0");
    ASSERT_TRUE(atClient.ok() && atUplink.ok());
    EXPECT_EQ(Venue::sh(venue.client1, "timeout 60 socat -u OPEN:" + up + " TCP:10.88.0.2:9100"), 0);
    EXPECT_EQ(Venue::sh(venue.client1, "timeout 60 socat -u TCP:10.88.0.2:9101 CREATE:" + gotDown), 0);
    EXPECT_TRUE(waitFor([&] { return kv::test::slurp(gotUp).size() == size; })) << state();
    EXPECT_TRUE(kv::test::slurp(gotUp) == kv::test::slurp(up)) << "upload arrived changed";
    EXPECT_TRUE(kv::test::slurp(gotDown) == kv::test::slurp(down)) << "download arrived changed";

    // The engine counts on the LAN side what the client's card sent to the
    // uplink host and received from it, a long frame as the segments a wire
    // carries. The closing frames may still be on their way: the counters
    // (each read zeroes them) are added up until they match.
    const uint32_t client = inet_addr(c1.c_str()), remote = inet_addr("10.88.0.2"),
                   outside = inet_addr("10.88.0.1");
    unsigned long long toClient = 0, fromClient = 0, in = 0, out = 0, atRemote = 0, atClientIn = 0;
    std::string last;
    const bool matched = waitFor([&] {
        if (!host.addTraffic(c1, toClient, fromClient, &last))
            return false;
        in = out = atClientIn = 0;
        for (const auto& f : atClient.frames()) {
            if (f.etherType != 0x0800)
                continue;
            if (f.received && f.sourceN == remote && f.destinationN == client) {
                in += f.wireBytes();
                atClientIn += f.length;
            }
            if (!f.received && f.sourceN == client && f.destinationN == remote)
                out += f.wireBytes();
        }
        return toClient == in && fromClient == out;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(matched) << "engine to client " << toClient << ", from client " << fromClient
                         << "; client's card received " << in << ", sent " << out << " (last answer: " << last
                         << ")";
    // Every byte crossed once: the uplink host received the upload from the
    // gateway's outside address, the client the download, each about once.
    atRemote = 0;
    uint32_t longestUp = 0, longestDown = 0;
    for (const auto& f : atUplink.frames())
        if (f.etherType == 0x0800 && f.received && f.sourceN == outside && f.destinationN == remote) {
            atRemote += f.length;
            longestUp = std::max(longestUp, f.length);
        }
    for (const auto& f : atClient.frames())
        if (f.etherType == 0x0800 && f.received && f.sourceN == remote)
            longestDown = std::max(longestDown, f.length);
    // Merged by the gateway's cards, the streams cross whole both ways.
    if (GetParam().gro) {
        EXPECT_GT(longestUp, 1514u);
        EXPECT_GT(longestDown, 1514u);
    }
    EXPECT_GT(atRemote, size);
    EXPECT_LT(atRemote, size * 11 / 10) << "upload sent more than once";
    EXPECT_GT(atClientIn, size);
    EXPECT_LT(atClientIn, size * 11 / 10) << "download sent more than once";
    ASSERT_EQ(host.command("close"), "ok 1");
}

INSTANTIATE_TEST_SUITE_P(Cards, TranslatedTransfers,
                         ::testing::Values(Cards{false, true}, Cards{false, false}, Cards{true, true},
                                           Cards{true, false}),
                         [](const ::testing::TestParamInfo<Cards>& info) {
                             return std::string(info.param.clientOffloads ? "ClientOffloads" : "WireFrames") +
                                    (info.param.gro ? "WithGro" : "WithoutGro");
                         });

TEST_F(TranslationToTheUplink, DisableNatJoinsTheMonitorAndPutsForwardingBack)
{
    EXPECT_EQ(monitors(), 0u);
    ASSERT_EQ(host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0"), "ok 1");
    ASSERT_TRUE(reachesAs("10.88.0.1")) << state();
    EXPECT_EQ(monitors(), 1u);
    // Enabled again: still one monitor, forwarding still held once.
    ASSERT_EQ(host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0"), "ok 1");
    ASSERT_TRUE(reachesAs("10.88.0.1")) << state();
    EXPECT_EQ(monitors(), 1u);

    ASSERT_EQ(host.command("nat-off"), "ok 1");
    EXPECT_EQ(monitors(), 0u);
    EXPECT_EQ(forwarding(), "0");
    EXPECT_EQ(seenAs(2), "(failed)");
    // The LAN is still filtered: the engine still holds the card.
    EXPECT_EQ(Venue::get(venue.client2, "10.77.0.1:80/", 0, 2), "(failed)");
    ASSERT_EQ(host.command("close"), "ok 1");
}

/// The dial-up list as the host reads it, from pppd folders in the gateway
/// namespace and a TUN device named like a ppp link.
TEST(DialUpOnLinux, TheListShowsTheConnectedEntrysAddress)
{
    kv::test::NetNamespace ns{"qdu"};
    if (!ns.create())
        KV_SERVICE_UNAVAILABLE("no namespace: " + ns.error());
    ASSERT_EQ(Venue::sh(ns, "ip tuntap add dev ppp0 mode tun && ip addr add 100.64.1.2 peer 100.64.0.1 dev ppp0 && "
                            "ip link set ppp0 up"),
              0);
    kv::test::TempDir folder;
    const std::string peers = folder.file("peers"), run = folder.file("run");
    std::filesystem::create_directories(peers);
    std::filesystem::create_directories(run);
    std::ofstream(peers + "/office") << "/dev/ttyS0\n";
    std::ofstream(peers + "/Provider") << "/dev/ttyUSB0\n";
    std::ofstream(run + "/ppp-provider.pid") << getpid() << "\nppp0\n";
    HostProgram host;
    ASSERT_TRUE(host.start(ns, folder.path(), {{"QUORLEN_PPP_PEERS_DIR", peers}, {"QUORLEN_PPP_RUN_DIR", run}}));
    EXPECT_EQ(host.command("dialup"), "ok 1 2 Provider=100.64.1.2 office=0.0.0.0");
}

} // namespace
} // namespace quorlen::test
