#pragma once
// Address translation inside the engine: switching it on and off, the
// packet thread's discovery of the uplink, and the monitor thread that
// restarts translation when the uplink's address changes.
//
// Locks: natLifecycle (enable, disable) before the engine's natControl
// (start, stop, and the monitor's decisions), which serialises every restart
// of the packet thread that translation makes. The monitor never takes
// natLifecycle, so disable can wait for it.

#include "engine.h"
#include "nat.h"
#include "uplink.h"

#include <thread>

namespace quorlen {

/// What the next packet thread does with the uplink. Written only between
/// the end of one packet thread and the start of the next.
struct UplinkPlan {
    bool on = false;
    bool dialUp = false;
    Mac mac{};
    std::string entry;
    uint32_t dnsServer = 0;
};

struct NatState {
    NatState(UplinkSystem& system, const NatClock& clock) : system(system), tables(clock) {}

    UplinkSystem& system;
    NatTables tables;
    std::mutex lifecycle;
    bool routing = false; ///< under natControl
    UplinkPlan plan;
    std::thread monitor;
    PacketEvent monitorStop;
    /// Monitor threads now running (0 or 1) and translation restarts made
    /// by a monitor, for tests.
    std::atomic<int> monitorsRunning{0};
    std::atomic<int> monitorRestarts{0};
};

/// The packet thread, at its start: the uplink adapter to intercept, when
/// translation is on and it is among @p adapters; sets the uplink's address
/// and own addresses.
std::optional<AdapterHandle> discoverUplink(Engine& e, const std::vector<AdapterInfo>& adapters,
                                            AdapterHandle internal);

} // namespace quorlen
