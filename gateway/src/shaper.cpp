#include "shaper.h"

namespace quorlen {

ShaperSystem::~ShaperSystem() = default;

std::pair<Shaper*, Shaper*> ShaperSystem::createPair(uint32_t rateToClient, uint32_t rateFromClient)
{
    auto* to = new Shaper;
    Shaper* from = nullptr;
    try {
        from = new Shaper;
    } catch (...) {
        delete to;
        throw;
    }
    to->rate = rateToClient;
    to->capacity = capacityFor(rateToClient);
    from->rate = rateFromClient;
    from->capacity = capacityFor(rateFromClient);
    live_.fetch_add(2);
    return {to, from};
}

void ShaperSystem::retune(Shaper* toClient, Shaper* fromClient, uint32_t rateToClient,
                          uint32_t rateFromClient)
{
    {
        std::lock_guard lock(toClient->lock);
        toClient->rate = rateToClient;
        toClient->capacity = capacityFor(rateToClient);
    }
    std::lock_guard lock(fromClient->lock);
    fromClient->rate = rateFromClient;
    fromClient->capacity = capacityFor(rateFromClient);
}

void ShaperSystem::addReference(Shaper* s)
{
    s->references.fetch_add(1, std::memory_order_relaxed);
}

void ShaperSystem::release(Shaper* s)
{
    if (s->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete s;
        live_.fetch_sub(1);
    }
}

ShaperSystem::Submit ShaperSystem::submit(Shaper*, PacketBuffer&)
{
    return Submit::PassNow;
}

void ShaperSystem::shutdown() {}

} // namespace quorlen
