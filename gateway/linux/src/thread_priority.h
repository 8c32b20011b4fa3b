#pragma once
// The scheduling of the threads that move a card's frames. The kernel
// forwards in softirq context, ahead of every process; the engine's packet
// and sending threads do the same work as threads and, on a machine whose
// cores are all busy, would wait behind the busy processes for a core while
// the card's ring and the twin's queue overflow.
//
// They run under the deadline policy: kDeadlineRuntime of every
// kDeadlinePeriod, ahead of ordinary and real-time threads while they
// have runtime left, so a thread kept busy by a flood leaves every core
// its share for the rest of the machine a tenth of a millisecond at a time.
// Under the real-time policy alone, the kernel
// keeps a share of each core for ordinary threads by stopping the real-time
// ones on it for tens of milliseconds at once (50 ms in each second on a
// core that real-time threads kept busy), and a packet thread stopped that
// long lets over 7,000 frames of a 150,000 frames a second stream pile up.
//
// Where the deadline policy is not available (no CAP_SYS_NICE, a thread
// bound to fewer cores than the machine's, no room left for another such
// thread) the thread runs under the real-time round-robin policy at its
// lowest priority, bounded: a thread that used more than kRealTimeBudget of
// a window of kBudgetWindow goes back to an ordinary thread (with a raised
// weight) until the window ends. Where this process may not use the
// real-time policy either, the thread only gets the raised weight, or stays
// as it was.

#include <chrono>

namespace quorlen {

/// A packet thread's share of a core under the deadline policy.
constexpr auto kDeadlinePeriod = std::chrono::microseconds(1000);
constexpr auto kDeadlineRuntime = std::chrono::microseconds(900);

/// The nice value of a packet thread outside its real-time time: nine times
/// the weight of an ordinary thread (nice 0).
constexpr int kPacketThreadNice = -10;
/// A packet thread's real-time time per window, under the real-time policy.
constexpr auto kBudgetWindow = std::chrono::milliseconds(1000);
constexpr auto kRealTimeBudget = std::chrono::milliseconds(950);

/// Gives the calling thread the deadline policy (CAP_SYS_NICE), else the
/// real-time policy (CAP_SYS_NICE, or a real-time limit RLIMIT_RTPRIO of 1
/// or more), else kPacketThreadNice or as close to it as this process may
/// go (the nice limit RLIMIT_NICE: 30 allows -10); the weight is raised in
/// every case, for the times the thread is ordinary. Threads the thread
/// starts begin as ordinary threads. Never lowers a thread's priority.
/// False when the thread stays as it was.
bool raisePacketThread();

/// Called by a raised thread as it works (a few times a millisecond at
/// most is cheap: a look at the clock): keeps its real-time time within the
/// budget. Does nothing on other threads, nor under the deadline policy,
/// where the kernel keeps the thread to its runtime.
void keepWithinBudget();

} // namespace quorlen
