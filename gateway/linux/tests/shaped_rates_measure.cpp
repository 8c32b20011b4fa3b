// quorlen-shaped-rates-measure: how close a shaped client comes to its rate
// over TCP, run by hand as root (not a test; needs iperf3). On a venue in
// namespaces client 1 downloads from (or uploads to) the uplink host with a
// rate, alone or beside client 2 downloading at full speed without one, once
// through the kernel alone (an HTB class of the rate on the gateway's card
// towards the client, or on the uplink card for uploads) and once through
// the engine (client 1 in the user list with the rate). The bytes per second
// that reached the receiving card in a window after TCP's start are printed
// beside the rate, with their error and the segments the sender sent again,
// for each rate from 64 KB/s to 20 MB/s, with the machine's load average
// (one minute) when the row was measured.
//
//   quorlen-shaped-rates-measure [--upload] [--rates R1,R2,...] [SECONDS]

#include "kv/program_info.h"
#include "venue.h"

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace quorlen::test;

namespace {

/// The kernel's shaping of client 1 at @p rate (0: off): an HTB class on the
/// card that carries client 1's stream towards its receiver.
bool kernelShaping(Venue& venue, bool upload, uint32_t rate)
{
    const std::string dev = upload ? "uplink0" : "card0";
    const std::string match = upload ? "src 10.77.0.11/32" : "dst 10.77.0.11/32";
    std::string out;
    if (rate == 0)
        return Venue::sh(venue.gateway, "tc qdisc del dev " + dev + " root", &out) == 0;
    const std::string bits = std::to_string(uint64_t(rate) * 8) + "bit";
    return Venue::sh(venue.gateway, "tc qdisc replace dev " + dev + " root handle 1: htb default 1 && "
                                    "tc class add dev " + dev + " parent 1: classid 1:1 htb rate 100gbit && "
                                    "tc class add dev " + dev + " parent 1: classid 1:2 htb rate " + bits + " && "
                                    "tc filter add dev " + dev + " parent 1: protocol ip u32 match ip " + match +
                                    " flowid 1:2", &out) == 0;
}

/// Bytes received so far on @p device of a namespace, read by a thread
/// inside it: no process start between the clock and the count.
uint64_t receivedBytes(const kv::test::NetNamespace& ns, const std::string& device)
{
    uint64_t bytes = 0;
    std::thread([&] {
        const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!entered)
            return;
        std::ifstream in("/proc/thread-self/net/dev");
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            if (name == device)
                std::istringstream(line.substr(colon + 1)) >> bytes;
        }
    }).join();
    return bytes;
}

/// Bytes of client 1's frames the uplink host received so far (an nftables
/// counter on its card, which sees the IP packets: 14 header bytes are
/// added per frame), and when they were read; the competitor's
/// acknowledgements reach the same card and are not counted. The counter is
/// asked over netlink by a thread inside the namespace: a program started
/// for it takes up to a second on a loaded machine, too vague a time for a
/// window of a few seconds.
std::pair<uint64_t, std::chrono::steady_clock::time_point> uploadedBytes(Venue& venue)
{
    uint64_t packets = 0, bytes = 0;
    std::chrono::steady_clock::time_point at{};
    std::thread([&] {
        const int nsFd = ::open(("/var/run/netns/" + venue.uplink.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0;
        if (nsFd >= 0)
            ::close(nsFd);
        if (!entered)
            return;
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        if (fd < 0)
            return;
        alignas(nlmsghdr) char request[256] = {};
        auto* h = reinterpret_cast<nlmsghdr*>(request);
        h->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETOBJ;
        h->nlmsg_flags = NLM_F_REQUEST;
        h->nlmsg_seq = 1;
        h->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
        auto* g = static_cast<nfgenmsg*>(NLMSG_DATA(h));
        g->nfgen_family = NFPROTO_NETDEV;
        g->version = NFNETLINK_V0;
        auto put = [&](uint16_t type, const void* data, size_t length) {
            auto* a = reinterpret_cast<nlattr*>(request + NLMSG_ALIGN(h->nlmsg_len));
            a->nla_type = type;
            a->nla_len = uint16_t(NLA_HDRLEN + length);
            std::memcpy(reinterpret_cast<char*>(a) + NLA_HDRLEN, data, length);
            h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + NLA_ALIGN(a->nla_len);
        };
        const uint32_t type = htonl(NFT_OBJECT_COUNTER);
        put(NFTA_OBJ_TABLE, "qmeasure", 9);
        put(NFTA_OBJ_NAME, "c1", 3);
        put(NFTA_OBJ_TYPE, &type, sizeof type);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        alignas(nlmsghdr) char answer[4096];
        const auto before = std::chrono::steady_clock::now();
        const bool sent = ::sendto(fd, request, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                                   sizeof kernel) == ssize_t(h->nlmsg_len);
        const ssize_t n = sent ? ::recv(fd, answer, sizeof answer, 0) : -1;
        const auto after = std::chrono::steady_clock::now();
        ::close(fd);
        at = before + (after - before) / 2;
        auto* r = reinterpret_cast<nlmsghdr*>(answer);
        if (n < ssize_t(NLMSG_LENGTH(sizeof(nfgenmsg))) || !NLMSG_OK(r, size_t(n)) || r->nlmsg_type == NLMSG_ERROR)
            return;
        // The object's attributes; its data nests the byte and packet counts.
        auto walk = [](const char* from, size_t length, auto&& onAttribute) {
            for (size_t off = 0; off + NLA_HDRLEN <= length;) {
                const auto* a = reinterpret_cast<const nlattr*>(from + off);
                if (a->nla_len < NLA_HDRLEN || off + a->nla_len > length)
                    break;
                onAttribute(a->nla_type & NLA_TYPE_MASK, from + off + NLA_HDRLEN, size_t(a->nla_len - NLA_HDRLEN));
                off += NLA_ALIGN(a->nla_len);
            }
        };
        const char* attributes = static_cast<const char*>(NLMSG_DATA(r)) + NLMSG_ALIGN(sizeof(nfgenmsg));
        walk(attributes, r->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)), [&](int t, const char* v, size_t l) {
            if (t != NFTA_OBJ_DATA)
                return;
            walk(v, l, [&](int ct, const char* cv, size_t cl) {
                uint64_t value = 0;
                if (cl != sizeof value)
                    return;
                std::memcpy(&value, cv, sizeof value);
                if (ct == NFTA_COUNTER_BYTES)
                    bytes = be64toh(value);
                else if (ct == NFTA_COUNTER_PACKETS)
                    packets = be64toh(value);
            });
        });
    }).join();
    return {bytes + 14 * packets, at};
}

/// Client 1's bytes per second on the receiving card over @p seconds, with
/// client 2 downloading beside it when @p competitor; -1 when it failed.
double shapedRate(Venue& venue, bool upload, bool competitor, int seconds, long* retransmits)
{
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = quiet.stderrFile = "/dev/null";
    kv::test::TempDir folder;
    kv::test::ChildProcess::Options report = quiet;
    report.stdoutFile = folder.file("report.json");
    const std::string length = std::to_string(seconds + 4);
    kv::test::ChildProcess measured, beside;
    std::vector<std::string> argv = {"iperf3", "-J", "-c", "10.88.0.2", "-p", "5201", "-t", length};
    if (!upload)
        argv.push_back("-R");
    if (competitor && !beside.start(venue.client2.wrap({"iperf3", "-c", "10.88.0.2", "-p", "5202", "-R", "-t",
                                                        length}),
                                    quiet))
        return -1;
    if (!measured.start(venue.client1.wrap(argv), report))
        return -1;
    // The first moments belong to TCP's start; then a fixed window.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    uint64_t b0, b1;
    std::chrono::steady_clock::time_point t0, t1;
    if (upload) {
        std::tie(b0, t0) = uploadedBytes(venue);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::tie(b1, t1) = uploadedBytes(venue);
    } else {
        b0 = receivedBytes(venue.client1, "eth0");
        t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        b1 = receivedBytes(venue.client1, "eth0");
        t1 = std::chrono::steady_clock::now();
    }
    measured.wait(std::chrono::seconds(10));
    beside.wait(std::chrono::seconds(10));
    // The sender's retransmissions over the whole transfer.
    const std::string json = kv::test::slurp(folder.file("report.json"));
    const auto sent = json.find("\"sum_sent\"");
    const auto at = json.find("\"retransmits\":", sent == std::string::npos ? 0 : sent);
    *retransmits = sent == std::string::npos || at == std::string::npos ? -1
                                                                         : std::strtol(json.c_str() + at + 14, nullptr, 10);
    // Only a transfer that ran counts.
    if (b1 <= b0)
        return -1;
    return double(b1 - b0) / std::chrono::duration<double>(t1 - t0).count();
}

/// The machine's one-minute load average: rows measured beside other work
/// are read with it.
std::string loadAverage()
{
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    return load.empty() ? "?" : load;
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: quorlen-shaped-rates-measure [--upload] [--rates R1,R2,...] [SECONDS]\n";
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen-shaped-rates-measure", usage))
        return 0;
    bool upload = false;
    int seconds = 5;
    std::vector<uint32_t> rates = {64000, 250000, 2000000, 20000000};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--upload") == 0) {
            upload = true;
        } else if (std::strcmp(argv[i], "--rates") == 0 && i + 1 < argc) {
            rates.clear();
            std::stringstream list(argv[++i]);
            for (std::string r; std::getline(list, r, ',');)
                rates.push_back(uint32_t(std::strtoul(r.c_str(), nullptr, 10)));
        } else if (argv[i][0] != '-' && std::atoi(argv[i]) > 0) {
            seconds = std::atoi(argv[i]);
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    Venue venue;
    std::string why;
    if (!venue.build(&why)) {
        std::fprintf(stderr, "no venue: %s\n", why.c_str());
        return 1;
    }
    kv::test::ChildProcess server, competitorServer;
    kv::test::ChildProcess::Options quiet;
    quiet.stdoutFile = quiet.stderrFile = "/dev/null";
    if (!server.start(venue.uplink.wrap({"iperf3", "-s", "-B", "10.88.0.2", "-p", "5201"}), quiet) ||
        !competitorServer.start(venue.uplink.wrap({"iperf3", "-s", "-B", "10.88.0.2", "-p", "5202"}), quiet) ||
        !kv::test::waitFor([&] {
            return Venue::sh(venue.uplink, "ss -Htln | grep -q ':5202' && ss -Htln | grep -q ':5201'") == 0;
        })) {
        std::fprintf(stderr, "cannot start iperf3\n");
        return 1;
    }
    if (upload && Venue::sh(venue.uplink, "nft add table netdev qmeasure && nft add counter netdev qmeasure c1 && "
                                          "nft add chain netdev qmeasure in '{ type filter hook ingress device eth0 "
                                          "priority 0; }' && nft add rule netdev qmeasure in ip saddr 10.77.0.11 "
                                          "counter name c1") != 0) {
        std::fprintf(stderr, "cannot count client 1's frames at the uplink host (nftables)\n");
        return 1;
    }
    kv::test::TempDir folder;
    HostProgram host;
    if (!host.start(venue.gateway, folder.path())) {
        std::fprintf(stderr, "cannot start quorlen-host\n");
        return 1;
    }
    std::printf("%s of a shaped client, bytes per second on the receiving card over %d s\n",
                upload ? "upload" : "download", seconds);
    std::printf("%10s  %-8s  %30s  %30s  %6s\n", "rate", "beside", "kernel (HTB), resent", "engine, resent",
                "load");
    int failed = 0;
    for (bool competitor : {false, true})
        for (uint32_t rate : rates) {
            double kernel = -1, engine = -1;
            long kernelResent = -1, engineResent = -1;
            if (kernelShaping(venue, upload, rate)) {
                kernel = shapedRate(venue, upload, competitor, seconds, &kernelResent);
                kernelShaping(venue, upload, 0);
            }
            const std::string r = std::to_string(rate);
            if (host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1") == "ok 1" &&
                host.command("user 10.77.0.11 " + r + " " + r + " 1") == "ok 1" &&
                host.command("user 10.77.0.12 0 0 1") == "ok 1" &&
                kv::test::waitFor([&] {
                    return Venue::sh(venue.client1, "ping -c 1 -W 1 10.88.0.2 >/dev/null") == 0;
                }, std::chrono::seconds(20)))
                engine = shapedRate(venue, upload, competitor, seconds, &engineResent);
            host.command("close");
            auto cell = [&](double v, long resent) {
                char b[64];
                if (v < 0)
                    std::snprintf(b, sizeof b, "failed");
                else
                    std::snprintf(b, sizeof b, "%.0f (%+.2f%%) %ld", v, (v / rate - 1) * 100, resent);
                return std::string(b);
            };
            failed += kernel < 0 || engine < 0;
            std::printf("%10u  %-8s  %30s  %30s  %6s\n", rate, competitor ? "download" : "-",
                        cell(kernel, kernelResent).c_str(), cell(engine, engineResent).c_str(),
                        loadAverage().c_str());
            std::fflush(stdout);
        }
    host.stop();
    return failed ? 1 : 0;
}
