#pragma once
// A realistic frame mix for load tests and the benchmark: authorised clients
// downloading, acknowledging and browsing, UDP and ICMP, non-IPv4 frames,
// clients that are not authorised opening web connections, and the
// gateway's own traffic; with a populated engine (clients, portal records,
// lists).

#include "engine.h"
#include "frames.h"

#include <cstdint>
#include <vector>

namespace qt {

struct MixFrame {
    std::vector<uint8_t> bytes;
    uint32_t direction;
};

struct MixSizes {
    int clients = 250;
    int portalRecords = 2000;
    int frames = 1000; ///< frames in the mix, cycled through
};

/// Fills the engine's tables and returns the frames (gateway 192.168.1.1,
/// clients 10.1.x.y).
std::vector<MixFrame> buildMix(quorlen::Engine& engine, const MixSizes& sizes, uint32_t seed = 1);

} // namespace qt
