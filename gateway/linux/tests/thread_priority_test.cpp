// The packet threads' scheduling: the deadline policy where this process
// may use it; else real-time while within their budget, an ordinary thread
// with a raised weight once a busy thread used it up.

#include "thread_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace quorlen {
namespace {

int policy()
{
    return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

int nice()
{
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

/// Runs @p body on a thread of its own (a raised policy stays with it).
template <class F>
void onThread(F body)
{
    std::thread t(body);
    t.join();
}

/// The kernel's sched_attr (linux/sched/types.h), which this C library
/// does not declare.
struct SchedAttr {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
    uint32_t utilMin, utilMax;
};

/// The calling thread's deadline parameters (sched_getattr).
struct Deadline {
    uint64_t runtime = 0, deadline = 0, period = 0;
};

Deadline deadline()
{
    SchedAttr a{};
    Deadline d;
    if (::syscall(SYS_sched_getattr, 0, &a, unsigned(sizeof a), 0u) == 0)
        d = {a.runtime, a.deadline, a.period};
    return d;
}

/// The error the kernel gives a thread asking for the packet threads'
/// deadline parameters (0: granted; the thread then ends and gives them back).
int deadlineRefusal()
{
    int error = 0;
    onThread([&] {
        SchedAttr a{};
        a.size = sizeof a;
        a.policy = SCHED_DEADLINE;
        a.runtime = uint64_t(std::chrono::nanoseconds(kDeadlineRuntime).count());
        a.deadline = a.period = uint64_t(std::chrono::nanoseconds(kDeadlinePeriod).count());
        error = ::syscall(SYS_sched_setattr, 0, &a, 0u) == 0 ? 0 : errno;
    });
    return error;
}

/// Takes one core from the calling thread's: the kernel gives the deadline
/// policy only to a thread that may run on every core.
bool bindToFewerCores()
{
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) < 2)
        return false;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &cores)) {
            CPU_CLR(c, &cores);
            break;
        }
    return ::sched_setaffinity(0, sizeof cores, &cores) == 0;
}

bool mayUseRealTime()
{
    bool ok = false;
    onThread([&] {
        sched_param p{};
        p.sched_priority = 1;
        ok = ::sched_setscheduler(0, SCHED_RR, &p) == 0;
    });
    return ok;
}

TEST(PacketThread, RunsUnderTheDeadlinePolicyWithARaisedWeightAndStartsOrdinaryThreads)
{
    if (!mayUseRealTime())
        GTEST_SKIP() << "this process may not raise its threads (needs CAP_SYS_NICE)";
    // The kernel admits deadline threads up to its share of the machine's
    // cores; engines of other tests may hold it all for a while.
    if (deadlineRefusal() == EBUSY)
        GTEST_SKIP() << "no room for another deadline thread on this machine now";
    onThread([] {
        ASSERT_TRUE(raisePacketThread());
        EXPECT_EQ(policy(), SCHED_DEADLINE);
        const Deadline d = deadline();
        EXPECT_EQ(d.runtime, uint64_t(std::chrono::nanoseconds(kDeadlineRuntime).count()));
        EXPECT_EQ(d.period, uint64_t(std::chrono::nanoseconds(kDeadlinePeriod).count()));
        EXPECT_EQ(d.deadline, d.period);
        // The weight is what the thread has should it ever be ordinary.
        EXPECT_EQ(nice(), kPacketThreadNice);
        // A host's callback runs on the packet thread: what it starts is
        // an ordinary thread (a deadline thread could start none at all).
        onThread([] {
            EXPECT_EQ(policy(), SCHED_OTHER);
            EXPECT_EQ(nice(), 0);
        });
        // Raising again changes nothing; the kernel keeps the thread to its
        // runtime, the budget has nothing to do.
        EXPECT_TRUE(raisePacketThread());
        keepWithinBudget();
        EXPECT_EQ(policy(), SCHED_DEADLINE);
    });
}

TEST(PacketThread, RunsRealTimeWhereTheDeadlinePolicyIsRefused)
{
    if (!mayUseRealTime())
        GTEST_SKIP() << "this process may not use the real-time policy (needs CAP_SYS_NICE)";
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no thread can be bound to fewer";
    onThread([] {
        ASSERT_TRUE(bindToFewerCores());
        ASSERT_TRUE(raisePacketThread());
        EXPECT_EQ(policy(), SCHED_RR);
        EXPECT_EQ(nice(), kPacketThreadNice);
        onThread([] {
            EXPECT_EQ(policy(), SCHED_OTHER);
            EXPECT_EQ(nice(), 0);
        });
        EXPECT_TRUE(raisePacketThread());
        EXPECT_EQ(policy(), SCHED_RR);
    });
}

TEST(PacketThread, ABusyThreadLeavesTheRealTimePolicyForTheRestOfTheWindow)
{
    if (!mayUseRealTime())
        GTEST_SKIP() << "this process may not use the real-time policy (needs CAP_SYS_NICE)";
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one core: no thread can be bound to fewer";
    onThread([] {
        ASSERT_TRUE(bindToFewerCores());
        ASSERT_TRUE(raisePacketThread());
        ASSERT_EQ(policy(), SCHED_RR);
        const double budget = std::chrono::duration<double>(kRealTimeBudget).count();
        const double start = cpuSeconds();
        // Kept busy, as by a flood: the thread is ordinary once it used its
        // budget (bounded in CPU time, not in time on the clock).
        while (policy() == SCHED_RR && cpuSeconds() - start < 10 * budget)
            keepWithinBudget();
        EXPECT_EQ(policy(), SCHED_OTHER);
        EXPECT_GE(cpuSeconds() - start, budget);
        EXPECT_EQ(nice(), kPacketThreadNice);
        // The next window gives it the real-time policy again.
        const double demoted = cpuSeconds();
        while (policy() == SCHED_OTHER && cpuSeconds() - demoted < 10 * budget)
            keepWithinBudget();
        EXPECT_EQ(policy(), SCHED_RR);
    });
}

TEST(PacketThread, OtherThreadsAreLeftAsTheyAre)
{
    onThread([] {
        const int before = nice();
        keepWithinBudget();
        EXPECT_EQ(policy(), SCHED_OTHER);
        EXPECT_EQ(nice(), before);
    });
}

} // namespace
} // namespace quorlen
