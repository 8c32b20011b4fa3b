#pragma once
// The process-wide proxy table: which destination each proxied web
// connection had asked for, so the local proxy can learn it and its answers
// can be given that destination's address back.
//
// An entry is keyed by the client's address and port: a new SYN from the
// same address and port replaces it. Idle entries expire and the table is
// capped (oldest dropped first), so it cannot grow over the life of the
// process.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace quorlen {

struct ProxyEntry {
    uint32_t clientAddress = 0;   ///< all network order
    uint16_t clientPort = 0;
    uint32_t requestedAddress = 0;
    uint16_t requestedPort = 0;
    uint64_t lastUse = 0;         ///< seconds on the table's clock
};

class ProxyTable {
public:
    static constexpr uint64_t kIdleSeconds = 600;
    static constexpr size_t kCapacity = 16384;

    /// The frame of a client towards a web server: the entry equal in all
    /// four values is used; a SYN (@p syn) without one makes a new entry,
    /// replacing any older one of the same client address and port. Returns
    /// true when an entry was used.
    bool useForRequest(uint32_t clientAddress, uint16_t clientPort, uint32_t requestedAddress,
                       uint16_t requestedPort, bool syn);
    /// The proxy's answer to a client: gives the destination the client had
    /// asked for. Returns false without an entry.
    bool findForAnswer(uint32_t clientAddress, uint16_t clientPort, uint32_t& requestedAddress,
                       uint16_t& requestedPort);
    /// Destination of the oldest entry with that client port, 0 when none.
    uint32_t remoteHostByPort(uint16_t clientPort);
    /// Drops entries idle for longer than kIdleSeconds at @p now.
    void expire(uint64_t now);
    size_t size();
    void clear();

    /// Seconds of a monotonic clock.
    static uint64_t now();

    std::atomic<int32_t> enabled{0};

private:
    static uint64_t key(uint32_t a, uint16_t p) { return (uint64_t(a) << 16) | p; }
    void erase(std::list<ProxyEntry>::iterator it);

    std::mutex lock_;
    std::list<ProxyEntry> order_;
    std::unordered_map<uint64_t, std::list<ProxyEntry>::iterator> byClient_;
};

ProxyTable& proxyTable();

} // namespace quorlen
