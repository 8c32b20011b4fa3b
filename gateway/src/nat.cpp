#include "nat.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace quorlen {
namespace {

constexpr uint16_t kPortDns = netPort(53);
constexpr uint16_t kPortPptp = netPort(1723);
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint16_t hostPort(uint16_t n) { return ntohs(n); }

/// A value of 16 bits as it stands in a payload (network order).
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

/// One's-complement update of a checksum at @p field for a 16-bit word that
/// changed from @p from to @p to (RFC 1624), both as they stand in memory.
void adjustChecksum(uint8_t* field, uint16_t from, uint16_t to)
{
    uint32_t sum = static_cast<uint16_t>(~load16(field));
    sum += static_cast<uint16_t>(~from);
    sum += to;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    store16(field, static_cast<uint16_t>(~sum));
}

} // namespace

// ---- NatTable ----

NatTable::NatTable(NatKind k, const NatClock& clock, size_t perClient)
    : kind(k),
      clock_(clock ? clock : NatClock(steadyMillis)),
      perClient_(perClient),
      chains_(static_cast<NatEntry**>(std::calloc(65536, sizeof(NatEntry*)))),
      ports_(static_cast<NatEntry**>(std::calloc(kNatPortCount, sizeof(NatEntry*))))
{
    if (!chains_ || !ports_)
        throw std::bad_alloc();
}

NatTable::~NatTable()
{
    clear();
}

size_t NatTable::chainOf(uint32_t remote)
{
    // The address read as it lies in memory: low and high halves summed.
    return ((remote & 0xffff) + (remote >> 16)) & 0xffff;
}

NatEntry* NatTable::findOutgoing(uint32_t client, uint16_t clientPort, uint32_t remote, uint16_t remotePort,
                                 uint32_t dnsAddress)
{
    for (NatEntry* e = chains_[chainOf(remote)]; e; e = e->hashNext)
        if (e->client == client && e->remote == remote && e->remotePort == remotePort &&
            e->clientPort == clientPort && e->dnsAddress == dnsAddress) {
            touch(e);
            return e;
        }
    return nullptr;
}

NatEntry* NatTable::atPort(uint16_t portN) const
{
    const uint16_t p = hostPort(portN);
    return p < kNatFirstPort ? nullptr : ports_[p - kNatFirstPort];
}

void NatTable::touch(NatEntry* e)
{
    e->lastUse = clock_();
    auto& list = clients_[e->client];
    if (list.tail == e)
        return;
    unlinkClient(e);
    ++list.count;
    e->clientPrev = list.tail;
    e->clientNext = nullptr;
    if (list.tail)
        list.tail->clientNext = e;
    else
        list.head = e;
    list.tail = e;
}

void NatTable::unlinkClient(NatEntry* e)
{
    auto it = clients_.find(e->client);
    if (it == clients_.end())
        return;
    auto& list = it->second;
    if (e->clientPrev)
        e->clientPrev->clientNext = e->clientNext;
    else if (list.head == e)
        list.head = e->clientNext;
    else
        return; // not in the list
    if (e->clientNext)
        e->clientNext->clientPrev = e->clientPrev;
    else
        list.tail = e->clientPrev;
    e->clientPrev = e->clientNext = nullptr;
    --list.count;
}

NatEntry* NatTable::add(uint32_t client, uint16_t clientPort, uint32_t remote, uint16_t remotePort,
                        uint32_t external)
{
    {
        auto it = clients_.find(client);
        if (it != clients_.end() && it->second.count >= perClient_)
            remove(it->second.head);
    }
    if (count_ >= kNatPortCount) {
        // Every port is taken: the client holding most gives up its least
        // recently used entry, so that no one client keeps the others out.
        const ClientList* most = nullptr;
        for (const auto& [address, list] : clients_)
            if (list.count && (!most || list.count > most->count))
                most = &list;
        auto self = clients_.find(client);
        const size_t own = self == clients_.end() ? 0 : self->second.count;
        if (!most || most->count <= own + 1)
            return nullptr;
        remove(most->head);
    }
    uint32_t slot = 0;
    bool found = false;
    for (uint32_t i = cursor_; i < uint32_t(cursor_) + kNatPortCount; ++i) {
        slot = i % kNatPortCount;
        if (!ports_[slot]) {
            found = true;
            break;
        }
    }
    if (!found)
        return nullptr;
    auto* e = new NatEntry;
    e->client = client;
    e->remote = remote;
    e->external = external;
    e->clientPort = clientPort;
    e->remotePort = remotePort;
    e->port = htons(static_cast<uint16_t>(slot + kNatFirstPort));
    cursor_ = static_cast<uint16_t>(slot + 1);
    NatEntry*& head = chains_[chainOf(remote)];
    e->hashNext = head;
    if (head)
        head->hashPrev = e;
    head = e;
    ports_[slot] = e;
    ++count_;
    touch(e);
    return e;
}

void NatTable::remove(NatEntry* e)
{
    if (!e)
        return;
    if (e->hashPrev)
        e->hashPrev->hashNext = e->hashNext;
    else
        chains_[chainOf(e->remote)] = e->hashNext;
    if (e->hashNext)
        e->hashNext->hashPrev = e->hashPrev;
    unlinkClient(e);
    auto it = clients_.find(e->client);
    if (it != clients_.end() && it->second.count == 0)
        clients_.erase(it);
    ports_[hostPort(e->port) - kNatFirstPort] = nullptr;
    --count_;
    delete e;
}

int64_t NatTable::lifetimeOf(const NatEntry& e) const
{
    switch (kind) {
    case NatKind::Tcp:
        return kNatTcpLifetime;
    case NatKind::Udp:
        return e.remotePort == kPortDns ? kNatDnsLifetime : kNatUdpLifetime;
    case NatKind::Icmp:
        return kNatIcmpLifetime;
    case NatKind::Gre:
        return kNatGreLifetime;
    }
    return kNatTcpLifetime;
}

size_t NatTable::expire()
{
    if (count_ == 0)
        return 0;
    const int64_t now = clock_();
    size_t removed = 0;
    for (uint32_t slot = 0; slot < kNatPortCount; ++slot) {
        NatEntry* e = ports_[slot];
        if (e && (now - e->lastUse) / 1000 > lifetimeOf(*e)) {
            remove(e);
            ++removed;
        }
    }
    return removed;
}

void NatTable::clear()
{
    if (!ports_)
        return;
    for (uint32_t slot = 0; slot < kNatPortCount && count_; ++slot)
        if (ports_[slot])
            remove(ports_[slot]);
    clients_.clear();
}

size_t NatTable::countOf(uint32_t client) const
{
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.count;
}

// ---- NatTables ----

NatTables::NatTables(const NatClock& clock)
    : tcp(NatKind::Tcp, clock), udp(NatKind::Udp, clock), icmp(NatKind::Icmp, clock), gre(NatKind::Gre, clock)
{
}

void NatTables::clearAll()
{
    for (NatTable* t : {&tcp, &udp, &icmp, &gre}) {
        std::lock_guard lock(t->lock);
        t->clear();
    }
}

void NatTables::expireAll()
{
    for (NatTable* t : {&tcp, &udp, &icmp, &gre}) {
        std::lock_guard lock(t->lock);
        t->expire();
    }
}

// ---- translation ----

namespace {

bool isSyn(uint8_t flags)
{
    return (flags & kTcpSyn) && !(flags & (kTcpAck | kTcpRst | kTcpFin));
}

/// A PPTP control message of @p type in a TCP payload: longer than 16 bytes,
/// message type 1 (control), control message type @p type.
bool isPptpControl(const FrameView& v, uint16_t type)
{
    if (v.tcpPayloadLength() <= 16)
        return false;
    const uint8_t* p = v.tcpPayload();
    return be16(p + 2) == 1 && be16(p + 8) == type;
}

/// PPTP call IDs stand in the payload at fixed places; the frame must hold
/// them (the payload is longer than 16 bytes, but a reply's peer call ID is
/// at 14).
bool payloadHolds(const FrameView& v, uint32_t end) { return v.tcpPayloadLength() >= end; }

bool outgoing(NatTables& t, FrameView& v, uint32_t external, uint32_t dnsServer)
{
    const uint32_t src = v.src();
    for (size_t i = 0; i < t.ownCount; ++i)
        if (t.ownAddresses[i] == src)
            return true; // the gateway's own traffic
    // Without an uplink address nothing can be given one.
    if (external == 0)
        return false;
    uint8_t* l4 = v.l4();
    switch (v.protocol) {
    case kProtoGre:
        v.setSrc(external);
        updateChecksums(v);
        return true;
    case kProtoTcp: {
        const uint16_t clientPort = v.srcPort(), remotePort = v.dstPort();
        const uint32_t remote = v.dst();
        std::lock_guard lock(t.tcp.lock);
        NatEntry* e = t.tcp.findOutgoing(src, clientPort, remote, remotePort);
        if (isSyn(v.tcpFlags())) {
            t.tcp.remove(e);
            e = t.tcp.add(src, clientPort, remote, remotePort, external);
        }
        if (!e)
            return false;
        if (remotePort == kPortPptp && isPptpControl(v, 7) && payloadHolds(v, 14)) {
            uint8_t* callId = v.tcpPayload() + 12;
            const uint16_t id = load16(callId);
            std::lock_guard greLock(t.gre.lock);
            NatEntry* g = t.gre.findOutgoing(src, id, remote, id);
            if (!g)
                g = t.gre.add(src, id, remote, id, external);
            if (g) {
                g->external = external;
                store16(callId, g->port);
            }
        }
        v.setSrc(e->external);
        v.setSrcPort(e->port);
        updateChecksums(v);
        return true;
    }
    case kProtoUdp: {
        uint32_t asked = 0;
        if (v.dstPort() == kPortDns && dnsServer != 0) {
            asked = v.dst();
            v.setDst(dnsServer);
        }
        const uint16_t clientPort = v.srcPort(), remotePort = v.dstPort();
        const uint32_t remote = v.dst();
        std::lock_guard lock(t.udp.lock);
        NatEntry* e = t.udp.findOutgoing(src, clientPort, remote, remotePort, asked);
        if (!e) {
            e = t.udp.add(src, clientPort, remote, remotePort, external);
            if (!e)
                return false;
            e->dnsAddress = asked;
        }
        v.setSrc(e->external);
        v.setSrcPort(e->port);
        updateChecksums(v);
        return true;
    }
    case kProtoIcmp: {
        const uint16_t id = load16(l4 + 4);
        const uint32_t remote = v.dst();
        std::lock_guard lock(t.icmp.lock);
        NatEntry* e = t.icmp.findOutgoing(src, id, remote, id);
        if (!e)
            e = t.icmp.add(src, id, remote, id, external);
        if (!e)
            return false;
        v.setSrc(e->external);
        store16(l4 + 4, e->port);
        updateChecksums(v);
        return true;
    }
    default:
        // A protocol without translation would leave with the client's
        // private address.
        return false;
    }
}

/// An ICMP error quoting one of our echo, timestamp or address-mask
/// requests: the quoted request gets the client's address and identifier
/// back and the error goes to the client.
bool incomingIcmpError(NatTables& t, FrameView& v)
{
    uint8_t* icmp = v.l4();
    const uint32_t room = v.l4Length;
    if (room < 8 + 20)
        return false;
    uint8_t* quoted = icmp + 8;
    const uint32_t qihl = (quoted[0] & 0x0f) * 4u;
    if ((quoted[0] >> 4) != 4 || qihl < 20 || room < 8 + qihl + 8 || quoted[9] != kProtoIcmp)
        return false;
    uint8_t* qicmp = quoted + qihl;
    if (qicmp[0] != 8 && qicmp[0] != 13 && qicmp[0] != 17)
        return false;
    const uint16_t qid = load16(qicmp + 4);
    const uint32_t qdst = load32(quoted + 16);
    std::lock_guard lock(t.icmp.lock);
    NatEntry* e = t.icmp.atPort(qid);
    if (!e || e->remote != qdst)
        return false;
    store32(quoted + 12, e->client);
    // The quoted request's own checksum follows its identifier, so a client
    // that checks the quote finds it whole.
    adjustChecksum(qicmp + 2, qid, e->clientPort);
    store16(qicmp + 4, e->clientPort);
    store16(quoted + 10, 0);
    store16(quoted + 10, checksumFinish(checksumAdd(quoted, qihl, 0)));
    v.setDst(e->client);
    updateChecksums(v);
    return true;
}

/// True when the frame was given a client's address.
bool incoming(NatTables& t, FrameView& v)
{
    const uint32_t src = v.src();
    uint8_t* l4 = v.l4();
    switch (v.protocol) {
    case kProtoGre: {
        // PPTP's enhanced GRE: the call ID at bytes 6 and 7.
        if (v.l4Length >= 8) {
            std::lock_guard lock(t.gre.lock);
            NatEntry* e = t.gre.atPort(load16(l4 + 6));
            if (e && e->remote == src) {
                v.setDst(e->client);
                store16(l4 + 6, e->clientPort);
                updateChecksums(v);
                return true;
            }
        }
        updateChecksums(v);
        return false;
    }
    case kProtoTcp: {
        std::lock_guard lock(t.tcp.lock);
        NatEntry* e = t.tcp.atPort(v.dstPort());
        // The remote port must match too: translation ports share their
        // range with the gateway's own connections.
        if (!e || e->remote != src || e->remotePort != v.srcPort())
            return false;
        v.setDst(e->client);
        v.setDstPort(e->clientPort);
        if (v.srcPort() == kPortPptp && isPptpControl(v, 8) && payloadHolds(v, 16)) {
            uint8_t* peerCallId = v.tcpPayload() + 14;
            std::lock_guard greLock(t.gre.lock);
            NatEntry* g = t.gre.atPort(load16(peerCallId));
            if (g && g->remote == src)
                store16(peerCallId, g->clientPort);
        }
        updateChecksums(v);
        return true;
    }
    case kProtoUdp: {
        std::lock_guard lock(t.udp.lock);
        NatEntry* e = t.udp.atPort(v.dstPort());
        if (!e || e->remote != src)
            return false;
        v.setDst(e->client);
        v.setDstPort(e->clientPort);
        if (v.srcPort() == kPortDns && e->dnsAddress != 0)
            v.setSrc(e->dnsAddress);
        updateChecksums(v);
        return true;
    }
    case kProtoIcmp: {
        switch (l4[0]) {
        case 0:
        case 14:
        case 16:
        case 18: {
            std::lock_guard lock(t.icmp.lock);
            NatEntry* e = t.icmp.atPort(load16(l4 + 4));
            if (!e || e->remote != src)
                return false;
            v.setDst(e->client);
            store16(l4 + 4, e->clientPort);
            updateChecksums(v);
            return true;
        }
        case 3:
        case 11:
            return incomingIcmpError(t, v);
        default:
            return false;
        }
    }
    default:
        return false;
    }
}

/// An incoming frame that was not translated goes up only when it is for
/// the gateway itself: one of the uplink's addresses, a broadcast or
/// multicast, or a DHCP answer. Anything else would be forwarded into the
/// LAN by the stack, past the translation.
bool forTheGateway(const NatTables& t, const FrameView& v)
{
    const uint32_t dst = v.dst();
    for (size_t i = 0; i < t.ownCount; ++i)
        if (t.ownAddresses[i] == dst)
            return true;
    if ((reinterpret_cast<const uint8_t*>(&dst)[0] & 0xf0) >= 0xe0)
        return true;
    return v.isUdp() && v.dstPort() == netPort(68) && v.srcPort() == netPort(67);
}

} // namespace

bool translateFrame(NatTables& t, FrameView& v, uint32_t direction, uint32_t external, uint32_t dnsServer)
{
    if (direction == kToAdapter)
        return outgoing(t, v, external, dnsServer);
    return incoming(t, v) || forTheGateway(t, v);
}

} // namespace quorlen
