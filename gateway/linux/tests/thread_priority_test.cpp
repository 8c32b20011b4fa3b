// The packet threads' scheduling: real-time while within their budget, an
// ordinary thread with a raised weight once a busy thread used it up.

#include "thread_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/resource.h>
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

TEST(PacketThread, RunsRealTimeWithARaisedWeightAndStartsOrdinaryThreads)
{
    if (!mayUseRealTime())
        GTEST_SKIP() << "this process may not use the real-time policy (needs CAP_SYS_NICE)";
    onThread([] {
        ASSERT_TRUE(raisePacketThread());
        EXPECT_EQ(policy(), SCHED_RR);
        EXPECT_EQ(nice(), kPacketThreadNice);
        // A host's callback runs on the packet thread: what it starts is
        // an ordinary thread, not a real-time one.
        onThread([] {
            EXPECT_EQ(policy(), SCHED_OTHER);
            EXPECT_EQ(nice(), 0);
        });
        // Raising again changes nothing.
        EXPECT_TRUE(raisePacketThread());
        EXPECT_EQ(policy(), SCHED_RR);
    });
}

TEST(PacketThread, ABusyThreadLeavesTheRealTimePolicyForTheRestOfTheWindow)
{
    if (!mayUseRealTime())
        GTEST_SKIP() << "this process may not use the real-time policy (needs CAP_SYS_NICE)";
    onThread([] {
        ASSERT_TRUE(raisePacketThread());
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
