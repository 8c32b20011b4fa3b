// Quorlen.dll on a real network: quorlen-host runs the engine in the gateway
// namespace of a venue, clients browse through it.

#include "venue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

namespace quorlen::test {
namespace {

using kv::test::waitFor;

const std::string kUplinkBody = "uplink page\n" + std::string(150000, 'u');

class GatewayOnALan : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!venue.build(&why))
            KV_SERVICE_UNAVAILABLE("no venue: " + why);
        portal = std::make_unique<WebServer>(venue.gateway, "10.77.0.1", 80, "portal page");
        blocked = std::make_unique<WebServer>(venue.gateway, "10.77.0.1", 8081, "blocked page");
        web = std::make_unique<WebServer>(venue.uplink, "10.88.0.2", 80, kUplinkBody);
        secure = std::make_unique<WebServer>(venue.uplink, "10.88.0.2", 443, "secure page");
        ASSERT_TRUE(portal->ok() && blocked->ok() && web->ok() && secure->ok());
    }

    /// Starts the engine on the LAN card and waits until it holds the card.
    void openEngine()
    {
        std::string why;
        ASSERT_TRUE(quorlen::test::openEngine(venue, host, folder.path(), &why)) << why;
    }

    bool uplinkPage(kv::test::NetNamespace& client, int port)
    {
        return Venue::get(client, "10.88.0.2/", port) == kUplinkBody;
    }

    kv::test::TempDir folder;
    Venue venue;
    std::unique_ptr<WebServer> portal, blocked, web, secure;
    HostProgram host;
};

TEST_F(GatewayOnALan, WithoutARunningEngineTheLanPasses)
{
    // Never started: the card was prepared, no process reads it.
    EXPECT_TRUE(uplinkPage(venue.client1, 41001));
    EXPECT_TRUE(uplinkPage(venue.client2, 41002));

    openEngine();
    EXPECT_EQ(Venue::get(venue.client2, "10.88.0.2/", 41003), "portal page") << "the engine holds the LAN";
    ASSERT_EQ(host.command("close"), "ok 1");
    EXPECT_TRUE(uplinkPage(venue.client2, 41004)) << "closed: everyone passes again";
    EXPECT_TRUE(uplinkPage(venue.client1, 41005));

    // An engine that finds no card with its MAC holds nothing.
    ASSERT_EQ(host.command("open 02:00:0a:4d:00:99 10.77.0.1"), "ok 1");
    EXPECT_TRUE(uplinkPage(venue.client2, 41006));
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(GatewayOnALan, AnUnauthorisedClientGetsThePortalUntilTheHostLetsItThrough)
{
    openEngine();
    const std::string c2 = "10.77.0.12";

    EXPECT_EQ(Venue::get(venue.client2, "10.88.0.2/", 42001), "portal page");
    EXPECT_EQ(host.command("in-log-list " + c2 + " 42001"), "ok 1");
    EXPECT_EQ(host.command("in-log-list " + c2 + " 42999"), "ok 0");

    // Port 443 is not redirected: the client's SYN never leaves the gateway
    // until the host's access callback says 1.
    auto reachedUplink = [&](int port) {
        std::string out;
        Venue::sh(venue.uplink, "ss -Htn state syn-recv state established", &out);
        return out.find(c2 + ":" + std::to_string(port)) != std::string::npos;
    };
    auto asked = [&](int answer) {
        const std::string line = "access " + std::string(Venue::kClient2Mac) + " " + c2 + " 443 -> " +
                                 std::to_string(answer);
        return waitFor([&] { return host.output().find(line) != std::string::npos; }, std::chrono::seconds(5));
    };
    EXPECT_EQ(Venue::get(venue.client2, "10.88.0.2:443/", 42002, 1), "(failed)");
    EXPECT_TRUE(asked(0)) << host.output();
    EXPECT_FALSE(reachedUplink(42002));
    ASSERT_EQ(host.command("allow " + c2), "ok 1");
    Venue::get(venue.client2, "10.88.0.2:443/", 42003, 1);
    EXPECT_TRUE(asked(1)) << host.output();
    EXPECT_TRUE(waitFor([&] { return reachedUplink(42003); }, std::chrono::seconds(5)));
    // The answers towards a client that is not authorised are still held
    // back: a host that lets a client through authorises it as well.
    ASSERT_EQ(host.command("user " + c2 + " 0 0 1"), "ok 1");
    EXPECT_EQ(Venue::get(venue.client2, "10.88.0.2:443/", 42004), "secure page");
    ASSERT_EQ(host.command("user " + c2 + " 0 0 0"), "ok 1");

    // Denied again, then white-listed: passes with no question asked.
    ASSERT_EQ(host.command("deny " + c2), "ok 1");
    EXPECT_EQ(Venue::get(venue.client2, "10.88.0.2/", 42006), "portal page");
    ASSERT_EQ(host.command("white-ip " + c2 + " 1"), "ok 1");
    EXPECT_TRUE(uplinkPage(venue.client2, 42005));
    EXPECT_EQ(host.command("in-log-list " + c2 + " 42005"), "ok 0");
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(GatewayOnALan, AnAuthorisedClientBrowsesWithExactCounters)
{
    openEngine();
    const std::string c1 = "10.77.0.11";
    ASSERT_EQ(host.command("user " + c1 + " 0 0 1"), "ok 1");
    // Neighbours fixed on both sides: the engine counts IPv4 frames only.
    ASSERT_TRUE(venue.pinClient1Neighbours());
    host.command("traffic " + c1); // zeroes the counters

    auto stat = [&](const char* name) {
        std::string out;
        Venue::sh(venue.client1, std::string("cat /sys/class/net/eth0/statistics/") + name, &out);
        return std::stoull(out);
    };
    // What the client's card moved, frame by frame: the engine counts the
    // frames that cross it between the client and the uplink host, never the
    // gateway's own (its stack may send the client a frame of its own at any
    // time), so the two are told apart by their addresses.
    // The card's counters are read before the capture starts and again
    // after: a frame in between (a multicast report of a namespace that
    // just came up) would be captured but not in the baseline, so the
    // capture starts again until none came.
    std::optional<Capture> started;
    unsigned long long rx = 0, tx = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        rx = stat("rx_bytes"), tx = stat("tx_bytes");
        started.emplace(venue.client1, "eth0");
        if (stat("rx_bytes") == rx && stat("tx_bytes") == tx)
            break;
        started.reset();
    }
    ASSERT_TRUE(started && started->ok());
    Capture& capture = *started;
    EXPECT_TRUE(uplinkPage(venue.client1, 43001));
    const uint32_t client = inet_addr(c1.c_str()), remote = inet_addr("10.88.0.2");
    // The closing frames of the connection may still be on their way when
    // curl ends: add up the engine's counters (each read zeroes them) until
    // they match the frames captured, and those match what the card counted.
    // A miscount never matches.
    unsigned long long toClient = 0, fromClient = 0, received = 0, sent = 0;
    unsigned long long crossedIn = 0, crossedOut = 0, capturedIn = 0, capturedOut = 0;
    std::string last;
    const bool matched = waitFor([&] {
        if (!host.addTraffic(c1, toClient, fromClient, &last))
            return false;
        received = stat("rx_bytes") - rx;
        sent = stat("tx_bytes") - tx;
        crossedIn = crossedOut = capturedIn = capturedOut = 0;
        for (const auto& f : capture.frames()) {
            (f.received ? capturedIn : capturedOut) += f.length;
            if (f.etherType == 0x0800 && f.received && f.sourceN == remote && f.destinationN == client)
                crossedIn += f.wireBytes(); // a long frame: as the segments a wire carries
            if (f.etherType == 0x0800 && !f.received && f.sourceN == client && f.destinationN == remote)
                crossedOut += f.length;
        }
        return toClient == crossedIn && fromClient == crossedOut && capturedIn == received && capturedOut == sent;
    }, std::chrono::seconds(10));
    std::string others;
    for (const auto& f : capture.frames())
        if (!(f.etherType == 0x0800 && ((f.sourceN == remote && f.destinationN == client) ||
                                       (f.sourceN == client && f.destinationN == remote))))
            others += "\n  " + f.text();
    EXPECT_TRUE(matched) << "engine " << toClient << " " << fromClient << ", frames between client and uplink "
                         << crossedIn << " " << crossedOut << ", all frames " << capturedIn << " " << capturedOut
                         << ", client card " << received << " " << sent << " (last answer: " << last
                         << "); other frames:" << others;
    // Frames to the client that the engine passed without counting may only
    // come from the gateway itself (multicast reports of other stations do
    // not pass the engine).
    const uint32_t gatewayAddress = inet_addr("10.77.0.1");
    for (const auto& f : capture.frames()) {
        if (f.received && f.etherType == 0x0800 && f.destinationN == client) {
            EXPECT_TRUE(f.sourceN == remote || f.sourceN == gatewayAddress) << f.text();
        }
    }
    if (!others.empty())
        std::printf("frames besides the connection's:%s\n", others.c_str());
    EXPECT_GT(received, kUplinkBody.size());

    // A port rule over the uplink host sends port 80 to the blocked target.
    ASSERT_EQ(host.command("blocked-redirect 10.77.0.1 8081"), "ok 1");
    ASSERT_EQ(host.command("port-rule 10.88.0.2 10.88.0.2 80 80 1"), "ok 1");
    EXPECT_EQ(Venue::get(venue.client1, "10.88.0.2/", 43002), "blocked page");
    EXPECT_EQ(host.command("in-restricted " + c1 + " 43002"), "ok 1");
    ASSERT_EQ(host.command("port-rule 10.88.0.2 10.88.0.2 80 80 0"), "ok 1");

    // The client's MAC, asked on the wire while the engine holds the card.
    ASSERT_EQ(Venue::sh(venue.gateway, "ip neigh flush all"), 0);
    // Each call waits a second for an answer; a loaded machine may need
    // another try.
    std::string mac;
    waitFor([&] { return (mac = host.command("mac 10.77.0.12")).rfind("ok 1", 0) == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(mac, "ok 1 " + std::string(Venue::kClient2Mac));
    EXPECT_EQ(host.command("mac 10.77.0.99"), "ok 0 00:00:00:00:00:00");
    ASSERT_EQ(host.command("close"), "ok 1");
}

/// Takes one TCP connection on the uplink host, reads it to its end and
/// answers with the number of bytes it read.
class Sink {
public:
    explicit Sink(const kv::test::NetNamespace& ns)
    {
        inNamespace(ns, [&] { listener_ = listenTcp("10.88.0.2", 9100, 4); });
        if (listener_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~Sink()
    {
        if (thread_.joinable()) {
            ::shutdown(listener_, SHUT_RDWR);
            thread_.join();
        }
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool ok() const { return listener_ >= 0; }

private:
    void run()
    {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        size_t total = 0;
        char buf[65536];
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            total += size_t(n);
        }
        const std::string answer = "got " + std::to_string(total) + "\n";
        (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    int listener_ = -1;
    std::thread thread_;
};

/// The venue with clients whose cards hand over TCP frames of up to 64 KB
/// to be segmented (TSO, GSO on), as client machines do by default: the
/// gateway's card receives frames far over 1514 bytes.
class GatewayWithSegmentingClients : public GatewayOnALan {
protected:
    void SetUp() override
    {
        venue.clientOffloads = true;
        GatewayOnALan::SetUp();
    }

    /// A GET whose request carries @p headerBytes of headers (sent as
    /// segmented frames), from local port @p port; the body or "(failed)".
    std::string bigGet(kv::test::NetNamespace& client, const std::string& url, int port, size_t headerBytes)
    {
        const std::string file = folder.path() + "/headers-" + std::to_string(port);
        {
            std::ofstream out(file);
            for (size_t i = 0; i * 500 < headerBytes; ++i)
                out << "X-Pad-" << i << ": " << std::string(490, char('a' + i % 26)) << "\n";
        }
        std::string body;
        if (Venue::sh(client, "curl -s -m 30 --local-port " + std::to_string(port) + " -H @" + file + " http://" +
                                  url, &body) != 0)
            return "(failed)";
        return body;
    }
};

TEST_F(GatewayWithSegmentingClients, UploadsAndDownloadsCompleteWithCountersOfTheWire)
{
    openEngine();
    const std::string c1 = "10.77.0.11";
    ASSERT_EQ(host.command("user " + c1 + " 0 0 1"), "ok 1");
    ASSERT_TRUE(venue.pinClient1Neighbours());
    host.command("traffic " + c1); // zeroes the counters

    // The client's card counts a segmented frame once with its headers; a
    // wire carries every segment with its own. The engine counts what it puts
    // on the wire: downloads as the client's card received them, uploads as
    // the uplink host's card received them, each long frame that went up the
    // gateway's stack whole counted as the full-sized segments it makes.
    Capture atClient(venue.client1, "eth0");
    Capture atUplink(venue.uplink, "eth0");
    ASSERT_TRUE(atClient.ok() && atUplink.ok());
    // 2 MB up, then 150 KB down.
    Sink sink(venue.uplink);
    ASSERT_TRUE(sink.ok());
    std::string got;
    Venue::sh(venue.client1, "head -c 2000000 /dev/urandom | timeout 60 socat -t 30 - TCP:10.88.0.2:9100", &got);
    EXPECT_EQ(got, "got 2000000\n");
    EXPECT_TRUE(uplinkPage(venue.client1, 43101));
    const uint32_t client = inet_addr(c1.c_str()), remote = inet_addr("10.88.0.2");
    unsigned long long toClient = 0, fromClient = 0, down = 0, up = 0;
    uint32_t longestSent = 0, longestArrived = 0; // longestArrived only tells how the frames went
    std::string last;
    const bool matched = waitFor([&] {
        if (!host.addTraffic(c1, toClient, fromClient, &last))
            return false;
        down = up = 0;
        longestSent = longestArrived = 0;
        for (const auto& f : atClient.frames()) {
            if (f.etherType == 0x0800 && f.received && f.sourceN == remote && f.destinationN == client)
                down += f.wireBytes();
            if (f.etherType == 0x0800 && !f.received && f.sourceN == client)
                longestSent = std::max(longestSent, f.length);
        }
        for (const auto& f : atUplink.frames())
            if (f.etherType == 0x0800 && f.received && f.sourceN == client && f.destinationN == remote) {
                up += f.wireBytes();
                longestArrived = std::max(longestArrived, f.length);
            }
        return toClient == down && fromClient == up;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(matched) << "engine to client " << toClient << " from client " << fromClient
                         << "; client card received " << down << ", uplink card received " << up
                         << " (last answer: " << last << ")";
    EXPECT_GT(longestSent, 1514u) << "the client sent no segmented frame: the test proves nothing";
    std::printf("longest frame at the uplink host: %u bytes\n", longestArrived);
    EXPECT_GT(up, 2000000u);
    EXPECT_LT(up, 2000000u * 11 / 10) << "data went up more than once";
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(GatewayWithSegmentingClients, PortalAndPortRulesActOnSegmentedRequests)
{
    openEngine();
    // An unauthorised client's long request goes to the portal whole.
    EXPECT_EQ(bigGet(venue.client2, "10.88.0.2/", 43201, 40000), "portal page");
    EXPECT_EQ(host.command("in-log-list 10.77.0.12 43201"), "ok 1");

    // A port rule sends an authorised client's long request to the blocked
    // target; without it the request reaches the uplink host.
    ASSERT_EQ(host.command("user 10.77.0.11 0 0 1"), "ok 1");
    ASSERT_EQ(host.command("blocked-redirect 10.77.0.1 8081"), "ok 1");
    ASSERT_EQ(host.command("port-rule 10.88.0.2 10.88.0.2 80 80 1"), "ok 1");
    EXPECT_EQ(bigGet(venue.client1, "10.88.0.2/", 43202, 40000), "blocked page");
    EXPECT_EQ(host.command("in-restricted 10.77.0.11 43202"), "ok 1");
    ASSERT_EQ(host.command("port-rule 10.88.0.2 10.88.0.2 80 80 0"), "ok 1");
    EXPECT_EQ(bigGet(venue.client1, "10.88.0.2/", 43203, 40000), kUplinkBody);
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(GatewayWithSegmentingClients, LongIpv6FramesPassWhole)
{
    // The engine passes frames that are not IPv4 without a decision; a long
    // one must not be dropped for its size. IPv6 between client 1 and the
    // gateway's twin only (the venue keeps it off elsewhere).
    openEngine();
    const std::string twin = venue.twin();
    ASSERT_EQ(Venue::sh(venue.gateway, "sysctl -qw net.ipv6.conf." + twin + ".disable_ipv6=0 && ip -6 addr add "
                                       "fd00:77::1/64 dev " + twin + " nodad"), 0);
    ASSERT_EQ(Venue::sh(venue.client1, "sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0 && ip -6 addr add "
                                       "fd00:77::11/64 dev eth0 nodad"), 0);
    const std::string sent = folder.file("v6-sent"), got = folder.file("v6-got");
    ASSERT_EQ(Venue::sh(venue.gateway, "head -c 2000000 /dev/urandom >" + sent), 0);
    kv::test::ChildProcess sink;
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = quiet.stderrFile = "/dev/null";
    ASSERT_TRUE(sink.start(venue.gateway.wrap({"socat", "-u", "TCP6-LISTEN:9200,bind=[fd00:77::1],reuseaddr",
                                               "CREATE:" + got}),
                           quiet));
    ASSERT_TRUE(waitFor([&] { return Venue::sh(venue.gateway, "ss -Htln | grep -q ':9200'") == 0; }));
    const auto before = Venue::received(venue.gateway, twin);
    EXPECT_EQ(Venue::sh(venue.client1, "timeout 20 socat -u OPEN:" + sent + " TCP6:[fd00:77::1]:9200"), 0);
    EXPECT_TRUE(waitFor([&] { return kv::test::slurp(got).size() == 2000000; }));
    EXPECT_TRUE(kv::test::slurp(got) == kv::test::slurp(sent)) << "the upload arrived changed";
    const auto after = Venue::received(venue.gateway, twin);
    const auto frames = after.first - before.first, bytes = after.second - before.second;
    ASSERT_GT(frames, 0u);
    EXPECT_GT(bytes / frames, 1514u) << frames << " frames, " << bytes << " bytes went up the twin";
    ASSERT_EQ(host.command("close"), "ok 1");
}

/// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"), 0 when unknown.
size_t statusKb(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1));
    return 0;
}

TEST_F(GatewayOnALan, AFloodFromMadeUpSourcesLeavesAnAuthorisedDownloadAlone)
{
    openEngine();
    const std::string c1 = "10.77.0.11";
    ASSERT_EQ(host.command("user " + c1 + " 0 0 1"), "ok 1");
    // Neighbours fixed on both sides: the flood fills the card's queue, and
    // an ARP exchange lost in it would end the download before it starts.
    ASSERT_TRUE(venue.pinClient1Neighbours());
    const std::string big(2 << 20, 'b');
    WebServer large(venue.uplink, "10.88.0.2", 8000, big);
    ASSERT_TRUE(large.ok());
    const size_t rssBefore = statusKb(host.pid(), "VmRSS");
    ASSERT_GT(rssBefore, 0u);

    // client2 sends SYNs to port 80 from a new made-up address each, every
    // one of which the engine would keep a portal record for, while client1
    // downloads. The engine asks the host about every flood frame it reads;
    // the flood goes on until that is well over the 32768 portal records it
    // may keep, so the tables were full.
    auto asked = [&] {
        const std::string output = host.output();
        size_t n = 0;
        for (size_t at = output.find("access 02:00:00:00:00:66"); at != std::string::npos;
             at = output.find("access 02:00:00:00:00:66", at + 1))
            ++n;
        return n;
    };
    std::atomic<bool> enough{false};
    size_t flooded = 0;
    // The flood is paced at about 20,000 frames a second, below what the
    // engine decides even on a loaded machine: a flood faster than the
    // engine overflows the card's queue, which then drops the download's
    // frames too, and that is the packet path's speed, not this test's
    // question (does the flood leave the authorised client's records and
    // the engine's memory alone).
    std::thread flood([&] {
        for (uint32_t burst = 1; !enough.load(); ++burst) {
            flooded += floodSyns(venue.client2, "eth0", Venue::kCardMac, "10.88.0.2", 1000, burst);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::string got;
    const int curl = venue.client1.exec({"curl", "-sS", "-m", "120", "--local-port", "44001", "http://10.88.0.2:8000/"},
                                        &got, std::chrono::seconds(130));
    size_t decided = 0;
    const bool filled = waitFor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return (decided = asked()) > 40000;
    }, std::chrono::seconds(120));
    enough = true;
    flood.join();
    EXPECT_TRUE(filled) << decided << " flood frames decided";
    EXPECT_EQ(got.size(), big.size()) << "the download did not complete: curl " << curl << " "
                                      << got.substr(0, 300);
    EXPECT_TRUE(got == big);
    // The client behind the flood still gets the portal.
    EXPECT_EQ(Venue::get(venue.client2, "10.88.0.2/", 44002, 30), "portal page");
    const size_t peak = statusKb(host.pid(), "VmHWM");
    std::printf("host memory: %zu kB before the flood, peak %zu kB; %zu of %zu flood frames decided\n",
                rssBefore, peak, decided, flooded);
    EXPECT_LT(peak, rssBefore + 48 * 1024) << "the engine's memory grew with the flood";
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(GatewayOnALan, ATaggedFrameIsNeverForwardedUntagged)
{
    openEngine();
    const std::string c1 = "10.77.0.11";
    ASSERT_EQ(host.command("user " + c1 + " 0 0 1"), "ok 1");
    Capture uplink(venue.uplink, "eth0");
    ASSERT_TRUE(uplink.ok());
    auto arrived = [&](int port) {
        for (const auto& f : uplink.frames())
            if (f.received && f.protocol == IPPROTO_UDP && f.destinationPort == port)
                return true;
        return false;
    };
    // The authorised client's datagrams for the uplink host: on VLAN 5 (and
    // VLAN 5 inside VLAN 0), then with a priority tag only (VLAN 0: the LAN's
    // own frame), then untagged. They cross one engine thread in that order,
    // so once the last ones arrived the tagged ones had their chance.
    auto frame = [&](int port, bool tagged, uint16_t vlan) {
        return udpFrame(Venue::kClient1Mac, Venue::kCardMac, c1, "10.88.0.2", uint16_t(port), tagged, vlan);
    };
    auto doubleTagged = frame(9996, true, 5);
    const uint8_t outer[4] = {0x81, 0x00, 0x00, 0x00};
    doubleTagged.insert(doubleTagged.begin() + 12, outer, outer + 4);
    ASSERT_TRUE(waitFor([&] {
        if (!sendFrames(venue.client1, "eth0",
                        {frame(9999, true, 5), doubleTagged, frame(9997, true, 0), frame(9998, false, 0)}))
            return false;
        return waitFor([&] { return arrived(9998); }, std::chrono::seconds(1));
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(waitFor([&] { return arrived(9997); }, std::chrono::seconds(5))) << "a priority tag is no VLAN";
    EXPECT_FALSE(arrived(9999)) << "a VLAN 5 frame reached the uplink without its tag";
    EXPECT_FALSE(arrived(9996)) << "a VLAN 5 frame inside VLAN 0 reached the uplink";
    ASSERT_EQ(host.command("close"), "ok 1");
}

} // namespace
} // namespace quorlen::test
