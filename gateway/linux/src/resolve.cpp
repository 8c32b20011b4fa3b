/*
 * Finds the MAC of an IPv4 neighbour in up to three steps: the kernel's neighbour table through
 * netlink; for one of our own addresses, the MAC of the link holding it; and for an on-link
 * address with no gateway, an ARP exchange on a packet socket bound to the route's output link.
 * Each netlink helper opens its own socket, so resolveNeighbour keeps no state between calls. The
 * ARP socket lives only for one askArp call. Addresses stay in network order throughout; only the
 * ARP header's numeric fields go through htons.
 */
#include "resolve.h"

#include "rtnetlink.h"

#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlen {
namespace {

#pragma pack(push, 1)
// The ARP payload for Ethernet and IPv4 as it follows the link-layer header, packed so each 4-byte
// address sits right after its 6-byte MAC, 28 bytes in all.
struct ArpPacket {
    uint16_t hardware;
    uint16_t protocol;
    uint8_t hardwareLength;
    uint8_t protocolLength;
    uint16_t operation;
    uint8_t senderMac[6];
    uint32_t senderAddress;
    uint8_t targetMac[6];
    uint32_t targetAddress;
};
#pragma pack(pop)
static_assert(sizeof(ArpPacket) == 28);

// Neighbour states whose MAC the table lookup accepts; entries in any other state are passed over,
// so resolveNeighbour goes on to route lookup and ARP.
constexpr uint16_t kUsable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

// Scans a full dump of the IPv4 neighbour table on every link and takes the first entry for the
// address that has a 6-byte MAC in a usable state; false when the dump fails or nothing matches.
bool fromTable(uint32_t addressN, uint8_t* macOut)
{
    std::vector<netlink::Neighbour> table;
    if (!netlink::listNeighbours(table))
        return false;
    for (const auto& n : table)
        if (n.addressN == addressN && n.hasMac && (n.state & kUsable)) {
            std::memcpy(macOut, n.mac.data(), 6);
            return true;
        }
    return false;
}

bool askArp(const netlink::Link& link, uint32_t sourceN, uint32_t addressN, uint8_t* macOut,
            std::chrono::milliseconds wait)
{
    // SOCK_DGRAM lets the kernel add and strip the Ethernet header, so only ArpPacket is sent and
    // received; nonblocking so the inner recv loop ends on an empty queue instead of waiting.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP));
    if (fd < 0)
        return false;
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ARP);
    addr.sll_ifindex = link.index;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return false;
    }
    ArpPacket request{};
    request.hardware = htons(ARPHRD_ETHER);
    request.protocol = htons(ETH_P_IP);
    request.hardwareLength = 6;
    request.protocolLength = 4;
    request.operation = htons(ARPOP_REQUEST);
    std::memcpy(request.senderMac, link.mac.data(), 6);
    request.senderAddress = sourceN;
    request.targetAddress = addressN;
    // The request goes to the broadcast MAC on the same link; its targetMac stays zero.
    sockaddr_ll to = addr;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    // A request goes out at the start and again every wait/3 until the deadline: for 1000 ms at
    // about 0, 333, 666 and 999 ms. Below 3 ms, resend is zero and nextSend falls at the deadline,
    // so only one request is sent.
    const auto resend = wait / 3;
    auto nextSend = Clock::now();
    bool found = false;
    while (!found) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        if (now >= nextSend) {
            ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            nextSend = now + (resend.count() > 0 ? resend : wait);
        }
        const auto until = std::min(deadline, nextSend);
        // Sleeps until the next resend or the deadline, whichever comes first; the added
        // millisecond keeps a sub-millisecond remainder from becoming a zero timeout that would
        // spin.
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            continue;
        ArpPacket reply{};
        ssize_t n;
        // Drains every queued datagram until recv fails on the empty queue; only a well-formed
        // reply from the asked address is taken, and other ARP traffic read here is ignored.
        while ((n = ::recv(fd, &reply, sizeof reply, 0)) >= 0) {
            if (static_cast<size_t>(n) >= sizeof reply && reply.operation == htons(ARPOP_REPLY) &&
                reply.protocol == htons(ETH_P_IP) && reply.hardwareLength == 6 &&
                reply.senderAddress == addressN) {
                std::memcpy(macOut, reply.senderMac, 6);
                found = true;
                break;
            }
        }
    }
    ::close(fd);
    return found;
}

} // namespace

bool resolveNeighbour(uint32_t addressN, uint8_t* macOut, std::chrono::milliseconds wait)
{
    // Zero and the limited broadcast address are refused before any netlink request is made.
    if (!macOut || addressN == 0 || addressN == 0xffffffffu)
        return false;
    if (fromTable(addressN, macOut))
        return true;
    netlink::Route route;
    if (!netlink::lookupRoute(addressN, route))
        return false;
    std::vector<netlink::Address> addresses;
    if (route.type == RTN_LOCAL) {
        // One of our own addresses: the MAC of the link that holds it.
        netlink::listAddresses(0, addresses);
        for (const auto& a : addresses) {
            netlink::Link link;
            if (a.addressN == addressN && netlink::findLink(a.index, link) && link.hasMac) {
                std::memcpy(macOut, link.mac.data(), 6);
                return true;
            }
        }
        return false;
    }
    // Only a direct unicast route with an output link qualifies; a route with a gateway means the
    // address is not on a local link.
    if (route.type != RTN_UNICAST || route.gatewayN != 0 || !route.outputIndex)
        return false;
    netlink::Link link;
    if (!netlink::findLink(route.outputIndex, link) || !link.hasMac)
        return false;
    // The ARP sender address is the route's preferred source, else the first IPv4 address listed
    // on the output link, else zero.
    uint32_t source = route.preferredSourceN;
    if (!source && netlink::listAddresses(link.index, addresses) && !addresses.empty())
        source = addresses.front().addressN;
    return askArp(link, source, addressN, macOut, wait);
}

} // namespace quorlen
