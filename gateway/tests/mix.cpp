/*
 * Fills an engine with venue-like state (authorised clients, white lists, port rules, a log
 * redirect range and portal records for unauthorised clients), then generates a reproducible frame
 * list from a small xorshift generator. Each frame's kind comes from a roll of 0..99 against fixed
 * cumulative thresholds. Its addresses come from the same client and stranger helpers used to fill
 * the tables, so the frames meet the state just populated.
 */
#include "mix.h"

#include <arpa/inet.h>

namespace qt {

namespace {

uint32_t clientAddress(int i) { return htonl(0x0A010000u + 2 + uint32_t(i)); }
uint32_t strangerAddress(int i) { return htonl(0x0A020000u + 2 + uint32_t(i)); }

// Xorshift with shifts 13, 17, 5, so a fixed seed yields the same frame list every run. A zero
// state stays zero: with seed 0 every roll is 0 and every frame is a download to client 0.
struct Rng32 {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Modulo maps a draw into 0..n-1; n must be positive, so sizes.clients has to be at least 1.
    int below(int n) { return int(next() % uint32_t(n)); }
};

} // namespace

std::vector<MixFrame> buildMix(quorlen::Engine& e, const MixSizes& sizes, uint32_t seed)
{
    using namespace quorlen;
    // Read once; the gateway-traffic frames below keep this value even if the engine's address
    // changes later.
    const uint32_t gateway = e.gatewayAddress.load();
    for (int i = 0; i < sizes.clients; ++i)
        changeUserList(e, clientAddress(i), 0, 0, true);
    // Lists as a venue has them: a few white entries, rules and ranges.
    for (int i = 0; i < 8; ++i) {
        changeWhiteIpList(e, htonl(0x0A030000u + uint32_t(i)), true);
        changeRemoteWhiteIpList(e, htonl(0x08080800u + uint32_t(i)), true);
        const Mac m{0x02, 0xee, 0, 0, 0, uint8_t(i)};
        changeWhiteMacList(e, m.data(), true);
        changePortRuleList(e, htonl(0xCB007100u + uint32_t(i) * 256), htonl(0xCB0071FFu + uint32_t(i) * 256),
                           htons(1), htons(1023), true);
    }
    changeLogRedirectList(e, 0x0A020000u, 0x0A02FFFFu, 8000, true);
    // Portal records of clients that are not authorised.
    {
        // Records are added under the portal lock. Record i holds stranger address i % 500 and
        // source port 30000 + i, so the first 500 records match the stranger SYNs generated later.
        std::lock_guard lock(e.portalLock);
        for (int i = 0; i < sizes.portalRecords; ++i)
            e.portalConnections.add(PortalConnection{strangerAddress(i % 500),
                                                     htons(uint16_t(30000 + i)), htons(8000),
                                                     htonl(0x5DB8D800u + uint32_t(i % 200)),
                                                     htons(80), 1 << 30},
                                    false);
    }

    Rng32 rng{seed};
    std::vector<MixFrame> out;
    out.reserve(size_t(sizes.frames));
    for (int n = 0; n < sizes.frames; ++n) {
        // Thresholds on pick: 0-44 download, 45-69 ACK, 70-72 GET, 73-80 UDP, 81-82 ICMP, 83-87
        // ARP or IPv6, 88-94 unauthorised SYN, 95-99 gateway traffic. These three draws happen for
        // every frame in this order, so adding a draw changes every later frame.
        const int pick = rng.below(100);
        const int c = rng.below(sizes.clients);
        const uint32_t remote = htonl(0x5DB8D800u + uint32_t(rng.below(200)));
        FrameFields s;
        s.src = clientAddress(c);
        s.dst = remote;
        s.srcPort = uint16_t(40000 + rng.below(20000));
        s.dstPort = 443;
        uint32_t dir = kFromWire;
        if (pick < 45) { // download
            s.srcMac = kGatewayMac;
            s.dstMac = kClientMac;
            // Swapping turns the client-to-remote template around: the client's random port
            // becomes the destination and 443 the source.
            std::swap(s.src, s.dst);
            std::swap(s.srcPort, s.dstPort);
            s.payload = 1460;
            dir = kToAdapter;
        } else if (pick < 70) { // ACK
            s.tcpFlags = 0x10;
            s.frameLength = 60;
        } else if (pick < 73) { // GET
            s.dstPort = 80;
            s.payloadText = "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n"
                            "User-Agent: bench\r\nAccept: */*\r\n\r\n";
        } else if (pick < 81) { // UDP
            s.protocol = kProtoUdp;
            s.dstPort = pick < 77 ? 53 : 443;
            s.payload = pick < 77 ? 40 : 1200;
        } else if (pick < 83) { // ICMP
            s.protocol = kProtoIcmp;
            s.payload = 56;
        } else if (pick < 88) { // ARP / IPv6
            s.etherType = pick < 86 ? 0x0806 : 0x86dd;
            s.frameLength = 60;
        } else if (pick < 95) { // SYN of a client that is not authorised
            const int i = rng.below(500);
            s.src = strangerAddress(i);
            s.srcPort = uint16_t(30000 + i); // some of them have portal records
            s.dstPort = 80;
            s.tcpFlags = 0x02;
        } else { // the gateway's own traffic
            // Rolls 95-97 are client frames to the gateway on port 8000; 98-99 are the gateway's
            // own frames to the client.
            if (pick < 98) {
                s.dst = gateway;
                s.dstPort = 8000;
            } else {
                s.srcMac = kGatewayMac;
                s.dstMac = kClientMac;
                s.src = gateway;
                s.dst = clientAddress(c);
                s.srcPort = 8000;
                s.dstPort = 50000;
                s.payload = 600;
                dir = kToAdapter;
            }
        }
        out.push_back(MixFrame{buildFrame(s), dir});
    }
    return out;
}

} // namespace qt
