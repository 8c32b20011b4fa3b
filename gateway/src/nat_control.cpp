#include "nat_control.h"

#include <pthread.h>

#include <algorithm>

namespace quorlen {
namespace {

/// Starts translation (natControl held): forwarding on, and a packet thread
/// that intercepts the uplink.
void startNat(Engine& e)
{
    NatState& s = *e.natState;
    if (s.routing)
        return;
    s.system.holdForwarding();
    restartPacketThread(e, [&] {
        s.plan.on = true;
        s.plan.dialUp = e.dialUp != 0;
        s.plan.mac = e.externalMac;
        s.plan.entry = e.dialUpEntry;
        s.plan.dnsServer = e.dnsServer;
    });
    s.routing = true;
}

/// Stops translation (natControl held): the uplink passes as usual again,
/// forwarding goes back to what it was, and every entry is gone.
void stopNat(Engine& e)
{
    NatState& s = *e.natState;
    if (!s.routing)
        return;
    s.routing = false;
    restartPacketThread(e, [&] { s.plan.on = false; });
    s.system.releaseForwarding();
    s.tables.clearAll();
    e.externalAddress.store(0);
}

struct MonitorArgs {
    bool dialUp;
    Mac mac;
    std::string entry;
};

void runMonitor(Engine& e, std::unique_ptr<AddressWatch> watch, MonitorArgs args)
{
    pthread_setname_np(pthread_self(), "quorlen-uplink");
    NatState& s = *e.natState;
    const auto cancelled = [&] { return s.monitorStop.isSet(); };
    while (watch->wait(s.monitorStop)) {
        // The system is asked before natControl is taken: a dial-up lookup
        // may take seconds.
        bool lost = false;
        uint32_t address = 0;
        std::vector<uint32_t> addresses;
        if (args.dialUp) {
            uint32_t state = 0;
            const int32_t r = FindDialUpConnection(s.system.ras(), args.entry, address, state, cancelled);
            lost = r != 0 || state != kRasConnected || !s.system.hasAddress(address);
        } else {
            addresses = s.system.addressesOf(args.mac);
            lost = addresses.empty();
        }
        std::lock_guard lock(e.natControl);
        if (!e.natFlag || cancelled())
            break;
        const uint32_t current = e.externalAddress.load();
        if (lost) {
            stopNat(e);
            continue;
        }
        const bool same = args.dialUp ? address == current
                                      : std::find(addresses.begin(), addresses.end(), current) != addresses.end();
        if (same)
            continue;
        stopNat(e);
        startNat(e);
        s.monitorRestarts.fetch_add(1);
    }
    s.monitorsRunning.fetch_sub(1);
}

void disableLocked(Engine& e)
{
    NatState& s = *e.natState;
    // The monitor is told first, so that a dial-up lookup it is waiting in
    // ends at once.
    s.monitorStop.set();
    {
        std::lock_guard lock(e.natControl);
        e.natFlag = 0;
        stopNat(e);
    }
    if (s.monitor.joinable())
        s.monitor.join();
    s.monitorStop.reset();
}

} // namespace

bool enableNat(Engine& e, const void* key, bool isDialUp, uint32_t dnsServerN)
{
    // A callback would restart the thread it runs on.
    if (onEngineThread(&e))
        return false;
    NatState& s = *e.natState;
    std::lock_guard life(s.lifecycle);
    // Enabled again: off first, so the new settings start with one monitor.
    disableLocked(e);
    MonitorArgs args;
    {
        std::lock_guard lock(e.natControl);
        e.dialUp = isDialUp ? 1 : 0;
        if (isDialUp)
            e.dialUpEntry.assign(static_cast<const char*>(key),
                                 strnlen(static_cast<const char*>(key), kDialUpNameMax));
        else
            std::memcpy(e.externalMac.data(), key, 6);
        e.dnsServer = dnsServerN;
        e.natFlag = 1;
        args = MonitorArgs{isDialUp, e.externalMac, e.dialUpEntry};
    }
    // The watch is open before translation looks at the uplink, so no
    // change between the two is missed.
    if (auto watch = s.system.watchAddresses()) {
        s.monitorsRunning.fetch_add(1);
        try {
            s.monitor = std::thread(runMonitor, std::ref(e), std::move(watch), std::move(args));
        } catch (...) {
            s.monitorsRunning.fetch_sub(1);
            throw;
        }
    }
    std::lock_guard lock(e.natControl);
    if (e.natFlag)
        startNat(e);
    return true;
}

void disableNat(Engine& e)
{
    if (onEngineThread(&e))
        return;
    std::lock_guard life(e.natState->lifecycle);
    disableLocked(e);
}

std::optional<AdapterHandle> discoverUplink(Engine& e, const std::vector<AdapterInfo>& adapters,
                                            AdapterHandle internal)
{
    NatState& s = *e.natState;
    NatTables& t = s.tables;
    const UplinkPlan& plan = s.plan;
    t.ownCount = 0;
    e.externalAddress.store(0);
    if (!plan.on)
        return std::nullopt;
    std::optional<AdapterHandle> uplink;
    if (plan.dialUp) {
        uint32_t address = 0, state = 0;
        std::string link;
        const int32_t r = FindDialUpConnection(s.system.ras(), plan.entry, address, state,
                                               [&] { return e.stop.load(); }, &link);
        // The connection's own link (pppd names it in its pid file), or an
        // adapter that stands for every dial-up link.
        for (const auto& a : adapters)
            if (a.handle != internal && (a.name == kDialUpAdapterName || (!link.empty() && a.name == link)))
                uplink = a.handle;
        if (r == 0 && state == kRasConnected && address != 0) {
            t.ownAddresses[0] = address;
            t.ownCount = 1;
            e.externalAddress.store(address);
        }
    } else {
        for (const auto& a : adapters)
            if (a.mac == plan.mac && a.handle != internal) {
                uplink = a.handle;
                break;
            }
        const auto addresses = s.system.addressesOf(plan.mac);
        for (uint32_t a : addresses)
            if (t.ownCount < std::size(t.ownAddresses))
                t.ownAddresses[t.ownCount++] = a;
        if (!addresses.empty())
            e.externalAddress.store(addresses.front());
    }
    return uplink;
}

bool translateNat(Engine& e, PacketBuffer& p, FrameView& v)
{
    NatState& s = *e.natState;
    return translateFrame(s.tables, v, p.direction, e.externalAddress.load(std::memory_order_relaxed),
                          s.plan.dnsServer);
}

void expireNatTables(Engine& e)
{
    e.natState->tables.expireAll();
}

} // namespace quorlen
