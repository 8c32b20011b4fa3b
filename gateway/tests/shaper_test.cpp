// The bandwidth shaper on a clock the tests move: token buckets, the schedule
// of 5 ms ticks, sub-queues, the buffer pool, removal and retuning, senders
// that offer more than their rate; then the shaper inside the engine.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace quorlen;
using qt::FrameFields;
using qt::ip;

namespace {

constexpr uint64_t kMs = kTimeUnitsPerSecond / 1000;
constexpr uint32_t kFull = kMaxFrame; // 1514-byte frames

/// A frame of @p length bytes to @p dst; the frame's sequence number says
/// which one it is.
PacketBuffer frameTo(uint32_t dst, uint32_t seq, uint32_t length = kFull,
                     uint8_t protocol = kProtoTcp)
{
    FrameFields s;
    s.src = ip("192.168.1.50");
    s.dst = dst;
    s.protocol = protocol;
    s.seq = seq;
    const size_t headers = kEthHeader + 20 + (protocol == kProtoTcp ? 20 : 8);
    s.payload = length - headers;
    return qt::packet(qt::buildFrame(s), kFromWire);
}

uint32_t seqOf(const PacketBuffer& p)
{
    return ntohl(load32(p.frame + kEthHeader + 20 + 4));
}

/// Two destinations whose frames land in different sub-queues.
std::pair<uint32_t, uint32_t> twoSubQueues()
{
    const uint32_t a = ip("10.0.0.1");
    for (uint32_t last = 2; last < 255; ++last) {
        const uint32_t b = htonl(0x0A000000u + last);
        if (ShaperSystem::subQueueOf(frameTo(a, 0)) != ShaperSystem::subQueueOf(frameTo(b, 0)))
            return {a, b};
    }
    return {a, a};
}

/// A shaper system on a clock that only moves when told, with the released
/// frames recorded.
class ShaperTest : public ::testing::Test {
protected:
    struct Released {
        uint32_t seq;
        uint32_t length;
        uint64_t at;
    };

    ShaperTest()
    {
        shapers.setRelease([this](PacketBuffer& p) {
            released.push_back({seqOf(p), p.length, clock});
            if (onRelease)
                onRelease(p);
        });
    }
    ~ShaperTest() override
    {
        for (Shaper* s : owned)
            shapers.release(s);
    }

    Shaper* create(uint32_t rate)
    {
        auto [a, b] = shapers.createPair(rate, rate);
        shapers.release(b);
        owned.push_back(a);
        return a;
    }
    void drop(Shaper* s)
    {
        owned.erase(std::find(owned.begin(), owned.end(), s));
        shapers.release(s);
    }
    /// Moves the clock one tick on and runs the tick.
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            clock += 5 * kMs;
            shapers.tick();
        }
    }

    uint64_t clock = 1'000'000 * kMs; // anything but zero
    ShaperSystem shapers{[this] { return clock; }};
    std::vector<Released> released;
    std::function<void(PacketBuffer&)> onRelease;
    std::vector<Shaper*> owned;
};

using Submit = ShaperSystem::Submit;

} // namespace

TEST_F(ShaperTest, CapacityIsATwentiethOfTheRateAndAtLeastTwoFrames)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {100000, 5000}, {20000, 3028}, {60560, 3028}, {60580, 3029},
        {0, 3028}, {4294967295u, 214748364}};
    for (auto [rate, capacity] : cases) {
        Shaper* s = create(rate);
        EXPECT_EQ(s->capacity, capacity) << rate;
        EXPECT_EQ(s->rate, rate);
        EXPECT_EQ(shapers.tokensNow(s), 0u) << "a new shaper has no tokens";
    }
}

TEST_F(ShaperTest, SubQueueFollowsDestinationAndProtocol)
{
    // 10.0.0.1 read with its first byte lowest is 0x0100000A; with TCP (6):
    // h = 0x0100000C, h ^ (h >> 10) = 0x0100400C = 16793612, mod 15 = 2.
    EXPECT_EQ(ShaperSystem::subQueueOf(frameTo(ip("10.0.0.1"), 0)), 2u);
    // A last byte of 128 or more sets the top bit, which is mixed in:
    // 10.0.0.200 -> 0xC800000A, ^ 1 ^ 17 (UDP) = 0xC800001A,
    // ^ (>> 10) = 0xC832001A, mod 15 = 6.
    EXPECT_EQ(ShaperSystem::subQueueOf(frameTo(ip("10.0.0.200"), 0, 200, kProtoUdp)), 6u);
}

TEST_F(ShaperTest, AFirstFrameWaitsForTheTicksItsTokensNeed)
{
    // 100000 bytes/s: 1514 bytes take 15.14 ms, so the frame is due after
    // (1514 x 1000 / 100000) / 5 + 1 = 4 ticks.
    Shaper* s = create(100000);
    auto f = frameTo(ip("10.0.0.1"), 1);
    EXPECT_EQ(shapers.submit(s, f), Submit::Queued);
    EXPECT_EQ(shapers.scheduledCount(), 1u);
    tick(3);
    EXPECT_TRUE(released.empty());
    tick();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].seq, 1u);
    EXPECT_EQ(shapers.scheduledCount(), 0u);
    // 20 ms earned 2000 bytes; the frame took 1514.
    EXPECT_EQ(shapers.tokensNow(s), 2000u - kFull);
    // Tokens pay the next frame at once: 486 + 1100 bytes after 11 ms.
    clock += 11 * kMs;
    EXPECT_EQ(shapers.submit(s, f), Submit::PassNow);
    EXPECT_EQ(shapers.tokensNow(s), 3100u - 2 * kFull);
}

TEST_F(ShaperTest, AFullBucketStaysFullAndEarnsNothingMore)
{
    const std::pair<uint32_t, uint64_t> idle[] = {
        {100000, 3600ull * 1000 * kMs},            // an hour
        {4294967295u, 30ull * 86400 * 1000 * kMs}, // a month at the largest rate
        {1, 86400ull * 1000 * kMs}};               // a day at one byte per second
    for (auto [rate, time] : idle) {
        Shaper* s = create(rate);
        clock += time;
        EXPECT_EQ(shapers.tokensNow(s), s->capacity) << rate;
        clock += time;
        EXPECT_EQ(shapers.tokensNow(s), s->capacity) << rate;
    }

    // After an idle hour the burst is the capacity, not more: the hour
    // spent full is not paid again once tokens were spent.
    Shaper* s = create(100000); // 5000 bytes
    clock += 3600ull * 1000 * kMs;
    auto f = frameTo(ip("10.0.0.1"), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(shapers.submit(s, f), Submit::PassNow) << i;
    EXPECT_EQ(shapers.submit(s, f), Submit::Queued);
}

TEST_F(ShaperTest, ALateTickPaysWaitingFramesForTheWholeWaitUpToAQuarterSecond)
{
    // 100000 bytes/s: capacity 5000 bytes, a quarter second 25000.
    Shaper* s = create(100000);
    const auto [a, b] = twoSubQueues();
    for (uint32_t i = 1; i <= 10; ++i)
        EXPECT_EQ(shapers.submit(s, frameTo(a, i)), Submit::Queued) << i;
    // The shaper is due after 4 ticks; they come 240 ms late in all: the
    // 24000 bytes earned while the frames waited pay all ten (15140), not
    // the three that the capacity would.
    clock += 220 * kMs;
    tick(4);
    EXPECT_EQ(released.size(), 10u);
    EXPECT_EQ(shapers.scheduledCount(), 0u);
    // What is left (8860, above the capacity, so it earns nothing more)
    // serves the sender's next frames while it keeps sending, and goes
    // after it has been quiet for 50 ms.
    clock += 1 * kMs;
    EXPECT_EQ(shapers.submit(s, frameTo(a, 11)), Submit::PassNow);
    EXPECT_EQ(shapers.tokensNow(s), 8860u - kFull);
    clock += 50 * kMs;
    EXPECT_EQ(shapers.tokensNow(s), 5000u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(shapers.submit(s, frameTo(a, 12)), Submit::PassNow) << i;
    EXPECT_EQ(shapers.submit(s, frameTo(a, 13)), Submit::Queued);

    // However late the ticks, frames that waited are paid for a quarter
    // second at most: 16 of the 20 waiting, the rest on later ticks.
    drop(s);
    Shaper* t = create(100000);
    for (uint32_t i = 1; i <= 16; ++i)
        EXPECT_EQ(shapers.submit(t, frameTo(a, 100 + i)), Submit::Queued) << i;
    for (uint32_t i = 17; i <= 20; ++i)
        EXPECT_EQ(shapers.submit(t, frameTo(b, 100 + i)), Submit::Queued) << i;
    released.clear();
    clock += 3600ull * 1000 * kMs;
    tick(4);
    EXPECT_EQ(released.size(), 16u);
    EXPECT_LT(shapers.tokensNow(t), uint32_t(kFull));
}

TEST_F(ShaperTest, AFrameReadLateIsPaidFromWhenItCame)
{
    // 100000 bytes/s, capacity 5000, both shapers idle and full. Ten frames
    // come 10 ms apart: one shaper is offered each as it comes, the other
    // all of them 100 ms after the first (a receive ring the packet thread
    // came late to), each with the time it came. By then both have sent the
    // same nine; a bucket that counted from the late read would have held
    // back all but three.
    Shaper* onTime = create(100000);
    Shaper* late = create(100000);
    clock += 3600ull * 1000 * kMs;
    const uint32_t dst = ip("10.0.0.1");
    const uint64_t first = clock;
    std::vector<PacketBuffer> offered;
    size_t passed = 0;
    for (uint64_t ms = 0; ms < 100; ++ms) {
        if (ms > 0 && ms % 5 == 0)
            shapers.tick();
        if (ms % 10 == 0) {
            passed += shapers.submit(onTime, frameTo(dst, uint32_t(ms / 10))) == Submit::PassNow;
            offered.push_back(frameTo(dst, 100 + uint32_t(ms / 10)));
            offered.back().arrival = clock;
        }
        clock += kMs;
    }
    shapers.tick();
    EXPECT_EQ(passed + released.size(), 9u);
    released.clear();
    passed = 0;
    for (const auto& f : offered)
        passed += shapers.submit(late, f) == Submit::PassNow;
    EXPECT_EQ(passed, 9u);
    EXPECT_EQ(clock, first + 100 * kMs);

    // A burst that came 10 ms ago after an idle hour finds the capacity
    // and what was earned since it came, nothing of the hour: three frames
    // pass (6000 bytes), the fourth waits.
    Shaper* idle = create(100000);
    clock += 3600ull * 1000 * kMs;
    passed = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        auto f = frameTo(dst, 200 + i);
        f.arrival = clock - 10 * kMs;
        passed += shapers.submit(idle, f) == Submit::PassNow;
    }
    EXPECT_EQ(passed, 3u);
    // A time from the future (a clock set back) counts as now.
    Shaper* fresh = create(100000);
    clock += 3600ull * 1000 * kMs;
    auto f = frameTo(dst, 300);
    f.arrival = clock + 3600ull * 1000 * kMs;
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(shapers.submit(fresh, f), Submit::PassNow) << i;
    EXPECT_EQ(shapers.submit(fresh, f), Submit::Queued);
}

TEST_F(ShaperTest, ASenderBelowItsRateLosesNothingToReadsThatComeLate)
{
    // A sender at 90 % of the rate, while once a second for 150 ms neither
    // the tick nor the packet thread runs; what came meanwhile is read at
    // the end of the stall with the times it came. Every frame gets
    // through, none is dropped, and what still waits at the end is less
    // than a stall's worth.
    for (const uint32_t rate : {64000u, 2'000'000u, 20'000'000u}) {
        SCOPED_TRACE(rate);
        Shaper* s = create(rate);
        const uint32_t dst = ip("10.0.0.1");
        const uint64_t start = clock;
        const uint64_t gap = uint64_t(double(kFull) * kTimeUnitsPerSecond / (0.9 * rate));
        uint64_t frames = 0, passed = 0, dropped = 0;
        released.clear();
        std::vector<PacketBuffer> ring;
        for (uint64_t t = start; t < start + 10 * kTimeUnitsPerSecond; t += kMs / 10) {
            clock = t;
            const bool stalled = (t - start) % kTimeUnitsPerSecond >= kTimeUnitsPerSecond - 150 * kMs;
            while (start + frames * gap <= t) {
                ring.push_back(frameTo(dst, uint32_t(frames)));
                ring.back().arrival = start + frames * gap;
                ++frames;
            }
            if (stalled)
                continue;
            for (const auto& f : ring) {
                const Submit r = shapers.submit(s, f);
                passed += r == Submit::PassNow;
                dropped += r == Submit::Dropped;
            }
            ring.clear();
            if ((t - start) % (5 * kMs) == 0)
                shapers.tick();
        }
        EXPECT_EQ(dropped, 0u);
        const uint64_t sent = passed + released.size();
        EXPECT_LE(sent, frames);
        EXPECT_LE(frames - sent, uint64_t(0.15 * 0.9 * rate / kFull) + 2) << sent << " of " << frames;
        drop(s);
    }
}

TEST_F(ShaperTest, FractionsOfBytesAddUpOverManyRefills)
{
    // 64000 bytes/s for 40 ms is 2560 bytes, however often it is refilled.
    for (uint64_t step : {uint64_t(1), uint64_t(7), uint64_t(200), uint64_t(1560), 40 * kMs}) {
        Shaper* s = create(64000);
        uint32_t tokens = 0;
        for (uint64_t t = 0; t < 40 * kMs;) {
            const uint64_t d = std::min(step, 40 * kMs - t);
            clock += d;
            t += d;
            tokens = shapers.tokensNow(s);
        }
        EXPECT_EQ(tokens, 2560u) << "refilled every " << step << " x 100 ns";
    }
}

TEST_F(ShaperTest, AFullSubQueueDropsWhileOthersStillTakeFrames)
{
    Shaper* s = create(20000);
    const auto [a, b] = twoSubQueues();
    ASSERT_NE(a, b);
    EXPECT_EQ(shapers.submit(s, frameTo(a, 0)), Submit::Queued); // the head frame
    for (uint32_t i = 1; i <= 15; ++i)
        EXPECT_EQ(shapers.submit(s, frameTo(a, i)), Submit::Queued) << i;
    EXPECT_EQ(shapers.submit(s, frameTo(a, 16)), Submit::Dropped);
    EXPECT_EQ(shapers.submit(s, frameTo(b, 100)), Submit::Queued);
    EXPECT_EQ(s->total, 16u);
    EXPECT_EQ(shapers.poolSize() - shapers.poolFree(), 17u);

    // Everything that was queued leaves, flow a in its order.
    tick(400);
    ASSERT_EQ(released.size(), 17u);
    std::vector<uint32_t> flowA;
    for (const auto& r : released)
        if (r.seq < 100)
            flowA.push_back(r.seq);
    EXPECT_EQ(flowA, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(shapers.poolFree(), shapers.poolSize());
}

TEST_F(ShaperTest, SubQueuesHoldTenMillisecondsOfAHighRate)
{
    // 15 frames up to 2.27 MB/s; above, 10 ms of full frames, at most 225.
    const std::pair<uint32_t, uint32_t> depths[] = {
        {0, 15}, {64000, 15}, {2'000'000, 15}, {2'300'000, 15}, {2'422'400, 16},
        {20'000'000, 132}, {34'065'000, 225}, {4294967295u, 225}};
    for (auto [rate, depth] : depths)
        EXPECT_EQ(ShaperSystem::depthFor(rate), depth) << rate;

    // At 20 MB/s a sender's burst of a 64 KB segmented frame (44 frames)
    // waits whole; the sub-queue's 133rd frame is dropped.
    Shaper* s = create(20'000'000);
    const uint32_t dst = ip("10.0.0.1");
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 0)), Submit::Queued); // the head frame
    for (uint32_t i = 1; i <= 132; ++i)
        ASSERT_EQ(shapers.submit(s, frameTo(dst, i)), Submit::Queued) << i;
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 133)), Submit::Dropped);
    // The sub-queues together hold no more than 15 of 15 would: a second
    // flow finds room for 93.
    const auto [a, b] = twoSubQueues();
    ASSERT_EQ(a, dst);
    for (uint32_t i = 1; i <= 93; ++i)
        ASSERT_EQ(shapers.submit(s, frameTo(b, 1000 + i)), Submit::Queued) << i;
    EXPECT_EQ(shapers.submit(s, frameTo(b, 1094)), Submit::Dropped);
    EXPECT_EQ(s->total, 225u);
    EXPECT_EQ(shapers.poolSize() - shapers.poolFree(), 226u);
    // Retuned to a low rate, the frames already waiting stay; new ones
    // find the sub-queue full.
    shapers.retune(s, s, 64000, 64000);
    EXPECT_EQ(s->total, 225u);
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 134)), Submit::Dropped);
}

TEST_F(ShaperTest, EarnedFramesLeaveWhenTheNextFrameComesNotAtTheTick)
{
    // 1 MB/s: a full frame is earned in 1.514 ms, well inside a tick.
    Shaper* s = create(1'000'000);
    const uint32_t dst = ip("10.0.0.1");
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 1)), Submit::Queued);
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 2)), Submit::Queued);
    // 2 ms later frame 1 is paid: the next submit sends it first, from the
    // submitting thread; frame 2 is not yet paid and frame 3 waits behind it.
    clock += 2 * kMs;
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 3)), Submit::Queued);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].seq, 1u);
    // 5 ms on, frames 2 and 3 are paid and leave before frame 4, which the
    // tokens left cover: it passes at once, behind them.
    clock += 5 * kMs;
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 4)), Submit::PassNow);
    std::vector<uint32_t> order;
    for (const auto& r : released)
        order.push_back(r.seq);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(shapers.tokensNow(s), 7000u - 4 * kFull);
    // Nothing waits: the tick that was due finds nothing to send.
    tick();
    EXPECT_EQ(released.size(), 3u);
    EXPECT_EQ(shapers.scheduledCount(), 0u);
    EXPECT_EQ(shapers.poolFree(), shapers.poolSize());
}

TEST_F(ShaperTest, FlowsTakeTurnsAndEachKeepsItsOrder)
{
    Shaper* s = create(100000);
    const auto [a, b] = twoSubQueues();
    EXPECT_EQ(shapers.submit(s, frameTo(a, 0)), Submit::Queued);
    for (uint32_t i = 1; i <= 6; ++i)
        shapers.submit(s, frameTo(a, i));
    for (uint32_t i = 101; i <= 103; ++i)
        shapers.submit(s, frameTo(b, i));
    tick(200);
    std::vector<uint32_t> order;
    for (const auto& r : released)
        order.push_back(r.seq);
    // Sub-queues are served in turn: flow b does not wait behind all of a.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 101, 2, 102, 3, 103, 4, 5, 6}));
}

TEST_F(ShaperTest, FramesWaitBehindPaidFramesThatAreStillOnTheirWay)
{
    // 10 MB/s: one tick pays 50000 bytes, plenty for every frame here.
    Shaper* s = create(10'000'000);
    const uint32_t dst = ip("10.0.0.1");
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(shapers.submit(s, frameTo(dst, i)), Submit::Queued);
    // While the tick sends frame 1, the packet thread offers frame 4: the
    // shaper has tokens, but frames 2 and 3 are paid and not yet sent.
    std::vector<Submit> during;
    onRelease = [&](PacketBuffer& p) {
        if (seqOf(p) == 1)
            during.push_back(shapers.submit(s, frameTo(dst, 4)));
    };
    tick();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0], Submit::Queued);
    tick();
    std::vector<uint32_t> order;
    for (const auto& r : released)
        order.push_back(r.seq);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4}));
    // Once everything is out, frames with tokens pass at once again.
    EXPECT_EQ(shapers.submit(s, frameTo(dst, 5)), Submit::PassNow);
}

TEST_F(ShaperTest, RetuningKeepsWaitingFramesAndTheNewRateGovernsFromThen)
{
    Shaper* s = create(100000);
    const uint32_t dst = ip("10.0.0.1");
    for (uint32_t i = 1; i <= 5; ++i)
        EXPECT_EQ(shapers.submit(s, frameTo(dst, i)), Submit::Queued);
    const uint64_t start = clock;
    shapers.retune(s, s, 20000, 20000);
    EXPECT_EQ(s->capacity, 3028u);
    EXPECT_EQ(shapers.scheduledCount(), 1u);
    EXPECT_EQ(s->total, 4u);
    tick(200);
    ASSERT_EQ(released.size(), 5u);
    // At 20000 bytes/s frame k is paid after k x 75.7 ms, and leaves within
    // the tick its delay rounds up to.
    for (uint32_t k = 1; k <= 5; ++k) {
        const uint64_t paid = start + k * kFull * kTimeUnitsPerSecond / 20000;
        EXPECT_GE(released[k - 1].at, paid) << k;
        EXPECT_LE(released[k - 1].at, paid + 10 * kMs) << k;
    }

    // Retuned up, the next frames follow the higher rate.
    shapers.retune(s, s, 1'000'000, 1'000'000);
    clock += 1000 * kMs;
    EXPECT_EQ(shapers.tokensNow(s), 50000u);

    // A frame waiting behind a very low rate (1514 bytes at 2 bytes/s are
    // due in over 12 minutes) leaves by the delay of the new rate.
    Shaper* slow = create(2);
    EXPECT_EQ(shapers.submit(slow, frameTo(dst, 9)), Submit::Queued);
    released.clear();
    shapers.retune(slow, slow, 100000, 100000);
    tick(4);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].seq, 9u);
}

TEST_F(ShaperTest, RateZeroMeansNoLimit)
{
    Shaper* s = create(0);
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(shapers.submit(s, frameTo(ip("10.0.0.1"), i)), Submit::PassNow);

    // A slow shaper with waiting frames, retuned to no limit: the waiting
    // frames leave on the next ticks, and frames that come meanwhile queue
    // behind them.
    Shaper* t = create(1000);
    for (uint32_t i = 1; i <= 4; ++i)
        shapers.submit(t, frameTo(ip("10.0.0.1"), i));
    shapers.retune(t, t, 0, 0);
    EXPECT_EQ(shapers.submit(t, frameTo(ip("10.0.0.1"), 5)), Submit::Queued);
    // The head frame was due in 302 ticks at 1000 bytes/s; without a limit
    // it is due on the next tick.
    tick();
    ASSERT_EQ(released.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(released[i].seq, i + 1);
    EXPECT_EQ(shapers.submit(t, frameTo(ip("10.0.0.1"), 6)), Submit::PassNow);
}

TEST_F(ShaperTest, RemovalDropsWaitingFramesAndTheOthersKeepTheirTimes)
{
    const uint32_t dst = ip("10.0.0.1");
    // Three shapers due after 4, 8 and 16 ticks.
    Shaper* fast = create(100000);
    Shaper* middle = create(40000);
    Shaper* slow = create(20000);
    shapers.submit(fast, frameTo(dst, 1));
    shapers.submit(middle, frameTo(dst, 2));
    for (uint32_t i = 0; i < 10; ++i)
        shapers.submit(middle, frameTo(dst, 20 + i));
    shapers.submit(slow, frameTo(dst, 3));
    EXPECT_EQ(shapers.scheduledCount(), 3u);
    const size_t inUse = shapers.poolSize() - shapers.poolFree();
    EXPECT_EQ(inUse, 13u);

    ShaperSystem::addReference(middle); // a frame being submitted
    drop(middle);
    EXPECT_EQ(shapers.poolSize() - shapers.poolFree(), 13u) << "still referenced";
    shapers.release(middle); // the last reference: its 11 frames go back
    EXPECT_EQ(shapers.poolSize() - shapers.poolFree(), 2u);
    EXPECT_EQ(shapers.scheduledCount(), 2u);
    EXPECT_EQ(shapers.liveCount(), 2);

    std::map<uint32_t, int> tickOf;
    for (int t = 1; t <= 20; ++t) {
        tick();
        for (const auto& r : released)
            tickOf.emplace(r.seq, t);
    }
    EXPECT_EQ(tickOf, (std::map<uint32_t, int>{{1, 4}, {3, 16}}));
    EXPECT_EQ(shapers.poolFree(), shapers.poolSize());

    // Removed while waiting: nothing leaves, every buffer is back.
    shapers.submit(slow, frameTo(dst, 4));
    shapers.submit(slow, frameTo(dst, 5));
    drop(slow);
    tick(50);
    EXPECT_EQ(released.size(), 2u);
    EXPECT_EQ(shapers.scheduledCount(), 0u);
    EXPECT_EQ(shapers.poolFree(), shapers.poolSize());
}

TEST(ShaperThreads, ShapersGoWhileTheTickServesThem)
{
    // Clients come and go while their shapers are due: a shaper whose last
    // reference goes while a tick pays its frames must neither be freed
    // under the tick nor freed twice.
    std::atomic<uint64_t> clock{1000 * kMs};
    std::atomic<uint64_t> sent{0};
    ShaperSystem shapers([&] { return clock.load(); });
    shapers.setRelease([&](PacketBuffer&) { ++sent; });
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock += 5 * kMs;
            shapers.tick();
        }
    });
    const PacketBuffer f = frameTo(ip("10.0.0.1"), 0, 200);
    for (int i = 0; i < 20000; ++i) {
        auto [a, b] = shapers.createPair(2'000'000, 0);
        shapers.release(b);
        for (int k = 0; k < 3; ++k)
            shapers.submit(a, f);
        if (i % 3)
            std::this_thread::yield();
        shapers.release(a);
    }
    done = true;
    ticker.join();
    shapers.tick();
    EXPECT_EQ(shapers.liveCount(), 0);
    EXPECT_EQ(shapers.scheduledCount(), 0u);
    EXPECT_EQ(shapers.poolFree(), shapers.poolSize());
    EXPECT_GT(sent.load(), 0u);
}

// ---- senders that offer more than their rate ----

namespace {

struct Saturation {
    uint32_t rate;
    bool manyFlows;  ///< frames to 64 destinations, else all to one
    bool jitter;     ///< ticks 2 to 8 ms apart instead of every 5 ms
    /// Once a second the machine runs neither the tick nor the packet thread
    /// for 150 ms; the frames the sender offered meanwhile come at once
    /// after it, as from a receive ring.
    bool stalls = false;
};

std::string saturationName(const ::testing::TestParamInfo<Saturation>& info)
{
    return std::to_string(info.param.rate) + (info.param.manyFlows ? "_ManyFlows" : "_OneFlow") +
           (info.param.jitter ? "_JitteryTicks" : "") + (info.param.stalls ? "_Stalls" : "");
}

void PrintTo(const Saturation& c, std::ostream* os)
{
    *os << c.rate << " bytes/s";
}

class SaturatingSender : public ShaperTest, public ::testing::WithParamInterface<Saturation> {};

} // namespace

TEST_P(SaturatingSender, GetsItsRateWithinTwoPercent)
{
    const Saturation c = GetParam();
    Shaper* s = create(c.rate);
    // The sender offers 1514-byte frames at 1.25 times the rate, evenly
    // spread; every frame that passes at once or is released counts.
    uint64_t delivered = 0;
    onRelease = [&](PacketBuffer& p) { delivered += p.length; };
    const uint64_t duration = 10 * kTimeUnitsPerSecond;
    const double gap = double(kFull) * kTimeUnitsPerSecond / (1.25 * c.rate);
    const uint64_t start = clock;
    std::mt19937 random(7);
    std::uniform_int_distribution<uint64_t> tickGap(2 * kMs, 8 * kMs);
    uint64_t nextTick = start + 5 * kMs;
    uint64_t frames = 0, dropped = 0;
    size_t mostPooled = 0;
    std::vector<PacketBuffer> flows;
    for (uint32_t i = 0; i < (c.manyFlows ? 64u : 1u); ++i)
        flows.push_back(frameTo(htonl(0x0A000001u + i), 0));
    for (;;) {
        uint64_t nextFrame = start + uint64_t(double(frames) * gap);
        if (nextFrame >= start + duration && nextTick >= start + duration)
            break;
        if (c.stalls && std::min(nextFrame, nextTick) % kTimeUnitsPerSecond >= kTimeUnitsPerSecond - 150 * kMs) {
            // Inside a stall: whatever comes first waits for its end.
            const uint64_t end = (std::min(nextFrame, nextTick) / kTimeUnitsPerSecond + 1) * kTimeUnitsPerSecond;
            if (nextFrame < nextTick)
                nextFrame = end;
            else
                nextTick = end;
        }
        if (nextFrame < nextTick) {
            clock = std::max(clock, nextFrame);
            const PacketBuffer& f = flows[frames % flows.size()];
            const Submit r = shapers.submit(s, f);
            if (r == Submit::PassNow)
                delivered += f.length;
            else if (r == Submit::Dropped)
                ++dropped;
            ++frames;
        } else {
            clock = nextTick;
            shapers.tick();
            nextTick += c.jitter ? tickGap(random) : 5 * kMs;
            mostPooled = std::max(mostPooled, shapers.poolSize() - shapers.poolFree());
        }
    }
    const double expected = double(c.rate) * 10;
    EXPECT_NEAR(double(delivered), expected, expected * 0.02)
        << frames << " offered, " << dropped << " dropped";
    EXPECT_GT(dropped, 0u) << "the sender did saturate";
    // Nothing piles up: what waits is at most the head frame and 15 sub-
    // queues of 15, and each tick sends everything it paid.
    EXPECT_LE(shapers.mostReleasedInATick(), 1u + kSubQueues * kSubQueueDepth);
    EXPECT_LE(mostPooled, 1u + kSubQueues * kSubQueueDepth);
    EXPECT_LE(shapers.poolSize(), 2u + kSubQueues * kSubQueueDepth);
}

INSTANTIATE_TEST_SUITE_P(Rates, SaturatingSender,
                         ::testing::Values(Saturation{64000, false, false}, Saturation{1'000'000, false, false},
                                           Saturation{100'000'000, false, false},
                                           Saturation{64000, true, false}, Saturation{1'000'000, true, false},
                                           Saturation{100'000'000, true, false},
                                           Saturation{64000, false, true}, Saturation{1'000'000, true, true},
                                           Saturation{100'000'000, true, true},
                                           Saturation{64000, false, false, true},
                                           Saturation{1'000'000, false, false, true},
                                           Saturation{20'000'000, false, false, true}),
                         saturationName);

// ---- the shaper inside the engine ----

namespace {

const uint32_t kGateway = ip("192.168.1.1");
const uint32_t kClient = ip("192.168.1.50");
const uint32_t kRemote = ip("93.184.216.34");

std::vector<uint8_t> clientFrame(bool toClient, uint32_t seq, uint32_t client = kClient)
{
    FrameFields s;
    if (toClient) {
        s.srcMac = qt::kGatewayMac;
        s.dstMac = qt::kClientMac;
        s.src = kRemote;
        s.dst = client;
        s.srcPort = 443;
        s.dstPort = 40000;
    } else {
        s.src = client;
        s.dst = kRemote;
        s.dstPort = 443;
    }
    s.seq = seq;
    s.payload = kFull - 54;
    return qt::buildFrame(s);
}

uint32_t seqOfBytes(const std::vector<uint8_t>& f)
{
    return ntohl(load32(f.data() + kEthHeader + 20 + 4));
}

bool waitUntil(const std::function<bool()>& cond)
{
    for (int i = 0; i < 2000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class ShapedEngine : public ::testing::Test {
protected:
    /// @p testClock: the shapers' tokens grow only when the test moves the
    /// clock (the shaper thread, if any, still ticks in real time).
    void open(bool shaperThread, AccessCallback access, bool testClock = true)
    {
        EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        o.shaperThread = shaperThread;
        if (testClock)
            o.shaperClock = [this] { return clock.load(); };
        engine = openEngine(qt::kGatewayMac.data(), kGateway, access, nullptr, o);
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(waitUntil([&] { return layer.mode(lan) == kModeIntercept && layer.hasEvent(lan); }));
    }
    void TearDown() override { closeEngine(engine); }
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            clock += 5 * kMs;
            engine->shapers.tick();
        }
    }

    MemoryPacketLayer layer;
    AdapterHandle lan = layer.addAdapter(qt::kGatewayMac, "lan");
    Engine* engine = nullptr;
    std::atomic<uint64_t> clock{1'000'000 * kMs};
};

int32_t denyAll(const uint8_t*, uint32_t, uint32_t)
{
    return 0;
}

} // namespace

TEST_F(ShapedEngine, WaitingFramesAreDecidedCountedAndSentByDirection)
{
    open(false, &denyAll);
    // 100000 bytes/s towards the client, 20000 from it.
    changeUserList(*engine, kClient, 100000, 20000, true);
    for (uint32_t i = 1; i <= 3; ++i) {
        layer.inject(lan, kToAdapter, clientFrame(true, i));
        layer.inject(lan, kFromWire, clientFrame(false, 10 + i));
    }
    ASSERT_TRUE(waitUntil([&] { return layer.pendingCount() == 0; }));
    EXPECT_EQ(layer.sentCount(), 0u) << "a new client has no tokens";

    uint32_t to = 0, from = 0;
    // 1514 x 3 bytes take 45.4 ms at 100000 bytes/s and 227 ms at 20000.
    tick(11);
    EXPECT_EQ(layer.sentOut().size(), 3u);
    EXPECT_LE(layer.sentUp().size(), 1u);
    tick(40);
    const auto out = layer.sentOut(), up = layer.sentUp();
    ASSERT_EQ(out.size(), 3u);
    ASSERT_EQ(up.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].bytes, clientFrame(true, i + 1));
        EXPECT_EQ(up[i].bytes, clientFrame(false, 11 + i));
        EXPECT_EQ(out[i].adapter, lan);
    }
    ASSERT_TRUE(getClientTrafficInfo(*engine, kClient, &to, &from));
    EXPECT_EQ(to, 3 * kFull);
    EXPECT_EQ(from, 3 * kFull);

    // A client removed while its frames wait: they are dropped, their
    // buffers go back. (Its full bucket, 5000 bytes, passes three at once.)
    layer.clearCaptures();
    for (uint32_t i = 1; i <= 6; ++i)
        layer.inject(lan, kToAdapter, clientFrame(true, i));
    ASSERT_TRUE(waitUntil([&] { return layer.pendingCount() == 0; }));
    EXPECT_EQ(layer.sentCount(), 3u);
    EXPECT_EQ(engine->shapers.poolSize() - engine->shapers.poolFree(), 3u);
    changeUserList(*engine, kClient, 0, 0, false);
    tick(100);
    EXPECT_EQ(layer.sentCount(), 3u);
    EXPECT_EQ(engine->shapers.poolFree(), engine->shapers.poolSize());
    EXPECT_EQ(engine->shapers.liveCount(), 0);
}

namespace {

Engine* gEngine = nullptr;
std::atomic<int> gAsked{0};
uint32_t gDropOnCall = 0;

/// Lets the frame through and, from inside the call, removes a client whose
/// shapers go with it.
int32_t removeAClientFromTheCallback(const uint8_t*, uint32_t, uint32_t)
{
    if (gAsked.fetch_add(1) == 0)
        changeUserList(*gEngine, gDropOnCall, 0, 0, false);
    return 1;
}

} // namespace

TEST_F(ShapedEngine, TheHostMayChangeClientsFromACallbackOnTheShaperThread)
{
    open(true, &removeAClientFromTheCallback);
    gEngine = engine;
    gAsked = 0;
    const uint32_t owner = ip("192.168.1.60"), guest = kClient, other = ip("192.168.1.70");
    gDropOnCall = other;
    changeUserList(*engine, owner, 20000, 20000, true);
    changeUserList(*engine, other, 20000, 20000, true);
    addUserToUser(*engine, owner, guest); // guest shares owner's shapers
    // Frames of the guest wait in the shared shaper (its clock stands
    // still); then the guest loses its entry, so that the decision of the
    // released frames asks the host.
    for (uint32_t i = 1; i <= 3; ++i)
        layer.inject(lan, kFromWire, clientFrame(false, i, guest));
    ASSERT_TRUE(waitUntil([&] { return layer.pendingCount() == 0; }));
    changeUserList(*engine, guest, 0, 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(layer.sentCount(), 0u);

    ASSERT_TRUE(waitUntil([&] {
        clock += 100 * kMs;
        return layer.sentUp().size() == 3;
    })) << gAsked.load();
    EXPECT_EQ(gAsked.load(), 3);
    EXPECT_EQ(engine->shapers.liveCount(), 2) << "the other client's shapers are gone";
    const auto up = layer.sentUp();
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(seqOfBytes(up[i].bytes), i + 1);
}

TEST_F(ShapedEngine, HostThreadsChangeClientsWhileShapedFramesFlow)
{
    open(true, &denyAll, false);
    constexpr int kClients = 12;
    auto client = [](int i) { return htonl(0xC0A80140u + uint32_t(i)); };
    for (int i = 0; i < kClients; ++i)
        changeUserList(*engine, client(i), 200000, 200000, true);
    std::atomic<bool> done{false};
    std::thread frames([&] {
        for (uint32_t round = 0; round < 300; ++round) {
            for (int i = 0; i < kClients; ++i) {
                layer.inject(lan, kToAdapter, clientFrame(true, round, client(i)));
                layer.inject(lan, kFromWire, clientFrame(false, round, client(i)));
            }
            while (layer.pendingCount() > 100)
                std::this_thread::yield();
        }
        done = true;
    });
    std::thread host([&] {
        for (uint32_t i = 0; !done; ++i) {
            const uint32_t a = client(int(i % kClients));
            switch (i % 4) {
            case 0: changeUserList(*engine, a, 100000 + i % 7 * 100000, 300000, true); break;
            case 1: changeUserList(*engine, a, 0, 0, false); break;
            case 2: changeUserList(*engine, a, i % 3 == 0 ? 0 : 150000, 150000, true); break;
            case 3: addUserToUser(*engine, client(int((i + 5) % kClients)), a); break;
            }
            uint32_t to, from;
            getClientTrafficInfo(*engine, a, &to, &from);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    frames.join();
    host.join();
    EXPECT_GT(layer.sentCount(), 0u);
    // With every client gone, the waiting frames went back to the pool.
    for (int i = 0; i < kClients; ++i)
        while (getClientTrafficInfo(*engine, client(i), nullptr, nullptr))
            changeUserList(*engine, client(i), 0, 0, false);
    EXPECT_TRUE(waitUntil([&] { return engine->shapers.liveCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return engine->shapers.poolFree() == engine->shapers.poolSize(); }));
}
