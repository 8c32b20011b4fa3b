#pragma once

namespace kiostar {

/// Waits @p ms milliseconds while the program's event loop keeps running:
/// timers, window messages, serial data and web requests are handled inside
/// the wait, exactly as if the program were idle. The wait blocks in the
/// event loop (no spinning) and measures time on the monotonic clock, so a
/// change of the wall clock neither shortens nor stretches it. Zero or a
/// negative value returns at once. Without an application object it sleeps.
void Delay(int ms);

} // namespace kiostar
