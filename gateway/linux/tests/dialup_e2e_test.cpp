// Address translation over a dial-up uplink. This kernel has no PPP, so a
// TUN device named ppp0 in the gateway's namespace stands for the ppp link
// of a connection: like it, it carries bare IP packets with no link-layer
// header, and pppd's pid file names it. Its far end is a TUN device in the
// uplink host's namespace; the test relays the packets between the two. The
// uplink host knows no way back to the LAN but the gateway's link address.

#include "venue.h"

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/if_tun.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace quorlen::test {
namespace {

using kv::test::NetNamespace;
using kv::test::waitFor;

constexpr const char* kLinkAddress = "100.64.1.2";
constexpr const char* kPeer = "100.64.0.1";

/// The TUN device @p name of a namespace, opened by a thread inside it.
int openTunIn(const NetNamespace& ns, const std::string& name)
{
    int out = -1;
    inNamespace(ns, [&] {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0)
            out = fd;
        else if (fd >= 0)
            ::close(fd);
    });
    return out;
}

/// The wire between two TUN devices: every packet one side sends, the other
/// receives.
class TunWire {
public:
    bool open(const NetNamespace& a, const std::string& nameA, const NetNamespace& b, const std::string& nameB)
    {
        fds_[0] = openTunIn(a, nameA);
        fds_[1] = openTunIn(b, nameB);
        return fds_[0] >= 0 && fds_[1] >= 0 && serving_.start([this] { run(); });
    }
    ~TunWire()
    {
        serving_.stop();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }

private:
    void run()
    {
        std::vector<char> packet(65536);
        for (;;) {
            pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {serving_.stopFd(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0)
                continue;
            if (p[2].revents)
                return;
            for (int side = 0; side < 2; ++side)
                if (p[side].revents & POLLIN) {
                    const ssize_t n = ::read(fds_[side], packet.data(), packet.size());
                    if (n > 0 && ::write(fds_[1 - side], packet.data(), size_t(n)) < 0) {
                        // the far end is down: the packet is lost, as on a wire
                    }
                }
        }
    }

    int fds_[2] = {-1, -1};
    ServingThread serving_;
};

/// Packets and bytes a link sent and received so far.
struct LinkCounts {
    uint64_t txPackets = 0, txBytes = 0, rxPackets = 0, rxBytes = 0;
};

LinkCounts linkCounts(NetNamespace& ns, const std::string& link)
{
    std::string out;
    const std::string at = "/sys/class/net/" + link + "/statistics/";
    Venue::sh(ns, "cat " + at + "tx_packets " + at + "tx_bytes " + at + "rx_packets " + at + "rx_bytes", &out);
    unsigned long long v[4] = {};
    std::sscanf(out.c_str(), "%llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]);
    return {v[0], v[1], v[2], v[3]};
}

class TranslationOverDialUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!venue.build(&why))
            KV_SERVICE_UNAVAILABLE("no venue: " + why);
        if (kv::test::findProgram("socat").empty())
            KV_SERVICE_UNAVAILABLE("socat is not installed");
        // The venue's uplink card stays unused: the link is the only way out.
        // The link carries IPv4 only, as a dial-up link with IPCP alone does:
        // the router solicitations a TUN sends now and then would otherwise
        // cross it uncounted by the engine, which counts IPv4 frames.
        ASSERT_EQ(Venue::sh(venue.uplink, "ip route del 10.77.0.0/24 && ip link set eth0 down && "
                                          "ip tuntap add dev tun0 mode tun && sysctl -qw net.ipv6.conf.tun0.disable_ipv6=1"),
                  0);
        ASSERT_EQ(Venue::sh(venue.gateway, "sysctl -qw net.ipv4.ip_forward=0 && ip link set uplink0 down && "
                                           "ip tuntap add dev ppp0 mode tun && sysctl -qw net.ipv6.conf.ppp0.disable_ipv6=1"),
                  0);
        ASSERT_TRUE(wire.open(venue.gateway, "ppp0", venue.uplink, "tun0"));
        ASSERT_EQ(Venue::sh(venue.uplink, std::string("ip addr add ") + kPeer + " peer " + kLinkAddress +
                                              " dev tun0 && ip link set tun0 up"),
                  0);
        ASSERT_EQ(Venue::sh(venue.gateway, std::string("ip addr add ") + kLinkAddress + " peer " + kPeer +
                                               " dev ppp0 && ip link set ppp0 up && ip route add default dev ppp0"),
                  0);

        kv::test::ChildProcess::Options quiet;
        quiet.stdoutFile = quiet.stderrFile = "/dev/null";
        const std::string page = folder.file("page.sh");
        std::ofstream(page) << "while IFS= read -r l; do case \"$l\" in \"$(printf '\\r')\"|'') break;; esac; done\n"
                               "printf 'HTTP/1.0 200 OK\\r\\n\\r\\n%s' \"$SOCAT_PEERADDR\"\n";
        ASSERT_TRUE(web.start(venue.uplink.wrap({"socat", "-T5", std::string("TCP-LISTEN:80,bind=") + kPeer +
                                                 ",fork,reuseaddr", "SYSTEM:sh " + page}),
                              quiet));
        ASSERT_TRUE(dns.start(venue.uplink.wrap({"socat", "-T2", std::string("UDP-RECVFROM:53,bind=") + kPeer +
                                                 ",fork", "SYSTEM:echo answer-to-$SOCAT_PEERADDR"}),
                              quiet));
        ASSERT_TRUE(waitFor([&] {
            std::string s;
            Venue::sh(venue.uplink, "ss -Htln; ss -Huln", &s);
            return s.find(std::string(kPeer) + ":80") != std::string::npos &&
                   s.find(std::string(kPeer) + ":53") != std::string::npos;
        }));

        // pppd's folders: the entry, and the connection's pid file naming
        // the link (the pid of a live process: this one).
        const std::string peers = folder.file("peers"), run = folder.file("run");
        std::filesystem::create_directories(peers);
        std::filesystem::create_directories(run);
        std::ofstream(peers + "/provider") << "/dev/ttyUSB0\n";
        std::ofstream(run + "/ppp-provider.pid") << getpid() << "\nppp0\n";
        ASSERT_TRUE(host.start(venue.gateway, folder.path(),
                               {{"QUORLEN_PPP_PEERS_DIR", peers}, {"QUORLEN_PPP_RUN_DIR", run}}));
        ASSERT_EQ(host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1"), "ok 1");
        ASSERT_EQ(host.command("user 10.77.0.11 0 0 1"), "ok 1");
    }

    std::string seenAs(int seconds = 3) { return Venue::get(venue.client1, std::string(kPeer) + "/", 0, seconds); }
    bool reachesAs(const std::string& address)
    {
        return waitFor([&] { return seenAs() == address; }, std::chrono::seconds(30));
    }
    std::string state()
    {
        std::string links;
        Venue::sh(venue.gateway, "sysctl net.ipv4.ip_forward; ip -s -br link; ip -br addr; ip route", &links);
        return host.output() + links;
    }

    kv::test::TempDir folder;
    Venue venue;
    TunWire wire;
    kv::test::ChildProcess web, dns, sink, source;
    HostProgram host;
};

TEST_F(TranslationOverDialUp, ANameQueryAndATransferCrossTheLinkCountedAsItCarriedThem)
{
    EXPECT_EQ(seenAs(2), "(failed)") << "nothing forwards before translation";
    ASSERT_EQ(host.command(std::string("nat-dialup PROVIDER ") + kPeer), "ok 1");
    ASSERT_TRUE(reachesAs(kLinkAddress)) << state();

    // A query to any DNS server goes to the configured one over the link; the
    // answer comes back from the address asked (socat takes it only from
    // there). Name queries are not counted: the transfer below is.
    std::string answer;
    Venue::sh(venue.client1, "echo q | socat -T3 - UDP:10.99.99.99:53", &answer);
    EXPECT_EQ(answer, std::string("answer-to-") + kLinkAddress + "\n");

    // The gateway's own connections over the link keep their address.
    std::string own;
    Venue::sh(venue.gateway, std::string("curl -s -m 5 http://") + kPeer + "/", &own);
    EXPECT_EQ(own, kLinkAddress);

    const std::string c1 = "10.77.0.11";
    const size_t size = 1000000;
    const std::string up = folder.file("up"), down = folder.file("down"), gotUp = folder.file("got-up"),
                      gotDown = folder.file("got-down");
    ASSERT_EQ(Venue::sh(venue.gateway, "head -c " + std::to_string(size) + " /dev/urandom >" + up +
                                           " && head -c " + std::to_string(size) + " /dev/urandom >" + down),
              0);
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = quiet.stderrFile = "/dev/null";
    ASSERT_TRUE(sink.start(venue.uplink.wrap({"socat", "-u", std::string("TCP-LISTEN:9100,bind=") + kPeer +
                                              ",reuseaddr", "CREATE:" + gotUp}),
                           quiet));
    ASSERT_TRUE(source.start(venue.uplink.wrap({"socat", "-u", "OPEN:" + down, std::string("TCP-LISTEN:9101,bind=") +
                                                kPeer + ",reuseaddr"}),
                             quiet));
    ASSERT_TRUE(waitFor([&] { return Venue::sh(venue.uplink, "ss -Htln | grep -q ':9101'") == 0 &&
                                     Venue::sh(venue.uplink, "ss -Htln | grep -q ':9100'") == 0; }));
    // No ARP in the measured window: the engine counts IPv4 frames only.
    ASSERT_TRUE(venue.pinClient1Neighbours());
    // The earlier connections have ended.
    ASSERT_TRUE(waitFor([&] { return Venue::sh(venue.client1, "ss -Htn | grep -q .") != 0; },
                        std::chrono::seconds(30)));

    host.command("traffic " + c1); // zeroes the counters
    const LinkCounts before = linkCounts(venue.gateway, "ppp0");
    EXPECT_EQ(Venue::sh(venue.client1, std::string("timeout 60 socat -u OPEN:") + up + " TCP:" + kPeer + ":9100"), 0);
    EXPECT_EQ(Venue::sh(venue.client1, std::string("timeout 60 socat -u TCP:") + kPeer + ":9101 CREATE:" + gotDown),
              0);
    EXPECT_TRUE(waitFor([&] { return kv::test::slurp(gotUp).size() == size; })) << state();
    EXPECT_TRUE(kv::test::slurp(gotUp) == kv::test::slurp(up)) << "upload arrived changed";
    EXPECT_TRUE(kv::test::slurp(gotDown) == kv::test::slurp(down)) << "download arrived changed";

    // Every packet the client sent left on the link and every packet for it
    // came in on the link: its counters (the LAN's frames, 14 header bytes
    // each) equal what the link carried. The closing packets may still be on
    // their way: the counters (each read zeroes them) add up until they match.
    unsigned long long toClient = 0, fromClient = 0;
    uint64_t sent = 0, received = 0;
    std::string last;
    const bool matched = waitFor([&] {
        if (!host.addTraffic(c1, toClient, fromClient, &last))
            return false;
        const LinkCounts now = linkCounts(venue.gateway, "ppp0");
        sent = (now.txBytes - before.txBytes) + 14 * (now.txPackets - before.txPackets);
        received = (now.rxBytes - before.rxBytes) + 14 * (now.rxPackets - before.rxPackets);
        return toClient == received && fromClient == sent;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(matched) << "engine to client " << toClient << ", from client " << fromClient << "; the link received "
                         << received << ", sent " << sent << " (last answer: " << last << ")\n" << state();
    EXPECT_GT(fromClient, size);
    EXPECT_LT(fromClient, size * 11 / 10) << "upload sent more than once";
    EXPECT_GT(toClient, size);
    EXPECT_LT(toClient, size * 11 / 10) << "download sent more than once";

    // Translation off: the link is the kernel's again, and nothing from the
    // LAN leaves on it.
    ASSERT_EQ(host.command("nat-off"), "ok 1");
    EXPECT_EQ(seenAs(2), "(failed)");
    Venue::sh(venue.gateway, std::string("curl -s -m 5 http://") + kPeer + "/", &own);
    EXPECT_EQ(own, kLinkAddress);
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(TranslationOverDialUp, ANewLinkAddressRestartsTranslation)
{
    ASSERT_EQ(host.command(std::string("nat-dialup provider ") + kPeer), "ok 1");
    ASSERT_TRUE(reachesAs(kLinkAddress)) << state();

    ASSERT_EQ(Venue::sh(venue.uplink, "ip route add 100.64.1.3 dev tun0"), 0);
    ASSERT_EQ(Venue::sh(venue.gateway, std::string("ip addr del ") + kLinkAddress + " peer " + kPeer +
                                           " dev ppp0 && ip addr add 100.64.1.3 peer " + kPeer +
                                           " dev ppp0 && ip route replace default dev ppp0"),
              0);
    EXPECT_TRUE(reachesAs("100.64.1.3")) << state();

    // An engine killed while it holds the link leaves it to the kernel: the
    // gateway's own traffic goes on, no twin is left behind.
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return !kv::test::processAlive(host.pid()); }));
    std::string own;
    EXPECT_TRUE(waitFor([&] {
        Venue::sh(venue.gateway, std::string("curl -s -m 2 http://") + kPeer + "/", &own);
        return own == "100.64.1.3";
    })) << own;
    EXPECT_NE(Venue::sh(venue.gateway, "ip -br link | grep -q '^qp'"), 0) << state();
}

} // namespace
} // namespace quorlen::test
