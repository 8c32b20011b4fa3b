#pragma once
// What the measuring programs share beside the venue: the translated venue
// (the uplink card prepared too, the kernel masquerading on its twin) and
// the loss measurement.

#include "venue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quorlen::test {

constexpr const char* kUplinkMac = "02:00:0a:58:00:01";

/// The kernel's masquerading on the uplink's twin (and its forwarding) on
/// or off.
bool masquerade(Venue& venue, const std::string& twin, bool on, std::string* out = nullptr);

/// The uplink card prepared like the LAN card and no route back from the
/// uplink host; the kernel masquerades on the uplink's twin, @p twin.
bool prepareTranslation(Venue& venue, std::string* twin, std::string* why);

/// A UDP socket in the calling thread's namespace: bound to @p address port
/// @p port with a receive buffer of @p bufferBytes when @p bound, else
/// connected to it with a send buffer of that size (0: the system's);
/// -1 when it cannot be made.
int udpSocket(const std::string& address, uint16_t port, bool bound, int bufferBytes);

/// Reads datagrams from @p s in batches and hands each to @p take (its
/// first @p bufferBytes bytes and its length), until a wait of 300 ms brings
/// nothing once @p sending is false.
void receiveDatagrams(int s, size_t bufferBytes, const std::atomic<bool>& sending,
                      const std::function<void(const char*, size_t)>& take);

/// --loss: sequenced streams through the kernel alone and through the
/// engine in alternating rounds; prints every round. The exit code.
int measureLoss(int seconds, int rounds);

} // namespace quorlen::test
