#pragma once
// The scheduling of the threads that move a card's frames. The kernel
// forwards in softirq context, ahead of every process; the engine's packet
// and sending threads do the same work as threads and, on a machine whose
// cores are all busy, would wait behind the busy processes for a core while
// the card's ring and the twin's queue overflow. They run under the
// real-time round-robin policy at its lowest priority, bounded: a thread
// that used more than kRealTimeBudget of a window of kBudgetWindow goes
// back to an ordinary thread (with a raised weight) until the window ends,
// so that a thread kept busy by a flood leaves every core a share for the
// rest of the machine. Where this process may not use the real-time policy
// the thread only gets the raised weight, or stays as it was.

#include <chrono>

namespace quorlen {

/// The nice value of a packet thread outside its real-time time: nine times
/// the weight of an ordinary thread (nice 0).
constexpr int kPacketThreadNice = -10;
/// A packet thread's real-time time per window.
constexpr auto kBudgetWindow = std::chrono::milliseconds(1000);
constexpr auto kRealTimeBudget = std::chrono::milliseconds(950);

/// Gives the calling thread the real-time policy (CAP_SYS_NICE, or a
/// real-time limit RLIMIT_RTPRIO of 1 or more), else kPacketThreadNice or as
/// close to it as this process may go (the nice limit RLIMIT_NICE: 30
/// allows -10). Threads the thread starts begin as ordinary threads.
/// Never lowers a thread's priority. False when the thread stays as it was.
bool raisePacketThread();

/// Called by a raised thread as it works (a few times a millisecond at
/// most is cheap: a look at the clock): keeps its real-time time within the
/// budget. Does nothing on other threads.
void keepWithinBudget();

} // namespace quorlen
