#pragma once
// What address translation asks the system about the uplink: the IPv4
// addresses of a card, changes of any address, the dial-up layer, and IP
// forwarding. The Linux implementation speaks rtnetlink; tests give their
// own.

#include "frame.h"
#include "ras.h"

#include <memory>
#include <vector>

namespace quorlen {

class PacketEvent;

/// Address changes of the system, from the moment it was opened.
class AddressWatch {
public:
    virtual ~AddressWatch() = default;
    /// Waits until an IPv4 address was added or removed (true) or @p stop is
    /// signalled (false; the event stays signalled).
    virtual bool wait(PacketEvent& stop) = 0;
};

class UplinkSystem {
public:
    virtual ~UplinkSystem() = default;
    /// The IPv4 addresses (network order, at most 16, in the system's order)
    /// of the first interface with MAC @p mac that has any; empty when none.
    virtual std::vector<uint32_t> addressesOf(const Mac& mac) = 0;
    /// True when @p addressN is one of the system's IPv4 addresses.
    virtual bool hasAddress(uint32_t addressN) = 0;
    /// Null when address changes cannot be watched.
    virtual std::unique_ptr<AddressWatch> watchAddresses() = 0;
    /// Turns IP forwarding on for as long as any holder keeps it; the last
    /// release puts back the value found by the first hold.
    virtual void holdForwarding() = 0;
    virtual void releaseForwarding() = 0;
    /// The dial-up layer.
    virtual RasSystem& ras() = 0;
};

/// The system's implementation.
UplinkSystem& systemUplink();

/// The name under which the packet layer reports the dial-up adapter.
inline constexpr const char* kDialUpAdapterName = "\\DEVICE\\NDISWANIP";

} // namespace quorlen
