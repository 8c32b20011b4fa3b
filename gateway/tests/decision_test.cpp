// The per-frame access decision with crafted frames. Every frame the
// decision rewrites is checked with the test's own checksum verifier.

#include "engine_fixture.h"

using namespace quorlen;
using qt::AccessRecorder;
using qt::FrameFields;
using qt::ip;

namespace {

class Decision : public qt::EngineTest {
protected:
    const uint32_t client = ip("192.168.1.50");
    const uint32_t remote = ip("93.184.216.34");

    /// A frame from the client towards the remote side (direction 2).
    FrameFields up(uint16_t dstPort = 80, uint8_t proto = kProtoTcp)
    {
        FrameFields s;
        s.src = client;
        s.dst = remote;
        s.dstPort = dstPort;
        s.protocol = proto;
        return s;
    }
    /// A frame towards the client (direction 1).
    FrameFields down(uint32_t from, uint16_t srcPort, uint16_t dstPort = 40000)
    {
        FrameFields s;
        s.srcMac = qt::kGatewayMac;
        s.dstMac = qt::kClientMac;
        s.src = from;
        s.dst = client;
        s.srcPort = srcPort;
        s.dstPort = dstPort;
        return s;
    }
    void authorise(uint32_t who) { changeUserList(*engine, who, 0, 0, true); }
    std::pair<uint32_t, uint32_t> counters(uint32_t who)
    {
        uint32_t to = 0, from = 0;
        getClientTrafficInfo(*engine, who, &to, &from);
        return {to, from};
    }
};

} // namespace

TEST_F(Decision, FramesFromTheWireClaimingTheGatewayAreDropped)
{
    FrameFields s = up(53, kProtoUdp);
    s.src = gateway;
    EXPECT_FALSE(decide(qt::buildFrame(s), kFromWire));
    // The gateway's own frames to the LAN pass.
    EXPECT_TRUE(decide(qt::buildFrame(down(gateway, 53)), kToAdapter));
}

TEST_F(Decision, DnsPassesInItsOwnDirectionOnly)
{
    authorise(client);
    struct Case {
        const char* name;
        uint16_t srcPort, dstPort;
        uint32_t direction;
        bool passes;
    };
    const Case cases[] = {
        {"query from client", 40000, 53, kFromWire, true},
        {"answer to client", 53, 40000, kToAdapter, true},
        {"client sending from port 53 outwards", 53, 40000, kFromWire, true /* authorised */},
    };
    for (const auto& c : cases) {
        FrameFields s = c.direction == kFromWire ? up(c.dstPort, kProtoUdp)
                                               : down(remote, c.srcPort, c.dstPort);
        s.protocol = kProtoUdp;
        s.srcPort = c.srcPort;
        s.dstPort = c.dstPort;
        EXPECT_EQ(decide(qt::buildFrame(s), c.direction), c.passes) << c.name;
    }
    // DNS is not counted; the authorised client's frame from port 53 is.
    auto [to, from] = counters(client);
    EXPECT_EQ(to, 0u);
    EXPECT_GT(from, 0u);

    // For a client that is not authorised, only real DNS passes.
    changeUserList(*engine, client, 0, 0, false);
    FrameFields query = up(53, kProtoUdp);
    EXPECT_TRUE(decide(qt::buildFrame(query), kFromWire));
    EXPECT_TRUE(AccessRecorder::calls.empty());
    FrameFields fake = up(9999, kProtoUdp);
    fake.srcPort = 53;
    EXPECT_FALSE(decide(qt::buildFrame(fake), kFromWire));
    ASSERT_EQ(AccessRecorder::calls.size(), 1u); // asked, said no
    EXPECT_EQ(AccessRecorder::calls[0].portH, 0u);
}

TEST_F(Decision, DhcpBypassesTheDecisionInItsOwnDirectionOnly)
{
    FrameFields request = up(67, kProtoUdp);
    request.srcPort = 68;
    request.dst = ip("255.255.255.255");
    request.dstMac = qt::kBroadcast;
    auto p = qt::packet(qt::buildFrame(request), kFromWire);
    EXPECT_TRUE(handleFrame(*engine, p, false));
    EXPECT_TRUE(AccessRecorder::calls.empty());

    // A server's answer on its way out to a client passes undecided as well.
    FrameFields offer = down(ip("192.168.1.254"), 67, 68);
    offer.protocol = kProtoUdp;
    auto o = qt::packet(qt::buildFrame(offer), kToAdapter);
    EXPECT_TRUE(handleFrame(*engine, o, false));
    EXPECT_TRUE(AccessRecorder::calls.empty());

    // A client posing as a DHCP server towards a remote host is decided.
    FrameFields rogue = up(68, kProtoUdp);
    rogue.srcPort = 67;
    auto q = qt::packet(qt::buildFrame(rogue), kFromWire);
    EXPECT_FALSE(handleFrame(*engine, q, false));
    EXPECT_EQ(AccessRecorder::calls.size(), 1u);
}

TEST_F(Decision, UnauthorisedClientNonWebTraffic)
{
    // ICMP to the gateway passes, to a remote host it is dropped.
    FrameFields ping = up(0, kProtoIcmp);
    ping.dst = gateway;
    EXPECT_TRUE(decide(qt::buildFrame(ping), kFromWire));
    EXPECT_FALSE(decide(qt::buildFrame(up(0, kProtoIcmp)), kFromWire));

    // Broadcasts pass.
    FrameFields bcast = up(137, kProtoUdp);
    bcast.dstMac = qt::kBroadcast;
    bcast.dst = ip("192.168.1.255");
    EXPECT_TRUE(decide(qt::buildFrame(bcast), kFromWire));

    // Non-IPv4 frames are not looked at.
    FrameFields arp = up();
    arp.etherType = 0x0806;
    EXPECT_TRUE(decide(qt::buildFrame(arp), kFromWire));
}

TEST_F(Decision, PortsAndAddressesAClientChoosesLetNothingOut)
{
    // A client that is not authorised: its name-service and broadcast frames
    // pass, but neither source port 137 nor a forged broadcast source MAC
    // takes any other frame past the access callback.
    struct Case {
        const char* name;
        uint8_t proto;
        uint16_t srcPort, dstPort;
        Mac dstMac, srcMac;
        uint32_t dst;
        bool passes;
    };
    const Mac gw = qt::kGatewayMac, me = qt::kClientMac, all = qt::kBroadcast;
    const Case cases[] = {
        {"name query broadcast", kProtoUdp, 137, 137, all, me, ip("192.168.1.255"), true},
        {"name query to the gateway", kProtoUdp, 137, 137, gw, me, gateway, true},
        {"port 137 to a remote host", kProtoUdp, 137, 51820, gw, me, remote, false},
        {"port 137 to a remote name service", kProtoUdp, 137, 137, gw, me, remote, false},
        {"broadcast source MAC, TCP", kProtoTcp, 40000, 443, gw, all, remote, false},
        {"broadcast source MAC, UDP", kProtoUdp, 40000, 51820, gw, all, remote, false},
    };
    for (const auto& c : cases) {
        AccessRecorder::calls.clear();
        FrameFields s = up(c.dstPort, c.proto);
        s.srcPort = c.srcPort;
        s.dstMac = c.dstMac;
        s.srcMac = c.srcMac;
        s.dst = c.dst;
        EXPECT_EQ(decide(qt::buildFrame(s), kFromWire), c.passes) << c.name;
        if (!c.passes) {
            EXPECT_EQ(AccessRecorder::calls.size(), 1u) << c.name;
        }
    }
    // The host may still let such a frame pass, and an authorised client's
    // frames from port 137 pass and are counted.
    FrameFields s = up(51820, kProtoUdp);
    s.srcPort = 137;
    AccessRecorder::answer = 1;
    EXPECT_TRUE(decide(qt::buildFrame(s), kFromWire));
    AccessRecorder::answer = 0;
    authorise(client);
    const auto f = qt::buildFrame(s);
    EXPECT_TRUE(decide(f, kFromWire));
    EXPECT_EQ(counters(client).second, f.size());
}

TEST_F(Decision, AccessCallbackDecidesAndIsToldWhoAsks)
{
    const auto https = qt::buildFrame(up(443));
    std::vector<uint8_t> out;
    EXPECT_FALSE(decide(https, kFromWire));
    ASSERT_EQ(AccessRecorder::calls.size(), 1u);
    EXPECT_EQ(AccessRecorder::calls[0].mac, qt::kClientMac);
    EXPECT_EQ(AccessRecorder::calls[0].addressH, 0xC0A80132u);
    EXPECT_EQ(AccessRecorder::calls[0].portH, 443u);

    AccessRecorder::answer = 1;
    EXPECT_TRUE(decide(https, kFromWire, &out));
    EXPECT_EQ(out, https); // unchanged
    EXPECT_FALSE(isInLogList(*engine, client, htons(40000)));

    // With the callback saying yes a web request is not redirected either.
    const auto web = qt::buildFrame(up(80));
    EXPECT_TRUE(decide(web, kFromWire, &out));
    EXPECT_EQ(out, web);
}

TEST_F(Decision, NullAccessCallbackDenies)
{
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    Engine* e = openEngine(qt::kGatewayMac.data(), gateway, nullptr, nullptr, o);
    ASSERT_NE(e, nullptr);
    auto p = qt::packet(qt::buildFrame(up(443)), kFromWire);
    EXPECT_FALSE(filterPacket(*e, p));
    closeEngine(e);
}

TEST_F(Decision, PortalRedirectAndItsAnswersRewrittenBack)
{
    for (size_t payload : {size_t(0), size_t(1459), size_t(1460)}) {
        SCOPED_TRACE(payload);
        FrameFields syn = up(80);
        syn.tcpFlags = 0x02;
        syn.payload = payload;
        std::vector<uint8_t> out;
        ASSERT_TRUE(decide(qt::buildFrame(syn), kFromWire, &out));
        EXPECT_EQ(qt::dstOf(out), gateway);
        EXPECT_EQ(qt::dstPortOf(out), 80);
        EXPECT_TRUE(qt::checksumsValid(out));
        EXPECT_TRUE(isInLogList(*engine, client, htons(40000)));

        // The portal's answer goes back as if from the address asked for.
        FrameFields answer = down(gateway, 80);
        answer.payload = payload;
        ASSERT_TRUE(decide(qt::buildFrame(answer), kToAdapter, &out));
        EXPECT_EQ(qt::srcOf(out), remote);
        EXPECT_EQ(qt::srcPortOf(out), 80);
        EXPECT_TRUE(qt::checksumsValid(out));
    }
    // One record per connection: later frames reuse it.
    std::lock_guard lock(engine->portalLock);
    EXPECT_EQ(engine->portalConnections.size(), 1u);
}

TEST_F(Decision, PortalPortComesFromTheFirstEnclosingRange)
{
    changeLogRedirectList(*engine, 0xC0A80164, 0xC0A801C8, 9000, true); // .100 - .200
    changeLogRedirectList(*engine, 0xC0A80100, 0xC0A801FF, 8000, true); // whole /24
    changeLogRedirectList(*engine, 0xC0A80132, 0xC0A80132, 7000, true); // .50 alone, later
    std::vector<uint8_t> out;
    ASSERT_TRUE(decide(qt::buildFrame(up(80)), kFromWire, &out));
    EXPECT_EQ(qt::dstPortOf(out), 8000);

    FrameFields other = up(80);
    other.src = ip("10.1.1.1");
    ASSERT_TRUE(decide(qt::buildFrame(other), kFromWire, &out));
    EXPECT_EQ(qt::dstPortOf(out), 80);

    // The portal's answer from port 8000 is matched to that record.
    ASSERT_TRUE(decide(qt::buildFrame(down(gateway, 8000)), kToAdapter, &out));
    EXPECT_EQ(qt::srcOf(out), remote);
    EXPECT_EQ(qt::srcPortOf(out), 80);
}

TEST_F(Decision, UnauthorisedTcpOtherThanWebIsDropped)
{
    const auto toRemote = qt::buildFrame(up(22));
    EXPECT_FALSE(decide(toRemote, kFromWire));
    // A remote host's TCP frame towards the client: nothing to rewrite, dropped;
    // the gateway's own TCP frames to the client pass.
    EXPECT_FALSE(decide(qt::buildFrame(down(remote, 80)), kToAdapter));
    EXPECT_TRUE(decide(qt::buildFrame(down(gateway, 22)), kToAdapter));
}

TEST_F(Decision, PortalRecordsExpireAfter120Passes)
{
    ASSERT_TRUE(decide(qt::buildFrame(up(80)), kFromWire));
    passes(119);
    EXPECT_TRUE(isInLogList(*engine, client, htons(40000)));
    // Traffic does not renew a portal record.
    ASSERT_TRUE(decide(qt::buildFrame(up(80)), kFromWire));
    passes(1);
    EXPECT_FALSE(isInLogList(*engine, client, htons(40000)));
}

TEST_F(Decision, RedirectedConnectionStaysOnThePortalAfterLogin)
{
    ASSERT_TRUE(decide(qt::buildFrame(up(80)), kFromWire));
    authorise(client);
    std::vector<uint8_t> out;
    ASSERT_TRUE(decide(qt::buildFrame(up(80)), kFromWire, &out));
    EXPECT_EQ(qt::dstOf(out), gateway);
    EXPECT_EQ(counters(client).second, 0u); // passed before the client lookup
    // A new connection goes where it was meant to.
    FrameFields fresh = up(80);
    fresh.srcPort = 40001;
    ASSERT_TRUE(decide(qt::buildFrame(fresh), kFromWire, &out));
    EXPECT_EQ(qt::dstOf(out), remote);
}

TEST_F(Decision, PortRulesRedirectWebAndDropTheRest)
{
    authorise(client);
    setBlockedRedirect(*engine, ip("192.168.1.1"), htons(8088));
    changePortRuleList(*engine, ip("93.184.216.0"), ip("93.184.216.255"), htons(80), htons(80), true);
    changePortRuleList(*engine, ip("10.0.0.0"), ip("10.255.255.255"), htons(1), htons(1023), true);

    std::vector<uint8_t> out;
    ASSERT_TRUE(decide(qt::buildFrame(up(80)), kFromWire, &out));
    EXPECT_EQ(qt::dstOf(out), gateway);
    EXPECT_EQ(qt::dstPortOf(out), 8088);
    EXPECT_TRUE(qt::checksumsValid(out));
    EXPECT_TRUE(isInRestrictedArea(*engine, client, htons(40000)));
    EXPECT_FALSE(isInRestrictedArea(*engine, client, htons(40001)));

    // The target's answer reaches the client as if from the blocked site.
    ASSERT_TRUE(decide(qt::buildFrame(down(gateway, 8088)), kToAdapter, &out));
    EXPECT_EQ(qt::srcOf(out), remote);
    EXPECT_EQ(qt::srcPortOf(out), 80);
    EXPECT_TRUE(qt::checksumsValid(out));

    // Port 443 on the web-only rule's range passes; 25 and 443 in 1-1023 drop.
    EXPECT_TRUE(decide(qt::buildFrame(up(443)), kFromWire));
    for (uint16_t port : {25, 443, 1023}) {
        FrameFields s = up(port);
        s.dst = ip("10.2.3.4");
        EXPECT_FALSE(decide(qt::buildFrame(s), kFromWire)) << port;
    }
    FrameFields high = up(1024);
    high.dst = ip("10.2.3.4");
    EXPECT_TRUE(decide(qt::buildFrame(high), kFromWire));

    // Blocked records live 120 passes.
    passes(120);
    EXPECT_FALSE(isInRestrictedArea(*engine, client, htons(40000)));
}

TEST_F(Decision, SmtpRoamingBothWaysAndRenewedByTraffic)
{
    authorise(client);
    const uint32_t server = ip("192.168.1.2");
    setSmtpRoaming(*engine, ntohl(server), 2525, true);
    const uint32_t foreign = ip("203.0.113.25");

    FrameFields mail = up(25);
    mail.dst = foreign;
    mail.tcpFlags = 0x02;
    std::vector<uint8_t> out;
    ASSERT_TRUE(decide(qt::buildFrame(mail), kFromWire, &out));
    EXPECT_EQ(qt::dstOf(out), server);
    EXPECT_EQ(qt::dstPortOf(out), 2525);
    EXPECT_TRUE(qt::checksumsValid(out));

    FrameFields reply = down(server, 2525);
    reply.payload = 33;
    ASSERT_TRUE(decide(qt::buildFrame(reply), kToAdapter, &out));
    EXPECT_EQ(qt::srcOf(out), foreign);
    EXPECT_EQ(qt::srcPortOf(out), 25);
    EXPECT_TRUE(qt::checksumsValid(out));

    // Each frame renews the record.
    passes(100);
    mail.tcpFlags = 0x10;
    ASSERT_TRUE(decide(qt::buildFrame(mail), kFromWire, &out));
    passes(100);
    ASSERT_TRUE(decide(qt::buildFrame(mail), kFromWire, &out));
    EXPECT_EQ(qt::dstOf(out), server);
    passes(120);
    {
        std::lock_guard lock(engine->smtpLock);
        EXPECT_EQ(engine->smtpConnections.size(), 0u);
    }

    // Switched off: mail goes where the client sent it.
    setSmtpRoaming(*engine, ntohl(server), 2525, false);
    ASSERT_TRUE(decide(qt::buildFrame(mail), kFromWire, &out));
    EXPECT_EQ(qt::dstOf(out), foreign);
}

TEST_F(Decision, ProxyTakesSynsIncludingEcnAndRewritesAnswers)
{
    authorise(client);
    proxyTable().enabled = 1;
    struct Case {
        uint16_t srcPort;
        uint8_t flags;
        bool proxied;
    };
    const Case cases[] = {
        {40000, 0x02, true},  // SYN
        {40001, 0xC2, true},  // SYN with ECE and CWR
        {40002, 0x10, false}, // no entry and not a SYN
        {40003, 0x12, false}, // SYN ACK is no opening
        {40004, 0x06, false}, // SYN RST
    };
    for (const auto& c : cases) {
        FrameFields s = up(80);
        s.srcPort = c.srcPort;
        s.tcpFlags = c.flags;
        std::vector<uint8_t> out;
        ASSERT_TRUE(decide(qt::buildFrame(s), kFromWire, &out));
        EXPECT_EQ(qt::dstOf(out) == gateway && qt::dstPortOf(out) == 8080, c.proxied) << c.srcPort;
        EXPECT_EQ(proxyTable().remoteHostByPort(htons(c.srcPort)) == remote, c.proxied) << c.srcPort;
        if (c.proxied) {
            EXPECT_TRUE(qt::checksumsValid(out));
        }
    }
    // Later frames of the connection follow the entry; the proxy's answers
    // come back from the address asked for.
    FrameFields data = up(80);
    data.payload = 301;
    std::vector<uint8_t> out;
    ASSERT_TRUE(decide(qt::buildFrame(data), kFromWire, &out));
    EXPECT_EQ(qt::dstPortOf(out), 8080);
    ASSERT_TRUE(decide(qt::buildFrame(down(gateway, 8080)), kToAdapter, &out));
    EXPECT_EQ(qt::srcOf(out), remote);
    EXPECT_EQ(qt::srcPortOf(out), 80);
    EXPECT_TRUE(qt::checksumsValid(out));

    // Clients that are not authorised meet the portal, not the proxy.
    changeUserList(*engine, client, 0, 0, false);
    FrameFields other = up(80);
    other.srcPort = 41000;
    other.tcpFlags = 0x02;
    ASSERT_TRUE(decide(qt::buildFrame(other), kFromWire, &out));
    EXPECT_EQ(qt::dstPortOf(out), 80);
    EXPECT_TRUE(isInLogList(*engine, client, htons(41000)));
}

TEST_F(Decision, CountersGrowByWholeFramesOfAuthorisedClientsOnly)
{
    authorise(client);
    FrameFields small = up(443);
    small.frameLength = 60; // padded
    FrameFields big = up(443);
    big.payload = 1460;
    ASSERT_TRUE(decide(qt::buildFrame(small), kFromWire));
    ASSERT_TRUE(decide(qt::buildFrame(big), kFromWire));
    FrameFields answer = down(remote, 443);
    answer.payload = 999;
    ASSERT_TRUE(decide(qt::buildFrame(answer), kToAdapter));
    FrameFields dns = up(53, kProtoUdp);
    ASSERT_TRUE(decide(qt::buildFrame(dns), kFromWire));
    FrameFields toGateway = up(80);
    toGateway.dst = gateway;
    ASSERT_TRUE(decide(qt::buildFrame(toGateway), kFromWire));
    EXPECT_EQ(counters(client), std::make_pair(uint32_t(14 + 40 + 999), uint32_t(60 + 1514)));

    // A white-listed client passes before the lookup and is not counted.
    changeWhiteIpList(*engine, client, true);
    ASSERT_TRUE(decide(qt::buildFrame(big), kFromWire));
    EXPECT_EQ(counters(client), std::make_pair(0u, 0u));

    // Counters wrap at 2^32.
    changeWhiteIpList(*engine, client, false);
    {
        std::lock_guard lock(engine->clientLock);
        engine->clients[clientHash(client)][0]->bytesFromClient = 0xFFFFFFFFu;
    }
    ASSERT_TRUE(decide(qt::buildFrame(small), kFromWire));
    EXPECT_EQ(counters(client).second, 59u);
}

TEST_F(Decision, WhiteListsLetAnyoneThrough)
{
    const auto https = qt::buildFrame(up(443));
    changeWhiteMacList(*engine, qt::kClientMac.data(), true);
    EXPECT_TRUE(decide(https, kFromWire));
    changeWhiteMacList(*engine, qt::kClientMac.data(), false);
    changeRemoteWhiteIpList(*engine, remote, true);
    EXPECT_TRUE(decide(https, kFromWire));
    EXPECT_TRUE(decide(qt::buildFrame(down(remote, 443)), kToAdapter));
    changeRemoteWhiteIpList(*engine, remote, false);
    EXPECT_FALSE(decide(https, kFromWire));
    EXPECT_EQ(AccessRecorder::calls.size(), 1u);
}

TEST_F(Decision, MalformedFramesAreDroppedByThePacketThread)
{
    authorise(client);
    FrameFields frag = up(443);
    frag.fragment = 0x2000;
    auto p = qt::packet(qt::buildFrame(frag), kFromWire);
    EXPECT_FALSE(handleFrame(*engine, p, false));
    auto f = qt::buildFrame(up(443));
    f[17] = uint8_t(f[17] + 1); // total length one beyond the frame
    auto q = qt::packet(f, kFromWire);
    EXPECT_FALSE(handleFrame(*engine, q, false));
    EXPECT_EQ(counters(client), std::make_pair(0u, 0u));
    // A sound frame of the same client is forwarded and counted.
    auto r = qt::packet(qt::buildFrame(up(443)), kFromWire);
    EXPECT_TRUE(handleFrame(*engine, r, false));
    EXPECT_EQ(counters(client).second, r.length);
}
