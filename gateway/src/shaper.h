#pragma once
// Per-client bandwidth shapers: one towards the client and one from it,
// shared by the client entries that AddUserToUser links, freed when the last
// reference goes. This is the interface the client table and the packet
// thread use; until token buckets and the release thread are in place every
// submitted frame passes at once.

#include "frame.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quorlen {

struct Shaper {
    std::mutex lock;
    std::atomic<int32_t> references{1};
    uint32_t rate = 0;     ///< bytes per second
    uint32_t capacity = 0; ///< burst in bytes
};

class ShaperSystem {
public:
    enum class Submit { PassNow = 1, Dropped = 2, Queued = 4 };

    ShaperSystem() = default;
    ShaperSystem(const ShaperSystem&) = delete;
    ShaperSystem& operator=(const ShaperSystem&) = delete;
    ~ShaperSystem();

    /// Two new shapers, each with one reference.
    std::pair<Shaper*, Shaper*> createPair(uint32_t rateToClient, uint32_t rateFromClient);
    /// New rates for both; waiting frames stay.
    void retune(Shaper* toClient, Shaper* fromClient, uint32_t rateToClient,
                uint32_t rateFromClient);
    static void addReference(Shaper* s);
    /// Drops a reference; the last one removes the shaper and frees it. Never
    /// called with a list lock held.
    void release(Shaper* s);
    /// Offers a frame to the shaper: PassNow means the caller decides and
    /// forwards it itself.
    Submit submit(Shaper* s, PacketBuffer& frame);
    /// Stops releasing frames; waiting frames are dropped.
    void shutdown();

    /// Shapers alive (for tests).
    int32_t liveCount() const { return live_.load(); }

    static uint32_t capacityFor(uint32_t rate) { return rate / 20 > 3028 ? rate / 20 : 3028; }

private:
    std::atomic<int32_t> live_{0};
};

} // namespace quorlen
