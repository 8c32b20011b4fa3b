#include "linux_layer.h"

#include "card.h"
#include "device.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <shared_mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <linux/io_uring.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quorlen {

bool finishChecksum(uint8_t* frame, size_t length, size_t start, size_t offset)
{
    if (start > length || offset + 2 > length - start)
        return false;
    // The one's complement sum does not depend on byte order: add the data
    // eight bytes at a time in the machine's order (end-around carry), fold,
    // and turn the result into network order at the end.
    uint64_t sum = 0;
    const uint8_t* p = frame + start;
    size_t n = length - start;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        sum += v;
        sum += sum < v;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n); // an odd last byte counts as padded with zero
    sum += tail;
    sum += sum < tail;
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    uint16_t value = static_cast<uint16_t>(ntohs(static_cast<uint16_t>(~sum & 0xffff)));
    // Zero means "no checksum" to UDP; all ones is the same sum.
    if (value == 0)
        value = 0xffff;
    frame[start + offset] = static_cast<uint8_t>(value >> 8);
    frame[start + offset + 1] = static_cast<uint8_t>(value);
    return true;
}

namespace {

// The header a packet socket with PACKET_VNET_HDR puts before each frame
// (virtio_net_hdr): it tells where a checksum left to the hardware lies.
struct VnetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t headerLength;
    uint16_t gsoSize;
    uint16_t checksumStart;
    uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;

// Frames still queued when a card goes back to pass mode are forwarded, up
// to this many per side.
constexpr int kDrainLimit = 4096;

// The receive ring mapped between the kernel and this process: frames
// from the wire are read from it with no system call. A slot holds a frame of
// up to the largest the engine takes, with the ring's headers in front; a
// longer frame (a segmented one from a card with TSO) lands cut in its slot
// and whole in the socket's queue (PACKET_COPY_THRESH), in the same order.
constexpr uint32_t kRingFrameSize = 2048;
constexpr uint32_t kRingBlockSize = 1u << 17;
constexpr uint32_t kRingBlocks = 32;

struct Ring {
    uint8_t* base = nullptr;
    size_t size = 0;
    uint32_t frames = 0;
    uint32_t next = 0;
};

bool mapRing(int fd, Ring& ring, std::string* error)
{
    const int version = TPACKET_V2;
    const int one = 1;
    tpacket_req req{};
    req.tp_block_size = kRingBlockSize;
    req.tp_block_nr = kRingBlocks;
    req.tp_frame_size = kRingFrameSize;
    req.tp_frame_nr = kRingBlockSize / kRingFrameSize * kRingBlocks;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof one) < 0) {
        *error = std::string("cannot set up the receive ring: ") + std::strerror(errno);
        return false;
    }
    const size_t size = size_t(req.tp_block_size) * req.tp_block_nr;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        *error = std::string("cannot map the receive ring: ") + std::strerror(errno);
        return false;
    }
    ring.base = static_cast<uint8_t*>(base);
    ring.size = size;
    ring.frames = req.tp_frame_nr;
    ring.next = 0;
    return true;
}

void unmapRing(Ring& ring)
{
    if (ring.base)
        ::munmap(ring.base, ring.size);
    ring = {};
}

int openRawSocket(int cardIndex, Ring& ring, std::string* error)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot open a packet socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    const int size = 4 << 20;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) < 0) {
        *error = std::string("cannot set up the packet socket: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (!mapRing(fd, ring, error)) {
        ::close(fd);
        return -1;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = cardIndex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        *error = std::string("cannot bind the packet socket: ") + std::strerror(errno);
        unmapRing(ring);
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Read { Frame, Skip, Empty };

/// True when the frame carries a VLAN tag of its own: the kernel takes the
/// outer tag off before a packet socket sees the frame and reports it beside
/// it (@p tci when @p tciValid); a tag of VLAN 0 only gives a priority, the
/// frame belongs to the LAN. Any further tag stays in the frame.
bool vlanTagged(bool tciValid, uint16_t tci, const uint8_t* frame, size_t length)
{
    if (tciValid && (tci & 0x0fff) != 0)
        return true;
    if (length < kEthHeader)
        return false;
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    return type == ETH_P_8021Q || type == ETH_P_8021AD || type == 0x9100;
}

/// Complemented RFC 1071 sum of @p n bytes (n even) plus @p sum.
uint16_t foldedSum(const uint8_t* p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

/// Sum of the 16-bit words of @p n bytes (n even), folded.
uint32_t wordSum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoUdpL4 = 5; // UDP datagrams cut at gsoSize (UDP_SEGMENT)
constexpr uint8_t kGsoEcn = 0x80;

} // namespace

bool Segmenter::start(const uint8_t* p, size_t n, uint8_t gsoType, uint16_t gsoSize, uint32_t direction)
{
    active = false;
    direction_ = direction;
    const uint8_t kind = gsoType & ~kGsoEcn;
    const bool udp = gsoType == kGsoUdpL4;
    if ((kind != kGsoTcpV4 && !udp) || gsoSize == 0 || n > 0xffff + kEthHeader || n < kEthHeader + 28 ||
        p[12] != 0x08 || p[13] != 0x00)
        return false;
    const uint8_t* ip = p + kEthHeader;
    const uint32_t ihl = (ip[0] & 0x0f) * 4u;
    const uint32_t total = static_cast<uint32_t>(ip[2]) << 8 | ip[3];
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != (udp ? kProtoUdp : kProtoTcp) ||
        (load16(ip + 6) & htons(0x3fff)) != 0 || total != n - kEthHeader || kEthHeader + ihl + (udp ? 8 : 20) > n)
        return false;
    const uint32_t tcp = kEthHeader + ihl;
    const uint32_t doff = udp ? 8 : (p[tcp + 12] >> 4) * 4u;
    if (doff < 8 || (!udp && doff < 20) || tcp + doff >= n || tcp + doff >= kMaxFrame)
        return false;
    udp_ = udp;
    uint8_t* to = room();
    if (!to)
        return false;
    if (p != to)
        std::memcpy(to, p, n);
    length = static_cast<uint32_t>(n);
    tcpOffset = tcp;
    headers = tcp + doff;
    mss = std::min<uint32_t>(gsoSize, kMaxFrame - headers);
    offset = 0;
    index = 0;
    active = true;
    return true;
}

bool Segmenter::keep(const uint8_t* p, size_t n, uint32_t direction)
{
    active = false;
    uint8_t* to = room();
    if (!to || n > kRoom)
        return false;
    if (p != to)
        std::memcpy(to, p, n);
    length = static_cast<uint32_t>(n);
    headers = tcpOffset = mss = offset = index = 0;
    udp_ = false;
    direction_ = direction;
    return true;
}

uint8_t* Segmenter::room()
{
    if (!frame)
        frame.reset(new (std::nothrow) uint8_t[kRoom]);
    return frame.get();
}

bool Segmenter::next(PacketBuffer& b)
{
    if (!active || index >= count()) {
        active = false;
        return false;
    }
    cut(index, b);
    offset += b.length - headers;
    ++index;
    if (index >= count())
        active = false;
    return true;
}

void Segmenter::cut(uint32_t k, PacketBuffer& b) const
{
    const uint32_t data = length - headers;
    const uint32_t at = k * mss;
    const uint32_t n = std::min(mss, data - at);
    const bool last = at + n >= data;
    std::memcpy(b.frame, frame.get(), headers);
    std::memcpy(b.frame + headers, frame.get() + headers + at, n);
    uint8_t* ip = b.frame + kEthHeader;
    store16(ip + 2, htons(static_cast<uint16_t>(headers - kEthHeader + n)));
    store16(ip + 4, htons(static_cast<uint16_t>(ntohs(load16(frame.get() + kEthHeader + 4)) + k)));
    uint8_t* tcp = b.frame + tcpOffset;
    if (udp_) {
        store16(tcp + 4, htons(static_cast<uint16_t>(8 + n)));
    } else {
        store32(tcp + 4, htonl(ntohl(load32(frame.get() + tcpOffset + 4)) + at));
        if (!last)
            tcp[13] &= static_cast<uint8_t>(~0x09); // FIN, PSH
        if (k > 0)
            tcp[13] &= static_cast<uint8_t>(~0x80); // CWR
    }
    b.length = headers + n;
    b.direction = direction_;
    b.flags = 0;
    b.segments = 1;
    b.wireLength = 0;
    // IP header checksum, then the TCP checksum over the pseudo-header and
    // the segment, as a card would have finished it.
    const uint32_t ihl = tcpOffset - kEthHeader;
    store16(ip + 10, 0);
    store16(ip + 10, htons(foldedSum(ip, ihl, 0)));
    uint32_t pseudo = 0;
    for (int i = 12; i < 20; i += 2)
        pseudo += static_cast<uint32_t>(ip[i]) << 8 | ip[i + 1];
    pseudo += (udp_ ? kProtoUdp : kProtoTcp) + (b.length - tcpOffset);
    pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    const size_t field = udp_ ? 6 : 16;
    store16(tcp + field, htons(static_cast<uint16_t>(pseudo)));
    finishChecksum(b.frame, b.length, tcpOffset, field);
}

bool Segmenter::takeHeaders(const PacketBuffer& head)
{
    if (count() < 2)
        return false;
    const uint8_t* h = head.frame;
    if (head.length < headers || h[12] != 0x08 || h[13] != 0x00 ||
        kEthHeader + (h[kEthHeader] & 0x0f) * 4u != tcpOffset ||
        (!udp_ && tcpOffset + (h[tcpOffset + 12] >> 4) * 4u != headers))
        return false;
    uint8_t* f = frame.get();
    uint8_t* ip = f + kEthHeader;
    const uint32_t l4 = tcpOffset;
    const uint32_t field = l4 + (udp_ ? 6 : 16);
    const uint32_t kept = l4 + (udp_ ? 4 : 12); // UDP length, or TCP data offset and flags
    uint8_t totalAndId[4], lengthOrFlags[2];
    std::memcpy(totalAndId, ip + 2, 4);
    std::memcpy(lengthOrFlags, f + kept, 2);
    const uint32_t before = wordSum(ip + 12, 8);
    const uint32_t partial = static_cast<uint32_t>(f[field]) << 8 | f[field + 1];
    std::memcpy(f, h, headers);
    std::memcpy(ip + 2, totalAndId, 4);
    std::memcpy(f + kept, lengthOrFlags, 2);
    // One's complement: the new addresses added, the old ones taken away.
    uint32_t sum = partial + wordSum(ip + 12, 8) + (0xffff - before);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    f[field] = static_cast<uint8_t>(sum >> 8);
    f[field + 1] = static_cast<uint8_t>(sum);
    store16(ip + 10, 0);
    store16(ip + 10, htons(foldedSum(ip, l4 - kEthHeader, 0)));
    return true;
}

namespace {

/// Batched sends on the card's socket: frames wait here until the batch is
/// full or flushed, then leave with one sendmmsg.
constexpr int kSendBatch = 32;

struct SendSlot {
    VnetHeader vnet{};
    uint32_t length = 0;
    uint8_t frame[kMaxFrame];
};

/// The long frame last read in one direction. When the receiving side can
/// cut it (its checksum left to the receiver, cut at the sender's size), the
/// engine gets its head and the frame leaves whole with the head's headers;
/// else, or when the engine asks, its segments go to the engine one by one.
struct Whole {
    Segmenter segments;
    bool ok = false;      ///< the frame can leave whole
    /// Not IPv4: the engine passes such frames without a decision, so it
    /// gets the frame's first bytes as its head and the frame leaves as it
    /// came.
    bool opaque = false;
    bool headOut = false; ///< its head was read and has not come back
    uint32_t headSegments = 0;
    VnetHeader vnet{};
};

/// Takes a long frame into @p w; false when it cannot be cut soundly.
bool startWhole(Whole& w, const uint8_t* frame, size_t length, const VnetHeader& vnet, uint32_t direction)
{
    w.headOut = false;
    w.opaque = frame[12] != 0x08 || frame[13] != 0x00;
    w.vnet = vnet;
    if (w.opaque) {
        w.ok = w.segments.keep(frame, length, direction);
        return w.ok;
    }
    if (!w.segments.start(frame, length, vnet.gsoType, vnet.gsoSize, direction))
        return false;
    const uint32_t field = w.segments.isUdp() ? 6 : 16;
    w.ok = (vnet.flags & kNeedsChecksum) && w.segments.segmentSize() == vnet.gsoSize &&
           vnet.checksumOffset == field && vnet.checksumStart == w.segments.transportOffset();
    return true;
}

/// The first frame the engine gets for a long frame just taken: its head, or
/// its first segment when it cannot leave whole.
bool firstOf(Whole& w, PacketBuffer& buffer)
{
    if (!w.ok)
        return w.segments.next(buffer);
    if (w.opaque) {
        std::memcpy(buffer.frame, w.segments.room(), kMaxFrame);
        buffer.length = kMaxFrame;
        buffer.direction = w.segments.direction();
        buffer.flags = 0;
        // The segments the wire carries, where the sender said how it cuts.
        const VnetHeader& v = w.vnet;
        const uint32_t length = w.segments.wholeLength();
        uint32_t count = 2;
        if (v.gsoSize > 0 && v.headerLength >= kEthHeader && v.headerLength < length)
            count = std::max(2u, (length - v.headerLength + v.gsoSize - 1) / v.gsoSize);
        buffer.segments = count;
        buffer.wireLength = length;
    } else {
        w.segments.cut(0, buffer);
        w.segments.active = false; // its segments only when the engine asks
        buffer.segments = w.segments.count();
        buffer.wireLength = w.segments.wireLength();
    }
    w.headSegments = buffer.segments;
    w.headOut = true;
    return true;
}

/// The head of a long frame came back from the engine: the whole frame
/// takes its headers. False when @p head is not the head of @p w.
bool takeHeaders(Whole& w, const PacketBuffer& head)
{
    if (!w.headOut || head.segments != w.headSegments)
        return false;
    w.headOut = false;
    if (w.opaque)
        return head.length == kMaxFrame && std::memcmp(head.frame, w.segments.room(), kMaxFrame) == 0;
    return w.segments.takeHeaders(head);
}

void sendBatch(int fd, SendSlot* slots, int count)
{
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch][2];
    for (int i = 0; i < count; ++i) {
        iov[i][0] = {&slots[i].vnet, sizeof(VnetHeader)};
        iov[i][1] = {slots[i].frame, slots[i].length};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = 2;
    }
    int sent = 0;
    while (sent < count) {
        const int n = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ++sent; // this frame cannot leave (queue full, link down): dropped as a card would
    }
}

bool sendWire(int fd, const uint8_t* frame, size_t length, const VnetHeader& vnet = {})
{
    iovec iov[2] = {{const_cast<VnetHeader*>(&vnet), sizeof vnet}, {const_cast<uint8_t*>(frame), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    return ::sendmsg(fd, &msg, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof vnet + length);
}

bool sendStack(int fd, const uint8_t* frame, size_t length, const VnetHeader& vnet = {})
{
    iovec iov[2] = {{const_cast<VnetHeader*>(&vnet), sizeof vnet}, {const_cast<uint8_t*>(frame), length}};
    return ::writev(fd, iov, 2) == static_cast<ssize_t>(sizeof vnet + length);
}

void signal(PacketEvent& event)
{
    const uint64_t one = 1;
    while (::write(event.fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

/// True when the kernel reads @p tap without waiting when asked to, which
/// lets io_uring run the twin's reads and writes at once and in order (a
/// kernel that cannot would hand them to worker threads, out of order). A
/// read of nothing, which takes no frame, tells.
bool answersAtOnce(int tap)
{
    iovec none{nullptr, 0};
    return ::preadv2(tap, &none, 1, -1, RWF_NOWAIT) == 0;
}

bool sane(const PacketBuffer& b)
{
    return b.length >= kEthHeader && b.length <= kMaxFrame;
}

} // namespace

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
            int found = 0;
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

struct LinuxPacketLayer::Adapter {
    AdapterHandle handle = 0;
    card::PreparedCard dev;
    std::shared_mutex io;   // shared: reading and sending; exclusive: opening and closing
    int raw = -1;
    int tap = -1;
    Ring ring;             // the card socket's receive ring
    // The ring, the twin's reads and the long frames last read (up from the
    // wire to the stack, down from the stack to the wire): one reader at a
    // time, and the sender of a head.
    std::mutex readMutex;
    Whole up, down;
    std::mutex sendMutex;  // pending sends
    int pending = 0;
    std::unique_ptr<SendSlot[]> slots{new SendSlot[kSendBatch]};
    std::mutex upMutex;    // frames for the twin, written together
    IoRing upRing;
    TwinReads twinReads;  // under readMutex
    std::unique_ptr<SendSlot[]> upSlots{new SendSlot[kSendBatch]};
    iovec upIov[kSendBatch][2];
    uint32_t mode = kModePass;
    PacketEvent* event = nullptr; // under signalMutex_
    // Per source (0: the card's socket, 1: the twin): frames may wait. A
    // source found empty is skipped until the end of the batch (flush), so
    // a batch costs at most one empty read per source.
    std::atomic<bool> ready[2] = {true, true};
    std::atomic<bool> watched{false};
    std::atomic<bool> preferStack{false}; // alternates the sources that have frames
};

LinuxPacketLayer::LinuxPacketLayer(bool ringedTwin) : ringedTwin_(ringedTwin) {}

LinuxPacketLayer::~LinuxPacketLayer()
{
    for (auto& a : adapters_) {
        unmapRing(a->ring);
        if (a->raw >= 0)
            ::close(a->raw);
        if (a->tap >= 0)
            ::close(a->tap);
    }
}

bool LinuxPacketLayer::isDriverLoaded()
{
    const auto cards = card::preparedCards();
    if (cards.empty())
        return false;
    // Switching modes loads programs: this process must be allowed to.
    return device::canLoadPrograms();
}

bool LinuxPacketLayer::getAdapters(std::vector<AdapterInfo>& out)
{
    out.clear();
    for (const auto& c : card::preparedCards()) {
        if (out.size() == kMaxAdapters)
            break;
        AdapterInfo info;
        info.handle = static_cast<AdapterHandle>(c.card.index);
        std::memcpy(info.mac.data(), c.card.mac.data(), 6);
        info.name = c.card.name;
        info.mtu = static_cast<uint16_t>(c.card.mtu > 0xffff ? 0xffff : c.card.mtu);
        out.push_back(info);
        discover(info.handle);
    }
    return true;
}

LinuxPacketLayer::Adapter* LinuxPacketLayer::find(AdapterHandle handle)
{
    // Entries are published once and never removed: no lock on the way of
    // every frame.
    const size_t n = knownCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        Adapter* a = known_[i].load(std::memory_order_acquire);
        if (a->handle == handle)
            return a;
    }
    return nullptr;
}

LinuxPacketLayer::Adapter* LinuxPacketLayer::discover(AdapterHandle handle)
{
    if (Adapter* a = find(handle))
        return a;
    std::lock_guard lock(mutex_);
    if (Adapter* a = find(handle))
        return a;
    const size_t n = knownCount_.load(std::memory_order_relaxed);
    if (n == known_.size())
        return nullptr;
    adapters_.push_back(std::make_unique<Adapter>());
    Adapter* a = adapters_.back().get();
    a->handle = handle;
    known_[n].store(a, std::memory_order_release);
    knownCount_.store(n + 1, std::memory_order_release);
    return a;
}

void LinuxPacketLayer::watch(Adapter& a, bool on)
{
    // The thread waiting on the event sleeps on the card's socket (readable
    // while the ring holds frames) and the twin directly.
    a.watched = on;
    a.ready[0] = a.ready[1] = true;
    if (a.event)
        a.event->follow(on ? a.raw : -1, on ? a.tap : -1);
}

bool LinuxPacketLayer::setPacketEvent(AdapterHandle handle, PacketEvent* event)
{
    Adapter* a = discover(handle);
    if (!a)
        return false;
    std::shared_lock io(a->io);
    std::lock_guard lock(signalMutex_);
    if (a->event && a->event != event)
        a->event->follow(-1, -1);
    a->event = event;
    watch(*a, event && a->mode == kModeIntercept);
    // Frames may already wait (held while no thread read them).
    if (event && a->mode == kModeIntercept)
        signal(*event);
    return true;
}

bool LinuxPacketLayer::setAdapterMode(AdapterHandle handle, uint32_t mode)
{
    if (mode != kModePass && mode != kModeIntercept)
        return false;
    Adapter* a = find(handle);
    if (!a)
        return false;
    std::unique_lock io(a->io);
    if (a->mode == mode)
        return true;
    std::string error;
    if (mode == kModeIntercept) {
        // Room for the long frames of both directions, taken once.
        if (!a->up.segments.room() || !a->down.segments.room())
            return false;
        bool found = false;
        for (const auto& c : card::preparedCards())
            if (static_cast<AdapterHandle>(c.card.index) == handle) {
                a->dev = c;
                found = true;
            }
        if (!found)
            return false;
        a->raw = openRawSocket(a->dev.card.index, a->ring, &error);
        // The twin takes one reader: while another process intercepts the
        // card this fails, and its programs stay as they are.
        a->tap = a->raw >= 0 ? device::openTap(a->dev.twin.name, &error) : -1;
        const bool held = a->tap >= 0 && card::setInterceptPrograms(a->dev, &error);
        if (!held) {
            if (a->tap >= 0)
                card::setPassPrograms(a->dev, &error);
            if (a->raw >= 0)
                ::close(a->raw);
            if (a->tap >= 0)
                ::close(a->tap);
            unmapRing(a->ring);
            a->raw = a->tap = -1;
            return false;
        }
        a->mode = kModeIntercept;
        a->ready[0] = a->ready[1] = true;
        if (ringedTwin_ && answersAtOnce(a->tap)) {
            {
                std::lock_guard writing(a->upMutex);
                a->upRing.open();
            }
            std::lock_guard reading(a->readMutex);
            if (!a->twinReads.open())
                a->twinReads.ring.close();
        }
        std::lock_guard lock(signalMutex_);
        if (a->event) {
            watch(*a, true);
            signal(*a->event);
        }
        return true;
    }

    if (!card::setPassPrograms(a->dev, &error))
        return false;
    {
        std::lock_guard lock(signalMutex_);
        watch(*a, false);
    }
    // What waits was meant to pass; in pass mode it does.
    if (auto b = std::unique_ptr<PacketBuffer>(new (std::nothrow) PacketBuffer)) {
        {
            std::lock_guard lock(a->sendMutex);
            flushLocked(*a);
        }
        {
            std::lock_guard writing(a->upMutex);
            flushUp(*a);
            a->upRing.close();
        }
        // A head read here leaves as its whole frame.
        auto drain = [&](auto read, Whole& w, auto send) {
            Read r;
            for (int i = 0; i < kDrainLimit && (r = Read(read())) != Read::Empty; ++i) {
                if (r != Read::Frame)
                    continue;
                if (b->segments > 1) {
                    w.headOut = false;
                    send(w.segments.room(), w.segments.wholeLength(), w.vnet);
                } else {
                    send(b->frame, b->length, VnetHeader{});
                }
            }
        };
        drain([&] { return readWire(*a, *b); }, a->up,
              [&](const uint8_t* f, size_t n, const VnetHeader& v) { sendStack(a->tap, f, n, v); });
        drain([&] { return readTwin(*a, *b); }, a->down,
              [&](const uint8_t* f, size_t n, const VnetHeader& v) { sendWire(a->raw, f, n, v); });
    }
    unmapRing(a->ring);
    a->twinReads.ring.close();
    a->up.segments.active = a->down.segments.active = false;
    a->up.headOut = a->down.headOut = false;
    ::close(a->raw);
    ::close(a->tap);
    a->raw = a->tap = -1;
    a->mode = kModePass;
    return true;
}

int LinuxPacketLayer::readWire(Adapter& a, PacketBuffer& buffer)
{
    if (a.up.segments.active && a.up.segments.next(buffer))
        return int(Read::Frame);
    Ring& ring = a.ring;
    if (!ring.base)
        return int(Read::Empty);
    auto* h = reinterpret_cast<tpacket2_hdr*>(ring.base + size_t(ring.next) * kRingFrameSize);
    const uint32_t status = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
    if (!(status & TP_STATUS_USER))
        return int(Read::Empty);
    const auto* from = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<uint8_t*>(h) +
                                                            TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    const uint8_t* frame = reinterpret_cast<uint8_t*>(h) + h->tp_mac;
    size_t length = h->tp_snaplen;
    VnetHeader vnet{};
    if (h->tp_mac >= sizeof vnet)
        std::memcpy(&vnet, frame - sizeof vnet, sizeof vnet);
    const bool tciValid = (status & TP_STATUS_VLAN_VALID) != 0;
    const uint16_t tci = h->tp_vlan_tci;
    const uint8_t pktType = from->sll_pkttype;
    const bool cut = h->tp_snaplen < h->tp_len;

    // A frame too long for its slot: the whole of it waits in the socket's
    // queue (when the socket had room for it).
    const uint8_t* whole = frame;
    if (status & TP_STATUS_COPY) {
        // Straight into the room of the long frame (nothing else is being
        // cut now: segments waiting are given before the ring is read).
        uint8_t* big = a.up.segments.room();
        iovec iov[2] = {{&vnet, sizeof vnet}, {big, Segmenter::kRoom}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        const ssize_t n = ::recvmsg(a.raw, &msg, MSG_TRUNC | MSG_DONTWAIT);
        if (n >= static_cast<ssize_t>(sizeof vnet) && static_cast<size_t>(n) - sizeof vnet <= iov[1].iov_len) {
            whole = big;
            length = static_cast<size_t>(n) - sizeof vnet;
        } else {
            length = 0;
        }
    } else if (cut) {
        length = 0;
    }

    Read r = Read::Skip;
    if (length == 0) {
        oversize_.fetch_add(1);
    } else if (length < kEthHeader || pktType == PACKET_OTHERHOST || pktType == PACKET_OUTGOING) {
        // Frames for other stations (a flooding switch) are not the card's.
    } else if (vlanTagged(tciValid, tci, whole, length)) {
        // The engine filters the LAN's own, untagged frames. A frame of
        // another VLAN is dropped: handed on without its tag it would land
        // in the LAN, and with it nothing here would filter it.
        tagged_.fetch_add(1, std::memory_order_relaxed);
    } else if (length > kMaxFrame) {
        if (startWhole(a.up, whole, length, vnet, kFromWire) && firstOf(a.up, buffer))
            r = Read::Frame;
        else
            oversize_.fetch_add(1);
    } else {
        std::memcpy(buffer.frame, whole, length);
        buffer.segments = 1;
        r = Read::Frame;
        if (vnet.flags & kNeedsChecksum) {
            if (finishChecksum(buffer.frame, length, vnet.checksumStart, vnet.checksumOffset))
                finished_.fetch_add(1, std::memory_order_relaxed);
            else
                r = Read::Skip;
        }
        buffer.direction = kFromWire;
        buffer.length = static_cast<uint32_t>(length);
        buffer.flags = 0;
    }
    __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    ring.next = ring.next + 1 == ring.frames ? 0 : ring.next + 1;
    return int(r);
}

void LinuxPacketLayer::flushLocked(Adapter& a)
{
    if (a.pending > 0 && a.raw >= 0)
        sendBatch(a.raw, a.slots.get(), a.pending);
    a.pending = 0;
}

void LinuxPacketLayer::flush(AdapterHandle handle)
{
    Adapter* a = find(handle);
    if (!a)
        return;
    std::shared_lock io(a->io);
    // The batch is over: the next one looks at both sources again.
    a->ready[0] = a->ready[1] = true;
    {
        std::lock_guard writing(a->upMutex);
        flushUp(*a);
    }
    std::lock_guard lock(a->sendMutex);
    flushLocked(*a);
}

void LinuxPacketLayer::flushUp(Adapter& a)
{
    if (a.upRing.active())
        a.upRing.run([](uint64_t, int) {});
}

void LinuxPacketLayer::readSegments(AdapterHandle handle, const PacketBuffer& head)
{
    Adapter* a = find(handle);
    if (!a)
        return;
    std::shared_lock io(a->io);
    std::lock_guard lock(a->readMutex);
    Whole& w = head.direction == kFromWire ? a->up : a->down;
    if (w.headOut && !w.opaque && head.segments == w.headSegments) {
        w.headOut = false;
        w.segments.restart();
    }
}

void LinuxPacketLayer::queueWire(Adapter& a, const PacketBuffer& buffer)
{
    SendSlot& slot = a.slots[a.pending++];
    std::memcpy(slot.frame, buffer.frame, buffer.length);
    slot.length = buffer.length;
    if (a.pending == kSendBatch)
        flushLocked(a);
}

int LinuxPacketLayer::readTwin(Adapter& a, PacketBuffer& buffer)
{
    if (a.down.segments.active && a.down.segments.next(buffer))
        return int(Read::Frame);
    VnetHeader vnet{};
    uint8_t* frame = nullptr;
    ssize_t n = 0;
    if (a.twinReads.ring.active()) {
        TwinReads::Slot* slot = a.twinReads.take(a.tap);
        if (!slot)
            return int(Read::Empty);
        n = slot->result;
        vnet = slot->vnet;
        if (n > static_cast<ssize_t>(sizeof vnet + kMaxFrame)) {
            // A long frame: its buffer becomes the long frame's room.
            a.down.segments.swapRoom(slot->frame);
            frame = a.down.segments.room();
        } else {
            frame = slot->frame.get();
        }
    } else {
        // Straight into the room of the long frame: a long one stays there.
        frame = a.down.segments.room();
        iovec iov[2] = {{&vnet, sizeof vnet}, {frame, Segmenter::kRoom}};
        n = ::readv(a.tap, iov, 2);
        if (n < 0)
            return int(errno == EINTR ? Read::Skip : Read::Empty);
    }
    n -= static_cast<ssize_t>(sizeof vnet);
    if (n < static_cast<ssize_t>(kEthHeader))
        return int(Read::Skip);
    const size_t length = static_cast<size_t>(n);
    if (length > kMaxFrame) {
        if (startWhole(a.down, frame, length, vnet, kToAdapter) && firstOf(a.down, buffer))
            return int(Read::Frame);
        oversize_.fetch_add(1);
        return int(Read::Skip);
    }
    std::memcpy(buffer.frame, frame, length);
    buffer.segments = 1;
    // The stack may leave TCP and UDP checksums to the twin, which announces
    // checksum offload.
    if ((vnet.flags & kNeedsChecksum) &&
        !finishChecksum(buffer.frame, length, vnet.checksumStart, vnet.checksumOffset))
        return int(Read::Skip);
    buffer.direction = kToAdapter;
    buffer.length = static_cast<uint32_t>(length);
    buffer.flags = 0;
    return int(Read::Frame);
}

bool LinuxPacketLayer::readPacket(AdapterHandle handle, PacketBuffer& buffer)
{
    Adapter* a = find(handle);
    if (!a)
        return false;
    std::shared_lock io(a->io);
    if (a->mode != kModeIntercept)
        return false;
    std::lock_guard reading(a->readMutex);
    for (int k = 0; k < 2; ++k) {
        const int source = (a->preferStack.load(std::memory_order_relaxed) ? 1 : 0) ^ k;
        if (!a->ready[source].load())
            continue;
        for (;;) {
            const Read r = source == 1 ? Read(readTwin(*a, buffer))
                                       : Read(readWire(*a, buffer));
            if (r == Read::Frame) {
                a->preferStack.store(source == 0, std::memory_order_relaxed);
                return true;
            }
            if (r == Read::Empty)
                break;
        }
        // Unwatched (no event attached), every call looks at both sources;
        // watched, an empty source is looked at again after the next flush.
        if (a->watched)
            a->ready[source] = false;
    }
    return false;
}

bool LinuxPacketLayer::sendToAdapter(AdapterHandle handle, const PacketBuffer& buffer)
{
    Adapter* a = find(handle);
    if (!a || !sane(buffer))
        return false;
    std::shared_lock io(a->io);
    if (a->raw < 0)
        return false;
    if (buffer.segments > 1) {
        std::lock_guard whole(a->readMutex);
        std::lock_guard lock(a->sendMutex);
        Whole& w = a->down;
        if (!takeHeaders(w, buffer))
            return false;
        flushLocked(*a); // what went before leaves first
        return sendWire(a->raw, w.segments.room(), w.segments.wholeLength(), w.vnet);
    }
    std::lock_guard lock(a->sendMutex);
    queueWire(*a, buffer);
    return true;
}

bool LinuxPacketLayer::sendToStack(AdapterHandle handle, const PacketBuffer& buffer)
{
    Adapter* a = find(handle);
    if (!a || !sane(buffer))
        return false;
    std::shared_lock io(a->io);
    if (a->tap < 0)
        return false;
    std::lock_guard writing(a->upMutex);
    if (buffer.segments > 1) {
        flushUp(*a); // what went before goes up first
        std::lock_guard lock(a->readMutex);
        Whole& w = a->up;
        return takeHeaders(w, buffer) && sendStack(a->tap, w.segments.room(), w.segments.wholeLength(), w.vnet);
    }
    if (!a->upRing.active())
        return sendStack(a->tap, buffer.frame, buffer.length);
    const int k = a->upRing.queued();
    SendSlot& slot = a->upSlots[k];
    slot.vnet = {};
    std::memcpy(slot.frame, buffer.frame, buffer.length);
    slot.length = buffer.length;
    a->upIov[k][0] = {&slot.vnet, sizeof slot.vnet};
    a->upIov[k][1] = {slot.frame, slot.length};
    a->upRing.add(a->tap, a->upIov[k], true, uint64_t(k));
    if (a->upRing.queued() == kSendBatch)
        flushUp(*a);
    return true;
}

} // namespace quorlen
