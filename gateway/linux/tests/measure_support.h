#pragma once
// What the measuring programs share beside the venue: entering a namespace
// from a thread, the translated venue (the uplink card prepared too, the
// kernel masquerading on its twin) and the loss measurement.

#include "venue.h"

#include <string>

namespace quorlen::test {

/// Moves the calling thread into @p ns; false when it cannot.
bool enter(const kv::test::NetNamespace& ns);

constexpr const char* kUplinkMac = "02:00:0a:58:00:01";

/// The kernel's masquerading on the uplink's twin (and its forwarding) on
/// or off.
bool masquerade(Venue& venue, const std::string& twin, bool on, std::string* out = nullptr);

/// The uplink card prepared like the LAN card and no route back from the
/// uplink host; the kernel masquerades on the uplink's twin, @p twin.
bool prepareTranslation(Venue& venue, std::string* twin, std::string* why);

/// --loss: sequenced streams through the kernel alone and through the
/// engine in alternating rounds; prints every round. The exit code.
int measureLoss(int seconds, int rounds);

} // namespace quorlen::test
