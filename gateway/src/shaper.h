#pragma once
// Per-client bandwidth shapers: token buckets, one towards the client and one
// from it, shared by the client entries that AddUserToUser links, freed when
// the last reference goes.
//
// A frame passes at once while its shaper has tokens for it. Otherwise a copy
// in a pooled buffer waits (the head frame, then up to 15 frames in each of 15
// sub-queues chosen by destination and protocol; one sub-queue may hold more
// above 2.2 MB/s, see depthFor, all together never more than 225) and the
// shaper joins the schedule, a delta list counted in ticks of 5 ms. Each tick
// the shaper thread serves the shapers that are due, collects every frame
// whose tokens are paid and, after the schedule lock is released, decides and
// sends them in order.
// A frame submitted to a shaper with waiting frames first sends, from the
// submitting thread, those whose tokens have been earned since: a waiting
// sender is not held to the tick (at 20 MB/s a tick earns 66 frames, far
// more than a sub-queue holds). An idle bucket holds at most its capacity;
// while frames wait it keeps what it earns up to a quarter second of the
// rate, so that threads the machine runs late do not cost the client its
// rate (see refill). A frame counts as waiting from when it reached the
// machine, where the packet layer can tell (PacketBuffer::arrival), not from
// when the packet thread got round to reading it.
//
// Locks, in the order they nest: the schedule lock, then a shaper's lock, then
// the pool lock. Released frames are decided and sent with none of them held,
// so the host's callbacks never run under a shaper lock.

#include "frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quorlen {

constexpr uint32_t kSubQueues = 15;
/// Frames a sub-queue holds at the least; frames a shaper's sub-queues hold
/// together at the most, however deep one of them may be.
constexpr uint8_t kSubQueueDepth = 15;
constexpr uint32_t kMostWaiting = kSubQueues * kSubQueueDepth;
/// Above 15 frames a sub-queue holds what its rate carries in this time.
constexpr uint32_t kSubQueueMilliseconds = 10;
constexpr std::chrono::milliseconds kShaperTick{5};
/// The smallest burst: two full frames.
constexpr uint32_t kMinCapacity = 2 * kMaxFrame;
/// Shaper time runs in 100-ns units.
constexpr uint64_t kTimeUnitsPerSecond = 10'000'000;

/// Monotonic time in 100-ns units. Tests inject their own.
using ShaperClock = std::function<uint64_t()>;
/// The system's monotonic clock (CLOCK_MONOTONIC) in 100-ns units, the
/// clock of PacketBuffer::arrival.
uint64_t shaperNow();

/// One token bucket with its waiting frames. Fields other than the
/// reference count belong to the lock, the schedule fields to the schedule
/// lock of the ShaperSystem.
struct Shaper {
    // Schedule: valid while scheduled.
    Shaper* next = nullptr;
    Shaper* prev = nullptr;
    uint32_t delay = 0; ///< ticks after the entry before it
    bool scheduled = false;

    std::mutex lock;
    /// One per client entry that refers to the shaper, one per frame being
    /// submitted, one while the shaper thread serves it and sends the
    /// frames it paid.
    std::atomic<int32_t> references{1};

    struct Queue {
        PacketBuffer* first = nullptr;
        PacketBuffer* last = nullptr;
        uint8_t count = 0;
    };
    std::array<Queue, kSubQueues> queues{};
    uint32_t total = 0;          ///< frames in the sub-queues
    PacketBuffer* head = nullptr; ///< the frame that waits for tokens
    uint32_t rotation = 0;       ///< sub-queue served next
    /// Paid frames taken by the shaper thread and not yet sent: while there
    /// are any, new frames wait behind them.
    uint32_t releasing = 0;
    /// The tick that serves the shaper chains it here, with the number of
    /// frames it paid (the shaper thread's own).
    Shaper* paidNext = nullptr;
    uint32_t paid = 0;

    uint64_t lastRefill = 0;     ///< shaper time of the last refill
    uint64_t remainder = 0;      ///< byte fractions not yet turned into tokens, x kTimeUnitsPerSecond
    uint32_t tokens = 0;         ///< bytes
    uint32_t capacity = 0;       ///< burst in bytes
    uint32_t rate = 0;           ///< bytes per second; 0 is no limit
    uint8_t depth = kSubQueueDepth; ///< frames a sub-queue holds at this rate
};

class ShaperSystem {
public:
    enum class Submit { PassNow = 1, Dropped = 2, Queued = 4, Segments = 8 };
    /// Decides and sends one released frame. Runs on the shaper thread with
    /// no shaper lock held; the buffer goes back to the pool afterwards.
    using Release = std::function<void(PacketBuffer&)>;

    /// @p clock null: the process's monotonic clock.
    explicit ShaperSystem(ShaperClock clock = nullptr);
    ShaperSystem(const ShaperSystem&) = delete;
    ShaperSystem& operator=(const ShaperSystem&) = delete;
    /// Shuts down; frees the pool. Every shaper must have been released.
    ~ShaperSystem();

    /// Where released frames go; set before start() or the first tick.
    void setRelease(Release release) { release_ = std::move(release); }
    /// Starts the shaper thread, which first runs @p onThreadStart.
    void start(std::function<void()> onThreadStart = nullptr);
    /// Stops the shaper thread and waits for it. Frames still waiting stay in
    /// their shapers and are dropped when those are released.
    void shutdown();
    /// One tick of the shaper thread (tests on an injected clock run the
    /// ticks themselves instead of starting the thread).
    void tick();

    /// Two new shapers with the rates of each direction, tokens 0, each with
    /// one reference. Throws std::bad_alloc.
    std::pair<Shaper*, Shaper*> createPair(uint32_t rateToClient, uint32_t rateFromClient);
    /// New rates and capacities for both; tokens and waiting frames stay, a
    /// waiting shaper is due again after the delay of the new rate.
    void retune(Shaper* toClient, Shaper* fromClient, uint32_t rateToClient,
                uint32_t rateFromClient);
    /// For a holder of a reference (a client entry, a frame being submitted).
    static void addReference(Shaper* s);
    /// Drops a reference; the last one drops the shaper's waiting frames,
    /// takes it out of the schedule and frees it. Never called with a list
    /// lock or the schedule lock held.
    void release(Shaper* s);
    /// Offers a frame (a checked IPv4 frame) to the shaper. Waiting frames
    /// whose tokens have been earned go first: they are decided and sent
    /// through the release function on the calling thread (which holds no
    /// list lock). PassNow means the caller decides and forwards the frame
    /// itself; Queued that a copy waits and is decided and sent later (by
    /// the shaper thread or a later submit); Dropped that its sub-queue was
    /// full or no buffer could be had; Segments, for the head of a long
    /// frame (segments > 1), that the shaper limits or holds frames and
    /// takes the frame only as its segments. The caller's buffer is never
    /// kept.
    Submit submit(Shaper* s, const PacketBuffer& frame);

    static uint32_t capacityFor(uint32_t rate) { return rate / 20 > kMinCapacity ? rate / 20 : kMinCapacity; }
    /// Tokens a shaper may hold while frames wait: a quarter second of the
    /// rate, at least the capacity (see refill).
    static uint32_t catchUpFor(uint32_t rate) { return std::max(capacityFor(rate), rate / 4); }
    /// Frames a sub-queue holds at @p rate: 15, or at high rates what the
    /// rate carries in 10 ms of full frames (at most the 225 that all
    /// sub-queues of a shaper hold together), so that one sender's burst (a
    /// 64 KB segmented frame is 44 frames) does not overflow a queue that
    /// the rate empties in a fraction of a tick.
    static uint8_t depthFor(uint32_t rate)
    {
        const uint64_t frames = uint64_t(rate) * kSubQueueMilliseconds / 1000 / kMaxFrame;
        return uint8_t(std::clamp<uint64_t>(frames, kSubQueueDepth, kMostWaiting));
    }
    /// The sub-queue of a frame: by IPv4 destination and protocol.
    static uint32_t subQueueOf(const PacketBuffer& frame);

    // Figures for tests and measurements.
    /// Shapers alive.
    int32_t liveCount() const { return live_.load(); }
    /// Buffers the pool owns, and those of them that are free.
    size_t poolSize() const;
    size_t poolFree() const;
    /// Most frames released in one tick so far.
    size_t mostReleasedInATick() const { return mostReleased_.load(); }
    /// Shapers in the schedule.
    size_t scheduledCount() const;
    /// Tokens of a shaper after a refill at the current time.
    uint32_t tokensNow(Shaper* s);

private:
    uint64_t now() const { return clock_ ? clock_() : shaperNow(); }
    /// A reference unless the last one has already gone.
    static bool tryAddReference(Shaper* s);
    /// Earns the tokens of the time up to @p now; @p waiting: frames waited
    /// for them all that time.
    void refill(Shaper& s, uint64_t now, bool waiting) const;
    static bool covers(const Shaper& s, uint32_t length);
    static uint32_t delayOf(const Shaper& s);
    void insert(Shaper* s, uint32_t delay);   // schedule lock held
    void unlink(Shaper* s);                   // schedule lock held
    PacketBuffer* takeBuffer();
    void giveBack(PacketBuffer* b);
    /// Hands a paid frame to the release callback (its exceptions stay
    /// here), then gives its buffer back.
    void sendAndGiveBack(PacketBuffer* b);
    PacketBuffer* nextInRotation(Shaper& s);  // shaper lock held
    /// Pays the head and the frames after it while the tokens cover them,
    /// appending them to the chain @p first .. @p last; how many (shaper
    /// lock held).
    uint32_t payWaiting(Shaper& s, PacketBuffer*& first, PacketBuffer*& last);
    /// On the submitting thread, with @p lock (the shaper's) held: pays the
    /// waiting frames the tokens cover by now and sends them with the lock
    /// released (held again on return); false when none was due or frames
    /// paid elsewhere are still on their way.
    bool sendEarned(Shaper* s, std::unique_lock<std::mutex>& lock);
    void dropFrames(Shaper& s);               // shaper lock held
    void run(std::function<void()> onThreadStart);

    const ShaperClock clock_;
    Release release_;

    mutable std::mutex scheduleLock_;
    Shaper* first_ = nullptr;
    Shaper* last_ = nullptr;

    mutable std::mutex poolLock_;
    PacketBuffer* freeFirst_ = nullptr;
    PacketBuffer* freeLast_ = nullptr;
    size_t poolSize_ = 0;
    size_t poolFree_ = 0;

    std::atomic<size_t> mostReleased_{0};

    std::atomic<int32_t> running_{0};
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::thread thread_;
    std::atomic<int32_t> live_{0};
};

} // namespace quorlen
