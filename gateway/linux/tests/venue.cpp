/*
 * Builds a test network of five namespaces and offers the helpers that tests drive it with.
 * build() makes a switch namespace whose bridge joins the gateway's card0 and two clients through
 * veth pairs, and links the gateway's uplink0 straight to an uplink namespace. WebServer and
 * Capture each hold a socket made inside a namespace and serve it on a ServingThread, whose
 * eventfd stop() writes to end the poll loop before the socket is closed. udpFrame, sendFrames and
 * floodSyns write raw frames onto a card, and HostProgram runs quorlen-host, sending lines on its
 * stdin and finding the answers in its output file. openEngine joins these: it needs a built venue
 * with a twin, records the filter ids first, then opens the engine and waits for both programs to
 * be replaced.
 */
#include "venue.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorlen::test {

using kv::test::NetNamespace;

// The exit status of `sh -c` is returned; whatever the command printed lands in *output, and the
// run is given at most 30 seconds.
int Venue::sh(NetNamespace& ns, const std::string& command, std::string* output)
{
    return ns.exec({"sh", "-c", command}, output, std::chrono::seconds(30));
}

// When cat fails or prints nothing, sscanf fills nothing and both counts come back as 0.
std::pair<uint64_t, uint64_t> Venue::received(NetNamespace& ns, const std::string& card)
{
    std::string out;
    sh(ns, "cat /sys/class/net/" + card + "/statistics/rx_packets /sys/class/net/" + card + "/statistics/rx_bytes",
       &out);
    unsigned long long frames = 0, bytes = 0;
    std::sscanf(out.c_str(), "%llu %llu", &frames, &bytes);
    return {frames, bytes};
}

// The client's port is fixed by --local-port, and exec waits 10 seconds beyond curl's own -m limit
// so that curl times out first; any nonzero exit yields "(failed)" rather than partial output.
std::string Venue::get(NetNamespace& client, const std::string& url, int port, int seconds)
{
    std::string out;
    const int rc = client.exec({"sh", "-c", "curl -s -m " + std::to_string(seconds) + " --local-port " +
                                                std::to_string(port) + " http://" + url},
                               &out, std::chrono::seconds(seconds + 10));
    return rc == 0 ? out : "(failed)";
}

// Each step runs in order and the first failure returns false with *why naming it; namespaces,
// links and settings already made are not undone here.
bool Venue::build(std::string* why)
{
    for (NetNamespace* ns : {&sw, &gateway, &uplink, &client1, &client2})
        if (!ns->create()) {
            *why = ns->error();
            return false;
        }
    std::string out;
    // Every step writes into the shared out, so *why carries the failing command's own output.
    auto step = [&](NetNamespace& ns, const std::string& command) {
        if (sh(ns, command, &out) == 0)
            return true;
        *why = command + ": " + out;
        return false;
    };
    if (!step(sw, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link add br0 type bridge && ip link set br0 up"))
        return false;
    // A switch forwards frames without the host's firewall: where the
    // machine loaded the bridge's netfilter hooks, they are off in here.
    if (!step(sw, "[ ! -e /proc/sys/net/bridge/bridge-nf-call-iptables ] || sysctl -qw "
                  "net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-arptables=0"))
        return false;
    if (!kv::test::makeVethPair({&gateway, "card0", "10.77.0.1/24"}, {&sw, "p0", ""}, why) ||
        !kv::test::makeVethPair({&client1, "eth0", "10.77.0.11/24"}, {&sw, "p1", ""}, why) ||
        !kv::test::makeVethPair({&client2, "eth0", "10.77.0.12/24"}, {&sw, "p2", ""}, why) ||
        !kv::test::makeVethPair({&gateway, "uplink0", "10.88.0.1/24"}, {&uplink, "eth0", "10.88.0.2/24"}, why))
        return false;
    // The `|| exit 1` makes the loop fail at the first port that cannot join br0; without it the
    // loop's status would be only that of p2.
    if (!step(sw, "for p in p0 p1 p2; do ip link set $p master br0 || exit 1; done"))
        return false;
    // Clients keep checksum offload (their frames arrive unfinished); with
    // clientOffloads they also hand the card frames of up to 64 KB to be
    // segmented, otherwise a wire carries no frame over the MTU.
    const std::string offloads = clientOffloads ? "tx on tso on gso on" : "tx on tso off gso off";
    // Each client gets a fixed MAC and a default route through card0's address, so all its traffic
    // beyond the LAN goes via the gateway.
    for (auto [ns, mac] : {std::pair{&client1, kClient1Mac}, std::pair{&client2, kClient2Mac}})
        if (!step(*ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link set eth0 address " +
                           std::string(mac) + " && ethtool -K eth0 " + offloads + " >/dev/null && "
                           "ip route add default via 10.77.0.1"))
            return false;
    // No IPv6 on the gateway either: its multicast chatter would reach the
    // clients and blur the byte counts that the tests compare.
    if (!step(gateway, "ip link set card0 address " + std::string(kCardMac) +
                           " && sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.disable_ipv6=1"
                           " net.ipv6.conf.default.disable_ipv6=1") ||
        !step(uplink, "ip route add 10.77.0.0/24 via 10.88.0.1"))
        return false;
    std::vector<std::string> setup = {kv::test::binDir() + "/quorlen-setup", "prepare", "card0"};
    if (gateway.exec(setup, &out) != 0) {
        *why = "quorlen-setup prepare card0: " + out;
        return false;
    }
    // prepare turned GRO on at the card. A veth that may segment (TSO) hands
    // its frames to the peer unmerged: with GRO the switch port towards the
    // gateway segments instead, as a wire carries frames, and the card
    // merges them as a card on a wire does.
    if (!step(gateway, std::string("ethtool -K card0 gro ") + (cardGro ? "on" : "off") + " >/dev/null") ||
        (cardGro && !step(sw, "ethtool -K p0 tso off >/dev/null")))
        return false;
    return true;
}

// The word after " twin " in the status output is the twin's name; 6 is the length of " twin ".
// For "card0 twin vcard0 up" this gives "vcard0". If nothing follows the word, find_first_of
// returns npos and substr takes the rest of the text. Without " twin " the result is empty.
std::string Venue::twin()
{
    std::string out;
    gateway.exec({kv::test::binDir() + "/quorlen-setup", "status"}, &out);
    const auto at = out.find(" twin ");
    if (at == std::string::npos)
        return {};
    return out.substr(at + 6, out.find_first_of(" \n", at + 6) - at - 6);
}

// Each id is the word after the first " id " in tc's listing, 4 being the length of " id ". "-"
// stands for no twin, a failing tc, or no filter on that hook.
std::pair<std::string, std::string> Venue::programIds()
{
    auto idOn = [&](const std::string& dev, const char* hook) {
        std::string out;
        if (dev.empty() || sh(gateway, "tc filter show dev " + dev + " " + hook, &out) != 0)
            return std::string("-");
        const auto at = out.find(" id ");
        return at == std::string::npos ? std::string("-") : out.substr(at + 4, out.find(' ', at + 4) - at - 4);
    };
    return {idOn("card0", "ingress"), idOn(twin(), "egress")};
}

// Returns false at once without a twin. Otherwise it polls for up to 10 seconds until the twin has
// a carrier and both hooks hold programs whose ids differ from those in pass, meaning the programs
// seen before were replaced.
bool Venue::waitUntilHeld(const std::pair<std::string, std::string>& pass)
{
    const std::string card = twin();
    return !card.empty() && kv::test::waitFor([&] {
        std::string out;
        sh(gateway, "ip -o link show dev " + card, &out);
        const auto now = programIds();
        return out.find("NO-CARRIER") == std::string::npos && out.find("LOWER_UP") != std::string::npos &&
               now.first != "-" && now.second != "-" && now.first != pass.first && now.second != pass.second;
    }, std::chrono::seconds(10));
}

bool Venue::pinClient1Neighbours()
{
    // Permanent entries on both sides let client1 and the gateway reach each other without ARP;
    // because of the &&, client1's entry is only set once the gateway's succeeded.
    return sh(gateway, "ip neigh replace 10.77.0.11 lladdr " + std::string(kClient1Mac) + " dev " + twin() +
                           " nud permanent") == 0 &&
           sh(client1, "ip neigh replace 10.77.0.1 lladdr " + std::string(kCardMac) + " dev eth0 nud permanent") == 0;
}

bool enterNamespace(const NetNamespace& ns)
{
    // The named namespace is reached through its file under /var/run/netns; setns moves only the
    // calling thread, and the namespace stays joined after the fd is closed.
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

int listenTcp(const std::string& address, int port, int backlog, int flags)
{
    // flags are OR'd into the socket type, so a caller can add such as SOCK_NONBLOCK. The result
    // is the listening fd, or -1 after closing the socket on any failure.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (s < 0)
        return -1;
    // SO_REUSEADDR lets a port still held by connections in TIME_WAIT be bound again by the next
    // server.
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, backlog) == 0)
        return s;
    ::close(s);
    return -1;
}

bool ServingThread::start(std::function<void()> serve)
{
    // The eventfd is made before the thread, so a failed start leaves no thread running; serve
    // must watch stopFd() to learn when to end.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0)
        return false;
    thread_ = std::thread(std::move(serve));
    return true;
}

void ServingThread::stop()
{
    // Writing 1 makes the eventfd readable, which the serving loop takes as the signal to return.
    // Since stop_ becomes -1 and the thread is no longer joinable, a second call does nothing.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // A thread that cannot be told to stop is left to the process's end
        // rather than waited for without end.
        if (::write(stop_, &one, sizeof one) == sizeof one)
            thread_.join();
        else
            thread_.detach();
    }
    if (stop_ >= 0)
        ::close(stop_);
    stop_ = -1;
}

WebServer::WebServer(const NetNamespace& ns, const std::string& address, int port, std::string body)
    : body_(std::move(body))
{
    // The listening socket is made inside the namespace by a thread that
    // enters it; the socket stays there whatever thread serves it.
    inNamespace(ns, [&] { listener_ = listenTcp(address, port, 16); });
    // When the listener could not be made, no thread starts and listener_ stays negative; a failed
    // start closes the listener, so the server is then plainly inert.
    if (listener_ >= 0 && !serving_.start([this] { run(); })) {
        ::close(listener_);
        listener_ = -1;
    }
}

WebServer::~WebServer()
{
    // The thread is stopped before the listener is closed, so run() never polls or accepts on a
    // closed fd.
    serving_.stop();
    if (listener_ >= 0)
        ::close(listener_);
}

void WebServer::run()
{
    // The answer is built once and is the same for every request, whatever its path;
    // Content-Length and Connection: close let a client such as curl know where the body ends.
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {serving_.stopFd(), POLLIN, 0}};
        // A failed poll, as when interrupted by a signal, is just retried.
        if (::poll(p, 2, -1) < 0)
            continue;
        // The stop is checked before accepting, so a pending connection at stop is left
        // unanswered.
        if (p[1].revents)
            return;
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            // A request held up on a loaded machine still comes: answering
            // without it would end in a reset when it arrives.
            if (::poll(&q, 1, 20000) <= 0)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        // The answer is sent even when the request was incomplete; the loop covers partial sends,
        // and MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::close(c);
    }
}

uint64_t CapturedFrame::wireBytes() const
{
    // Frames within 1514 bytes, or whose header length is unknown or not below the frame length,
    // count as they are.
    if (length <= 1514 || headerLength == 0 || headerLength >= 1514 || length <= headerLength)
        return length;
    // A larger frame is counted as the segments a wire would carry, each repeating the header. For
    // length 4000 and headerLength 66: data 3934, perSegment 1448, three segments, giving 3934 + 3
    // × 66 = 4132.
    const uint64_t data = length - headerLength, perSegment = 1514 - headerLength;
    return data + (data + perSegment - 1) / perSegment * headerLength;
}

std::string CapturedFrame::text() const
{
    std::ostringstream out;
    out << (received ? "in " : "out ") << length << " bytes";
    if (tagged)
        out << " vlan " << vlan;
    char a[INET_ADDRSTRLEN] = {}, b[INET_ADDRSTRLEN] = {};
    if (etherType == ETH_P_IP) {
        // sourceN and destinationN hold the address bytes as they came off the wire, which is the
        // order inet_ntop expects.
        inet_ntop(AF_INET, &sourceN, a, sizeof a);
        inet_ntop(AF_INET, &destinationN, b, sizeof b);
        out << " IPv4 proto " << int(protocol) << " " << a << ":" << sourcePort << " -> " << b << ":"
            << destinationPort;
        if (protocol == IPPROTO_TCP)
            out << " flags 0x" << std::hex << int(tcpFlags) << std::dec;
    } else {
        out << " ethertype 0x" << std::hex << etherType << std::dec;
    }
    return out.str();
}

Capture::Capture(const NetNamespace& ns, const std::string& card)
{
    inNamespace(ns, [&] {
        // A raw socket on ETH_P_ALL sees frames in both directions on the card; PACKET_AUXDATA
        // adds the VLAN tag the kernel took off a frame.
        const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (s < 0)
            return;
        const int one = 1, size = 8 << 20;
        ::setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
        // SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it the plain SO_RCVBUF request is capped by
        // the system's limit.
        if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(if_nametoindex(card.c_str()));
        // An unknown card gives index 0; the socket is then closed and no capture thread starts.
        if (addr.sll_ifindex != 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            fd_ = s;
        else
            ::close(s);
    });
    if (fd_ >= 0 && !serving_.start([this] { run(); })) {
        ::close(fd_);
        fd_ = -1;
    }
}

Capture::~Capture()
{
    serving_.stop();
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<CapturedFrame> Capture::frames() const
{
    std::lock_guard lock(mutex_);
    return frames_;
}

void Capture::run()
{
    uint8_t f[2048];
    // The control buffer has room for exactly one auxdata message, the only one asked for.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {serving_.stopFd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        // Everything that arrived before the stop is still read.
        if (!(p[0].revents & POLLIN) && p[1].revents)
            return;
        sockaddr_ll from{};
        iovec iov{f, sizeof f};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_TRUNC makes recvmsg return a frame's full length even when it exceeds the 2048-byte
        // buffer, so length reflects a merged frame of up to 64 KB; MSG_DONTWAIT keeps the read
        // from blocking.
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_TRUNC | MSG_DONTWAIT);
        // Errors (-1) and anything shorter than an Ethernet header are skipped.
        if (n < 14)
            continue;
        CapturedFrame c;
        c.received = from.sll_pkttype != PACKET_OUTGOING;
        c.length = static_cast<uint32_t>(n);
        for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m; m = CMSG_NXTHDR(&msg, m))
            if (m->cmsg_level == SOL_PACKET && m->cmsg_type == PACKET_AUXDATA) {
                tpacket_auxdata aux;
                std::memcpy(&aux, CMSG_DATA(m), sizeof aux);
                if (aux.tp_status & TP_STATUS_VLAN_VALID) {
                    c.tagged = true;
                    c.vlan = aux.tp_vlan_tci & 0x0fff;
                    c.length += 4; // the tag was on the wire
                }
            }
        // Parsing uses only the bytes actually copied into f, not the possibly larger length.
        const size_t len = std::min(static_cast<size_t>(n), sizeof f);
        size_t at = 12;
        c.etherType = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
        // A tag still inside the frame holds the VLAN in bytes 14 and 15, and the real EtherType
        // moves four bytes on.
        if ((c.etherType == ETH_P_8021Q || c.etherType == ETH_P_8021AD) && len >= 18) {
            c.tagged = true;
            c.vlan = static_cast<uint16_t>((f[14] << 8 | f[15]) & 0x0fff);
            at += 4;
            c.etherType = static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
        }
        const size_t ip = at + 2;
        if (c.etherType == ETH_P_IP && len >= ip + 20) {
            // The IP header length is the low nibble in 32-bit words, so 5 gives 20 bytes; l4 is
            // counted from the frame's start.
            const size_t ihl = (f[ip] & 0x0fu) * 4;
            c.protocol = f[ip + 9];
            std::memcpy(&c.sourceN, f + ip + 12, 4);
            std::memcpy(&c.destinationN, f + ip + 16, 4);
            const size_t l4 = ip + ihl;
            if ((c.protocol == IPPROTO_TCP || c.protocol == IPPROTO_UDP) && len >= l4 + 4) {
                c.sourcePort = static_cast<uint16_t>(f[l4] << 8 | f[l4 + 1]);
                c.destinationPort = static_cast<uint16_t>(f[l4 + 2] << 8 | f[l4 + 3]);
            }
            if (c.protocol == IPPROTO_TCP && len >= l4 + 14)
                c.tcpFlags = f[l4 + 13];
            // headerLength spans link, IP and TCP headers, the TCP part from the data-offset
            // nibble: untagged with 20 IP bytes and a nibble of 8 gives 14 + 20 + 32 = 66.
            // wireBytes relies on this.
            if (c.protocol == IPPROTO_TCP && len >= l4 + 13)
                c.headerLength = static_cast<uint32_t>(l4 + (f[l4 + 12] >> 4) * 4u);
        }
        std::lock_guard lock(mutex_);
        frames_.push_back(c);
    }
}

namespace {

// Ones' complement sum over big-endian 16-bit words, with an odd last byte as the high half;
// carries fold back before inverting. Words 0x0001 and 0xffff sum to 0x10000, fold to 0x0001 and
// yield 0xfffe. sum lets a caller seed a pseudo-header.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (; n > 1; p += 2, n -= 2)
        sum += static_cast<uint32_t>(p[0] << 8 | p[1]);
    if (n)
        sum += static_cast<uint32_t>(p[0] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

namespace {

void parseMac(const std::string& text, uint8_t* out)
{
    unsigned m[6] = {};
    // Fields sscanf cannot read stay 0, and a value above 0xff keeps only its low byte.
    std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(m[i]);
}

} // namespace

std::vector<uint8_t> udpFrame(const std::string& fromMac, const std::string& toMac, const std::string& source,
                              const std::string& destination, uint16_t port, bool tagged, uint16_t vlan)
{
    const std::string payload = "probe";
    // The frame is zero-filled, so the IP checksum field is 0 while the header sum is taken, and
    // every field not set stays 0.
    std::vector<uint8_t> f(14 + 20 + 8 + payload.size());
    parseMac(toMac, f.data());
    parseMac(fromMac, f.data() + 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    ip[3] = static_cast<uint8_t>(20 + 8 + payload.size());
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, source.c_str(), ip + 12);
    inet_pton(AF_INET, destination.c_str(), ip + 16);
    const uint16_t h = checksum(ip, 20);
    ip[10] = static_cast<uint8_t>(h >> 8);
    ip[11] = static_cast<uint8_t>(h);
    uint8_t* udp = ip + 20;
    udp[0] = 0x15;
    udp[1] = 0xb3;
    udp[2] = static_cast<uint8_t>(port >> 8);
    udp[3] = static_cast<uint8_t>(port);
    udp[5] = static_cast<uint8_t>(8 + payload.size());
    std::memcpy(udp + 8, payload.data(), payload.size());
    // The pseudo-header sum holds the protocol, the UDP length and both addresses taken from the
    // finished IP header.
    uint32_t pseudo = IPPROTO_UDP + 8 + static_cast<uint32_t>(payload.size());
    for (int k = 12; k < 20; k += 2)
        pseudo += static_cast<uint32_t>(ip[k] << 8 | ip[k + 1]);
    uint16_t u = checksum(udp, 8 + payload.size(), pseudo);
    // A zero UDP checksum means none was computed, so a computed 0 is sent as its ones' complement
    // equivalent 0xffff.
    if (u == 0)
        u = 0xffff;
    udp[6] = static_cast<uint8_t>(u >> 8);
    udp[7] = static_cast<uint8_t>(u);
    // The tag goes in after the checksums are computed, which is possible because they cover only
    // the IP and UDP parts.
    if (tagged) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

bool sendFrames(const NetNamespace& ns, const std::string& card, const std::vector<std::vector<uint8_t>>& frames)
{
    bool ok = false;
    inNamespace(ns, [&] {
        const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        // Only the card index is given, so each frame goes out exactly as built, its own header
        // naming the addresses.
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex(card.c_str()));
        // ok turns false if any frame is not sent whole, yet the remaining frames are still sent;
        // a missing card makes every sendto fail.
        ok = true;
        for (const auto& f : frames)
            if (::sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                static_cast<ssize_t>(f.size()))
                ok = false;
        ::close(s);
    });
    return ok;
}

size_t floodSyns(const NetNamespace& ns, const std::string& card, const std::string& toMac,
                 const std::string& destination, size_t count, uint32_t seed)
{
    size_t sent = 0;
    inNamespace(ns, [&] {
        const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (s < 0)
            return;
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex(card.c_str()));
        to.sll_halen = 6;
        // 54 bytes hold Ethernet, a 20-byte IP header and a 20-byte TCP header; bytes set before
        // the loop stay the same in every frame.
        uint8_t f[54] = {};
        unsigned m[6];
        std::sscanf(toMac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
        for (int i = 0; i < 6; ++i)
            to.sll_addr[i] = f[i] = static_cast<uint8_t>(m[i]);
        f[6] = 0x02; // a station's own MAC, the same for every frame
        f[11] = 0x66;
        f[12] = 0x08;
        uint8_t* ip = f + 14;
        ip[0] = 0x45;
        ip[3] = 40;
        // The IP header gets the don't-fragment bit, and the TCP header a data offset of five
        // words, the SYN flag and a nonzero window.
        ip[6] = 0x40;
        ip[8] = 64;
        ip[9] = IPPROTO_TCP;
        inet_pton(AF_INET, destination.c_str(), ip + 16);
        uint8_t* tcp = ip + 20;
        tcp[2] = 0;
        tcp[3] = 80;
        tcp[12] = 0x50;
        tcp[13] = 0x02;
        tcp[14] = 0xff;
        // The same seed yields the same run of source addresses and sequence numbers, since each
        // frame takes one step of a linear congruential generator.
        uint32_t state = 0x2545F491u ^ (seed * 2654435761u);
        for (size_t i = 0; i < count; ++i) {
            state = state * 1664525u + 1013904223u;
            std::memcpy(ip + 12, &state, 4);
            // The source port is the frame's index, wrapping after 65536 frames.
            tcp[0] = static_cast<uint8_t>(i >> 8);
            tcp[1] = static_cast<uint8_t>(i);
            std::memcpy(tcp + 4, &state, 4);
            // Both checksum fields are zeroed before summing, as their old values would otherwise
            // be added in.
            ip[10] = ip[11] = 0;
            const uint16_t h = checksum(ip, 20);
            ip[10] = static_cast<uint8_t>(h >> 8);
            ip[11] = static_cast<uint8_t>(h);
            tcp[16] = tcp[17] = 0;
            uint32_t pseudo = IPPROTO_TCP + 20;
            for (int k = 12; k < 20; k += 2)
                pseudo += static_cast<uint32_t>(ip[k] << 8 | ip[k + 1]);
            const uint16_t t = checksum(tcp, 20, pseudo);
            tcp[16] = static_cast<uint8_t>(t >> 8);
            tcp[17] = static_cast<uint8_t>(t);
            // A full socket buffer only slows the sender down.
            while (::sendto(s, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                // Any other send error ends the flood, and the count of frames sent so far is
                // returned.
                if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
                    ::close(s);
                    return;
                }
                std::this_thread::yield();
            }
            ++sent;
        }
        ::close(s);
    });
    return sent;
}

bool HostProgram::start(NetNamespace& ns, const std::string& folder, const std::map<std::string, std::string>& env)
{
    // The host's stdout goes to host.out, which output() and command() read back; stdin is piped
    // so commands can be written to it.
    outFile_ = folder + "/host.out";
    kv::test::ChildProcess::Options options;
    options.env = env;
    options.pipeStdin = true;
    options.stdoutFile = outFile_;
    options.stderrFile = folder + "/host.err";
    // The host keeps only what the engine needs of root's powers (sys_nice:
    // its packet threads raise their priority).
    const std::string caps = "-all,+net_raw,+net_admin,+bpf,+sys_nice";
    return process_.start(ns.wrap({"setpriv", "--bounding-set", caps, "--inh-caps", caps,
                                   kv::test::binDir() + "/quorlen-host"}),
                          options);
}

std::string HostProgram::output() const
{
    // The whole file is reread on every call; a missing file gives an empty string.
    std::ifstream in(outFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool HostProgram::addTraffic(const std::string& client, unsigned long long& toClient,
                             unsigned long long& fromClient, std::string* answer)
{
    *answer = command("traffic " + client);
    unsigned long long to = 0, from = 0;
    // Only an answer of the form "ok 1 <to> <from>" adds to the running totals; otherwise the
    // totals stay as they were and *answer still holds the reply.
    if (std::sscanf(answer->c_str(), "ok 1 %llu %llu", &to, &from) != 2)
        return false;
    toClient += to;
    fromClient += from;
    return true;
}

std::string HostProgram::command(const std::string& line)
{
    if (!process_.writeStdin(line + "\n"))
        return {};
    std::string answer;
    // Answers are matched by count: the Nth line in the output beginning with "ok" or "error" is
    // taken as the reply to the Nth command, and answered_ is the number already taken.
    const size_t wanted = answered_ + 1;
    kv::test::waitFor([&] {
        // Only whole lines: the host may be writing the last one.
        std::string text = output();
        // With no newline at all, rfind gives npos, npos + 1 wraps to 0, and all the text is
        // dropped.
        text.erase(text.rfind('\n') + 1);
        std::istringstream in(text);
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("ok", 0) == 0 || l.rfind("error", 0) == 0)
                if (++n == wanted) {
                    answer = l;
                    return true;
                }
        return false;
    }, std::chrono::seconds(10));
    // With no answer within 10 seconds an empty string is returned and answered_ is left
    // unchanged.
    if (!answer.empty())
        answered_ = wanted;
    return answer;
}

bool openEngine(Venue& venue, HostProgram& host, const std::string& folder, std::string* why)
{
    if (venue.twin().empty()) {
        *why = "the LAN card has no twin";
        return false;
    }
    // The ids are taken before the host starts, so that waitUntilHeld can tell when both programs
    // have been replaced.
    const auto passIds = venue.programIds();
    if (!host.start(venue.gateway, folder)) {
        *why = "quorlen-host did not start";
        return false;
    }
    // The engine is opened on the card's MAC and the gateway's LAN address, and only the exact
    // reply "ok 1" counts as success.
    const std::string opened = host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1");
    if (opened != "ok 1") {
        *why = "open: " + opened;
        return false;
    }
    // The twin gets its carrier when the engine opens it, and the card holds
    // once both programs were replaced by the intercepting ones.
    if (!venue.waitUntilHeld(passIds)) {
        *why = "the engine does not hold the card:\n" + host.output();
        return false;
    }
    return true;
}

} // namespace quorlen::test
