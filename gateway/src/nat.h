#pragma once
// Address translation towards the uplink: four tables (TCP, UDP, ICMP, GRE)
// that give each client connection leaving through the uplink the uplink's
// address and a translation port of its own, and turn the answers back.
//
// A table holds its entries twice: in chains by remote address (outgoing
// frames look their entry up by client and remote endpoints) and in an array
// by translation port (incoming frames find it by the port they are sent to).
// Every table has its own lock; the TCP lock may be held while the GRE lock
// is taken (PPTP control messages), no other two together.

#include "frame.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorlen {

/// Translation ports run from 10000 to 65535.
constexpr uint16_t kNatFirstPort = 10000;
constexpr uint32_t kNatPortCount = 65536 - kNatFirstPort;
/// Entries one client address may hold in one table; beyond it the client's
/// least recently used entry makes room.
constexpr size_t kNatEntriesPerClient = 4096;
/// Seconds an entry lives after its last outgoing frame.
constexpr int64_t kNatTcpLifetime = 600;
constexpr int64_t kNatDnsLifetime = 10;
constexpr int64_t kNatUdpLifetime = 60;
constexpr int64_t kNatIcmpLifetime = 600;
constexpr int64_t kNatGreLifetime = 600;

enum class NatKind : uint8_t { Tcp = 1, Udp = 2, Icmp = 3, Gre = 4 };

/// Addresses and the client and remote ports in network order; the
/// translation port too. ICMP entries hold the identifier as both ports, GRE
/// entries the PPTP call ID.
struct NatEntry {
    uint32_t client = 0;
    uint32_t remote = 0;
    uint32_t external = 0;
    int64_t lastUse = 0;     ///< milliseconds of the table's clock
    NatEntry* hashPrev = nullptr;
    NatEntry* hashNext = nullptr;
    NatEntry* clientPrev = nullptr; ///< the client's entries, least recently used first
    NatEntry* clientNext = nullptr;
    uint16_t clientPort = 0;
    uint16_t remotePort = 0;
    uint16_t port = 0;
    uint32_t dnsAddress = 0; ///< UDP: the DNS server the client asked, 0 when not redirected
};

/// Milliseconds of a monotonic clock.
using NatClock = std::function<int64_t()>;

class NatTable {
public:
    NatTable(NatKind kind, const NatClock& clock, size_t perClient = kNatEntriesPerClient);
    ~NatTable();
    NatTable(const NatTable&) = delete;
    NatTable& operator=(const NatTable&) = delete;

    std::mutex lock;
    const NatKind kind;

    // Everything below is used under lock.

    /// The outgoing frame's entry (same client and remote endpoints and, for
    /// UDP, the same asked DNS server); a hit counts as use.
    NatEntry* findOutgoing(uint32_t client, uint16_t clientPort, uint32_t remote, uint16_t remotePort,
                           uint32_t dnsAddress = 0);
    /// The entry owning translation port @p portN; null when none.
    NatEntry* atPort(uint16_t portN) const;
    /// Makes an entry on the next free port after the cursor. When every
    /// port is taken, the least recently used entry of the client holding
    /// most makes room, unless that is the asking client itself (or one
    /// holding no more than it): then no entry is made (null).
    NatEntry* add(uint32_t client, uint16_t clientPort, uint32_t remote, uint16_t remotePort,
                  uint32_t external);
    void remove(NatEntry* entry);
    /// Removes every entry older than its lifetime; returns how many.
    size_t expire();
    void clear();
    size_t count() const { return count_; }
    size_t countOf(uint32_t client) const;
    uint16_t cursor() const { return cursor_; }
    int64_t now() const { return clock_(); }

private:
    struct ClientList {
        NatEntry* head = nullptr; ///< least recently used
        NatEntry* tail = nullptr;
        size_t count = 0;
    };
    static size_t chainOf(uint32_t remote);
    void touch(NatEntry* e);
    void unlinkClient(NatEntry* e);
    int64_t lifetimeOf(const NatEntry& e) const;

    NatClock clock_;
    const size_t perClient_;
    struct FreeArray {
        void operator()(NatEntry** p) const { std::free(p); }
    };
    // Zeroed by calloc: the pages stay untouched until translation uses them.
    std::unique_ptr<NatEntry*[], FreeArray> chains_;
    std::unique_ptr<NatEntry*[], FreeArray> ports_; ///< by port - kNatFirstPort (host order)
    std::unordered_map<uint32_t, ClientList> clients_;
    uint16_t cursor_ = 0;
    size_t count_ = 0;
};

/// The four tables of one engine and what translation needs to know about
/// the uplink. The uplink's own addresses are written by the packet thread
/// at its start, before it reads a frame, and read only by it.
struct NatTables {
    explicit NatTables(const NatClock& clock = {});

    NatTable tcp, udp, icmp, gre;
    uint32_t ownAddresses[16] = {};
    size_t ownCount = 0;

    void clearAll();
    /// One expiry pass over the four tables.
    void expireAll();
};

/// Translates one IPv4 frame of the uplink (direction kToAdapter: leaving
/// through it; kFromWire: arriving from it). @p external is the uplink's
/// address, @p dnsServer the server DNS queries go to (0: none, queries keep
/// their destination). True forwards the frame, false drops it: a client
/// frame that cannot be given the uplink's address must not leave with its
/// private one, and an arriving frame that was not translated goes up only
/// when it is for the gateway itself (its own uplink addresses, broadcast,
/// multicast, DHCP answers), never on into the LAN.
bool translateFrame(NatTables& t, FrameView& v, uint32_t direction, uint32_t external, uint32_t dnsServer);

} // namespace quorlen
