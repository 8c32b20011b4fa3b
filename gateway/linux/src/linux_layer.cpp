#include "linux_layer.h"

#include "card.h"
#include "device.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <shared_mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quorlen {

bool finishChecksum(uint8_t* frame, size_t length, size_t start, size_t offset)
{
    if (start > length || offset + 2 > length - start)
        return false;
    uint32_t sum = 0;
    const uint8_t* p = frame + start;
    size_t n = length - start;
    for (; n > 1; p += 2, n -= 2)
        sum += static_cast<uint32_t>(p[0]) << 8 | p[1];
    if (n)
        sum += static_cast<uint32_t>(p[0]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t value = static_cast<uint16_t>(~sum);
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

// Room for one frame beyond a PacketBuffer: anything that lands here is too
// long for the engine and is dropped.
constexpr size_t kSpill = 65536;
// Frames still queued when a card goes back to pass mode are forwarded, up
// to this many per side.
constexpr int kDrainLimit = 4096;

uint8_t* spill()
{
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kSpill]);
    return buffer.get();
}

int openRawSocket(int cardIndex, std::string* error)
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
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = cardIndex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        *error = std::string("cannot bind the packet socket: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Read { Frame, Skip, Empty };

/// True when the frame carries a VLAN tag of its own: the kernel takes the
/// outer tag off before a packet socket sees the frame and reports it beside
/// it; a tag of VLAN 0 only gives a priority, the frame belongs to the LAN.
/// Any further tag stays in the frame.
bool vlanTagged(msghdr& msg, const uint8_t* frame, size_t length)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if ((aux.tp_status & TP_STATUS_VLAN_VALID) && (aux.tp_vlan_tci & 0x0fff) != 0)
                return true;
        }
    if (length < kEthHeader)
        return false;
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    return type == ETH_P_8021Q || type == ETH_P_8021AD || type == 0x9100;
}

/// One frame from the card's socket, with an unfinished checksum finished.
Read readWire(int fd, PacketBuffer& buffer, std::atomic<uint64_t>& oversize, std::atomic<uint64_t>& finished,
              std::atomic<uint64_t>& tagged)
{
    VnetHeader vnet{};
    sockaddr_ll from{};
    iovec iov[3] = {{&vnet, sizeof vnet}, {buffer.frame, kMaxFrame}, {spill(), kSpill}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = iov;
    msg.msg_iovlen = 3;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return errno == EINTR ? Read::Skip : Read::Empty;
    if (static_cast<size_t>(n) < sizeof vnet + kEthHeader)
        return Read::Skip;
    const size_t length = static_cast<size_t>(n) - sizeof vnet;
    if (length > kMaxFrame) {
        oversize.fetch_add(1);
        return Read::Skip;
    }
    // Frames for other stations (a flooding switch) are not the card's.
    if (from.sll_pkttype == PACKET_OTHERHOST || from.sll_pkttype == PACKET_OUTGOING)
        return Read::Skip;
    // The engine filters the LAN's own, untagged frames. A frame of another
    // VLAN is dropped: handed on without its tag it would land in the LAN,
    // and with it nothing here would filter it.
    if (vlanTagged(msg, buffer.frame, length)) {
        tagged.fetch_add(1, std::memory_order_relaxed);
        return Read::Skip;
    }
    if (vnet.flags & kNeedsChecksum) {
        if (!finishChecksum(buffer.frame, length, vnet.checksumStart, vnet.checksumOffset))
            return Read::Skip;
        finished.fetch_add(1, std::memory_order_relaxed);
    }
    buffer.direction = kFromWire;
    buffer.length = static_cast<uint32_t>(length);
    buffer.flags = 0;
    return Read::Frame;
}

/// One frame that the local stack sent through the twin.
Read readStack(int fd, PacketBuffer& buffer, std::atomic<uint64_t>& oversize)
{
    iovec iov[2] = {{buffer.frame, kMaxFrame}, {spill(), kSpill}};
    const ssize_t n = ::readv(fd, iov, 2);
    if (n < 0)
        return errno == EINTR ? Read::Skip : Read::Empty;
    if (static_cast<size_t>(n) < kEthHeader)
        return Read::Skip;
    if (static_cast<size_t>(n) > kMaxFrame) {
        oversize.fetch_add(1);
        return Read::Skip;
    }
    buffer.direction = kToAdapter;
    buffer.length = static_cast<uint32_t>(n);
    buffer.flags = 0;
    return Read::Frame;
}

bool sendWire(int fd, const uint8_t* frame, size_t length)
{
    VnetHeader vnet{};
    iovec iov[2] = {{&vnet, sizeof vnet}, {const_cast<uint8_t*>(frame), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    return ::sendmsg(fd, &msg, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof vnet + length);
}

bool sendStack(int fd, const uint8_t* frame, size_t length)
{
    return ::write(fd, frame, length) == static_cast<ssize_t>(length);
}

void signal(PacketEvent& event)
{
    const uint64_t one = 1;
    while (::write(event.fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool sane(const PacketBuffer& b)
{
    return b.length >= kEthHeader && b.length <= kMaxFrame;
}

} // namespace

struct LinuxPacketLayer::Adapter {
    AdapterHandle handle = 0;
    card::PreparedCard dev;
    std::shared_mutex io;   // shared: reading and sending; exclusive: opening and closing
    int raw = -1;
    int tap = -1;
    uint32_t mode = kModePass;
    PacketEvent* event = nullptr; // under signalMutex_
    // Per source (0: the card's socket, 1: the twin): frames may wait. A
    // source found empty is watched again (one-shot) and marked ready by the
    // watcher when something arrives, so a busy card costs no wake-ups.
    std::atomic<bool> ready[2] = {true, true};
    std::atomic<bool> watched{false};
    std::atomic<bool> preferStack{false}; // alternates the sources that have frames
};

namespace {

constexpr uint64_t kWakeId = ~uint64_t(0);

} // namespace

LinuxPacketLayer::LinuxPacketLayer() = default;

LinuxPacketLayer::~LinuxPacketLayer()
{
    if (watcher_.joinable()) {
        stopping_.store(true);
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        watcher_.join();
    }
    for (auto& a : adapters_) {
        if (a->raw >= 0)
            ::close(a->raw);
        if (a->tap >= 0)
            ::close(a->tap);
    }
    if (epoll_ >= 0)
        ::close(epoll_);
    if (wake_ >= 0)
        ::close(wake_);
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
    std::lock_guard lock(mutex_);
    for (auto& a : adapters_)
        if (a->handle == handle)
            return a.get();
    return nullptr;
}

LinuxPacketLayer::Adapter* LinuxPacketLayer::discover(AdapterHandle handle)
{
    if (Adapter* a = find(handle))
        return a;
    auto a = std::make_unique<Adapter>();
    a->handle = handle;
    std::lock_guard lock(mutex_);
    for (auto& known : adapters_)
        if (known->handle == handle)
            return known.get();
    adapters_.push_back(std::move(a));
    return adapters_.back().get();
}

void LinuxPacketLayer::watch(Adapter& a, bool on)
{
    if (epoll_ < 0)
        return;
    a.watched = on;
    for (int source = 0; source < 2; ++source) {
        const int fd = source == 0 ? a.raw : a.tap;
        if (fd < 0)
            continue;
        if (on) {
            a.ready[source] = true;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = a.handle * 2 + uint64_t(source);
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0 && errno == EEXIST)
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        } else {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
}

void LinuxPacketLayer::rearm(Adapter& a, int source)
{
    // The kernel looks at the socket again when it is re-armed: a frame
    // that arrived after the last empty read is reported at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = a.handle * 2 + uint64_t(source);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, source == 0 ? a.raw : a.tap, &ev);
}

void LinuxPacketLayer::runWatcher()
{
    epoll_event events[32];
    while (!stopping_.load()) {
        const int n = ::epoll_wait(epoll_, events, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::lock_guard lock(signalMutex_);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId)
                continue;
            Adapter* a = find(events[i].data.u64 / 2);
            if (!a)
                continue;
            a->ready[events[i].data.u64 % 2] = true;
            if (a->event)
                signal(*a->event);
        }
    }
}

bool LinuxPacketLayer::setPacketEvent(AdapterHandle handle, PacketEvent* event)
{
    Adapter* a = find(handle);
    if (!a)
        a = discover(handle);
    if (event && !watcher_.joinable()) {
        std::lock_guard lock(mutex_);
        if (!watcher_.joinable()) {
            epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
            wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (epoll_ < 0 || wake_ < 0)
                return false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kWakeId;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
            watcher_ = std::thread(&LinuxPacketLayer::runWatcher, this);
        }
    }
    std::shared_lock io(a->io);
    {
        std::lock_guard lock(signalMutex_);
        a->event = event;
    }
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
        bool found = false;
        for (const auto& c : card::preparedCards())
            if (static_cast<AdapterHandle>(c.card.index) == handle) {
                a->dev = c;
                found = true;
            }
        if (!found)
            return false;
        a->raw = openRawSocket(a->dev.card.index, &error);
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
            a->raw = a->tap = -1;
            return false;
        }
        a->mode = kModeIntercept;
        a->ready[0] = a->ready[1] = true;
        std::lock_guard lock(signalMutex_);
        if (a->event) {
            watch(*a, true);
            signal(*a->event);
        }
        return true;
    }

    if (!card::setPassPrograms(a->dev, &error))
        return false;
    watch(*a, false);
    // What waits was meant to pass; in pass mode it does.
    if (auto b = std::unique_ptr<PacketBuffer>(new (std::nothrow) PacketBuffer)) {
        Read r;
        for (int i = 0; i < kDrainLimit && (r = readWire(a->raw, *b, oversize_, finished_, tagged_)) != Read::Empty; ++i)
            if (r == Read::Frame)
                sendStack(a->tap, b->frame, b->length);
        for (int i = 0; i < kDrainLimit && (r = readStack(a->tap, *b, oversize_)) != Read::Empty; ++i)
            if (r == Read::Frame)
                sendWire(a->raw, b->frame, b->length);
    }
    ::close(a->raw);
    ::close(a->tap);
    a->raw = a->tap = -1;
    a->mode = kModePass;
    return true;
}

bool LinuxPacketLayer::readPacket(AdapterHandle handle, PacketBuffer& buffer)
{
    Adapter* a = find(handle);
    if (!a)
        return false;
    std::shared_lock io(a->io);
    if (a->mode != kModeIntercept)
        return false;
    for (int k = 0; k < 2; ++k) {
        const int source = (a->preferStack.load(std::memory_order_relaxed) ? 1 : 0) ^ k;
        if (!a->ready[source].load())
            continue;
        for (;;) {
            const Read r = source == 1 ? readStack(a->tap, buffer, oversize_)
                                       : readWire(a->raw, buffer, oversize_, finished_, tagged_);
            if (r == Read::Frame) {
                a->preferStack.store(source == 0, std::memory_order_relaxed);
                return true;
            }
            if (r == Read::Empty)
                break;
        }
        // Unwatched (no event attached), every call looks at both sources.
        if (a->watched) {
            a->ready[source] = false;
            rearm(*a, source);
        }
    }
    return false;
}

bool LinuxPacketLayer::sendToAdapter(AdapterHandle handle, const PacketBuffer& buffer)
{
    Adapter* a = find(handle);
    if (!a || !sane(buffer))
        return false;
    std::shared_lock io(a->io);
    return a->raw >= 0 && sendWire(a->raw, buffer.frame, buffer.length);
}

bool LinuxPacketLayer::sendToStack(AdapterHandle handle, const PacketBuffer& buffer)
{
    Adapter* a = find(handle);
    if (!a || !sane(buffer))
        return false;
    std::shared_lock io(a->io);
    return a->tap >= 0 && sendStack(a->tap, buffer.frame, buffer.length);
}

} // namespace quorlen
