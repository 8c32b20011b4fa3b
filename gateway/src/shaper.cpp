#include "shaper.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace quorlen {

uint64_t shaperNow()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec)) / 100;
}

namespace {

void copyFrame(PacketBuffer& to, const PacketBuffer& from)
{
    to.link = nullptr;
    to.direction = from.direction;
    to.length = std::min(from.length, kMaxFrame);
    to.flags = from.flags;
    to.segments = from.segments;
    to.wireLength = from.wireLength;
    to.arrival = from.arrival;
    std::memcpy(to.frame, from.frame, to.length);
}

} // namespace

ShaperSystem::ShaperSystem(ShaperClock clock)
    : clock_(std::move(clock))
{
}

ShaperSystem::~ShaperSystem()
{
    shutdown();
    for (PacketBuffer* b = freeFirst_; b;) {
        PacketBuffer* next = b->link;
        delete b;
        b = next;
    }
}

// ---- thread ----

void ShaperSystem::start(std::function<void()> onThreadStart)
{
    if (thread_.joinable())
        return;
    running_.store(1);
    try {
        thread_ = std::thread([this, onThreadStart = std::move(onThreadStart)]() mutable {
            run(std::move(onThreadStart));
        });
    } catch (...) {
        running_.store(0);
        throw;
    }
}

void ShaperSystem::shutdown()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(wakeLock_);
        running_.store(0);
    }
    wake_.notify_all();
    thread_.join();
}

void ShaperSystem::run(std::function<void()> onThreadStart)
{
    if (onThreadStart)
        onThreadStart();
    using Clock = std::chrono::steady_clock;
    // Ticks keep to a fixed period: a late wake-up shortens the next sleep
    // instead of stretching every delay. Far behind (a stalled machine), the
    // period starts again from now rather than ticking in a rush.
    auto next = Clock::now();
    std::unique_lock lock(wakeLock_);
    while (running_.load()) {
        lock.unlock();
        tick();
        lock.lock();
        next += kShaperTick;
        const auto now = Clock::now();
        if (now > next + 10 * kShaperTick)
            next = now;
        wake_.wait_until(lock, next, [&] { return running_.load() == 0; });
    }
}

void ShaperSystem::tick()
{
    // Frames paid this tick, chained in the order they were paid, and the
    // shapers they came from, in the order they were served. A shaper is
    // served at most once per tick (it goes back with a delay of at least
    // one tick), so the chains need no allocation.
    PacketBuffer* releasedFirst = nullptr;
    PacketBuffer* releasedLast = nullptr;
    Shaper* paidFirst = nullptr;
    Shaper* paidLast = nullptr;
    size_t releasedCount = 0;
    {
        std::lock_guard schedule(scheduleLock_);
        if (first_ && first_->delay > 0)
            --first_->delay;
        const uint64_t t = first_ && first_->delay == 0 ? now() : 0;
        while (first_ && first_->delay == 0) {
            Shaper* s = first_;
            unlink(s);
            // The tick holds a reference on each shaper it serves until the
            // frames it paid are sent. A shaper whose last reference is
            // already gone is being removed: its frames go with it.
            if (!tryAddReference(s))
                continue;
            s->paidNext = nullptr;
            if (paidLast)
                paidLast->paidNext = s;
            else
                paidFirst = s;
            paidLast = s;
            std::lock_guard lock(s->lock);
            refill(*s, t, s->head != nullptr);
            // Frames the packet thread paid and is sending go first: this
            // tick pays nothing and looks again at the next.
            const uint32_t paid = s->releasing == 0 ? payWaiting(*s, releasedFirst, releasedLast) : 0;
            // Busy until its paid frames are sent.
            s->releasing += paid;
            s->paid = paid;
            releasedCount += paid;
            if (s->head)
                insert(s, s->releasing > paid ? 1 : delayOf(*s));
        }
    }
    if (releasedCount > mostReleased_.load(std::memory_order_relaxed))
        mostReleased_.store(releasedCount, std::memory_order_relaxed);

    // Every paid frame goes now, in the order it was paid, with no shaper
    // lock held: the decision may call the host, and the host may change
    // the client table from inside that call.
    PacketBuffer* b = releasedFirst;
    for (Shaper* s = paidFirst; s;) {
        Shaper* nextShaper = s->paidNext;
        const uint32_t paid = s->paid;
        for (uint32_t i = 0; i < paid; ++i) {
            PacketBuffer* next = b->link;
            sendAndGiveBack(b);
            b = next;
        }
        if (paid != 0) {
            std::lock_guard lock(s->lock);
            s->releasing -= paid;
        }
        release(s);
        s = nextShaper;
    }
}

// ---- shapers ----

std::pair<Shaper*, Shaper*> ShaperSystem::createPair(uint32_t rateToClient, uint32_t rateFromClient)
{
    auto to = std::make_unique<Shaper>();
    auto from = std::make_unique<Shaper>();
    const uint64_t t = now();
    for (auto [s, rate] : {std::pair{to.get(), rateToClient}, std::pair{from.get(), rateFromClient}}) {
        s->rate = rate;
        s->capacity = capacityFor(rate);
        s->depth = depthFor(rate);
        s->lastRefill = t;
    }
    live_.fetch_add(2);
    return {to.release(), from.release()};
}

void ShaperSystem::retune(Shaper* toClient, Shaper* fromClient, uint32_t rateToClient,
                          uint32_t rateFromClient)
{
    const uint64_t t = now();
    for (auto [s, rate] : {std::pair{toClient, rateToClient}, std::pair{fromClient, rateFromClient}}) {
        std::lock_guard schedule(scheduleLock_);
        std::lock_guard lock(s->lock);
        // Time up to now is paid at the old rate.
        refill(*s, t, s->head != nullptr);
        s->rate = rate;
        s->capacity = capacityFor(rate);
        // Frames already waiting stay, beyond the new depth too.
        s->depth = depthFor(rate);
        // A waiting frame is due when the new rate pays it, not after the
        // wait the old rate gave it (minutes, for a very low rate).
        if (s->scheduled && s->head) {
            unlink(s);
            insert(s, delayOf(*s));
        }
    }
}

void ShaperSystem::addReference(Shaper* s)
{
    s->references.fetch_add(1, std::memory_order_relaxed);
}

bool ShaperSystem::tryAddReference(Shaper* s)
{
    int32_t n = s->references.load(std::memory_order_relaxed);
    while (n > 0 && !s->references.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    return n > 0;
}

void ShaperSystem::release(Shaper* s)
{
    if (s->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    {
        std::lock_guard lock(s->lock);
        dropFrames(*s);
    }
    {
        // Taken out of the schedule with its remaining delay handed to the
        // entry after it, so that the other shapers keep their times.
        std::lock_guard schedule(scheduleLock_);
        if (s->scheduled)
            unlink(s);
        live_.fetch_sub(1);
    }
    delete s;
}

uint32_t ShaperSystem::subQueueOf(const PacketBuffer& f)
{
    if (f.length < kEthHeader + 20)
        return 0;
    const uint8_t* ip = f.frame + kEthHeader;
    // The destination as an integer whose lowest byte is the address's
    // first byte, mixed with the protocol.
    const uint32_t a = uint32_t(ip[16]) | uint32_t(ip[17]) << 8 | uint32_t(ip[18]) << 16 |
                       uint32_t(ip[19]) << 24;
    uint32_t h = a ^ (a >> 31) ^ ip[9];
    h ^= h >> 10;
    return h % kSubQueues;
}

uint32_t ShaperSystem::payWaiting(Shaper& s, PacketBuffer*& first, PacketBuffer*& last)
{
    uint32_t paid = 0;
    while (s.head && covers(s, s.head->length)) {
        if (s.rate != 0)
            s.tokens -= s.head->length;
        PacketBuffer* b = s.head;
        b->link = nullptr;
        if (last)
            last->link = b;
        else
            first = b;
        last = b;
        ++paid;
        s.head = nextInRotation(s);
    }
    return paid;
}

bool ShaperSystem::sendEarned(Shaper* s, std::unique_lock<std::mutex>& lock)
{
    if (!s->head || s->releasing != 0 || s->rate == 0)
        return false;
    refill(*s, now(), true);
    PacketBuffer* first = nullptr;
    PacketBuffer* last = nullptr;
    const uint32_t paid = payWaiting(*s, first, last);
    if (paid == 0)
        return false;
    s->releasing += paid;
    lock.unlock();
    for (PacketBuffer* b = first; b;) {
        PacketBuffer* next = b->link;
        sendAndGiveBack(b);
        b = next;
    }
    {
        // Due again when the new head is paid (the schedule lock ranks above
        // the shaper's).
        std::lock_guard schedule(scheduleLock_);
        lock.lock();
        s->releasing -= paid;
        if (s->scheduled)
            unlink(s);
        if (s->head)
            insert(s, delayOf(*s));
    }
    return true;
}

ShaperSystem::Submit ShaperSystem::submit(Shaper* s, const PacketBuffer& frame)
{
    std::unique_lock lock(s->lock);
    // A long frame passes whole only through a shaper without a limit and
    // with nothing waiting; otherwise it is paid and kept segment by segment.
    if (frame.segments > 1 && (s->rate != 0 || s->head || s->total != 0 || s->releasing != 0))
        return Submit::Segments;
    // Waiting frames whose tokens have been earned since leave now, from
    // this thread and before the new frame, instead of at the next tick: at
    // a high rate a tick earns far more than the sub-queues hold, and a
    // sender's frames would be dropped while the tokens for them pile up.
    sendEarned(s, lock);
    if (s->head || s->total != 0) {
        Shaper::Queue& q = s->queues[subQueueOf(frame)];
        if (q.count >= s->depth || s->total >= kMostWaiting)
            return Submit::Dropped;
        PacketBuffer* b = takeBuffer();
        if (!b)
            return Submit::Dropped;
        copyFrame(*b, frame);
        if (q.last)
            q.last->link = b;
        else
            q.first = b;
        q.last = b;
        ++q.count;
        ++s->total;
        return Submit::Queued;
    }
    // A frame that waited in the packet layer (a receive ring that the
    // packet thread came late to) is paid from when it came: until then the
    // bucket was idle and filled up to its capacity; from then on the frame
    // was waiting for its tokens, as if it had been submitted at once, and
    // what the bucket earned meanwhile is its own. Without this a bucket
    // that saw nothing while the frames of a busy client piled up in the
    // ring would stop at its capacity and the client would lose the rest of
    // that time.
    const uint64_t t = now();
    const uint64_t came = frame.arrival != 0 && frame.arrival < t ? frame.arrival : t;
    refill(*s, came, false);
    // Paid frames still on their way out keep the shaper busy: a new frame
    // that passed now would overtake them.
    const auto pass = [&] {
        if (s->releasing != 0 || !covers(*s, frame.length))
            return false;
        if (s->rate != 0)
            s->tokens -= frame.length;
        return true;
    };
    if (pass())
        return Submit::PassNow;
    if (came != t) {
        refill(*s, t, true);
        if (pass())
            return Submit::PassNow;
    }
    PacketBuffer* b = takeBuffer();
    if (!b)
        return Submit::Dropped;
    copyFrame(*b, frame);
    s->head = b;
    const uint32_t delay = delayOf(*s);
    lock.unlock();
    // The shaper's lock is not held here (the schedule lock ranks above it);
    // the reference the caller holds keeps the shaper alive.
    std::lock_guard schedule(scheduleLock_);
    if (!s->scheduled)
        insert(s, delay);
    return Submit::Queued;
}

uint32_t ShaperSystem::tokensNow(Shaper* s)
{
    std::lock_guard lock(s->lock);
    refill(*s, now(), s->head != nullptr);
    return s->tokens;
}

// ---- token bucket ----

void ShaperSystem::refill(Shaper& s, uint64_t t, bool waiting) const
{
    if (s.rate == 0)
        return; // no limit: tokens are not used
    if (t <= s.lastRefill)
        return;
    const uint64_t elapsed = t - s.lastRefill;
    // An idle bucket fills up to its capacity. While frames wait, the time
    // is theirs: when the threads that pay them come late (a machine busy
    // with other work), the tokens earned meanwhile are kept, up to a
    // quarter second of the rate, and pay the waiting frames and those the
    // sender held back. What is left of them stays while the client keeps
    // sending and goes once it has been quiet for the time that fills the
    // capacity, so an idle client never saves up more than the capacity.
    uint32_t limit = s.capacity;
    if (waiting) {
        limit = catchUpFor(s.rate);
    } else if (s.tokens > s.capacity) {
        const uint64_t quiet = (uint64_t(s.capacity) * kTimeUnitsPerSecond + s.rate - 1) / s.rate;
        if (elapsed >= quiet)
            s.tokens = s.capacity;
        limit = s.tokens;
    }
    if (s.tokens >= limit) {
        // Time spent with a full bucket earns nothing.
        s.lastRefill = t;
        s.remainder = 0;
        return;
    }
    const uint64_t room = limit - s.tokens;
    // Time after which the bucket is full whatever came before: compared
    // first, so that a long idle time cannot overflow the product below.
    const uint64_t fill = (room * kTimeUnitsPerSecond - s.remainder + s.rate - 1) / s.rate;
    s.lastRefill = t;
    if (elapsed >= fill) {
        s.tokens = limit;
        s.remainder = 0;
        return;
    }
    // Byte fractions carry over to the next refill, so frequent refills
    // lose nothing to rounding.
    const uint64_t earned = elapsed * s.rate + s.remainder;
    s.tokens += static_cast<uint32_t>(earned / kTimeUnitsPerSecond);
    s.remainder = earned % kTimeUnitsPerSecond;
}

bool ShaperSystem::covers(const Shaper& s, uint32_t length)
{
    return s.rate == 0 || s.tokens >= length;
}

uint32_t ShaperSystem::delayOf(const Shaper& s)
{
    if (s.rate == 0 || !s.head || s.tokens >= s.head->length)
        return 1;
    const uint64_t missing = s.head->length - s.tokens;
    return static_cast<uint32_t>(missing * 1000 / s.rate / 5 + 1);
}

PacketBuffer* ShaperSystem::nextInRotation(Shaper& s)
{
    for (uint32_t i = 0; i < kSubQueues; ++i) {
        const uint32_t k = (s.rotation + i) % kSubQueues;
        Shaper::Queue& q = s.queues[k];
        if (q.count == 0)
            continue;
        PacketBuffer* b = q.first;
        q.first = b->link;
        if (!q.first)
            q.last = nullptr;
        b->link = nullptr;
        --q.count;
        --s.total;
        s.rotation = (k + 1) % kSubQueues;
        return b;
    }
    return nullptr;
}

void ShaperSystem::dropFrames(Shaper& s)
{
    if (s.head) {
        giveBack(s.head);
        s.head = nullptr;
    }
    for (Shaper::Queue& q : s.queues) {
        for (PacketBuffer* b = q.first; b;) {
            PacketBuffer* next = b->link;
            giveBack(b);
            b = next;
        }
        q = Shaper::Queue{};
    }
    s.total = 0;
}

// ---- schedule ----

void ShaperSystem::insert(Shaper* s, uint32_t delay)
{
    Shaper* at = first_;
    while (at && at->delay <= delay) {
        delay -= at->delay;
        at = at->next;
    }
    s->delay = delay;
    s->scheduled = true;
    s->next = at;
    if (at) {
        at->delay -= delay;
        s->prev = at->prev;
        at->prev = s;
    } else {
        s->prev = last_;
        last_ = s;
    }
    if (s->prev)
        s->prev->next = s;
    else
        first_ = s;
}

void ShaperSystem::unlink(Shaper* s)
{
    if (s->next) {
        s->next->delay += s->delay;
        s->next->prev = s->prev;
    } else {
        last_ = s->prev;
    }
    if (s->prev)
        s->prev->next = s->next;
    else
        first_ = s->next;
    s->next = s->prev = nullptr;
    s->delay = 0;
    s->scheduled = false;
}

size_t ShaperSystem::scheduledCount() const
{
    std::lock_guard schedule(scheduleLock_);
    size_t n = 0;
    for (const Shaper* s = first_; s; s = s->next)
        ++n;
    return n;
}

// ---- buffer pool ----

PacketBuffer* ShaperSystem::takeBuffer()
{
    {
        std::lock_guard lock(poolLock_);
        if (PacketBuffer* b = freeFirst_) {
            freeFirst_ = b->link;
            if (!freeFirst_)
                freeLast_ = nullptr;
            --poolFree_;
            return b;
        }
    }
    auto* b = new (std::nothrow) PacketBuffer;
    if (b) {
        std::lock_guard lock(poolLock_);
        ++poolSize_;
    }
    return b;
}

void ShaperSystem::sendAndGiveBack(PacketBuffer* b)
{
    if (release_) {
        try {
            release_(*b);
        } catch (...) {
        }
    }
    giveBack(b);
}

void ShaperSystem::giveBack(PacketBuffer* b)
{
    b->link = nullptr;
    std::lock_guard lock(poolLock_);
    if (freeLast_)
        freeLast_->link = b;
    else
        freeFirst_ = b;
    freeLast_ = b;
    ++poolFree_;
}

size_t ShaperSystem::poolSize() const
{
    std::lock_guard lock(poolLock_);
    return poolSize_;
}

size_t ShaperSystem::poolFree() const
{
    std::lock_guard lock(poolLock_);
    return poolFree_;
}

} // namespace quorlen
