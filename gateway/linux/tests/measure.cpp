// quorlen-e2e-measure: the engine's end-to-end baseline, run by hand as root
// (not a test). On a venue in namespaces it measures, side by side in one
// run, TCP throughput and 64-byte UDP frames per second from a client to the
// uplink host with the engine closed (the kernel forwards alone) and with
// the engine holding the LAN card and the client authorised, and prints the
// ratios. TCP comes from iperf3; the UDP frames from a sender thread in the
// client's namespace, counted by a receiver thread in the uplink's.
//
// With --nat the uplink host has no route back to the LAN and the uplink
// card is prepared too: the kernel alone forwards with nftables
// masquerading on the uplink, the engine with its own translation
// (EnableNATOnInterface on the uplink card).
//
//   quorlen-e2e-measure [--nat] [SECONDS]

#include "venue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace quorlen::test;

namespace {

/// The number after "key": at or after @p from in iperf3's JSON report.
double field(const std::string& json, const std::string& key, size_t from = 0)
{
    const auto at = json.find("\"" + key + "\":", from);
    return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

bool enter(const kv::test::NetNamespace& ns)
{
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

/// 64-byte frames (22 bytes of UDP payload) from client 1 to the uplink host
/// as fast as one sender thread can batch them; the frames per second that
/// arrived.
double udpFramesPerSecond(Venue& venue, int seconds)
{
    std::atomic<bool> ready{false}, sending{true};
    std::atomic<uint64_t> received{0};
    std::thread receiver([&] {
        if (!enter(venue.uplink))
            return;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 8 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9000);
        inet_pton(AF_INET, "10.88.0.2", &a.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ready = true;
        mmsghdr msgs[64];
        iovec iov[64];
        char bufs[64][64];
        for (int i = 0; i < 64; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 300) <= 0) {
                if (!sending)
                    break;
                continue;
            }
            const int n = ::recvmmsg(s, msgs, 64, MSG_DONTWAIT, nullptr);
            if (n > 0)
                received += uint64_t(n);
        }
        ::close(s);
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread sender([&] {
        if (!enter(venue.client1))
            return;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9000);
        inet_pton(AF_INET, "10.88.0.2", &a.sin_addr);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        char payload[22] = {};
        mmsghdr msgs[64];
        iovec iov{payload, sizeof payload};
        for (auto& m : msgs) {
            m = {};
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end)
            ::sendmmsg(s, msgs, 64, 0);
        ::close(s);
    });
    sender.join();
    sending = false;
    receiver.join();
    return double(received.load()) / seconds;
}

struct Result {
    double tcpBitsPerSecond = -1;
    double udpFramesPerSecond = -1;
};

Result measure(Venue& venue, int seconds)
{
    Result r;
    const std::string t = std::to_string(seconds);
    std::string out;
    Venue::sh(venue.client1, "iperf3 -J -c 10.88.0.2 -t " + t, &out);
    r.tcpBitsPerSecond = field(out, "bits_per_second", out.find("\"sum_received\""));
    r.udpFramesPerSecond = udpFramesPerSecond(venue, seconds);
    return r;
}

constexpr const char* kUplinkMac = "02:00:0a:58:00:01";

/// The uplink card prepared like the LAN card and no route back from the
/// uplink host; the kernel masquerades on the uplink's twin. Returns the twin.
bool prepareTranslation(Venue& venue, std::string* why)
{
    std::string out;
    if (Venue::sh(venue.uplink, "ip route del 10.77.0.0/24 && ethtool -K eth0 tso off gso off >/dev/null", &out) != 0 ||
        Venue::sh(venue.gateway, std::string("ip link set uplink0 address ") + kUplinkMac, &out) != 0 ||
        venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "prepare", "uplink0"}, &out) != 0) {
        *why = out;
        return false;
    }
    venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "status"}, &out);
    const auto at = out.find("uplink0 twin ");
    if (at == std::string::npos) {
        *why = "no twin for uplink0: " + out;
        return false;
    }
    const std::string twin = out.substr(at + 13, out.find_first_of(" \n", at + 13) - at - 13);
    if (Venue::sh(venue.gateway, "nft add table ip qmeasure && nft add chain ip qmeasure post "
                                 "'{ type nat hook postrouting priority 100; }' && "
                                 "nft add rule ip qmeasure post oifname " + twin + " masquerade", &out) != 0) {
        *why = "nftables masquerading: " + out;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 3;
    bool nat = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--nat") {
            nat = true;
        } else if (a == "--help") {
            std::printf("usage: quorlen-e2e-measure [--nat] [SECONDS]\n");
            return 0;
        } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && a.size() < 5 &&
                   std::atoi(a.c_str()) > 0) {
            seconds = std::atoi(a.c_str());
        } else {
            std::fprintf(stderr, "usage: quorlen-e2e-measure [--nat] [SECONDS]\n");
            return 2;
        }
    }
    Venue venue;
    std::string why;
    if (!venue.build(&why) || (nat && !prepareTranslation(venue, &why))) {
        std::fprintf(stderr, "quorlen-e2e-measure: no venue: %s\n", why.c_str());
        return 1;
    }
    kv::test::ChildProcess server;
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = "/dev/null";
    quiet.stderrFile = "/dev/null";
    if (!server.start(venue.uplink.wrap({"iperf3", "-s", "-B", "10.88.0.2"}), quiet)) {
        std::fprintf(stderr, "quorlen-e2e-measure: cannot start iperf3\n");
        return 1;
    }
    kv::test::waitFor([&] { return Venue::sh(venue.uplink, "ss -Htln | grep -q ':5201'") == 0; });

    const Result kernel = measure(venue, seconds);
    if (nat)
        Venue::sh(venue.gateway, "nft delete table ip qmeasure && sysctl -qw net.ipv4.ip_forward=0");

    kv::test::TempDir folder;
    HostProgram host;
    if (!host.start(venue.gateway, folder.path()) ||
        host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1") != "ok 1" ||
        host.command("user 10.77.0.11 0 0 1") != "ok 1" ||
        (nat && host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0") != "ok 1")) {
        std::fprintf(stderr, "quorlen-e2e-measure: the engine did not start\n");
        return 1;
    }
    // Ready when the uplink host answers (through translation when asked).
    kv::test::waitFor([&] {
        return Venue::sh(venue.client1, "ping -c 1 -W 1 10.88.0.2 >/dev/null") == 0;
    }, std::chrono::seconds(20));
    const Result engine = measure(venue, seconds);
    host.command("close");
    host.stop();
    server.stop();

    const char* kernelName = nat ? "kernel masquerading" : "kernel alone";
    const char* engineName = nat ? "engine translation" : "through engine";
    std::printf("%-28s %20s %20s %8s\n", "path", kernelName, engineName, "ratio");
    std::printf("%-28s %17.1f Mb %17.1f Mb %8.3f\n", "TCP throughput (Mbit/s)", kernel.tcpBitsPerSecond / 1e6,
                engine.tcpBitsPerSecond / 1e6, engine.tcpBitsPerSecond / kernel.tcpBitsPerSecond);
    std::printf("%-28s %20.0f %20.0f %8.3f\n", "64-byte UDP (frames/s)", kernel.udpFramesPerSecond,
                engine.udpFramesPerSecond, engine.udpFramesPerSecond / kernel.udpFramesPerSecond);
    return 0;
}
