#pragma once
// MAC address of an IPv4 neighbour: from the kernel's neighbour table, else
// by asking with ARP requests on the link the route to it leaves through.

#include <chrono>
#include <cstdint>

namespace quorlen {

/// Resolves @p addressN (network order) to its MAC in @p macOut (6 bytes).
/// Only on-link addresses resolve (our own address gives its link's MAC);
/// an ARP answer is awaited for at most @p wait. False when macOut is null,
/// when nothing answered or when the address is not on a local link.
bool resolveNeighbour(uint32_t addressN, uint8_t* macOut,
                      std::chrono::milliseconds wait = std::chrono::seconds(1));

} // namespace quorlen
