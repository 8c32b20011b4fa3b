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
// TCP is measured in both directions (upload: client to uplink host;
// download: iperf3 -R); 64-byte frames go from the client to the uplink
// host. With --offloads the clients send large segmented frames (TSO, GSO
// on), as client machines do by default. The engine's CPU time (quorlen-host,
// user and system) is reported per gigabit moved by TCP. A measurement that
// failed prints no figure: the program says what failed and exits 1. The two
// paths alternate in rounds and the medians are compared, so that a slow
// moment of a shared machine does not fall on one path alone.
//
//   quorlen-e2e-measure [--nat] [--offloads] [--rounds N] [SECONDS]

#include "venue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

/// CPU seconds (user and system) used so far by @p pid and every process
/// below it; negative when @p pid is gone.
double cpuSeconds(pid_t pid)
{
    auto statOf = [](pid_t p, pid_t* parent, double* seconds) {
        FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
        if (!f)
            return false;
        char buffer[1024];
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        buffer[n] = 0;
        const char* rest = std::strrchr(buffer, ')'); // the name may hold spaces
        unsigned long utime = 0, stime = 0;
        int ppid = 0;
        if (!rest || std::sscanf(rest + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ppid, &utime,
                                 &stime) != 3)
            return false;
        *parent = ppid;
        *seconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
        return true;
    };
    pid_t parent = 0;
    double total = 0;
    if (!statOf(pid, &parent, &total))
        return -1;
    // Descendants: the host may run below a wrapper process.
    std::vector<pid_t> tree{pid};
    for (size_t round = 0; round < 4; ++round) {
        DIR* d = ::opendir("/proc");
        if (!d)
            break;
        bool grew = false;
        while (dirent* e = ::readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            double s = 0;
            if (p <= 0 || std::find(tree.begin(), tree.end(), p) != tree.end() || !statOf(p, &parent, &s))
                continue;
            if (std::find(tree.begin(), tree.end(), parent) != tree.end()) {
                tree.push_back(p);
                total += s;
                grew = true;
            }
        }
        ::closedir(d);
        if (!grew)
            break;
    }
    return total;
}

struct Result {
    double tcpUpBitsPerSecond = -1;
    double tcpDownBitsPerSecond = -1;
    double udpFramesPerSecond = -1;
    double cpuSecondsPerGigabit = -1; ///< engine only
};

/// iperf3's received rate for one run; negative when the run failed.
double tcpRate(Venue& venue, int seconds, bool download)
{
    std::string out;
    if (Venue::sh(venue.client1, "iperf3 -J -c 10.88.0.2 -t " + std::to_string(seconds) + (download ? " -R" : ""),
                  &out) != 0)
        return -1;
    const auto at = out.find("\"sum_received\"");
    return at == std::string::npos ? -1 : field(out, "bits_per_second", at);
}

Result measure(Venue& venue, int seconds, pid_t engine)
{
    Result r;
    const double before = engine > 0 ? cpuSeconds(engine) : -1;
    r.tcpUpBitsPerSecond = tcpRate(venue, seconds, false);
    r.tcpDownBitsPerSecond = tcpRate(venue, seconds, true);
    const double after = engine > 0 ? cpuSeconds(engine) : -1;
    const double gigabits = (r.tcpUpBitsPerSecond + r.tcpDownBitsPerSecond) * seconds / 1e9;
    if (before >= 0 && after >= before && gigabits > 0)
        r.cpuSecondsPerGigabit = (after - before) / gigabits;
    r.udpFramesPerSecond = udpFramesPerSecond(venue, seconds);
    return r;
}

/// Names what failed in @p r; empty when every figure is sound.
std::string failures(const Result& r, const char* path, bool withCpu)
{
    std::string out;
    auto check = [&](double v, const char* what) {
        if (!(v > 0) || !std::isfinite(v))
            out += std::string(path) + ": " + what + " failed\n";
    };
    check(r.tcpUpBitsPerSecond, "TCP upload");
    check(r.tcpDownBitsPerSecond, "TCP download");
    check(r.udpFramesPerSecond, "64-byte frames");
    if (withCpu)
        check(r.cpuSecondsPerGigabit, "engine CPU time");
    return out;
}

constexpr const char* kUplinkMac = "02:00:0a:58:00:01";

/// The kernel's masquerading on the uplink's twin (and its forwarding) on
/// or off.
bool masquerade(Venue& venue, const std::string& twin, bool on, std::string* out = nullptr)
{
    std::string text;
    return Venue::sh(venue.gateway,
                     on ? "nft add table ip qmeasure && nft add chain ip qmeasure post "
                          "'{ type nat hook postrouting priority 100; }' && "
                          "nft add rule ip qmeasure post oifname " + twin + " masquerade && "
                          "sysctl -qw net.ipv4.ip_forward=1"
                        : "nft delete table ip qmeasure && sysctl -qw net.ipv4.ip_forward=0",
                     out ? out : &text) == 0;
}

/// The uplink card prepared like the LAN card and no route back from the
/// uplink host; the kernel masquerades on the uplink's twin, @p twin.
bool prepareTranslation(Venue& venue, std::string* twin, std::string* why)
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
    *twin = out.substr(at + 13, out.find_first_of(" \n", at + 13) - at - 13);
    if (!masquerade(venue, *twin, true, &out)) {
        *why = "nftables masquerading: " + out;
        return false;
    }
    return true;
}

/// Each figure's median over the rounds.
Result median(std::vector<Result> results)
{
    auto mid = [&](double Result::*field) {
        std::vector<double> v;
        for (const auto& r : results)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    Result m;
    m.tcpUpBitsPerSecond = mid(&Result::tcpUpBitsPerSecond);
    m.tcpDownBitsPerSecond = mid(&Result::tcpDownBitsPerSecond);
    m.udpFramesPerSecond = mid(&Result::udpFramesPerSecond);
    m.cpuSecondsPerGigabit = mid(&Result::cpuSecondsPerGigabit);
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 3;
    int rounds = 3;
    bool nat = false;
    bool offloads = false;
    const char* usage = "usage: quorlen-e2e-measure [--nat] [--offloads] [--rounds N] [SECONDS]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--nat") {
            nat = true;
        } else if (a == "--offloads") {
            offloads = true;
        } else if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0 && std::atoi(argv[i + 1]) < 100) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--help" || a == "-h") {
            std::printf("%s"
                        "Builds a venue in network namespaces (run as root, quorlen-setup and\n"
                        "quorlen-host beside this program) and measures, for SECONDS each (default 3),\n"
                        "TCP upload and download (iperf3) and 64-byte UDP frames from a client to the\n"
                        "uplink host: with the kernel forwarding alone, then through the engine with\n"
                        "the client authorised, in rounds that alternate the two. Prints the medians\n"
                        "of both, their ratios and the engine's CPU seconds per gigabit of TCP.\n"
                        "  --nat       the uplink host has no route back: the kernel masquerades,\n"
                        "              the engine translates on the uplink card\n"
                        "  --offloads  the clients send large segmented frames (TSO and GSO on)\n"
                        "  --rounds N  rounds of both paths (default 3); each round's ratios go\n"
                        "              to standard error\n"
                        "Exit 0 with the figures; 1 when the venue or a measurement failed (no\n"
                        "figures then); 2 on a wrong argument.\n",
                        usage);
            return 0;
        } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && a.size() < 5 &&
                   std::atoi(a.c_str()) > 0) {
            seconds = std::atoi(a.c_str());
        } else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "quorlen-e2e-measure: must run as root (it builds network namespaces)\n");
        return 1;
    }
    Venue venue;
    venue.clientOffloads = offloads;
    std::string why;
    std::string twin;
    if (!venue.build(&why) || (nat && !prepareTranslation(venue, &twin, &why))) {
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

    // Rounds alternate the two paths, so that a slow moment of the machine
    // touches both alike; the medians are compared.
    kv::test::TempDir folder;
    HostProgram host;
    if (!host.start(venue.gateway, folder.path())) {
        std::fprintf(stderr, "quorlen-e2e-measure: cannot start quorlen-host\n");
        return 1;
    }
    std::vector<Result> kernels, engines;
    std::string failed;
    for (int round = 0; round < rounds && failed.empty(); ++round) {
        if (nat && round > 0 && !masquerade(venue, twin, true)) {
            std::fprintf(stderr, "quorlen-e2e-measure: cannot turn the kernel's masquerading on again\n");
            return 1;
        }
        kernels.push_back(measure(venue, seconds, 0));
        if (nat)
            masquerade(venue, twin, false);
        if (host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1") != "ok 1" ||
            host.command("user 10.77.0.11 0 0 1") != "ok 1" ||
            (nat && host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0") != "ok 1")) {
            std::fprintf(stderr, "quorlen-e2e-measure: the engine did not start\n");
            return 1;
        }
        // Ready when the uplink host answers (through translation when asked).
        kv::test::waitFor([&] {
            return Venue::sh(venue.client1, "ping -c 1 -W 1 10.88.0.2 >/dev/null") == 0;
        }, std::chrono::seconds(20));
        engines.push_back(measure(venue, seconds, host.pid()));
        host.command("close");
        failed = failures(kernels.back(), "kernel", false) + failures(engines.back(), "engine", true);
        if (rounds > 1)
            std::fprintf(stderr, "round %d: TCP up %.3f, down %.3f, 64-byte %.3f\n", round + 1,
                         engines.back().tcpUpBitsPerSecond / kernels.back().tcpUpBitsPerSecond,
                         engines.back().tcpDownBitsPerSecond / kernels.back().tcpDownBitsPerSecond,
                         engines.back().udpFramesPerSecond / kernels.back().udpFramesPerSecond);
    }
    host.stop();
    server.stop();

    if (!failed.empty()) {
        std::fprintf(stderr, "quorlen-e2e-measure: no figures, a measurement failed:\n%s", failed.c_str());
        return 1;
    }
    const Result kernel = median(kernels), engine = median(engines);

    const char* kernelName = nat ? "kernel masquerading" : "kernel alone";
    const char* engineName = nat ? "engine translation" : "through engine";
    std::printf("%-28s %20s %20s %8s\n", "path", kernelName, engineName, "ratio");
    auto row = [](const char* name, double k, double e, double scale) {
        std::printf("%-28s %20.1f %20.1f %8.3f\n", name, k / scale, e / scale, e / k);
    };
    row("TCP upload (Mbit/s)", kernel.tcpUpBitsPerSecond, engine.tcpUpBitsPerSecond, 1e6);
    row("TCP download (Mbit/s)", kernel.tcpDownBitsPerSecond, engine.tcpDownBitsPerSecond, 1e6);
    row("64-byte UDP (frames/s)", kernel.udpFramesPerSecond, engine.udpFramesPerSecond, 1);
    std::printf("%-28s %20s %20.3f\n", "engine CPU s per Gbit (TCP)", "-", engine.cpuSecondsPerGigabit);
    return 0;
}
