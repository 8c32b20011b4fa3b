#pragma once
// The card's TAP twin: frames written up the stack and read from it, one
// per system call or in batches through io_uring.

#include "card_socket.h"
#include "segmenter.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace quorlen {

bool sendStack(int fd, const uint8_t* frame, size_t length, const VnetHeader& vnet = {});

/// True when the kernel reads @p tap without waiting when asked to, which
/// lets io_uring run the twin's reads and writes at once and in order (a
/// kernel that cannot would hand them to worker threads, out of order). A
/// read of nothing, which takes no frame, tells.
bool answersAtOnce(int tap);

/// A ring of requests shared with the kernel (io_uring): reads and writes on
/// the twin gathered and handed over with one system call instead of one
/// each. The kernel runs a TAP's reads and writes at once, in the order they
/// were added. Where io_uring is not available (an old kernel, a sandbox that
/// forbids it) open fails and the caller reads and writes one frame at a
/// time.
class IoRing {
public:
    IoRing() = default;
    IoRing(const IoRing&) = delete;
    IoRing& operator=(const IoRing&) = delete;
    ~IoRing() { close(); }

    bool open()
    {
        io_uring_params params{};
        fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, kSendBatch, &params));
        if (fd_ < 0)
            return false;
        sqSize_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        cqSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
        sq_ = ::mmap(nullptr, sqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
        cq_ = ::mmap(nullptr, cqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
        sqes_ = static_cast<io_uring_sqe*>(::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES));
        if (sq_ == MAP_FAILED || cq_ == MAP_FAILED || sqes_ == MAP_FAILED) {
            close();
            return false;
        }
        auto at = [](void* base, uint32_t offset) {
            return reinterpret_cast<unsigned*>(static_cast<uint8_t*>(base) + offset);
        };
        sqTail_ = at(sq_, params.sq_off.tail);
        sqMask_ = *at(sq_, params.sq_off.ring_mask);
        sqArray_ = at(sq_, params.sq_off.array);
        cqHead_ = at(cq_, params.cq_off.head);
        cqTail_ = at(cq_, params.cq_off.tail);
        cqMask_ = *at(cq_, params.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(static_cast<uint8_t*>(cq_) + params.cq_off.cqes);
        return true;
    }

    void close()
    {
        if (sq_ && sq_ != MAP_FAILED)
            ::munmap(sq_, sqSize_);
        if (cq_ && cq_ != MAP_FAILED)
            ::munmap(cq_, cqSize_);
        if (sqes_ && sqes_ != MAP_FAILED)
            ::munmap(sqes_, sqesSize_);
        if (fd_ >= 0)
            ::close(fd_);
        sq_ = cq_ = nullptr;
        sqes_ = nullptr;
        fd_ = -1;
        queued_ = 0;
    }

    bool active() const { return fd_ >= 0; }
    int queued() const { return queued_; }

    /// Adds a read or write of @p iov (two parts) on @p fd, answered under
    /// @p tag; the buffers stay until run. At most kSendBatch are added
    /// between two runs. A read does not wait for data: it answers -EAGAIN
    /// when none is there.
    void add(int fd, iovec* iov, bool write, uint64_t tag)
    {
        const unsigned tail = *sqTail_;
        const unsigned index = tail & sqMask_;
        io_uring_sqe& e = sqes_[index];
        e = {};
        e.opcode = write ? IORING_OP_WRITEV : IORING_OP_READV;
        e.fd = fd;
        e.addr = reinterpret_cast<uint64_t>(iov);
        e.len = 2;
        e.off = uint64_t(-1);
        if (!write)
            e.rw_flags = RWF_NOWAIT;
        e.user_data = tag;
        sqArray_[index] = index;
        __atomic_store_n(sqTail_, tail + 1, __ATOMIC_RELEASE);
        ++queued_;
    }

    /// Hands every added request to the kernel and waits until all are
    /// done; @p done(tag, result) for each. False when the ring cannot be
    /// used any more: it is closed and what was added is lost (frames are
    /// dropped, as a full card would drop them).
    template <class Done>
    bool run(Done&& done)
    {
        int left = queued_;
        int submit = queued_;
        queued_ = 0;
        while (left > 0) {
            const long n = ::syscall(__NR_io_uring_enter, fd_, submit, left, IORING_ENTER_GETEVENTS, nullptr, 0);
            if (n < 0 && errno != EINTR) {
                close();
                return false;
            }
            if (n > 0)
                submit -= static_cast<int>(n);
            unsigned head = *cqHead_;
            const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
            for (; head != tail; ++head, --left) {
                const io_uring_cqe& c = cqes_[head & cqMask_];
                done(c.user_data, c.res);
            }
            __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
        }
        return true;
    }

private:
    int fd_ = -1;
    void* sq_ = nullptr;
    void* cq_ = nullptr;
    io_uring_sqe* sqes_ = nullptr;
    size_t sqSize_ = 0, cqSize_ = 0, sqesSize_ = 0;
    unsigned* sqTail_ = nullptr;
    unsigned sqMask_ = 0;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned cqMask_ = 0;
    io_uring_cqe* cqes_ = nullptr;
    int queued_ = 0;
};

/// Frames read from the twin in batches: as many reads as the last batch
/// found frames, and one more, in one system call (at most kSendBatch).
struct TwinReads {
    struct Slot {
        VnetHeader vnet{};
        std::unique_ptr<uint8_t[]> frame;
        iovec iov[2];
        int result = 0;
    };
    IoRing ring;
    Slot slots[kSendBatch];
    int count = 0; ///< reads of the last batch
    int next = 0;  ///< the next of them to hand out
    int want = 1;
    int found = 0; ///< frames the last batch of reads found

    /// True when frames were read and not yet taken, or when every read of
    /// the last batch found one (more are likely to wait).
    bool waiting() const { return next < count || (count > 0 && found == count); }

    bool open()
    {
        for (auto& s : slots)
            if (!s.frame && !(s.frame = std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[Segmenter::kRoom])))
                return false;
        count = next = 0;
        return ring.open();
    }
    /// The next slot holding a frame, null when the twin had none.
    Slot* take(int tap)
    {
        if (next == count) {
            count = next = 0;
            for (int i = 0; i < want; ++i) {
                Slot& s = slots[i];
                s.iov[0] = {&s.vnet, sizeof s.vnet};
                s.iov[1] = {s.frame.get(), Segmenter::kRoom};
                ring.add(tap, s.iov, false, uint64_t(i));
            }
            count = want;
            found = 0;
            if (!ring.run([&](uint64_t tag, int result) {
                    slots[tag].result = result;
                    found += result > 0;
                }))
                count = 0;
            want = std::min(kSendBatch, 2 * found + 1);
        }
        // Reads run in order: frames that came while a read found none are
        // newer than every frame before it, so taking them after it keeps
        // the order.
        while (next < count) {
            Slot& s = slots[next++];
            if (s.result > 0)
                return &s;
        }
        return nullptr;
    }
};

} // namespace quorlen
