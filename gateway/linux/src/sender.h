#pragma once
// A card's sending thread. Sending a frame does more than copy it: the
// kernel runs the receiving side's work (the peer of a veth, a bridge, the
// receiving stack; the local stack's routing for a frame written to the
// twin) on the thread that sends. Done on the packet thread, that work
// stops the engine from reading and deciding in the meantime. Here the
// packet thread hands over filled batches and long frames (the buffers move,
// nothing is copied) and goes on; this thread sends them in the order they
// came, wire and stack each in their own order.

#include "card_socket.h"
#include "twin_io.h"

#include <atomic>
#include <condition_variable>
#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorlen {

class Sender {
public:
    using Batch = std::unique_ptr<SendSlot[]>;
    using Room = std::unique_ptr<uint8_t[]>;

    /// Sends on the card's socket @p raw and writes to its twin @p tap (with
    /// io_uring when @p ringedTwin and the twin allows it).
    Sender(int raw, int tap, bool ringedTwin);
    /// Sends what waits, then ends the thread.
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    /// False when the thread could not start; the caller then sends itself.
    bool running() const { return thread_.joinable(); }
    /// True while frames for the stack (@p toStack) or the wire that were
    /// handed over have not all left. While false, the caller may send a
    /// few frames itself without passing any: a short batch (acknowledgements,
    /// a frame now and then) then leaves at once instead of after a hand-over.
    bool busy(bool toStack) const { return inFlight_[toStack ? 1 : 0].load(std::memory_order_acquire) > 0; }

    /// Hands over the first @p count frames of @p batch for the wire
    /// (toStack false) or the stack; @p batch becomes an empty batch. False,
    /// with @p batch unchanged, when no empty batch can be had: the caller
    /// then sends it itself. Waits while the thread is a set number of jobs
    /// behind, so that a slow receiver slows the reader instead of growing
    /// a queue.
    bool send(Batch& batch, int count, bool toStack);
    /// Hands over the long frame in @p room (@p length bytes, with @p vnet);
    /// @p room becomes an empty room of Segmenter::kRoom bytes. False, with
    /// @p room unchanged, when none can be had.
    bool sendWhole(Room& room, size_t length, const VnetHeader& vnet, bool toStack);

private:
    struct Job {
        Batch batch;
        Room room;
        int count = 0;
        size_t length = 0;
        VnetHeader vnet{};
        bool toStack = false;
    };

    void run();
    void sendJob(Job& job);
    void writeStack(SendSlot* slots, int count);
    /// Waits until the queue takes another job and a free buffer of the
    /// kind can be had (lock held); the buffer, null when none can be had.
    template <class T>
    std::unique_ptr<T[]> take(std::unique_lock<std::mutex>& lock, std::vector<std::unique_ptr<T[]>>& free,
                              int& allocated, size_t size);
    /// Queues @p job (lock held).
    void push(Job job);

    const int raw_;
    const int tap_;
    IoRing upRing_;
    iovec upIov_[kSendBatch][2];

    std::mutex mutex_;
    std::condition_variable wake_;    // the thread: jobs wait, or stop
    std::condition_variable taken_;   // callers: a job was done, buffers came back
    // The waiting jobs, a ring of fixed size: handing over allocates nothing.
    static constexpr size_t kMaxJobs = 16;
    std::array<Job, kMaxJobs> jobs_;
    size_t first_ = 0;
    size_t count_ = 0;
    std::vector<Batch> freeBatches_;
    std::vector<Room> freeRooms_;
    int batches_ = 0; // allocated
    int rooms_ = 0;
    std::atomic<size_t> queued_{0}; // count_, read without the lock
    std::atomic<int> inFlight_[2] = {0, 0};
    int waiting_ = 0; // callers waiting for a job to be done
    bool idle_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace quorlen
