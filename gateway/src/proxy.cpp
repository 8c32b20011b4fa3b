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

void ProxyTable::erase(std::list<ProxyEntry>::iterator it)
{
    byClient_.erase(key(it->clientAddress, it->clientPort));
    order_.erase(it);
}

bool ProxyTable::useForRequest(uint32_t clientAddress, uint16_t clientPort,
                               uint32_t requestedAddress, uint16_t requestedPort, bool syn)
{
    const uint64_t t = now();
    std::lock_guard lock(lock_);
    auto it = byClient_.find(key(clientAddress, clientPort));
    if (it != byClient_.end() && it->second->requestedAddress == requestedAddress &&
        it->second->requestedPort == requestedPort) {
        it->second->lastUse = t;
        return true;
    }
    if (!syn)
        return false;
    if (it != byClient_.end())
        erase(it->second);
    if (order_.size() >= kCapacity)
        erase(order_.begin());
    order_.push_back(ProxyEntry{clientAddress, clientPort, requestedAddress, requestedPort, t});
    byClient_[key(clientAddress, clientPort)] = std::prev(order_.end());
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
    it->second->lastUse = t;
    requestedAddress = it->second->requestedAddress;
    requestedPort = it->second->requestedPort;
    return true;
}

uint32_t ProxyTable::remoteHostByPort(uint16_t clientPort)
{
    std::lock_guard lock(lock_);
    for (const auto& e : order_)
        if (e.clientPort == clientPort)
            return e.requestedAddress;
    return 0;
}

void ProxyTable::expire(uint64_t t)
{
    std::lock_guard lock(lock_);
    for (auto it = order_.begin(); it != order_.end();) {
        auto cur = it++;
        if (t > cur->lastUse && t - cur->lastUse > kIdleSeconds)
            erase(cur);
    }
}

size_t ProxyTable::size()
{
    std::lock_guard lock(lock_);
    return order_.size();
}

void ProxyTable::clear()
{
    std::lock_guard lock(lock_);
    byClient_.clear();
    order_.clear();
}

} // namespace quorlen
