#include "thread_priority.h"

#include <cerrno>
#include <ctime>
#include <cstdint>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorlen {

namespace {

using Clock = std::chrono::steady_clock;

// How often a raised thread looks at the CPU time it used (a system call).
constexpr auto kLookEvery = std::chrono::milliseconds(5);

struct Budget {
    bool deadline = false;   // this thread runs under the deadline policy
    bool realTime = false;   // this thread may use the real-time policy
    bool demoted = false;    // it used its budget: ordinary until the window ends
    Clock::time_point windowStart{};
    Clock::time_point nextLook{};
    std::chrono::nanoseconds cpuAtStart{0};
};

thread_local Budget tlBudget;

std::chrono::nanoseconds threadCpu()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The kernel's sched_attr (linux/sched/types.h), for sched_setattr, which
// this C library does not wrap.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // ns
    uint64_t deadline; // ns
    uint64_t period;   // ns
};
constexpr uint64_t kResetOnFork = 0x01; // SCHED_FLAG_RESET_ON_FORK

bool setDeadline()
{
    SchedAttr a{};
    a.size = sizeof a;
    a.policy = SCHED_DEADLINE;
    // A thread under the deadline policy cannot start threads otherwise:
    // with the flag, what it starts (a host's callback runs on the packet
    // thread) begins as an ordinary thread.
    a.flags = kResetOnFork;
    a.runtime = uint64_t(std::chrono::nanoseconds(kDeadlineRuntime).count());
    a.deadline = a.period = uint64_t(std::chrono::nanoseconds(kDeadlinePeriod).count());
    return ::syscall(SYS_sched_setattr, 0, &a, 0u) == 0;
}

bool setRealTime()
{
    sched_param p{};
    p.sched_priority = 1;
    // On Linux a policy belongs to a thread: 0 is the calling thread.
    return ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0;
}

bool setOrdinary()
{
    sched_param p{};
    return ::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &p) == 0;
}

/// Gives the calling thread kPacketThreadNice, or as close as it may go.
bool raiseWeight()
{
    // A nice value, too, belongs to a thread: PRIO_PROCESS with the
    // thread's id changes this thread alone.
    const id_t self = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, self);
    if (errno != 0)
        return false;
    if (now <= kPacketThreadNice)
        return true;
    if (::setpriority(PRIO_PROCESS, self, kPacketThreadNice) == 0)
        return true;
    // Without CAP_SYS_NICE a thread may go down to 20 minus the nice limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    const int lowest = 20 - static_cast<int>(limit.rlim_cur > 40 ? 40 : limit.rlim_cur);
    return lowest < now && ::setpriority(PRIO_PROCESS, self, lowest) == 0;
}

} // namespace

bool raisePacketThread()
{
    Budget& b = tlBudget;
    if (b.deadline || b.realTime)
        return true;
    // The weight first: it is what the thread keeps while demoted.
    const bool weighted = raiseWeight();
    if (::sched_getscheduler(0) != SCHED_OTHER)
        return weighted; // a policy someone chose for this thread stays
    if (setDeadline()) {
        b.deadline = true;
        return true;
    }
    if (!setRealTime())
        return weighted;
    b = {};
    b.realTime = true;
    b.windowStart = Clock::now();
    b.nextLook = b.windowStart + kLookEvery;
    b.cpuAtStart = threadCpu();
    return true;
}

void keepWithinBudget()
{
    Budget& b = tlBudget;
    if (!b.realTime)
        return;
    const auto now = Clock::now();
    if (now < b.nextLook)
        return;
    b.nextLook = now + kLookEvery;
    const auto cpu = threadCpu();
    if (now - b.windowStart >= kBudgetWindow) {
        b.windowStart = now;
        b.cpuAtStart = cpu;
        if (b.demoted && setRealTime())
            b.demoted = false;
        return;
    }
    if (!b.demoted && cpu - b.cpuAtStart >= kRealTimeBudget && setOrdinary())
        b.demoted = true;
}

} // namespace quorlen
