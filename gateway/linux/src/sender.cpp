#include "sender.h"

#include "segmenter.h"
#include "thread_priority.h"

#include <chrono>
#include <new>

namespace quorlen {

namespace {

// Buffers of each kind beyond the caller's own: every waiting job's (each
// holds one batch or one long frame), the one being sent and one spare.
constexpr int kMaxBuffers = 16 + 2;
// How long the thread looks for new jobs before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

Sender::Sender(int raw, int tap, bool ringedTwin) : raw_(raw), tap_(tap)
{
    static_assert(kMaxBuffers == int(kMaxJobs) + 2);
    // Returning a buffer allocates nothing either (this may throw; the
    // caller then sends itself).
    freeBatches_.reserve(kMaxBuffers);
    freeRooms_.reserve(kMaxBuffers);
    if (ringedTwin && answersAtOnce(tap))
        upRing_.open();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
    }
}

Sender::~Sender()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    taken_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Sender::run()
{
    // Sending runs the receiving side's work: this thread keeps the pace of
    // the packet thread.
    raisePacketThread();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (count_ == 0) {
            // What was handed over before a stop still leaves.
            if (stop_)
                return;
            // Frames come in bursts: look again for a short while before
            // sleeping, so that the reader need not wake this thread (a
            // system call on its way) for every batch.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                pause();
            lock.lock();
            if (count_ != 0)
                continue;
            idle_ = true;
            wake_.wait(lock, [&] { return stop_ || count_ != 0; });
            idle_ = false;
            continue;
        }
        Job job = std::move(jobs_[first_]);
        first_ = (first_ + 1) % kMaxJobs;
        --count_;
        queued_.store(count_, std::memory_order_release);
        lock.unlock();
        sendJob(job);
        keepWithinBudget();
        lock.lock();
        inFlight_[job.toStack ? 1 : 0].fetch_sub(1, std::memory_order_release);
        if (job.batch)
            freeBatches_.push_back(std::move(job.batch));
        if (job.room)
            freeRooms_.push_back(std::move(job.room));
        if (waiting_ > 0)
            taken_.notify_all();
    }
}

void Sender::sendJob(Job& job)
{
    if (job.room) {
        if (job.toStack)
            sendStack(tap_, job.room.get(), job.length, job.vnet);
        else
            sendWire(raw_, job.room.get(), job.length, job.vnet);
    } else if (job.toStack) {
        writeStack(job.batch.get(), job.count);
    } else {
        sendBatch(raw_, job.batch.get(), job.count);
    }
}

void Sender::writeStack(SendSlot* slots, int count)
{
    if (upRing_.active()) {
        for (int k = 0; k < count; ++k) {
            upIov_[k][0] = {&slots[k].vnet, sizeof slots[k].vnet};
            upIov_[k][1] = {slots[k].frame, slots[k].length};
            upRing_.add(tap_, upIov_[k], true, uint64_t(k));
        }
        // A ring that fails is closed and its frames dropped, as a full
        // card would drop them; later batches are written one by one.
        upRing_.run([](uint64_t, int) {});
        return;
    }
    for (int k = 0; k < count; ++k)
        sendStack(tap_, slots[k].frame, slots[k].length, slots[k].vnet);
}

template <class T>
std::unique_ptr<T[]> Sender::take(std::unique_lock<std::mutex>& lock, std::vector<std::unique_ptr<T[]>>& free,
                                  int& allocated, size_t size)
{
    ++waiting_;
    taken_.wait(lock, [&] {
        return stop_ || (count_ < kMaxJobs && (!free.empty() || allocated < kMaxBuffers));
    });
    --waiting_;
    if (stop_)
        return nullptr;
    if (!free.empty()) {
        auto b = std::move(free.back());
        free.pop_back();
        return b;
    }
    std::unique_ptr<T[]> b(new (std::nothrow) T[size]);
    if (b)
        ++allocated;
    return b;
}

void Sender::push(Job job)
{
    inFlight_[job.toStack ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    jobs_[(first_ + count_) % kMaxJobs] = std::move(job);
    ++count_;
    queued_.store(count_, std::memory_order_release);
    if (idle_)
        wake_.notify_one();
}

bool Sender::send(Batch& batch, int count, bool toStack)
{
    std::unique_lock lock(mutex_);
    Batch empty = take(lock, freeBatches_, batches_, kSendBatch);
    if (!empty)
        return false;
    Job job;
    job.batch = std::move(batch);
    job.count = count;
    job.toStack = toStack;
    batch = std::move(empty);
    push(std::move(job));
    return true;
}

bool Sender::sendWhole(Room& room, size_t length, const VnetHeader& vnet, bool toStack)
{
    std::unique_lock lock(mutex_);
    Room empty = take(lock, freeRooms_, rooms_, Segmenter::kRoom);
    if (!empty)
        return false;
    Job job;
    job.room = std::move(room);
    job.length = length;
    job.vnet = vnet;
    job.toStack = toStack;
    room = std::move(empty);
    push(std::move(job));
    return true;
}

} // namespace quorlen
