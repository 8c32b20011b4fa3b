#pragma once
// The uplink on Linux: card addresses and address changes over rtnetlink,
// IP forwarding through /proc/sys/net/ipv4/ip_forward, and the dial-up layer
// over pppd's peers folder, its pid files and the links they name.

#include "uplink.h"

namespace quorlen {

/// The process's uplink system.
UplinkSystem& linuxUplink();

} // namespace quorlen
