// The measuring programs' shared helpers (see measure_support.h).

#include "measure_support.h"

#include "kv/test/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace quorlen::test {

// Bound sockets get a forced receive buffer and connected ones a forced send buffer; the FORCE
// options can exceed the system's buffer limits but need CAP_NET_ADMIN.
int udpSocket(const std::string& address, uint16_t port, bool bound, int bufferBytes)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (bufferBytes > 0)
        ::setsockopt(s, SOL_SOCKET, bound ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &bufferBytes, sizeof bufferBytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int rc = bound ? ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a)
                         : ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // On a failed bind or connect the socket is closed, so the caller gets only -1 and no open
    // descriptor.
    if (rc == 0)
        return s;
    ::close(s);
    return -1;
}

void receiveDatagrams(int s, size_t bufferBytes, const std::atomic<bool>& sending,
                      const std::function<void(const char*, size_t)>& take)
{
    constexpr int kBatch = 64;
    // Each of the 64 messages has its own slot of bufferBytes; with 2048 that is 131072 bytes in
    // all, and a longer datagram is cut to its slot.
    std::vector<char> data(kBatch * bufferBytes);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {data.data() + size_t(i) * bufferBytes, bufferBytes};
        // Zeroed headers leave msg_name null, so the senders' addresses are not collected.
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        pollfd p{s, POLLIN, 0};
        // A timeout or poll error ends the loop only once sending is false, so datagrams still
        // queued after the sender stops are drained first.
        if (::poll(&p, 1, 300) <= 0) {
            if (!sending)
                break;
            continue;
        }
        // MSG_DONTWAIT takes at most 64 queued datagrams without blocking; on error n is -1 and
        // nothing is handed on.
        const int n = ::recvmmsg(s, msgs, kBatch, MSG_DONTWAIT, nullptr);
        // The slots are reused by the next batch, so take must copy anything it keeps.
        for (int i = 0; i < n; ++i)
            take(data.data() + size_t(i) * bufferBytes, msgs[i].msg_len);
    }
}

/// The kernel's masquerading on the uplink's twin (and its forwarding) on
/// or off.
bool masquerade(Venue& venue, const std::string& twin, bool on, std::string* out)
{
    std::string text;
    // Steps joined by && stop at the first failure. Turning it off deletes the whole qmeasure
    // table, including its masquerade rule.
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
    // Any failing step stops the sequence, and its shell output becomes the reason.
    if (Venue::sh(venue.uplink, "ip route del 10.77.0.0/24 && ethtool -K eth0 tso off gso off >/dev/null", &out) != 0 ||
        Venue::sh(venue.gateway, std::string("ip link set uplink0 address ") + kUplinkMac, &out) != 0 ||
        venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "prepare", "uplink0"}, &out) != 0 ||
        (!venue.cardGro && Venue::sh(venue.gateway, "ethtool -K uplink0 gro off >/dev/null", &out) != 0)) {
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

} // namespace quorlen::test
