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
// on), as client machines do by default. With --shaped the engine's user
// list holds a set of clients with rates besides the measured one (which
// has none), and a second client downloads at its rate while each path is
// measured: the kernel's path holds it to that rate with an HTB class on the
// gateway's card, so that both do the same work; its rate as set and as
// received on each path are printed. The engine's CPU
// time (quorlen-host, user and system) is reported per gigabit moved, for
// each figure. A measurement that failed prints no figure: the program says
// what failed and exits 1. The two paths alternate in rounds and the medians
// are compared, so that a slow moment of a shared machine does not fall on
// one path alone; each ratio's lowest and highest round are printed beside it.
// --table measures every venue of the table (routed and translated, with and
// without client offloads, translated with the shaper) one after the other in
// one run and prints one line per venue.
//
// --no-gro turns GRO off at the gateway's cards (quorlen-setup turns it on).
//
// --loss sends sequenced UDP streams at fixed rates through both paths and
// counts what was lost and what arrived behind a later datagram; then 400
// connections upload through the translated path (the kernel masquerading,
// the engine translating) and the client's retransmitted segments are
// counted.
//
//   quorlen-e2e-measure [--nat] [--offloads] [--shaped] [--no-gro] [--table] [--loss] [--rounds N] [SECONDS]

#include "kv/program_info.h"
#include "measure_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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

/// 64-byte frames (22 bytes of UDP payload) from client 1 to the uplink host
/// as fast as one sender thread can batch them; the frames per second that
/// arrived.
double udpFramesPerSecond(Venue& venue, int seconds)
{
    std::atomic<bool> ready{false}, sending{true};
    std::atomic<uint64_t> received{0};
    std::thread receiver([&] {
        const int s = enterNamespace(venue.uplink) ? udpSocket("10.88.0.2", 9000, true, 8 << 20) : -1;
        ready = true;
        if (s < 0)
            return;
        uint64_t count = 0;
        receiveDatagrams(s, 64, sending, [&](const char*, size_t) { ++count; });
        received = count;
        ::close(s);
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread sender([&] {
        const int s = enterNamespace(venue.client1) ? udpSocket("10.88.0.2", 9000, false, 0) : -1;
        if (s < 0)
            return;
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
    /// Engine CPU seconds per gigabit moved, for each figure (engine only).
    double cpuUp = -1, cpuDown = -1, cpuUdp = -1;
    double shapedBytesPerSecond = -1; ///< the shaped client's download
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

/// CPU seconds of the engine per gigabit that @p run moved (it returns bits
/// per second over @p seconds); -1 without an engine or on a failed run.
template <class Run>
double timed(pid_t engine, int seconds, double* bitsPerSecond, Run run)
{
    const double before = engine > 0 ? cpuSeconds(engine) : -1;
    *bitsPerSecond = run();
    const double after = engine > 0 ? cpuSeconds(engine) : -1;
    const double gigabits = *bitsPerSecond * seconds / 1e9;
    return before >= 0 && after >= before && gigabits > 0 ? (after - before) / gigabits : -1;
}

constexpr uint32_t kShapedRate = 2000000; ///< bytes per second of the shaped client
constexpr int kShapedListed = 200;        ///< further clients with rates in the user list

Result measure(Venue& venue, int seconds, pid_t engine, bool shaped)
{
    Result r;
    // The shaped client downloads for as long as the three figures take.
    kv::test::ChildProcess shapedDownload;
    kv::test::TempDir folder;
    const std::string report = folder.path() + "/shaped.json";
    if (shaped) {
        kv::test::ChildProcess::Options options;
        options.stdoutFile = report;
        options.stderrFile = "/dev/null";
        shapedDownload.start(venue.client2.wrap({"iperf3", "-J", "-c", "10.88.0.2", "-p", "5202", "-R", "-t",
                                                 std::to_string(3 * seconds)}),
                             options);
    }
    r.cpuUp = timed(engine, seconds, &r.tcpUpBitsPerSecond, [&] { return tcpRate(venue, seconds, false); });
    r.cpuDown = timed(engine, seconds, &r.tcpDownBitsPerSecond, [&] { return tcpRate(venue, seconds, true); });
    double udpBits = -1;
    r.cpuUdp = timed(engine, seconds, &udpBits, [&] { return udpFramesPerSecond(venue, seconds) * 64 * 8; });
    r.udpFramesPerSecond = udpBits / (64 * 8);
    if (shaped) {
        shapedDownload.wait(std::chrono::seconds(3 * seconds + 30));
        const std::string out = kv::test::slurp(report);
        const auto at = out.find("\"sum_received\"");
        if (at != std::string::npos)
            r.shapedBytesPerSecond = field(out, "bits_per_second", at) / 8;
    }
    return r;
}

/// Names what failed in @p r; empty when every figure is sound.
std::string failures(const Result& r, const char* path, bool engine, bool shaped)
{
    std::string out;
    auto check = [&](double v, const char* what) {
        if (!(v > 0) || !std::isfinite(v))
            out += std::string(path) + ": " + what + " failed\n";
    };
    check(r.tcpUpBitsPerSecond, "TCP upload");
    check(r.tcpDownBitsPerSecond, "TCP download");
    check(r.udpFramesPerSecond, "64-byte frames");
    if (engine) {
        check(r.cpuUp, "engine CPU time (upload)");
        check(r.cpuDown, "engine CPU time (download)");
        check(r.cpuUdp, "engine CPU time (64-byte frames)");
    }
    if (shaped)
        check(r.shapedBytesPerSecond, "the shaped client's download");
    return out;
}

/// The kernel's own shaping of the shaped client (an HTB class of its rate
/// on the gateway's card, towards the client) on or off, so that with the
/// shaper the kernel's path does the same work as the engine: it carries
/// the shaped download too and holds it to its rate.
bool kernelShaping(Venue& venue, bool on, std::string* out = nullptr)
{
    const std::string rate = std::to_string(uint64_t(kShapedRate) * 8) + "bit";
    std::string text;
    return Venue::sh(venue.gateway,
                     on ? "tc qdisc replace dev card0 root handle 1: htb default 1 && "
                          "tc class add dev card0 parent 1: classid 1:1 htb rate 100gbit && "
                          "tc class add dev card0 parent 1: classid 1:2 htb rate " + rate + " && "
                          "tc filter add dev card0 parent 1: protocol ip u32 match ip dst 10.77.0.12/32 flowid 1:2"
                        : "tc qdisc del dev card0 root",
                     out ? out : &text) == 0;
}

double middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// Each figure's median over the rounds.
Result median(const std::vector<Result>& results)
{
    auto mid = [&](double Result::*field) {
        std::vector<double> v;
        for (const auto& r : results)
            v.push_back(r.*field);
        return middle(v);
    };
    Result m;
    m.tcpUpBitsPerSecond = mid(&Result::tcpUpBitsPerSecond);
    m.tcpDownBitsPerSecond = mid(&Result::tcpDownBitsPerSecond);
    m.udpFramesPerSecond = mid(&Result::udpFramesPerSecond);
    m.cpuUp = mid(&Result::cpuUp);
    m.cpuDown = mid(&Result::cpuDown);
    m.cpuUdp = mid(&Result::cpuUdp);
    m.shapedBytesPerSecond = mid(&Result::shapedBytesPerSecond);
    return m;
}

/// One venue of the table.
struct Setting {
    const char* name;
    bool nat = false;
    bool offloads = false;
    bool shaped = false;
    bool gro = true;
};

/// The medians of both paths and each round's ratios.
struct Row {
    Result kernel, engine;
    std::vector<double> up, down, udp; ///< per round, engine / kernel
};

/// Builds the venue of @p s and measures it in @p rounds rounds; false with
/// the reason in @p why.
bool measureSetting(const Setting& s, int seconds, int rounds, Row& row, std::string* why)
{
    Venue venue;
    venue.clientOffloads = s.offloads;
    venue.cardGro = s.gro;
    std::string twin;
    if (!venue.build(why) || (s.nat && !prepareTranslation(venue, &twin, why))) {
        *why = "no venue: " + *why;
        return false;
    }
    kv::test::ChildProcess server, shapedServer;
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = "/dev/null";
    quiet.stderrFile = "/dev/null";
    if (!server.start(venue.uplink.wrap({"iperf3", "-s", "-B", "10.88.0.2"}), quiet) ||
        (s.shaped && !shapedServer.start(venue.uplink.wrap({"iperf3", "-s", "-B", "10.88.0.2", "-p", "5202"}),
                                         quiet))) {
        *why = "cannot start iperf3";
        return false;
    }
    kv::test::waitFor([&] {
        return Venue::sh(venue.uplink, s.shaped ? "ss -Htln | grep -q ':5202' && ss -Htln | grep -q ':5201'"
                                                : "ss -Htln | grep -q ':5201'") == 0;
    });

    // Rounds alternate the two paths, so that a slow moment of the machine
    // touches both alike; the medians are compared.
    kv::test::TempDir folder;
    HostProgram host;
    if (!host.start(venue.gateway, folder.path())) {
        *why = "cannot start quorlen-host";
        return false;
    }
    std::vector<Result> kernels, engines;
    std::string failed, why2;
    for (int round = 0; round < rounds && failed.empty(); ++round) {
        if (s.nat && round > 0 && !masquerade(venue, twin, true)) {
            *why = "cannot turn the kernel's masquerading on again";
            return false;
        }
        if (s.shaped && !kernelShaping(venue, true, &why2)) {
            *why = "cannot shape the client in the kernel: " + why2;
            return false;
        }
        kernels.push_back(measure(venue, seconds, 0, s.shaped));
        if (s.shaped)
            kernelShaping(venue, false);
        if (s.nat)
            masquerade(venue, twin, false);
        bool started = host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1") == "ok 1" &&
                       host.command("user 10.77.0.11 0 0 1") == "ok 1" &&
                       (!s.nat || host.command(std::string("nat ") + kUplinkMac + " 0.0.0.0") == "ok 1");
        if (s.shaped) {
            const std::string rate = std::to_string(kShapedRate);
            started = started && host.command("user 10.77.0.12 " + rate + " " + rate + " 1") == "ok 1";
            for (int i = 0; i < kShapedListed && started; ++i)
                started = host.command("user 10.77.0." + std::to_string(20 + i) + " " + rate + " " + rate +
                                       " 1") == "ok 1";
        }
        if (!started) {
            *why = "the engine did not start";
            return false;
        }
        // Ready when the uplink host answers (through translation when asked).
        kv::test::waitFor([&] {
            return Venue::sh(venue.client1, "ping -c 1 -W 1 10.88.0.2 >/dev/null") == 0;
        }, std::chrono::seconds(20));
        engines.push_back(measure(venue, seconds, host.pid(), s.shaped));
        host.command("close");
        failed = failures(kernels.back(), "kernel", false, s.shaped) +
                 failures(engines.back(), "engine", true, s.shaped);
        const Result& k = kernels.back();
        const Result& e = engines.back();
        row.up.push_back(e.tcpUpBitsPerSecond / k.tcpUpBitsPerSecond);
        row.down.push_back(e.tcpDownBitsPerSecond / k.tcpDownBitsPerSecond);
        row.udp.push_back(e.udpFramesPerSecond / k.udpFramesPerSecond);
        if (rounds > 1)
            std::fprintf(stderr, "%s, round %d: TCP up %.3f, down %.3f, 64-byte %.3f\n", s.name, round + 1,
                         row.up.back(), row.down.back(), row.udp.back());
    }
    host.stop();
    server.stop();
    shapedServer.stop();
    if (!failed.empty()) {
        *why = "a measurement failed:\n" + failed;
        return false;
    }
    row.kernel = median(kernels);
    row.engine = median(engines);
    return true;
}

/// "0.81 (0.74-0.90)": the ratio of the medians and the rounds' range.
std::string ratioText(double engine, double kernel, const std::vector<double>& rounds)
{
    char text[64];
    const auto [low, high] = std::minmax_element(rounds.begin(), rounds.end());
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", engine / kernel, *low, *high);
    return text;
}

void printRow(const Setting& s, const Row& row)
{
    const Result& k = row.kernel;
    const Result& e = row.engine;
    std::printf("%s\n", s.name);
    std::printf("  %-24s %16s %16s %20s %12s\n", "", s.nat ? "kernel masq." : "kernel alone",
                s.nat ? "engine transl." : "through engine", "ratio (rounds)", "CPU s/Gbit");
    auto line = [](const char* name, double kv, double ev, double scale, const std::string& ratio, double cpu) {
        std::printf("  %-24s %16.1f %16.1f %20s %12.3f\n", name, kv / scale, ev / scale, ratio.c_str(), cpu);
    };
    line("TCP upload (Mbit/s)", k.tcpUpBitsPerSecond, e.tcpUpBitsPerSecond, 1e6,
         ratioText(e.tcpUpBitsPerSecond, k.tcpUpBitsPerSecond, row.up), e.cpuUp);
    line("TCP download (Mbit/s)", k.tcpDownBitsPerSecond, e.tcpDownBitsPerSecond, 1e6,
         ratioText(e.tcpDownBitsPerSecond, k.tcpDownBitsPerSecond, row.down), e.cpuDown);
    line("64-byte UDP (frames/s)", k.udpFramesPerSecond, e.udpFramesPerSecond, 1,
         ratioText(e.udpFramesPerSecond, k.udpFramesPerSecond, row.udp), e.cpuUdp);
    if (s.shaped)
        std::printf("  shaped client's download at a rate of %u bytes/s: kernel %.0f (%+.1f%%), engine %.0f "
                    "(%+.1f%%); %d more clients listed with rates\n",
                    kShapedRate, k.shapedBytesPerSecond, (k.shapedBytesPerSecond / kShapedRate - 1) * 100,
                    e.shapedBytesPerSecond, (e.shapedBytesPerSecond / kShapedRate - 1) * 100, kShapedListed);
}

void printTableLine(const Setting& s, const Row& row)
{
    const Result& k = row.kernel;
    const Result& e = row.engine;
    std::printf("| %s | %s | %s | %s | %.3f / %.3f / %.3f |\n", s.name,
                ratioText(e.tcpUpBitsPerSecond, k.tcpUpBitsPerSecond, row.up).c_str(),
                ratioText(e.tcpDownBitsPerSecond, k.tcpDownBitsPerSecond, row.down).c_str(),
                ratioText(e.udpFramesPerSecond, k.udpFramesPerSecond, row.udp).c_str(), e.cpuUp, e.cpuDown,
                e.cpuUdp);
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen-e2e-measure",
                                  "usage: quorlen-e2e-measure [--nat] [--offloads] [--rounds N] [SECONDS]\n"
    "Measures traffic through the gateway engine against the kernel's own\n"
    "forwarding in a venue of network namespaces (root).\n"))
        return 0;
    int seconds = 3;
    int rounds = 3;
    Setting one{"venue"};
    bool table = false;
    bool loss = false;
    bool gro = true;
    const char* usage = "usage: quorlen-e2e-measure [--nat] [--offloads] [--shaped] [--no-gro] [--table] [--loss] [--rounds N] [SECONDS]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--nat") {
            one.nat = true;
        } else if (a == "--offloads") {
            one.offloads = true;
        } else if (a == "--shaped") {
            one.shaped = true;
        } else if (a == "--no-gro") {
            gro = false;
        } else if (a == "--table") {
            table = true;
        } else if (a == "--loss") {
            loss = true;
        } else if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0 && std::atoi(argv[i + 1]) < 100) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--help" || a == "-h") {
            std::printf("%s"
                        "Builds a venue in network namespaces (run as root, quorlen-setup and\n"
                        "quorlen-host beside this program) and measures, for SECONDS each (default 3),\n"
                        "TCP upload and download (iperf3) and 64-byte UDP frames from a client to the\n"
                        "uplink host: with the kernel forwarding alone, then through the engine with\n"
                        "the client authorised, in rounds that alternate the two. Prints the medians\n"
                        "of both, their ratios with the lowest and highest round's, and the engine's\n"
                        "CPU seconds per gigabit moved.\n"
                        "  --nat       the uplink host has no route back: the kernel masquerades,\n"
                        "              the engine translates on the uplink card\n"
                        "  --offloads  the clients send large segmented frames (TSO and GSO on)\n"
                        "  --shaped    the engine's user list holds clients with rates (the measured\n"
                        "              client has none); a second client downloads at its rate on\n"
                        "              both paths (the kernel shapes it with an HTB class)\n"
                        "  --no-gro    GRO off at the gateway's cards (quorlen-setup turns it on)\n"
                        "  --table     every venue one after the other (routed and translated, with\n"
                        "              and without client offloads, translated with the shaper)\n"
                        "  --loss      sequenced UDP streams at fixed rates (64-byte frames at 150 k/s\n"
                        "              up and down, 1400-byte datagrams with UDP segmentation at\n"
                        "              100 k/s down) through both paths: the share lost and the\n"
                        "              datagrams that arrived behind a later one; then 400 TCP\n"
                        "              connections uploading through the translated path: the\n"
                        "              segments the client sent again; every round\n"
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
    if (loss)
        return measureLoss(seconds, rounds);
    std::vector<Setting> settings;
    if (table) {
        settings = {
            {"routed, client offloads on", false, true, false},
            {"routed, no client offloads", false, false, false},
            {"translated, client offloads on", true, true, false},
            {"translated, no client offloads", true, false, false},
            {"translated, no client offloads, shaper on", true, false, true},
        };
    } else {
        settings = {one};
    }
    for (auto& s : settings)
        s.gro = gro;
    std::vector<Row> rows(settings.size());
    for (size_t i = 0; i < settings.size(); ++i) {
        std::string why;
        if (!measureSetting(settings[i], seconds, rounds, rows[i], &why)) {
            std::fprintf(stderr, "quorlen-e2e-measure: %s: no figures: %s\n", settings[i].name, why.c_str());
            return 1;
        }
        printRow(settings[i], rows[i]);
        std::fflush(stdout);
    }
    if (table) {
        std::printf("\n| venue | TCP up | TCP down | 64-byte | engine CPU s/Gbit (up / down / 64-byte) |\n"
                    "|---|---|---|---|---|\n");
        for (size_t i = 0; i < settings.size(); ++i)
            printTableLine(settings[i], rows[i]);
    }
    return 0;
}
