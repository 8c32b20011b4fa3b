// The per-frame access decision and the packet thread's handling of one
// frame.
//
// The client side of a frame: for frames from the wire (direction 2) the
// client is the source, for frames leaving to the LAN (direction 1) the
// destination; the remote side is the other one.

#include "engine.h"
#include "proxy.h"

#include <algorithm>

namespace quorlen {
namespace {

constexpr uint16_t kPortHttp = netPort(80);
constexpr uint16_t kPortProxy = netPort(8080);
constexpr uint16_t kPortSmtp = netPort(25);
constexpr uint16_t kPortDns = netPort(53);
constexpr uint16_t kPortBootps = netPort(67);
constexpr uint16_t kPortBootpc = netPort(68);
constexpr uint16_t kPortNetBios = netPort(137);
constexpr uint16_t kPortPptp = netPort(1723);

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

bool isBroadcast(const uint8_t* mac)
{
    return std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0xff; });
}

/// A SYN opens a connection: SYN set, ACK, RST and FIN clear, whatever the
/// ECN and other bits say.
bool isSyn(const FrameView& v)
{
    const uint8_t f = v.tcpFlags();
    return (f & kTcpSyn) && !(f & (kTcpAck | kTcpRst | kTcpFin));
}

/// DNS passes only in its own direction: a query from a client to port 53,
/// or an answer from port 53 to a client.
bool isDns(const FrameView& v, uint32_t dir)
{
    return v.isUdp() && ((dir == kFromWire && v.dstPort() == kPortDns) ||
                         (dir == kToAdapter && v.srcPort() == kPortDns));
}

/// DHCP between a client (68) and a server (67), in its own direction.
bool isDhcp(const FrameView& v, uint32_t dir)
{
    if (!v.isUdp())
        return false;
    if (dir == kFromWire)
        return v.srcPort() == kPortBootpc && v.dstPort() == kPortBootps;
    return dir == kToAdapter && v.srcPort() == kPortBootps && v.dstPort() == kPortBootpc;
}

/// True when the address has a client entry. Asked before a connection
/// record is made, with no list lock held.
bool isAuthorised(Engine& e, uint32_t clientN)
{
    std::lock_guard lock(e.clientLock);
    for (const auto& entry : e.clients[clientHash(clientN)])
        if (entry->address == clientN)
            return true;
    return false;
}

/// Port rules; false drops the frame.
bool applyPortRules(Engine& e, FrameView& v, uint32_t dir, bool& modified)
{
    if (dir == kToAdapter) {
        std::lock_guard lock(e.blockedLock);
        if (auto* r = e.blockedConnections.findFirst(v.dst(), v.dstPort(),
                                                     [](auto&) { return true; })) {
            v.setSrc(r->requestedAddress);
            v.setSrcPort(r->requestedPort);
            modified = true;
        }
        return true;
    }
    bool hit = false;
    {
        const uint32_t dst = ntohl(v.dst());
        const uint16_t port = ntohs(v.dstPort());
        std::lock_guard lock(e.portRuleLock);
        for (const auto& rule : e.portRules)
            if (rule.from <= dst && dst <= rule.to && ntohs(rule.firstPort) <= port &&
                port <= ntohs(rule.lastPort)) {
                hit = true;
                break;
            }
    }
    if (!hit)
        return true;
    if (v.dstPort() != kPortHttp)
        return false;
    {
        const bool authorised = isAuthorised(e, v.src());
        std::lock_guard lock(e.blockedLock);
        const uint32_t dst = v.dst();
        // A full table that cannot take the record drops the frame: without
        // it the answers could not be given their address back.
        if (!e.blockedConnections.findFirst(v.src(), v.srcPort(), [&](const BlockedConnection& b) {
                return b.requestedAddress == dst;
            }) &&
            !e.blockedConnections.add(
                BlockedConnection{v.src(), v.srcPort(), dst, v.dstPort(), kRecordLifetime}, authorised))
            return false;
    }
    const uint64_t target = e.blockedRedirect.load();
    v.setDst(endpointAddress(target));
    v.setDstPort(endpointPort(target));
    modified = true;
    return true;
}

/// Mail roaming; false drops the frame (a new connection that the full
/// table cannot take).
bool applySmtpRoaming(Engine& e, FrameView& v, uint32_t dir, bool& modified)
{
    const bool mayAdd = dir == kFromWire && v.dstPort() == kPortSmtp;
    const bool authorised = mayAdd && isAuthorised(e, v.src());
    std::lock_guard lock(e.smtpLock);
    const uint8_t proto = v.protocol;
    if (dir == kToAdapter) {
        const uint32_t server = v.src();
        const uint16_t serverPort = v.srcPort();
        if (auto* r = e.smtpConnections.findFirst(v.dst(), v.dstPort(), [&](const SmtpConnection& c) {
                return c.protocol == proto && c.serverAddress == server && c.serverPort == serverPort;
            })) {
            r->secondsToLive = kRecordLifetime;
            v.setSrc(r->requestedAddress);
            v.setSrcPort(r->requestedPort);
            modified = true;
        }
        return true;
    }
    const uint32_t dst = v.dst();
    const uint16_t dstPort = v.dstPort();
    SmtpConnection* r = e.smtpConnections.findFirst(v.src(), v.srcPort(), [&](const SmtpConnection& c) {
        return c.protocol == proto && c.requestedAddress == dst && c.requestedPort == dstPort;
    });
    if (!r && mayAdd) {
        const uint64_t server = e.smtpServer.load();
        r = e.smtpConnections.add(SmtpConnection{kProtoTcp, v.src(), v.srcPort(), dst, dstPort,
                                                 endpointAddress(server), endpointPort(server),
                                                 kRecordLifetime},
                                  authorised);
        if (!r)
            return false;
    }
    if (r) {
        r->secondsToLive = kRecordLifetime;
        v.setDst(r->serverAddress);
        v.setDstPort(r->serverPort);
        modified = true;
    }
    return true;
}

/// Rewrites the frame with every portal record that matches it (the records
/// of its client, in creation order). Caller holds the portal lock.
bool portalRewrite(Engine& e, FrameView& v, uint32_t dir, uint32_t gateway)
{
    bool rewritten = false;
    if (dir == kToAdapter) {
        e.portalConnections.forClient(v.dst(), v.dstPort(), [&](const PortalConnection& r) {
            if (r.portalPort == v.srcPort()) {
                v.setSrc(r.requestedAddress);
                v.setSrcPort(r.requestedPort);
                rewritten = true;
            }
            return true;
        });
    } else if (dir == kFromWire) {
        e.portalConnections.forClient(v.src(), v.srcPort(), [&](const PortalConnection& r) {
            if (r.requestedAddress == v.dst() && r.requestedPort == v.dstPort()) {
                v.setDst(gateway);
                v.setDstPort(r.portalPort);
                rewritten = true;
            }
            return true;
        });
    }
    return rewritten;
}

/// Portal port for a client: that of the first log-redirect range holding
/// its address, else 80.
uint16_t portalPortFor(Engine& e, uint32_t clientN)
{
    const uint32_t a = ntohl(clientN);
    std::lock_guard lock(e.logRedirectLock);
    for (const auto& r : e.logRedirects)
        if (r.from <= a && a <= r.to)
            return r.portalPort;
    return kPortHttp;
}

/// The decision for a checked IPv4 frame.
Verdict decide(Engine& e, PacketBuffer& p, FrameView& v)
{
    const uint32_t dir = p.direction;
    const uint32_t gateway = e.gatewayAddress.load(std::memory_order_relaxed);
    const bool toClient = dir == kToAdapter;
    const bool tcp = v.isTcp();
    bool modified = false;
    const auto pass = [&] {
        if (modified)
            updateChecksums(v);
        return Verdict::Forward;
    };

    // 1. Nothing from the wire may claim to be the gateway.
    if (dir == kFromWire && v.src() == gateway)
        return Verdict::Drop;

    // 2. DNS, and the answers to name queries for the gateway's own names.
    // Other frames from port 137 go on through the decision: a source port
    // that any client can choose must not let its frames out unasked.
    if (isDns(v, dir))
        return Verdict::Forward;
    if (v.isUdp() && v.srcPort() == kPortNetBios && dir == kFromWire) {
        // Each datagram of a long frame may be a query of its own.
        if (p.segments > 1)
            return Verdict::Segments;
        if (answerNetBiosQuery(e, p, v))
            return Verdict::Forward;
    }

    // 3-5. White lists.
    {
        const uint64_t clientMac = packMac(toClient ? v.dstMac() : v.srcMac());
        const uint32_t client = toClient ? v.dst() : v.src();
        const uint32_t remote = toClient ? v.src() : v.dst();
        std::lock_guard lock(e.whiteLock);
        for (uint64_t m : e.whiteMacs)
            if (m == clientMac)
                return Verdict::Forward;
        for (uint32_t a : e.whiteAddresses)
            if (a == client)
                return Verdict::Forward;
        for (uint32_t a : e.remoteWhiteAddresses)
            if (a == remote)
                return Verdict::Forward;
    }

    // 6. Port rules and mail roaming.
    if (tcp) {
        if (!applyPortRules(e, v, dir, modified))
            return Verdict::Drop;
        if (e.smtpRoaming.load(std::memory_order_relaxed) && !applySmtpRoaming(e, v, dir, modified))
            return Verdict::Drop;
    }

    // 7. Connections already redirected to the portal stay there.
    if (tcp) {
        std::lock_guard lock(e.portalLock);
        if (portalRewrite(e, v, dir, gateway)) {
            modified = true;
            return pass();
        }
    }

    // 8. The gateway's own traffic.
    ProxyTable& proxy = proxyTable();
    const bool proxyOn = proxy.enabled.load(std::memory_order_relaxed) != 0;
    if (dir == kFromWire && v.dst() == gateway)
        return pass();
    if (!proxyOn && toClient && v.src() == gateway)
        return pass();

    // A long frame carrying an authorised client's web requests is decided
    // segment by segment: each segment that begins a request on the wire is
    // examined as that frame would be. Merged frames that nothing examines
    // stay whole.
    const bool examinedHead = p.segments > 1 && dir == kFromWire && tcp && v.dstPort() == kPortHttp &&
                              e.urlLogCallback &&
                              !(proxyOn && proxy.useForRequest(v.src(), v.srcPort(), v.dst(), v.dstPort(), false));

    // 9. Client lookup and counters.
    bool authorised = false;
    if (dir == kToAdapter || dir == kFromWire) {
        const uint32_t client = toClient ? v.dst() : v.src();
        std::lock_guard lock(e.clientLock);
        for (auto& entry : e.clients[clientHash(client)]) {
            if (entry->address == client) {
                // Its segments are counted as they come, not the head.
                if (examinedHead)
                    return Verdict::Segments;
                if (toClient)
                    entry->bytesToClient += wireBytes(p);
                else
                    entry->bytesFromClient += wireBytes(p);
                authorised = true;
                break;
            }
        }
    }

    // 10. Authorised client.
    if (authorised) {
        if (proxyOn && tcp) {
            if (dir == kFromWire && v.dstPort() == kPortHttp) {
                if (proxy.useForRequest(v.src(), v.srcPort(), v.dst(), v.dstPort(), isSyn(v))) {
                    v.setDst(gateway);
                    v.setDstPort(kPortProxy);
                    modified = true;
                    return pass();
                }
            } else if (toClient && v.src() == gateway && v.srcPort() == kPortProxy) {
                uint32_t address;
                uint16_t port;
                if (proxy.findForAnswer(v.dst(), v.dstPort(), address, port)) {
                    v.setSrc(address);
                    v.setSrcPort(port);
                    modified = true;
                    return pass();
                }
            }
        }
        if (!tcp || (v.srcPort() != kPortHttp && v.dstPort() != kPortHttp))
            return pass();
        if (dir == kFromWire && v.dstPort() == kPortHttp) {
            const uint32_t payload = v.tcpPayloadLength();
            if (payload != 0 && e.urlLogCallback) {
                if (modified) {
                    updateChecksums(v);
                    modified = false;
                }
                examineHttpRequest(e, p, v, v.src(), v.tcpPayload(), payload);
            }
        }
        return pass();
    }

    // 11. Client not authorised.
    if (dir == kFromWire && v.dst() == gateway)
        return pass();
    if (toClient && !tcp && v.src() == gateway)
        return pass();
    // Broadcasts pass. A broadcast source address is no broadcast: no
    // station sends one, and a client that forged it would pass everything.
    if (isBroadcast(v.dstMac()))
        return pass();
    if (dir == kFromWire) {
        // The host is asked with no engine lock held; without a callback
        // nobody is let through.
        const AccessCallback ask = e.accessCallback;
        if (ask && ask(v.srcMac(), ntohl(v.src()), tcp ? ntohs(v.dstPort()) : 0) != 0)
            return pass();
    }
    if (!tcp)
        return Verdict::Drop;
    if (dir == kFromWire && v.dstPort() != kPortHttp)
        return Verdict::Drop;
    {
        std::lock_guard lock(e.portalLock);
        bool rewritten = portalRewrite(e, v, dir, gateway);
        if (!rewritten && dir == kFromWire) {
            const uint16_t portal = portalPortFor(e, v.src());
            if (!e.portalConnections.add(PortalConnection{v.src(), v.srcPort(), portal, v.dst(),
                                                          v.dstPort(), kRecordLifetime},
                                         false))
                return Verdict::Drop;
            v.setDst(gateway);
            v.setDstPort(portal);
            rewritten = true;
        }
        if (rewritten) {
            modified = true;
            return pass();
        }
    }
    if (toClient && v.src() == gateway)
        return pass();
    return Verdict::Drop;
}

} // namespace

bool filterPacket(Engine& e, PacketBuffer& p)
{
    FrameView v;
    switch (parseFrame(p.frame, p.length, v)) {
    case FrameKind::NotIpv4:
        return true;
    case FrameKind::Malformed:
        return false;
    case FrameKind::Ipv4:
        break;
    }
    return decide(e, p, v) == Verdict::Forward;
}

Verdict frameVerdict(Engine& e, PacketBuffer& p, bool external)
{
    const auto verdict = [](bool forward) { return forward ? Verdict::Forward : Verdict::Drop; };
    FrameView v;
    switch (parseFrame(p.frame, p.length, v)) {
    case FrameKind::NotIpv4:
        return Verdict::Forward;
    case FrameKind::Malformed:
        return Verdict::Drop;
    case FrameKind::Ipv4:
        break;
    }
    if (external) {
        // Translation rewrites the call ids inside PPTP control messages, and
        // each segment of a long frame may begin one.
        if (p.segments > 1 && v.isTcp() && (v.srcPort() == kPortPptp || v.dstPort() == kPortPptp))
            return Verdict::Segments;
        return verdict(translateNat(e, p, v));
    }
    const uint32_t dir = p.direction;
    const uint32_t gateway = e.gatewayAddress.load(std::memory_order_relaxed);
    // The gateway's own traffic, ICMP and DNS are decided without a shaper;
    // DHCP passes without a decision.
    if ((dir == kFromWire && v.dst() == gateway) || (dir == kToAdapter && v.src() == gateway))
        return decide(e, p, v);
    if (v.protocol == kProtoIcmp || isDns(v, dir))
        return decide(e, p, v);
    if (isDhcp(v, dir))
        return Verdict::Forward;

    Shaper* shaper = nullptr;
    {
        const uint32_t client = dir == kToAdapter ? v.dst() : v.src();
        std::lock_guard lock(e.clientLock);
        for (auto& entry : e.clients[clientHash(client)])
            if (entry->address == client) {
                shaper = dir == kToAdapter ? entry->toClient : entry->fromClient;
                ShaperSystem::addReference(shaper);
                break;
            }
    }
    if (!shaper)
        return decide(e, p, v);
    const ShaperSystem::Submit result = e.shapers.submit(shaper, p);
    e.shapers.release(shaper);
    if (result == ShaperSystem::Submit::Segments)
        return Verdict::Segments;
    return result == ShaperSystem::Submit::PassNow ? decide(e, p, v) : Verdict::Drop;
}

} // namespace quorlen
