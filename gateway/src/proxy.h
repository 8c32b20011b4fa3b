#pragma once
// The process-wide proxy table: which destination each proxied web
// connection had asked for, so the local proxy can learn it and its answers
// can be given that destination's address back.
//
// An entry is keyed by the client's address and port: a new SYN from the
// same address and port replaces it. Idle entries expire and the table is
// capped, so it cannot grow over the life of the process: one client address
// holds at most kPerClient entries (one more replaces its oldest), and when
// the whole table is full the oldest entry of the client holding the most
// goes, so a client opening connections by the thousand only ever evicts its
// own.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <tuple>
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
    static constexpr size_t kPerClient = 2048;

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
    size_t countFor(uint32_t clientAddress);
    void clear();

    /// Seconds of a monotonic clock.
    static uint64_t now();

    std::atomic<int32_t> enabled{0};

private:
    struct Slot;
    using Entries = std::list<Slot>;
    using HolderList = std::list<Entries::iterator>;
    struct Slot {
        ProxyEntry entry;
        uint64_t sequence;             ///< creation order
        HolderList::iterator inHolder; ///< its place among its client's entries
    };
    static uint64_t key(uint32_t a, uint16_t p) { return (uint64_t(a) << 16) | p; }
    void erase(Entries::iterator it);
    void evictOldestOf(uint32_t clientAddress);

    std::mutex lock_;
    Entries order_;
    std::unordered_map<uint64_t, Entries::iterator> byClient_;
    std::unordered_map<uint32_t, HolderList> holders_; ///< entries of each client, oldest first
    /// (entries, ~creation number of the oldest, client address): the last
    /// one holds the most, and of those holding as many the oldest entry.
    using HolderKey = std::tuple<size_t, uint64_t, uint32_t>;
    HolderKey holderKey(uint32_t clientAddress, const HolderList& list) const
    {
        return {list.size(), ~list.front()->sequence, clientAddress};
    }
    std::set<HolderKey> bySize_;
    uint64_t sequence_ = 0;
};

ProxyTable& proxyTable();

} // namespace quorlen
