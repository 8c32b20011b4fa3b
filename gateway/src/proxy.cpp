#include "proxy.h"

#include <chrono>

namespace quorlen {

ProxyTable& proxyTable()
{
    static ProxyTable table;
    return table;
}

uint64_t ProxyTable::now()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

void ProxyTable::erase(Entries::iterator it)
{
    const uint32_t client = it->entry.clientAddress;
    auto h = holders_.find(client);
    bySize_.erase(holderKey(client, h->second));
    h->second.erase(it->inHolder);
    if (h->second.empty())
        holders_.erase(h);
    else
        bySize_.insert(holderKey(client, h->second));
    byClient_.erase(key(client, it->entry.clientPort));
    order_.erase(it);
}

void ProxyTable::evictOldestOf(uint32_t clientAddress)
{
    auto h = holders_.find(clientAddress);
    if (h != holders_.end() && !h->second.empty())
        erase(h->second.front());
}

bool ProxyTable::useForRequest(uint32_t clientAddress, uint16_t clientPort,
                               uint32_t requestedAddress, uint16_t requestedPort, bool syn)
{
    const uint64_t t = now();
    std::lock_guard lock(lock_);
    auto it = byClient_.find(key(clientAddress, clientPort));
    if (it != byClient_.end() && it->second->entry.requestedAddress == requestedAddress &&
        it->second->entry.requestedPort == requestedPort) {
        it->second->entry.lastUse = t;
        return true;
    }
    if (!syn)
        return false;
    if (it != byClient_.end())
        erase(it->second);
    auto mine = holders_.find(clientAddress);
    if (mine != holders_.end() && mine->second.size() >= kPerClient)
        evictOldestOf(clientAddress);
    else if (order_.size() >= kCapacity && !bySize_.empty())
        evictOldestOf(std::get<2>(*bySize_.rbegin()));

    order_.push_back(
        Slot{{clientAddress, clientPort, requestedAddress, requestedPort, t}, ++sequence_, {}});
    auto added = std::prev(order_.end());
    HolderList* list = nullptr;
    bool listed = false;
    try {
        list = &holders_[clientAddress];
        if (!list->empty())
            bySize_.erase(holderKey(clientAddress, *list));
        listed = !list->empty();
        list->push_back(added);
    } catch (...) {
        if (list && list->empty())
            holders_.erase(clientAddress);
        else if (listed)
            bySize_.insert(holderKey(clientAddress, *list));
        order_.pop_back();
        throw;
    }
    added->inHolder = std::prev(list->end());
    try {
        bySize_.insert(holderKey(clientAddress, *list));
        byClient_[key(clientAddress, clientPort)] = added;
    } catch (...) {
        erase(added); // consistent again: the holder knows the entry
        throw;
    }
    return true;
}

bool ProxyTable::findForAnswer(uint32_t clientAddress, uint16_t clientPort,
                               uint32_t& requestedAddress, uint16_t& requestedPort)
{
    const uint64_t t = now();
    std::lock_guard lock(lock_);
    auto it = byClient_.find(key(clientAddress, clientPort));
    if (it == byClient_.end())
        return false;
    it->second->entry.lastUse = t;
    requestedAddress = it->second->entry.requestedAddress;
    requestedPort = it->second->entry.requestedPort;
    return true;
}

uint32_t ProxyTable::remoteHostByPort(uint16_t clientPort)
{
    std::lock_guard lock(lock_);
    for (const auto& s : order_)
        if (s.entry.clientPort == clientPort)
            return s.entry.requestedAddress;
    return 0;
}

void ProxyTable::expire(uint64_t t)
{
    std::lock_guard lock(lock_);
    for (auto it = order_.begin(); it != order_.end();) {
        auto cur = it++;
        if (t > cur->entry.lastUse && t - cur->entry.lastUse > kIdleSeconds)
            erase(cur);
    }
}

size_t ProxyTable::size()
{
    std::lock_guard lock(lock_);
    return order_.size();
}

size_t ProxyTable::countFor(uint32_t clientAddress)
{
    std::lock_guard lock(lock_);
    auto h = holders_.find(clientAddress);
    return h == holders_.end() ? 0 : h->second.size();
}

void ProxyTable::clear()
{
    std::lock_guard lock(lock_);
    byClient_.clear();
    holders_.clear();
    bySize_.clear();
    order_.clear();
}

} // namespace quorlen
