// Address translation: the tables and both directions of a frame, called
// directly with crafted frames on a test clock, and the engine switching
// translation on and off over the in-memory layer with a test uplink.

#include "frames.h"
#include "memory_layer.h"
#include "nat.h"
#include "nat_control.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

using namespace qt;
using quorlen::FrameView;
using quorlen::NatTables;

namespace {

// kExternal is the uplink address: SetUp registers it as the tables' own address and run passes it
// as the translation source.
const uint32_t kClientA = ip("10.77.0.11");
const uint32_t kClientB = ip("10.77.0.12");
const uint32_t kServer = ip("198.51.100.7");
const uint32_t kExternal = ip("203.0.113.5");
const uint32_t kDns = ip("192.0.2.53");

// Big-endian 16-bit read and write at a byte offset of the frame with no bounds check; callers
// pass offsets inside the built frame.
uint16_t get16(const std::vector<uint8_t>& f, size_t at) { return uint16_t(f[at] << 8 | f[at + 1]); }
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v)
{
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

// Millisecond clock the tables read through fn(). The lambda captures this, so a Clock must
// outlive every table built from it. advance(s) adds s * 1000 ms.
struct Clock {
    std::atomic<int64_t> ms{1'000'000};
    quorlen::NatClock fn() { return [this] { return ms.load(); }; }
    void advance(int64_t seconds) { ms += seconds * 1000; }
};

/// Sets every checksum of a hand-made frame through the engine's own code;
/// the tests check results with the independent verifier.
std::vector<uint8_t> sealed(std::vector<uint8_t> f)
{
    // The frame must parse as IPv4 for updateChecksums to reach its headers; the bytes are edited
    // in place through the view and the copy is returned.
    FrameView v;
    EXPECT_EQ(quorlen::parseFrame(f.data(), uint32_t(f.size()), v), quorlen::FrameKind::Ipv4);
    quorlen::updateChecksums(v);
    return f;
}

// Default flags 0x18 are PSH and ACK, a mid-connection segment; tests pass 0x02 for SYN, 0x12 for
// SYN-ACK and 0x10 for a bare ACK.
FrameFields tcp(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort, uint8_t flags = 0x18)
{
    FrameFields s;
    s.src = src;
    s.srcPort = srcPort;
    s.dst = dst;
    s.dstPort = dstPort;
    s.tcpFlags = flags;
    return s;
}

FrameFields udp(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort, size_t payload = 12)
{
    // Reuses the address and port fields of tcp, then switches the protocol and payload length.
    FrameFields s = tcp(src, srcPort, dst, dstPort);
    s.protocol = quorlen::kProtoUdp;
    s.payload = payload;
    return s;
}

/// An ICMP message of @p type with identifier @p id and @p body after the
/// 8-byte header.
std::vector<uint8_t> icmp(uint32_t src, uint32_t dst, uint8_t type, uint16_t id,
                          const std::vector<uint8_t>& body = {})
{
    FrameFields s;
    s.src = src;
    s.dst = dst;
    s.protocol = quorlen::kProtoIcmp;
    // The identifier travels in srcPort; tests read it back at offset 38.
    s.srcPort = id;
    s.payload = body.size();
    auto f = buildFrame(s);
    // Offset 34 is the first ICMP byte after the 14-byte Ethernet and 20-byte IP headers. The body
    // starts at 42, after the 8-byte ICMP header, and fits because payload was sized to it.
    // Sealing recomputes the checksums after these edits.
    f[34] = type;
    std::copy(body.begin(), body.end(), f.begin() + 42);
    return sealed(f);
}

/// A PPTP GRE frame (enhanced GRE, version 1) carrying @p callId.
std::vector<uint8_t> gre(uint32_t src, uint32_t dst, uint16_t callId)
{
    FrameFields s;
    s.src = src;
    s.dst = dst;
    s.protocol = quorlen::kProtoGre;
    s.payload = 16;
    auto f = buildFrame(s);
    // The GRE header starts at offset 34 with flags and version, then protocol type 0x880b and
    // payload length 0, then the call ID at 40 that translation rewrites.
    put16(f, 34, 0x3001); // key present, version 1
    put16(f, 36, 0x880b);
    put16(f, 38, 0);
    put16(f, 40, callId);
    return sealed(f);
}

/// A PPTP control message of @p type, with @p callId at payload bytes 12..13
/// and @p peerCallId at 14..15.
std::vector<uint8_t> pptp(uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort, uint16_t type,
                          uint16_t callId, uint16_t peerCallId)
{
    FrameFields s = tcp(src, srcPort, dst, dstPort);
    s.payload = 32;
    auto f = buildFrame(s);
    // 54 is the TCP payload offset with option-free IP and TCP headers. The payload is zeroed so
    // only these fields are set: length 32, message type 1, control type at +8, and call IDs at
    // +12 and +14.
    const size_t p = 14 + 20 + 20;
    std::fill(f.begin() + p, f.end(), 0);
    put16(f, p + 0, 32);
    put16(f, p + 2, 1);
    put16(f, p + 8, type);
    put16(f, p + 12, callId);
    put16(f, p + 14, peerCallId);
    return sealed(f);
}

class NatTableTest : public ::testing::Test {
protected:
    Clock clock;
    // Member order matters: clock is constructed before tables, which capture its fn.
    NatTables tables{clock.fn()};
    // Read on every run call, so a test can change it midway; 0 switches query redirection off.
    uint32_t dnsServer = kDns;

    /// Runs a frame through translation; the verdict, and the frame as it left.
    bool run(std::vector<uint8_t>& f, uint32_t direction, uint32_t external = kExternal)
    {
        // Translation edits f in place through the view; the return value says whether the frame
        // may go on.
        FrameView v;
        EXPECT_EQ(quorlen::parseFrame(f.data(), uint32_t(f.size()), v), quorlen::FrameKind::Ipv4);
        return quorlen::translateFrame(tables, v, direction, external, dnsServer);
    }
    // out and in take the frame by value and return the translated copy. They fail the test if
    // translation refuses the frame or leaves a bad checksum.
    std::vector<uint8_t> out(std::vector<uint8_t> f)
    {
        EXPECT_TRUE(run(f, quorlen::kToAdapter));
        EXPECT_TRUE(checksumsValid(f));
        return f;
    }
    std::vector<uint8_t> in(std::vector<uint8_t> f)
    {
        EXPECT_TRUE(run(f, quorlen::kFromWire));
        EXPECT_TRUE(checksumsValid(f));
        return f;
    }
    /// True when an arriving frame is dropped.
    bool dropped(std::vector<uint8_t> f) { return !run(f, quorlen::kFromWire); }

    void SetUp() override
    {
        // Registers kExternal as the gateway's only own address; tests rely on it for frames sent
        // to or from the gateway.
        tables.ownAddresses[0] = kExternal;
        tables.ownCount = 1;
    }
};

TEST_F(NatTableTest, SameSourcePortFromTwoClientsGetsTwoPortsAndAnswersGoBack)
{
    // Both SYNs use source port 40000, so the second cannot keep it; ports are handed out in order
    // from 10000.
    auto a = out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)));
    auto b = out(buildFrame(tcp(kClientB, 40000, kServer, 80, 0x02)));
    EXPECT_EQ(srcOf(a), kExternal);
    EXPECT_EQ(srcOf(b), kExternal);
    EXPECT_EQ(srcPortOf(a), 10000);
    EXPECT_EQ(srcPortOf(b), 10001);

    // Replies are checked in reverse order of creation, so the lookup must go by external port,
    // not by recency.
    for (auto [port, client] : {std::pair{uint16_t(10001), kClientB}, std::pair{uint16_t(10000), kClientA}}) {
        auto reply = in(buildFrame(tcp(kServer, 80, kExternal, port, 0x12)));
        EXPECT_EQ(dstOf(reply), client);
        EXPECT_EQ(dstPortOf(reply), 40000);
    }
    // A later segment of A's connection keeps its port.
    EXPECT_EQ(srcPortOf(out(buildFrame(tcp(kClientA, 40000, kServer, 80)))), 10000);
}

TEST_F(NatTableTest, TcpAnswersMustComeFromTheRemotePortToo)
{
    out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)));
    // The port is also an ephemeral port of the gateway's own stack: a frame
    // from another port of the same host is not the client's.
    auto other = in(buildFrame(tcp(kServer, 443, kExternal, 10000, 0x12)));
    // The frame still passes (in asserts true) but reaches the gateway unchanged, because the
    // entry also keys on the remote host and port.
    EXPECT_EQ(dstOf(other), kExternal);
    EXPECT_EQ(dstPortOf(other), 10000);
    auto fromElsewhere = in(buildFrame(tcp(ip("198.51.100.8"), 80, kExternal, 10000, 0x12)));
    EXPECT_EQ(dstOf(fromElsewhere), kExternal);
}

TEST_F(NatTableTest, ArrivingFramesReachTheLanOnlyThroughAnEntry)
{
    out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)));
    // Sent straight to a client's private address, or anywhere but the
    // gateway, without an entry: dropped, never routed on into the LAN.
    EXPECT_TRUE(dropped(buildFrame(tcp(kServer, 80, kClientA, 40000, 0x12))));
    EXPECT_TRUE(dropped(buildFrame(udp(kServer, 9999, kClientB, 5000))));
    EXPECT_TRUE(dropped(icmp(kServer, kClientA, 8, 1)));
    EXPECT_TRUE(dropped(gre(kServer, kClientA, 5)));
    // For the gateway itself: its address, broadcasts, multicasts, DHCP.
    EXPECT_FALSE(dropped(buildFrame(tcp(kServer, 80, kExternal, 33000, 0x12))));
    EXPECT_FALSE(dropped(buildFrame(udp(kServer, 9999, ip("255.255.255.255"), 5000))));
    EXPECT_FALSE(dropped(buildFrame(udp(kServer, 9999, ip("224.0.0.251"), 5353))));
    EXPECT_FALSE(dropped(buildFrame(udp(ip("203.0.113.1"), 67, ip("203.0.113.66"), 68))));
}

TEST_F(NatTableTest, NewSynReplacesTheEntryAndItsPort)
{
    EXPECT_EQ(srcPortOf(out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)))), 10000);
    // An ECN SYN is a SYN too.
    EXPECT_EQ(srcPortOf(out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0xc2)))), 10001);
    // The table is inspected directly, so its lock is held. A count of 1 and an empty port 10000
    // show the old entry was removed, not kept beside the new one.
    std::lock_guard lock(tables.tcp.lock);
    EXPECT_EQ(tables.tcp.count(), 1u);
    EXPECT_EQ(tables.tcp.atPort(htons(10000)), nullptr);
}

TEST_F(NatTableTest, FramesThatCannotBeTranslatedAreDropped)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        uint32_t external;
    } cases[] = {
        {"TCP segment without a connection", buildFrame(tcp(kClientA, 40001, kServer, 80)), kExternal},
        {"protocol without translation", [] {
             FrameFields s;
             s.src = kClientA;
             s.dst = kServer;
             s.protocol = 50;
             s.payload = 20;
             return buildFrame(s);
         }(), kExternal},
        {"uplink without an address", buildFrame(udp(kClientA, 5000, kServer, 9999)), 0},
    };
    for (auto& c : cases) {
        auto f = c.frame;
        // An external address of 0 stands for an uplink that has none; a UDP frame that would
        // otherwise pass is refused.
        EXPECT_FALSE(run(f, quorlen::kToAdapter, c.external)) << c.what;
    }
    // The gateway's own frames keep their source.
    auto own = buildFrame(tcp(kExternal, 33000, kServer, 80));
    EXPECT_TRUE(run(own, quorlen::kToAdapter));
    // Comparing with a freshly built copy shows not one byte changed, checksums included.
    EXPECT_EQ(own, buildFrame(tcp(kExternal, 33000, kServer, 80)));
}

TEST_F(NatTableTest, PortCursorStartsAt10000AndWrapsAfter65535)
{
    // A standalone UDP table with its own lock. Ports given to and returned by add and atPort are
    // in network order, hence htons and ntohs.
    quorlen::NatTable t(quorlen::NatKind::Udp, clock.fn(), 100000);
    std::lock_guard lock(t.lock);
    EXPECT_EQ(ntohs(t.add(kClientA, 1, kServer, 2, kExternal)->port), 10000);
    // Each further add uses a distinct client source port until all kNatPortCount ports are
    // filled. Port 65535 being taken shows the range runs from 10000 through 65535.
    for (uint32_t i = 1; i < quorlen::kNatPortCount; ++i)
        ASSERT_NE(t.add(kClientA, htons(uint16_t(i)), kServer, 2, kExternal), nullptr);
    EXPECT_EQ(t.count(), quorlen::kNatPortCount);
    EXPECT_NE(t.atPort(htons(65535)), nullptr);
    // Every port taken by the one client: nothing more.
    EXPECT_EQ(t.add(kClientA, 7, kServer, 3, kExternal), nullptr);
    t.remove(t.atPort(htons(10005)));
    t.remove(t.atPort(htons(10002)));
    // The search goes on after 65535 from 10000: the first free port is 10002.
    EXPECT_EQ(ntohs(t.add(kClientA, 8, kServer, 3, kExternal)->port), 10002);
    // After 10002 the search moves on and finds 10005, the only other free port.
    EXPECT_EQ(ntohs(t.add(kClientA, 9, kServer, 3, kExternal)->port), 10005);
}

TEST_F(NatTableTest, NoFreePortDropsTheFrameOfTheClientHoldingMost)
{
    // Fourteen clients share every port.
    {
        std::lock_guard lock(tables.udp.lock);
        for (uint32_t i = 0; i < quorlen::kNatPortCount; ++i)
            ASSERT_NE(tables.udp.add(htonl(ntohl(kClientA) + i % 14), htons(uint16_t(20000 + i / 14)), kServer,
                                     htons(9), kExternal),
                      nullptr);
    }
    auto full = buildFrame(udp(kClientA, 5000, kServer, 9999));
    // kClientA's new flow finds no free port, and as a client holding the most it is refused.
    EXPECT_FALSE(run(full, quorlen::kToAdapter));
    // A client holding nothing still gets a port: the one holding most gives
    // up its least recently used entry.
    const uint32_t newcomer = ip("10.77.0.200");
    auto fresh = out(buildFrame(udp(newcomer, 5000, kServer, 9999)));
    EXPECT_EQ(srcOf(fresh), kExternal);
    std::lock_guard lock(tables.udp.lock);
    // Eviction keeps the total at kNatPortCount: one entry goes out and the newcomer's comes in.
    EXPECT_EQ(tables.udp.count(), quorlen::kNatPortCount);
    EXPECT_EQ(tables.udp.countOf(newcomer), 1u);
}

TEST_F(NatTableTest, OneClientIsCappedAndLosesItsLeastRecentlyUsedEntry)
{
    // Source ports 20000 onward fill kClientA's cap exactly, oldest first.
    for (uint32_t i = 0; i < quorlen::kNatEntriesPerClient; ++i)
        out(buildFrame(udp(kClientA, uint16_t(20000 + i), kServer, 9999)));
    // The first entry is used again, so the second is the oldest.
    out(buildFrame(udp(kClientA, 20000, kServer, 9999)));
    out(buildFrame(udp(kClientA, 1234, kServer, 9999)));
    std::lock_guard lock(tables.udp.lock);
    EXPECT_EQ(tables.udp.countOf(kClientA), quorlen::kNatEntriesPerClient);
    // Entry 20000 survives because it was refreshed; 20001, the least recently used, made room for
    // port 1234.
    EXPECT_NE(tables.udp.findOutgoing(kClientA, htons(20000), kServer, htons(9999)), nullptr);
    EXPECT_EQ(tables.udp.findOutgoing(kClientA, htons(20001), kServer, htons(9999)), nullptr);
}

TEST_F(NatTableTest, DnsQueriesGoToTheConfiguredServerAndAnswersComeFromTheAskedOne)
{
    const uint32_t asked1 = ip("8.8.8.8"), asked2 = ip("1.1.1.1");
    auto q1 = out(buildFrame(udp(kClientA, 5353, asked1, 53)));
    auto q2 = out(buildFrame(udp(kClientA, 5353, asked2, 53)));
    EXPECT_EQ(dstOf(q1), kDns);
    EXPECT_EQ(dstOf(q2), kDns);
    // Different asked servers give different entries, even though both queries leave for the same
    // DNS server.
    EXPECT_NE(srcPortOf(q1), srcPortOf(q2));
    // Every answer comes from kDns, so only the port tells which asked server to restore as the
    // source. Reverse order again rules out recency.
    for (auto [port, asked] : {std::pair{srcPortOf(q2), asked2}, std::pair{srcPortOf(q1), asked1}}) {
        auto answer = in(buildFrame(udp(kDns, 53, kExternal, port, 40)));
        EXPECT_EQ(srcOf(answer), asked);
        EXPECT_EQ(dstOf(answer), kClientA);
        EXPECT_EQ(dstPortOf(answer), 5353);
    }
    // DNS server 0: queries keep their destination.
    dnsServer = 0;
    auto plain = out(buildFrame(udp(kClientB, 5353, asked1, 53)));
    EXPECT_EQ(dstOf(plain), asked1);
    // With redirection off, the answer comes from the asked server itself and its source stays as
    // it is.
    auto answer = in(buildFrame(udp(asked1, 53, kExternal, srcPortOf(plain), 40)));
    EXPECT_EQ(srcOf(answer), asked1);
    EXPECT_EQ(dstOf(answer), kClientB);
}

TEST_F(NatTableTest, EntriesExpireAfterTheirLifetimeSinceTheLastOutgoingFrame)
{
    auto dns = out(buildFrame(udp(kClientA, 5353, ip("8.8.8.8"), 53)));
    auto other = out(buildFrame(udp(kClientA, 5000, kServer, 9999)));
    auto conn = out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)));
    auto ping = out(icmp(kClientA, kServer, 8, 77));
    auto alive = [&](quorlen::NatTable& t, uint16_t port) {
        std::lock_guard lock(t.lock);
        return t.atPort(htons(port)) != nullptr;
    };
    struct Step {
        int64_t seconds;
        bool dns, udp, tcp, icmp;
    } steps[] = {{10, true, true, true, true},    {1, false, true, true, true},
                 {49, false, true, true, true},   {1, false, false, true, true},
                 {539, false, false, true, true}, {1, false, false, false, false}};
    // Steps are increments, so the cumulative times are 10, 11, 60, 61, 600 and 601 s. That means
    // DNS lives between 10 and 11 s, other UDP between 60 and 61 s, and TCP and ICMP between 600
    // and 601 s.
    int64_t at = 0;
    for (const auto& s : steps) {
        // Answers do not renew an entry.
        in(buildFrame(tcp(kServer, 80, kExternal, srcPortOf(conn), 0x10)));
        clock.advance(s.seconds);
        at += s.seconds;
        tables.expireAll();
        EXPECT_EQ(alive(tables.udp, srcPortOf(dns)), s.dns) << at << " s";
        EXPECT_EQ(alive(tables.udp, srcPortOf(other)), s.udp) << at << " s";
        EXPECT_EQ(alive(tables.tcp, srcPortOf(conn)), s.tcp) << at << " s";
        // The ICMP entry is found by the translated identifier the echo left with, read at offset
        // 38.
        EXPECT_EQ(alive(tables.icmp, get16(ping, 38)), s.icmp) << at << " s";
    }
    // An outgoing frame renews: used at 595 s of 600, alive 10 s later.
    auto again = out(buildFrame(tcp(kClientA, 41000, kServer, 80, 0x02)));
    clock.advance(595);
    // The entry is made at 601 s and refreshed 595 s later. Ten seconds after that it is 605 s old
    // but only 10 s idle, inside its 600 s lifetime.
    out(buildFrame(tcp(kClientA, 41000, kServer, 80)));
    clock.advance(10);
    tables.expireAll();
    EXPECT_TRUE(alive(tables.tcp, srcPortOf(again)));
}

TEST_F(NatTableTest, IcmpEchoAndErrorsAboutIt)
{
    auto request = out(icmp(kClientA, kServer, 8, 0x4242));
    // The identifier is allocated like a port, so the first ICMP entry gets 10000.
    const uint16_t id = get16(request, 38);
    EXPECT_EQ(id, 10000);
    EXPECT_EQ(srcOf(request), kExternal);
    auto reply = in(icmp(kServer, kExternal, 0, id));
    EXPECT_EQ(dstOf(reply), kClientA);
    EXPECT_EQ(get16(reply, 38), 0x4242);

    // Time exceeded from a router on the way, quoting the request as it left.
    const uint32_t router = ip("198.51.100.1");
    // The quote is the request's 20-byte IP header plus its first 8 ICMP bytes, taken after
    // translation, as a router would send them back.
    std::vector<uint8_t> quote(request.begin() + 14, request.begin() + 14 + 28);
    auto error = in(icmp(router, kExternal, 11, 0, quote));
    EXPECT_EQ(dstOf(error), kClientA);
    EXPECT_EQ(srcOf(error), router);
    // q is where the quoted IP header starts, after the Ethernet, outer IP and ICMP headers. The
    // quoted source sits at q + 12 and the quoted identifier at q + 24.
    const size_t q = 14 + 20 + 8;
    uint32_t quotedSrc;
    std::memcpy(&quotedSrc, &error[q + 12], 4);
    EXPECT_EQ(quotedSrc, kClientA);
    EXPECT_EQ(get16(error, q + 20 + 4), 0x4242);
    // The quoted header's checksum is whole again.
    uint32_t sum = 0;
    // One's-complement sum of the quoted header's ten 16-bit words, folded; a header with a
    // correct checksum sums to 0xffff.
    for (size_t i = 0; i < 20; i += 2)
        sum += get16(error, q + i);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);

    // An error about a TCP connection stays as it is.
    auto syn = out(buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)));
    std::vector<uint8_t> tcpQuote(syn.begin() + 14, syn.begin() + 14 + 28);
    auto unreachable = icmp(router, kExternal, 3, 0, tcpQuote);
    auto copy = in(unreachable);
    // Byte-for-byte equality: neither the outer nor the quoted headers were rewritten, and in()
    // still accepted the frame.
    EXPECT_EQ(copy, unreachable);
}

TEST_F(NatTableTest, PptpCallIdsAndGre)
{
    const uint16_t clientCall = 0x1111, serverCall = 0x2222;
    // The control connection's SYN to port 1723 creates the TCP entry, port 10000, that the
    // request then rides on.
    out(buildFrame(tcp(kClientA, 40000, kServer, 1723, 0x02)));
    auto request = out(pptp(kClientA, 40000, kServer, 1723, 7, clientCall, 0));
    const size_t p = 14 + 20 + 20;
    // The call ID at +12 is replaced with an ID from the GRE table; GRE and TCP allocate
    // separately, so both start at 10000.
    const uint16_t mapped = get16(request, p + 12);
    EXPECT_EQ(mapped, 10000); // the GRE table's first call ID
    EXPECT_EQ(srcPortOf(request), 10000);

    // The reply names our call ID as the peer's: the client gets its own back.
    auto reply = in(pptp(kServer, 1723, kExternal, 10000, 8, serverCall, mapped));
    EXPECT_EQ(dstOf(reply), kClientA);
    EXPECT_EQ(get16(reply, p + 14), clientCall);
    // The server's own call ID at +12 stays as the server set it.
    EXPECT_EQ(get16(reply, p + 12), serverCall);

    // GRE from the server carries our call ID; from the client the server's.
    auto down = in(gre(kServer, kExternal, mapped));
    EXPECT_EQ(dstOf(down), kClientA);
    EXPECT_EQ(get16(down, 40), clientCall);
    // The client already addresses the server by the server's call ID, so only the source address
    // changes.
    auto up = out(gre(kClientA, kServer, serverCall));
    EXPECT_EQ(srcOf(up), kExternal);
    EXPECT_EQ(get16(up, 40), serverCall);
    // GRE from another host with our call ID is not the client's.
    auto stray = in(gre(ip("198.51.100.99"), kExternal, mapped));
    // The GRE entry also keys on the server's address, so the stray frame goes unchanged to the
    // gateway.
    EXPECT_EQ(dstOf(stray), kExternal);
}

TEST_F(NatTableTest, MutatedFramesAreTranslatedWithinTheirBounds)
{
    std::vector<std::vector<uint8_t>> seeds = {
        buildFrame(tcp(kClientA, 40000, kServer, 80, 0x02)),
        pptp(kClientA, 40000, kServer, 1723, 7, 0x1111, 0),
        pptp(kServer, 1723, kExternal, 10000, 8, 0x2222, 10000),
        buildFrame(udp(kClientA, 5353, kServer, 53)),
        buildFrame(udp(kDns, 53, kExternal, 10000)),
        icmp(kClientA, kServer, 8, 9),
        icmp(ip("198.51.100.1"), kExternal, 3, 0, std::vector<uint8_t>(28, 0x45)),
        gre(kServer, kExternal, 10000),
    };
    // Entries for the seeds to find.
    out(buildFrame(tcp(kClientA, 40000, kServer, 1723, 0x02)));
    // Seeds 0, 1, 3 and 5 are outgoing, so sending them creates entries that the incoming seeds
    // and their mutants can match.
    for (size_t i : {0, 1, 3, 5})
        out(seeds[i]);
    uint32_t state = 12345;
    // Linear congruential generator with a fixed seed, so every run applies the same mutations.
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 200000; ++round) {
        // Each round copies a seed afresh, so truncations never pile up and f.size() - 14 stays
        // positive.
        auto f = seeds[next() % seeds.size()];
        const int flips = 1 + int(next() % 4);
        for (int k = 0; k < flips; ++k)
            f[14 + next() % (f.size() - 14)] = uint8_t(next());
        if (next() % 4 == 0)
            f.resize(14 + next() % (f.size() - 14 + 1));
        // Exactly the frame's bytes: a sanitizer sees any access past them.
        std::vector<uint8_t> exact(f);
        FrameView v;
        if (quorlen::parseFrame(exact.data(), uint32_t(exact.size()), v) != quorlen::FrameKind::Ipv4)
            continue;
        const uint32_t direction = next() % 2 ? quorlen::kToAdapter : quorlen::kFromWire;
        // Whatever translation does, it must not change the frame's length; exact is checked
        // against f only when translation altered it.
        if (quorlen::translateFrame(tables, v, direction, kExternal, dnsServer) && exact != f) {
            ASSERT_EQ(exact.size(), f.size());
        }
        // Expiry also runs every 5000 rounds, starting at round 0.
        if (round % 5000 == 0)
            tables.expireAll();
    }
}

// ---- the engine ----

/// An uplink whose addresses, changes and forwarding the test controls.
class FakeUplink final : public quorlen::UplinkSystem {
public:
    // Each Watch keeps its own copy of the uplink's change counter and compares it with the
    // current one. The counter, addresses and MAC belong to the uplink and are read under its
    // mutex.
    class Watch final : public quorlen::AddressWatch {
    public:
        // Like a real watch it reports the changes after it was opened, not
        // the addresses set before (a wake for those would race the start of
        // translation and count as a restart).
        explicit Watch(FakeUplink& u) : u_(u)
        {
            std::lock_guard lock(u_.mutex_);
            seen_ = u_.changes_;
        }
        // Returns false once stop is set and true on the first change since the last wake. It
        // re-checks at least every 10 ms because stop is only polled, not waited on.
        bool wait(quorlen::PacketEvent& stop) override
        {
            std::unique_lock lock(u_.mutex_);
            const uint64_t seen = seen_;
            for (;;) {
                if (stop.isSet())
                    return false;
                if (u_.changes_ != seen) {
                    seen_ = u_.changes_;
                    return true;
                }
                u_.changed_.wait_for(lock, std::chrono::milliseconds(10));
            }
        }

    private:
        FakeUplink& u_;
        uint64_t seen_ = 0;
    };

    // Dial-up fake with one peer entry, a matching run file and an always-alive process. It
    // reports link state only for its own interface name; tests fill in entry, interface and link.
    class Ras final : public quorlen::RasSystem {
    public:
        std::string entry, interface;
        quorlen::RasLinkState link;
        bool available() override { return true; }
        bool listPeers(std::vector<std::string>& n) override { n = {entry}; return true; }
        bool peerReadable(const std::string&) override { return true; }
        bool listRunFiles(std::vector<std::string>& n) override { n = {"ppp-" + entry + ".pid"}; return true; }
        bool readRunFile(const std::string&, std::string& pid, std::string& ifname) override
        {
            pid = "1";
            ifname = interface;
            return true;
        }
        bool processAlive(long) override { return true; }
        bool linkState(const std::string& n, quorlen::RasLinkState& out) override
        {
            if (n != interface)
                return false;
            out = link;
            return true;
        }
    };

    std::vector<uint32_t> addressesOf(const Mac& mac) override
    {
        std::lock_guard lock(mutex_);
        // Addresses are reported only for the MAC last given to setAddresses; any other MAC has
        // none.
        return mac == mac_ ? addresses_ : std::vector<uint32_t>{};
    }
    bool hasAddress(uint32_t a) override
    {
        std::lock_guard lock(mutex_);
        // The dial-up link's local address also counts as an uplink address, so the dial-up test's
        // external address is recognised.
        return std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end() || a == ras_.link.localN;
    }
    std::unique_ptr<quorlen::AddressWatch> watchAddresses() override
    {
        watches_.fetch_add(1);
        return std::make_unique<Watch>(*this);
    }
    // holders_ counts outstanding holds; tests expect 1 while translating and 0 after disabling.
    void holdForwarding() override { holders_.fetch_add(1); }
    void releaseForwarding() override { holders_.fetch_sub(1); }
    quorlen::RasSystem& ras() override { return ras_; }

    void setAddresses(const Mac& mac, std::vector<uint32_t> a)
    {
        {
            std::lock_guard lock(mutex_);
            mac_ = mac;
            addresses_ = std::move(a);
            // Each call bumps the change counter, even when the addresses are the same. Waiters
            // are notified only after the lock is released.
            ++changes_;
        }
        changed_.notify_all();
    }
    int holders() const { return holders_.load(); }
    int watches() const { return watches_.load(); }
    Ras& dialUp() { return ras_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Mac mac_{};
    std::vector<uint32_t> addresses_;
    uint64_t changes_ = 0;
    std::atomic<int> holders_{0}, watches_{0};
    Ras ras_;
};

const Mac kUplinkMac{0x02, 0, 0, 0, 0, 0x99};

class NatEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three adapters: the LAN with the gateway MAC, the wired uplink with kUplinkMac, and the
        // dial-up adapter, found by its name.
        lan = layer.addAdapter(kGatewayMac);
        wan = layer.addAdapter(kUplinkMac);
        dialUpAdapter = layer.addAdapter(Mac{}, quorlen::kDialUpAdapterName);
        // Set before the engine opens, so a watch opened later does not report it as a change.
        uplink.setAddresses(kUplinkMac, {kExternal});
        quorlen::EngineOptions o;
        o.layer = &layer;
        o.uplink = &uplink;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        engine = quorlen::openEngine(kGatewayMac.data(), ip("10.77.0.1"), [](const uint8_t*, uint32_t, uint32_t) {
            return 1;
        }, nullptr, o);
        ASSERT_NE(engine, nullptr);
        // Opening the engine intercepts the LAN; tests start only once that is visible.
        ASSERT_TRUE(kv::test::waitFor([&] { return layer.mode(lan) == quorlen::kModeIntercept; }));
    }
    void TearDown() override { quorlen::closeEngine(engine); }

    /// Waits until the uplink is intercepted with @p external as its address.
    bool translatingWith(uint32_t external)
    {
        // Requires both conditions: the uplink adapter intercepted and the engine holding the
        // expected external address.
        return kv::test::waitFor([&] {
            return layer.mode(wan) == quorlen::kModeIntercept && engine->externalAddress.load() == external;
        });
    }
    /// Sends a client's SYN out through the uplink; the frame that left.
    std::optional<std::vector<uint8_t>> leave(uint16_t port)
    {
        layer.clearCaptures();
        layer.inject(wan, quorlen::kToAdapter, buildFrame(tcp(kClientA, port, kServer, 80, 0x02)));
        std::optional<std::vector<uint8_t>> got;
        // Keeps the last frame seen leaving on the uplink; an empty result after 5 s means the SYN
        // never left.
        kv::test::waitFor([&] {
            for (auto& f : layer.sentOut())
                if (f.adapter == wan)
                    got = f.bytes;
            return got.has_value();
        }, std::chrono::seconds(5));
        return got;
    }

    quorlen::MemoryPacketLayer layer;
    FakeUplink uplink;
    quorlen::AdapterHandle lan = 0, wan = 0, dialUpAdapter = 0;
    quorlen::Engine* engine = nullptr;
};

TEST_F(NatEngineTest, TranslatesThroughTheUplinkAndLetsItGoWhenDisabled)
{
    // Before enableNat the uplink adapter is left passing.
    EXPECT_EQ(layer.mode(wan), quorlen::kModePass);
    // false with a MAC selects the wired uplink; the dial-up test passes true with an entry name.
    ASSERT_TRUE(quorlen::enableNat(*engine, kUplinkMac.data(), false, kDns));
    ASSERT_TRUE(translatingWith(kExternal));
    EXPECT_EQ(uplink.holders(), 1);

    auto left = leave(40000);
    ASSERT_TRUE(left);
    EXPECT_EQ(srcOf(*left), kExternal);
    EXPECT_TRUE(checksumsValid(*left));
    // The SYN-ACK to the translated port must reach the stack addressed to kClientA port 40000.
    layer.inject(wan, quorlen::kFromWire, buildFrame(tcp(kServer, 80, kExternal, srcPortOf(*left), 0x12)));
    ASSERT_TRUE(kv::test::waitFor([&] {
        for (auto& f : layer.sentUp())
            if (f.adapter == wan && dstOf(f.bytes) == kClientA && dstPortOf(f.bytes) == 40000)
                return true;
        return false;
    }));

    // The LAN stays intercepted through every restart.
    quorlen::disableNat(*engine);
    EXPECT_EQ(layer.mode(wan), quorlen::kModePass);
    EXPECT_EQ(layer.mode(lan), quorlen::kModeIntercept);
    // Every mode ever set on the LAN was intercept, so no restart ever let it pass.
    for (uint32_t m : layer.modeHistory(lan))
        EXPECT_EQ(m, quorlen::kModeIntercept);
    EXPECT_EQ(uplink.holders(), 0);
    EXPECT_EQ(engine->natState->monitorsRunning.load(), 0);
    std::lock_guard lock(engine->natState->tables.tcp.lock);
    EXPECT_EQ(engine->natState->tables.tcp.count(), 0u);
}

TEST_F(NatEngineTest, APptpControlMessageInALaterSegmentOfALongFrameGetsItsCallIdMapped)
{
    ASSERT_TRUE(quorlen::enableNat(*engine, kUplinkMac.data(), false, kDns));
    ASSERT_TRUE(translatingWith(kExternal));
    layer.inject(wan, quorlen::kToAdapter, buildFrame(tcp(kClientA, 40000, kServer, 1723, 0x02)));
    ASSERT_TRUE(kv::test::waitFor([&] { return layer.sentOut().size() == 1; }));

    // One long frame of the control connection: a start request, then an
    // outgoing call request whose call id the server must see mapped.
    const auto start = pptp(kClientA, 40000, kServer, 1723, 1, 0, 0);
    const auto call = pptp(kClientA, 40000, kServer, 1723, 7, 0x1111, 0);
    layer.clearCaptures();
    // The head frame holds only the start request. The engine must ask for the segments to see the
    // call request in the second one, and it asks once.
    layer.injectHead(wan, quorlen::kToAdapter, start, {start, call});
    ASSERT_TRUE(kv::test::waitFor([&] { return layer.sentOut().size() == 2; })) << layer.sentOut().size();
    EXPECT_EQ(layer.segmentRequests(), 1u);
    const auto sent = layer.sentOut();
    // Only the second segment carries a call ID, and it gets the GRE table's first.
    EXPECT_EQ(get16(sent[1].bytes, 14 + 20 + 20 + 12), 10000) << "the GRE table's first call id";
    for (const auto& f : sent) {
        EXPECT_EQ(srcOf(f.bytes), kExternal);
        EXPECT_TRUE(checksumsValid(f.bytes));
    }
}

TEST_F(NatEngineTest, EnablingAgainRestartsWithTheNewSettingsAndOneMonitor)
{
    ASSERT_TRUE(quorlen::enableNat(*engine, kUplinkMac.data(), false, kDns));
    ASSERT_TRUE(translatingWith(kExternal));
    // The second enable, with DNS server 0, replaces the first without adding a monitor or a hold.
    ASSERT_TRUE(quorlen::enableNat(*engine, kUplinkMac.data(), false, 0));
    ASSERT_TRUE(translatingWith(kExternal));
    EXPECT_EQ(engine->natState->monitorsRunning.load(), 1);
    EXPECT_EQ(uplink.holders(), 1);
    EXPECT_EQ(engine->natState->plan.dnsServer, 0u);
    quorlen::disableNat(*engine);
    // A second disable does nothing more; the hold count stays at 0.
    quorlen::disableNat(*engine);
    EXPECT_EQ(uplink.holders(), 0);
}

TEST_F(NatEngineTest, AddressChangesSuspendAndRestartTranslation)
{
    ASSERT_TRUE(quorlen::enableNat(*engine, kUplinkMac.data(), false, kDns));
    ASSERT_TRUE(translatingWith(kExternal));
    const int before = engine->natState->monitorRestarts.load();

    // Another address besides the one in use: nothing to do.
    uplink.setAddresses(kUplinkMac, {kExternal, ip("203.0.113.9")});
    // The uplink loses its address: suspended, the uplink passes as usual.
    uplink.setAddresses(kUplinkMac, {});
    // Losing the address lets the uplink pass and releases the hold, but it does not count as a
    // restart.
    ASSERT_TRUE(kv::test::waitFor([&] { return layer.mode(wan) == quorlen::kModePass && uplink.holders() == 0; }));
    EXPECT_EQ(engine->natState->monitorRestarts.load(), before);

    // A new address: translation again, with it.
    const uint32_t renewed = ip("203.0.113.77");
    uplink.setAddresses(kUplinkMac, {renewed});
    ASSERT_TRUE(translatingWith(renewed));
    auto left = leave(40001);
    ASSERT_TRUE(left);
    EXPECT_EQ(srcOf(*left), renewed);
    // And another one while running: restarted with it.
    uplink.setAddresses(kUplinkMac, {ip("203.0.113.78")});
    ASSERT_TRUE(translatingWith(ip("203.0.113.78")));
    // The resume and the later change each count, hence at least two restarts.
    EXPECT_TRUE(kv::test::waitFor([&] { return engine->natState->monitorRestarts.load() >= before + 2; }));
}

TEST_F(NatEngineTest, RestartsWhileFramesFlowAndEntriesExpire)
{
    std::atomic<bool> done{false};
    std::thread frames([&] {
        uint16_t port = 20000;
        while (!done.load()) {
            // Each loop sends three frames over ports 20000 to 60000: a SYN and a UDP frame out, a
            // SYN-ACK in. The thread yields once more than 2000 frames are pending.
            layer.inject(wan, quorlen::kToAdapter, buildFrame(tcp(kClientA, port, kServer, 80, 0x02)));
            layer.inject(wan, quorlen::kToAdapter, buildFrame(udp(kClientB, port, kServer, 53)));
            layer.inject(wan, quorlen::kFromWire, buildFrame(tcp(kServer, 80, kExternal, port, 0x12)));
            port = uint16_t(port == 60000 ? 20000 : port + 1);
            if (layer.pendingCount() > 2000)
                std::this_thread::yield();
        }
    });
    std::thread housekeeping([&] {
        // Expiry runs continuously beside the restarts.
        while (!done.load())
            quorlen::housekeepingPass(*engine);
    });
    // Each round enables with alternating DNS settings, then moves the address through a new one,
    // none, and kExternal. Rounds 0, 3 and 6 also disable; round 7 leaves translation enabled.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(quorlen::enableNat(*engine, kUplinkMac.data(), false, i % 2 ? kDns : 0));
        uplink.setAddresses(kUplinkMac, {ip("203.0.113.100") + htonl(uint32_t(i))});
        uplink.setAddresses(kUplinkMac, {});
        uplink.setAddresses(kUplinkMac, {kExternal});
        if (i % 3 == 0)
            quorlen::disableNat(*engine);
    }
    ASSERT_TRUE(translatingWith(kExternal));
    // Frames stop and both threads are joined before the final disable.
    done = true;
    frames.join();
    housekeeping.join();
    quorlen::disableNat(*engine);
    EXPECT_EQ(uplink.holders(), 0);
    EXPECT_EQ(engine->natState->monitorsRunning.load(), 0);
    EXPECT_EQ(layer.mode(wan), quorlen::kModePass);
}

TEST_F(NatEngineTest, DialUpUplinkTakesTheConnectionsAddress)
{
    auto& ras = uplink.dialUp();
    ras.entry = "Provider";
    ras.interface = "ppp0";
    ras.link = {true, ip("100.64.1.2"), ip("100.64.0.1")};
    ASSERT_TRUE(quorlen::enableNat(*engine, "provider", true, kDns));
    ASSERT_TRUE(kv::test::waitFor([&] {
        return layer.mode(dialUpAdapter) == quorlen::kModeIntercept &&
               engine->externalAddress.load() == ip("100.64.1.2");
    }));
    // Dial-up translation leaves the wired uplink passing.
    EXPECT_EQ(layer.mode(wan), quorlen::kModePass);
    quorlen::disableNat(*engine);
    EXPECT_EQ(layer.mode(dialUpAdapter), quorlen::kModePass);
}

} // namespace
