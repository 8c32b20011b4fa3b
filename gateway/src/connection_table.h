#pragma once
// Connection records (portal, blocked and SMTP connections) in creation
// order, with an index by client address and port. Every lookup the decision
// makes names the client's address and port, so visiting the records of that
// key in creation order finds exactly what a scan of the whole list from the
// front would find, without touching the records of other clients.
//
// One client may hold at most perClientCap records; adding one more evicts
// that client's oldest, so no client can fill memory or slow the others down.
// Not thread-safe: the owner holds the list's lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

namespace quorlen {

template <class Record>
class ConnectionTable {
public:
    explicit ConnectionTable(size_t perClientCap) : cap_(perClientCap) {}

    /// Calls @p f on every record of the client in creation order until it
    /// returns false.
    template <class F>
    void forClient(uint32_t clientAddress, uint16_t clientPort, F&& f)
    {
        auto it = byKey_.find(key(clientAddress, clientPort));
        if (it == byKey_.end())
            return;
        for (Node* n : it->second)
            if (!f(n->record))
                return;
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

    /// Appends a record (its clientAddress and clientPort are the key).
    Record& add(const Record& r)
    {
        auto& mine = byClient_[r.clientAddress];
        if (mine.size() >= cap_)
            erase(mine.front());
        order_.push_back(Node{r, {}});
        auto last = std::prev(order_.end());
        last->self = last;
        byKey_[key(r.clientAddress, r.clientPort)].push_back(&*last);
        byClient_[r.clientAddress].push_back(&*last);
        return last->record;
    }

    /// One aging pass: every record's seconds to live goes down by one, and
    /// a record that reaches zero is removed.
    void age()
    {
        for (auto it = order_.begin(); it != order_.end();) {
            Node& n = *it++;
            if (--n.record.secondsToLive <= 0)
                erase(&n);
        }
    }

    size_t size() const { return order_.size(); }
    size_t countFor(uint32_t clientAddress) const
    {
        auto it = byClient_.find(clientAddress);
        return it == byClient_.end() ? 0 : it->second.size();
    }
    void clear()
    {
        byKey_.clear();
        byClient_.clear();
        order_.clear();
    }

private:
    struct Node {
        Record record;
        typename std::list<Node>::iterator self;
    };

    static uint64_t key(uint32_t a, uint16_t p) { return (uint64_t(a) << 16) | p; }

    template <class C>
    static void eraseFrom(C& c, Node* n)
    {
        for (auto i = c.begin(); i != c.end(); ++i)
            if (*i == n) {
                c.erase(i);
                return;
            }
    }

    void erase(Node* n)
    {
        const uint64_t k = key(n->record.clientAddress, n->record.clientPort);
        auto kt = byKey_.find(k);
        eraseFrom(kt->second, n);
        if (kt->second.empty())
            byKey_.erase(kt);
        auto ct = byClient_.find(n->record.clientAddress);
        eraseFrom(ct->second, n);
        if (ct->second.empty())
            byClient_.erase(ct);
        order_.erase(n->self);
    }

    size_t cap_;
    std::list<Node> order_;
    std::unordered_map<uint64_t, std::vector<Node*>> byKey_;
    std::unordered_map<uint32_t, std::deque<Node*>> byClient_;
};

} // namespace quorlen
