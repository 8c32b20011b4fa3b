#pragma once
// Connection records (portal, blocked and SMTP connections) in creation
// order, with an index by client address and port. Every lookup the decision
// makes names the client's address and port, so visiting the records of that
// key in creation order finds exactly what a scan of the whole list from the
// front would find, without touching the records of other clients.
//
// Memory is bounded twice over:
// - one client address holds at most perClientCap records; one more evicts
//   that client's oldest;
// - the table holds at most totalCap records. When it is full, the oldest
//   record of a client that was not authorised when the record was made goes
//   first, so a flood of frames with made-up source addresses only ever
//   evicts its own kind. Only when every record belongs to authorised
//   clients does one of them go: the oldest of the client holding the most,
//   and a record of a client that is not authorised is then refused rather
//   than evict an authorised client's.
//
// Each record is one allocation linked into three creation-ordered chains
// (its key, its client, its class), so adding, evicting and aging cost the
// same whatever the table holds.
// Not thread-safe: the owner holds the list's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quorlen {

template <class Record>
class ConnectionTable {
public:
    ConnectionTable(size_t perClientCap, size_t totalCap) : cap_(perClientCap), total_(totalCap) {}
    ~ConnectionTable() { clear(); }
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    /// Calls @p f on every record of the client in creation order until it
    /// returns false.
    template <class F>
    void forClient(uint32_t clientAddress, uint16_t clientPort, F&& f)
    {
        auto it = byKey_.find(key(clientAddress, clientPort));
        if (it == byKey_.end())
            return;
        for (Node* n = it->second.first; n;) {
            Node* next = n->key.next;
            if (!f(n->record))
                return;
            n = next;
        }
    }

    /// First record of the client for which @p pred holds, or null.
    template <class P>
    Record* findFirst(uint32_t clientAddress, uint16_t clientPort, P&& pred)
    {
        Record* found = nullptr;
        forClient(clientAddress, clientPort, [&](Record& r) {
            if (pred(r)) {
                found = &r;
                return false;
            }
            return true;
        });
        return found;
    }

    /// Appends a record (its clientAddress and clientPort are the key) of a
    /// client that is (@p authorised) or is not authorised. Null when the
    /// table is full of authorised clients' records and this one is not.
    Record* add(const Record& r, bool authorised)
    {
        const uint32_t client = r.clientAddress;
        auto mine = byClient_.find(client);
        if (mine != byClient_.end() && mine->second.count >= cap_) {
            erase(mine->second.first);
        } else if (size_ >= total_) {
            Node* victim = classes_[0].first;
            if (!victim && authorised)
                victim = oldestOfBiggestHolder();
            if (!victim)
                return nullptr;
            erase(victim);
        }
        auto owned = std::make_unique<Node>(Node{r, authorised, ++sequence_, {}, {}, {}});
        Chain& k = byKey_[key(client, r.clientPort)];
        Chain& c = byClient_[client];
        Node* n = owned.release();
        link(k, n, &Node::key);
        link(c, n, &Node::client);
        link(classes_[authorised], n, &Node::age);
        c.authorised += authorised;
        if (authorised)
            refreshHolder(client, c);
        ++size_;
        return &n->record;
    }

    /// One aging pass: every record's seconds to live goes down by one, and
    /// a record that reaches zero is removed.
    void age()
    {
        for (Chain& chain : classes_)
            for (Node* n = chain.first; n;) {
                Node* next = n->age.next;
                if (--n->record.secondsToLive <= 0)
                    erase(n);
                n = next;
            }
    }

    size_t size() const { return size_; }
    size_t capacity() const { return total_; }
    size_t countFor(uint32_t clientAddress) const
    {
        auto it = byClient_.find(clientAddress);
        return it == byClient_.end() ? 0 : it->second.count;
    }
    void clear()
    {
        for (Chain& chain : classes_) {
            for (Node* n = chain.first; n;) {
                Node* next = n->age.next;
                delete n;
                n = next;
            }
            chain = Chain{};
        }
        // Fresh tables give the buckets of a flood back.
        std::unordered_map<uint64_t, Chain>().swap(byKey_);
        std::unordered_map<uint32_t, Chain>().swap(byClient_);
        holders_.clear();
        size_ = 0;
    }

private:
    struct Node;
    struct Links {
        Node* prev;
        Node* next;
    };
    struct Node {
        Record record;
        bool authorised;
        uint64_t sequence; ///< creation order over the whole table
        Links key, client, age;
    };
    /// (authorised records, ~creation number of the oldest of them, client)
    using HolderKey = std::tuple<size_t, uint64_t, uint32_t>;
    struct Chain {
        Node* first = nullptr;
        Node* last = nullptr;
        size_t count = 0;
        size_t authorised = 0; ///< client chains: records of the authorised class
        bool held = false;     ///< client chains: listed in holders_ under heldAs
        HolderKey heldAs{};
    };

    static uint64_t key(uint32_t a, uint16_t p) { return (uint64_t(a) << 16) | p; }

    static void link(Chain& c, Node* n, Links Node::*l)
    {
        (n->*l).prev = c.last;
        (n->*l).next = nullptr;
        if (c.last)
            (c.last->*l).next = n;
        else
            c.first = n;
        c.last = n;
        ++c.count;
    }

    static void unlink(Chain& c, Node* n, Links Node::*l)
    {
        Links& x = n->*l;
        if (x.prev)
            (x.prev->*l).next = x.next;
        else
            c.first = x.next;
        if (x.next)
            (x.next->*l).prev = x.prev;
        else
            c.last = x.prev;
        --c.count;
    }

    /// The client's chain is in creation order: its first authorised record
    /// is its oldest.
    static Node* oldestAuthorised(const Chain& c)
    {
        for (Node* n = c.first; n; n = n->client.next)
            if (n->authorised)
                return n;
        return nullptr;
    }

    /// Keeps the client's place in holders_ in step with its records.
    void refreshHolder(uint32_t client, Chain& c)
    {
        if (c.held) {
            holders_.erase(c.heldAs);
            c.held = false;
        }
        if (Node* oldest = c.authorised ? oldestAuthorised(c) : nullptr) {
            c.heldAs = HolderKey{c.authorised, ~oldest->sequence, client};
            holders_.insert(c.heldAs);
            c.held = true;
        }
    }

    /// The oldest record of the client holding the most; between clients
    /// holding as many, the one whose oldest record is oldest.
    Node* oldestOfBiggestHolder()
    {
        if (holders_.empty())
            return nullptr;
        auto it = byClient_.find(std::get<2>(*holders_.rbegin()));
        return oldestAuthorised(it->second);
    }

    void erase(Node* n)
    {
        const uint32_t client = n->record.clientAddress;
        auto kt = byKey_.find(key(client, n->record.clientPort));
        unlink(kt->second, n, &Node::key);
        if (!kt->second.first)
            byKey_.erase(kt);
        auto ct = byClient_.find(client);
        unlink(ct->second, n, &Node::client);
        unlink(classes_[n->authorised], n, &Node::age);
        --size_;
        const bool authorised = n->authorised;
        delete n;
        if (authorised) {
            --ct->second.authorised;
            refreshHolder(client, ct->second);
        }
        if (!ct->second.first)
            byClient_.erase(ct);
    }

    size_t cap_;
    size_t total_;
    size_t size_ = 0;
    uint64_t sequence_ = 0;
    Chain classes_[2]; ///< [0] clients not authorised, [1] authorised; creation order
    std::unordered_map<uint64_t, Chain> byKey_;
    std::unordered_map<uint32_t, Chain> byClient_;
    std::set<HolderKey> holders_; ///< clients with authorised records
};

} // namespace quorlen
