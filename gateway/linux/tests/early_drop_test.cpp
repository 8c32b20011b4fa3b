// The receive ring's early drop, on a simulated ring of 16,384 slots: frames
// come at a fixed rate and a reader decides them one by one at a fixed
// cost (a dropped frame costs far less), sometimes kept away from its core.

#include "early_drop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>

namespace quorlen {
namespace {

constexpr uint64_t kMs = 10'000; // 100-ns units
constexpr size_t kSlots = 16384;

struct Outcome {
    uint64_t dropped = 0;     ///< by the rule
    uint64_t turnedAway = 0;  ///< by the full ring
    uint64_t passed = 0;
    uint64_t longestWait = 0;     ///< of a frame decided
    uint64_t longestWaitLate = 0; ///< of a frame decided after the first @p settle
};

struct Traffic {
    double perSecond;      ///< frames coming
    double seconds;
    double stallMs = 0;    ///< the reader is away for this long at the start of every second
    double decideNs = 2500;
    uint64_t start = 1'000'000 * kMs;
    uint64_t settle = 500 * kMs;
};

Outcome simulate(EarlyDrop& rule, const Traffic& t)
{
    Outcome r;
    const uint64_t frames = uint64_t(t.perSecond * t.seconds);
    auto arrivalOf = [&](uint64_t i) { return double(t.start) + double(i) * 1e7 / t.perSecond; };
    struct Slot {
        double arrival;
        bool ringFull;
    };
    std::deque<Slot> ring;
    uint64_t next = 0;
    bool turnedAway = false;
    double readerFree = double(t.start);
    while (next < frames || !ring.empty()) {
        // The reader's next read: when it is free, not while away, and not
        // before a frame is there.
        double readAt = std::max(readerFree, ring.empty() ? arrivalOf(next) : ring.front().arrival);
        const double second = std::floor((readAt - double(t.start)) / 1e7);
        readAt = std::max(readAt, double(t.start) + second * 1e7 + t.stallMs * double(kMs));
        if (next < frames && arrivalOf(next) <= readAt) {
            if (ring.size() == kSlots) {
                ++r.turnedAway;
                turnedAway = true;
            } else {
                ring.push_back({arrivalOf(next), turnedAway});
                turnedAway = false;
            }
            ++next;
            continue;
        }
        const Slot s = ring.front();
        ring.pop_front();
        EarlyDrop::Frame f;
        f.arrival = uint64_t(s.arrival);
        f.now = uint64_t(readAt);
        f.othersWait = !ring.empty() || (next < frames && arrivalOf(next) <= readAt);
        f.ringFull = s.ringFull;
        if (rule.drop(f)) {
            ++r.dropped;
            readerFree = readAt + 0.5; // 50 ns
            continue;
        }
        ++r.passed;
        r.longestWait = std::max(r.longestWait, f.now - f.arrival);
        if (f.arrival - t.start >= t.settle)
            r.longestWaitLate = std::max(r.longestWaitLate, f.now - f.arrival);
        readerFree = readAt + t.decideNs / 100;
    }
    return r;
}

TEST(EarlyDrop, AReaderThatCatchesUpLosesNothing)
{
    // 150,000 frames a second to a reader that decides 400,000: away for up
    // to 100 ms once a second, it catches up and the rule drops nothing.
    for (double stall : {0.0, 20.0, 50.0, 100.0}) {
        EarlyDrop rule;
        const Outcome r = simulate(rule, {150'000, 3, stall});
        EXPECT_EQ(r.dropped, 0u) << stall << " ms away";
        EXPECT_EQ(r.turnedAway, 0u) << stall << " ms away";
        EXPECT_GE(r.longestWait, uint64_t(stall * double(kMs))) << stall << " ms away";
    }
    // Away for longer than the ring holds: what the full ring turned away is
    // lost, and the rule adds nothing to it, also when a slower reader (a
    // busy machine) takes longer than an interval to catch up.
    for (double decideNs : {2500.0, 4000.0, 5500.0}) {
        EarlyDrop rule;
        const Outcome r = simulate(rule, {150'000, 3, 150, decideNs});
        EXPECT_GT(r.turnedAway, 0u) << decideNs;
        EXPECT_EQ(r.dropped, 0u) << decideNs << " ns a frame";
    }
}

TEST(EarlyDrop, AnOverloadedReaderKeepsTheDelayNearTheTarget)
{
    // 600,000 frames a second to a reader that decides 400,000 (a flood of
    // small frames): until the overload shows, frames wait as long as the
    // full ring holds (over 40 ms); from then on no frame decided waited much
    // over the target, and the reader still decides frames at its full rate.
    EarlyDrop rule;
    const Outcome r = simulate(rule, {600'000, 3});
    EXPECT_GE(r.longestWait, 40 * kMs);
    EXPECT_LE(r.longestWaitLate, EarlyDrop::kTarget + kMs / 10);
    EXPECT_GE(r.passed, uint64_t(400'000 * 3 * 0.97));
    EXPECT_GT(r.dropped, 10 * r.turnedAway) << "frames go early, not when the ring is full";
    EXPECT_TRUE(rule.overloaded());

    // The flood ends: at 150,000 a second the reader catches up, the
    // overload ends after an interval without late frames, and a later
    // stall it catches up from costs nothing again.
    const Outcome calm = simulate(rule, {150'000, 1, 0, 2500, 1'004'000 * kMs, 0});
    EXPECT_FALSE(rule.overloaded());
    EXPECT_LT(calm.dropped, 150'000u / 10);
    const Outcome stalled = simulate(rule, {150'000, 2, 50, 2500, 1'006'000 * kMs, 0});
    EXPECT_EQ(stalled.dropped, 0u);
}

TEST(EarlyDrop, LateFramesAloneOrWithRoomInTheRingAreNoOverload)
{
    EarlyDrop rule;
    uint64_t now = 1'000'000 * kMs;
    // Frames far apart, each found alone in the ring long after it came (a
    // reader slow to wake on a busy machine, or none reading for a while).
    for (int i = 0; i < 100; ++i, now += 20 * kMs)
        EXPECT_FALSE(rule.drop({now - 15 * kMs, now, false, false})) << i;
    // A queue that stays late for longer than the interval while the ring
    // still has room: a reader that is slow, not swamped.
    for (int i = 0; i < 300; ++i, now += kMs)
        EXPECT_FALSE(rule.drop({now - 6 * kMs, now, true, false})) << i;
    EXPECT_FALSE(rule.overloaded());
}

TEST(EarlyDrop, FramesWithoutAUsableStampAreNeverDropped)
{
    // Every frame read 6 ms after it came with the ring full, for two
    // intervals.
    EarlyDrop rule;
    uint64_t now = 1'000'000 * kMs;
    for (int i = 0; i <= 201; ++i, now += kMs)
        rule.drop({now - 6 * kMs, now, true, true});
    ASSERT_TRUE(rule.overloaded());
    EXPECT_FALSE(rule.drop({0, now, true, true})) << "no stamp";
    EXPECT_FALSE(rule.drop({now + 10 * kMs, now, true, true})) << "a stamp in the future counts as now";
    EXPECT_TRUE(rule.drop({now - 6 * kMs, now, true, false})) << "a late frame is still dropped";
    EXPECT_FALSE(rule.drop({now - 4 * kMs, now, true, false})) << "a timely frame passes";
    EXPECT_FALSE(rule.drop({now - 6 * kMs, now, false, false})) << "a late frame with none behind it stood in no queue";
}

} // namespace
} // namespace quorlen
