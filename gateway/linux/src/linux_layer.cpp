#include "linux_layer.h"

#include "card.h"
#include "card_socket.h"
#include "device.h"
#include "early_drop.h"
#include "long_frame.h"
#include "sender.h"
#include "thread_priority.h"
#include "twin_io.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlen {

namespace {

// Frames still queued when a card goes back to pass mode are forwarded, up
// to this many per side.
constexpr int kDrainLimit = 4096;

// Batches of at most this many frames leave from the reading thread while
// its sender has nothing on the way.
constexpr int kSendHere = 4;

enum class Read { Frame, Skip, Empty };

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

/// The receive ring stamps each frame with the time the card's driver took
/// it in, on the realtime clock; the engine keeps time on the monotonic
/// clock in 100-ns units (PacketBuffer::arrival). The distance between the two
/// clocks moves only when the realtime clock is set, so it is read again
/// every 1024 frames rather than for each.
struct StampClock {
    int64_t realAhead = 0; ///< realtime minus monotonic time, in ns
    uint32_t left = 0;     ///< frames until the distance is read again

    uint64_t arrival(uint32_t sec, uint32_t nsec)
    {
        if (left-- == 0) {
            left = 1023;
            timespec real{}, monotonic{};
            ::clock_gettime(CLOCK_REALTIME, &real);
            ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
            realAhead = (int64_t(real.tv_sec) - monotonic.tv_sec) * 1'000'000'000 +
                        (real.tv_nsec - monotonic.tv_nsec);
        }
        const int64_t at = int64_t(sec) * 1'000'000'000 + nsec - realAhead;
        return at > 0 ? uint64_t(at) / 100 : 0;
    }
};

/// The monotonic clock in the units of PacketBuffer::arrival.
uint64_t monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t(now.tv_sec) * 1'000'000'000 + uint64_t(now.tv_nsec)) / 100;
}

} // namespace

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
    StampClock stamps;
    EarlyDrop early;        // the ring's overload rule
    uint64_t lossCleared = 0; ///< when the ring's count of frames turned away was last read (and so cleared)
    uint64_t upArrival = 0; ///< when the long frame being cut came
    std::mutex sendMutex;  // pending sends
    int pending = 0;
    std::unique_ptr<SendSlot[]> slots{new SendSlot[kSendBatch]};
    std::mutex upMutex;    // frames for the twin, written together
    int upPending = 0;
    TwinReads twinReads;  // under readMutex
    std::unique_ptr<SendSlot[]> upSlots{new SendSlot[kSendBatch]};
    // Sends the batches and long frames while intercepting; without one
    // (its thread could not start) the reading thread sends itself.
    std::unique_ptr<Sender> sender;
    uint32_t mode = kModePass;
    PacketEvent* event = nullptr; // under signalMutex_
    // Per source (0: the card's socket, 1: the twin): frames may wait. A
    // source found empty is skipped until the end of the batch (flush), so
    // a batch costs at most one empty read per source.
    std::atomic<bool> ready[2] = {true, true};
    std::atomic<bool> watched{false};
    // Frames waited to be read at the last flush: the reading thread is
    // behind and hands its sending over.
    std::atomic<bool> behind{false};
    std::atomic<bool> preferStack{false}; // alternates the sources that have frames
};

LinuxPacketLayer::LinuxPacketLayer(bool ringedTwin) : ringedTwin_(ringedTwin) {}

LinuxPacketLayer::~LinuxPacketLayer()
{
    for (auto& a : adapters_) {
        a->sender.reset();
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
        a->early = EarlyDrop{};
        a->lossCleared = 0;
        a->ready[0] = a->ready[1] = true;
        {
            std::lock_guard writing(a->upMutex);
            std::lock_guard lock(a->sendMutex);
            try {
                a->sender = std::make_unique<Sender>(a->raw, a->tap, ringedTwin_);
                if (!a->sender->running())
                    a->sender.reset();
            } catch (...) {
                a->sender.reset();
            }
        }
        if (ringedTwin_ && answersAtOnce(a->tap)) {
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
            std::lock_guard lock(a->sendMutex);
            // Everything handed over leaves before what is drained below.
            a->sender.reset();
        }
        // A head read here leaves as its whole frame.
        auto drain = [&](auto read, Whole& w, auto send) {
            Read r;
            for (int i = 0; i < kDrainLimit && (r = Read(read())) != Read::Empty; ++i) {
                if (r != Read::Frame)
                    continue;
                if (b->segments > 1) {
                    w.headOut = false;
                    send(w.segments.taken(), w.segments.wholeLength(), w.vnet);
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
    giveBack(a->up);
    unmapRing(a->ring);
    a->twinReads.ring.close();
    a->up.segments.active = a->down.segments.active = false;
    a->up.headOut = a->down.headOut = false;
    ::close(a->raw);
    ::close(a->tap);
    a->raw = a->tap = -1;
    a->mode = kModePass;
    a->behind = false;
    return true;
}

int LinuxPacketLayer::readWire(Adapter& a, PacketBuffer& buffer)
{
    if (a.up.segments.active && a.up.segments.next(buffer)) {
        buffer.arrival = a.upArrival;
        return int(Read::Frame);
    }
    // The engine decides each frame before it reads the next: the long
    // frame last read from the ring has left or was dropped.
    giveBack(a.up);
    Ring& ring = a.ring;
    if (!ring.base)
        return int(Read::Empty);
    tpacket2_hdr* h = slotAt(ring, ring.next);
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
    buffer.arrival = a.upArrival = a.stamps.arrival(h->tp_sec, h->tp_nsec);
    EarlyDrop::Frame seen;
    seen.arrival = buffer.arrival;
    seen.now = monotonicNow();
    const uint32_t after = ring.next + 1 == ring.frames ? 0 : ring.next + 1;
    seen.othersWait = (__atomic_load_n(&slotAt(ring, after)->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
    // Once the ring turned a frame away for want of room, the kernel marks
    // every frame it stores until the count of those is read (which clears
    // it): a mark on a frame that came after the last reading is news.
    if ((status & TP_STATUS_LOSING) && seen.arrival > a.lossCleared) {
        seen.ringFull = true;
        tpacket_stats stats{};
        socklen_t size = sizeof stats;
        ::getsockopt(a.raw, SOL_PACKET, PACKET_STATISTICS, &stats, &size);
        a.lossCleared = seen.now;
    }
    const bool late = a.early.drop(seen);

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
    } else if (late) {
        // The reader is overloaded: the frame's wait already made it late,
        // deciding it would make the next ones later still.
        earlyDropped_.fetch_add(1, std::memory_order_relaxed);
    } else if (length < kEthHeader || pktType == PACKET_OTHERHOST || pktType == PACKET_OUTGOING) {
        // Frames for other stations (a flooding switch) are not the card's.
    } else if (vlanTagged(tciValid, tci, whole, length)) {
        // The engine filters the LAN's own, untagged frames. A frame of
        // another VLAN is dropped: handed on without its tag it would land
        // in the LAN, and with it nothing here would filter it.
        tagged_.fetch_add(1, std::memory_order_relaxed);
    } else if (length > kMaxFrame) {
        // A long frame in its slot stays there until it is done with.
        if (startWhole(a.up, whole, length, vnet, kFromWire, whole == frame ? h : nullptr) && firstOf(a.up, buffer)) {
            r = Read::Frame;
        } else {
            giveBack(a.up);
            oversize_.fetch_add(1);
        }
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
    if (a.up.slot != h)
        __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    ring.next = ring.next + 1 == ring.frames ? 0 : ring.next + 1;
    return int(r);
}

void LinuxPacketLayer::flushLocked(Adapter& a)
{
    if (a.pending > 0 && a.raw >= 0 && !(handOver(a, a.pending, false) && a.sender->send(a.slots, a.pending, false)))
        sendBatch(a.raw, a.slots.get(), a.pending);
    a.pending = 0;
}

bool LinuxPacketLayer::handOver(Adapter& a, int count, bool toStack)
{
    // Once something is on its way, everything follows it (the order stays).
    // Otherwise frames leave from here while the reading thread keeps up:
    // a hand-over would only delay them, and wake a thread on a machine that
    // may have no core to spare. A short batch always leaves from here.
    if (!a.sender)
        return false;
    if (a.sender->busy(toStack))
        return true;
    return count > kSendHere && readerBehind();
}

bool LinuxPacketLayer::readerBehind()
{
    const size_t n = knownCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i)
        if (known_[i].load(std::memory_order_acquire)->behind.load(std::memory_order_relaxed))
            return true;
    return false;
}

bool LinuxPacketLayer::framesWait(Adapter& a)
{
    if (a.up.segments.active || a.down.segments.active || a.twinReads.waiting())
        return true;
    if (!a.ring.base)
        return false;
    const tpacket2_hdr* h = slotAt(a.ring, a.ring.next);
    return (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

void LinuxPacketLayer::flush(AdapterHandle handle)
{
    Adapter* a = find(handle);
    if (!a)
        return;
    keepWithinBudget();
    std::shared_lock io(a->io);
    // The batch is over: the next one looks at both sources again.
    a->ready[0] = a->ready[1] = true;
    if (a->readMutex.try_lock()) {
        a->behind.store(framesWait(*a), std::memory_order_relaxed);
        a->readMutex.unlock();
    }
    {
        std::lock_guard writing(a->upMutex);
        flushUp(*a);
    }
    std::lock_guard lock(a->sendMutex);
    flushLocked(*a);
}

void LinuxPacketLayer::flushUp(Adapter& a)
{
    if (a.upPending > 0 && a.tap >= 0 &&
        !(handOver(a, a.upPending, true) && a.sender->send(a.upSlots, a.upPending, true)))
        for (int k = 0; k < a.upPending; ++k)
            sendStack(a.tap, a.upSlots[k].frame, a.upSlots[k].length);
    a.upPending = 0;
}

bool LinuxPacketLayer::sendWhole(Adapter& a, Whole& w, bool toStack)
{
    // A long frame leaves from here, unless frames handed over in its
    // direction are still on their way: then its room goes to the sender
    // (an empty one takes its place) and it follows them. Handed over while
    // the reader is merely behind, long frames made TCP streams slower on a
    // busy machine: each waited for the sending thread to get a core.
    // A frame still in the receive ring's slot is handed over in a room of
    // its own; sent from here it leaves straight from the slot.
    const size_t length = w.segments.wholeLength();
    const bool follow = a.sender && a.sender->busy(toStack);
    if (follow && w.slot && w.segments.own())
        giveBack(w);
    if (!follow || w.segments.inPlace()) {
        const uint8_t* f = w.segments.taken();
        const bool sent = toStack ? sendStack(a.tap, f, length, w.vnet) : sendWire(a.raw, f, length, w.vnet);
        giveBack(w);
        return sent;
    }
    Sender::Room room;
    w.segments.swapRoom(room);
    bool sent = true;
    if (!a.sender->sendWhole(room, length, w.vnet, toStack))
        sent = toStack ? sendStack(a.tap, room.get(), length, w.vnet) : sendWire(a.raw, room.get(), length, w.vnet);
    w.segments.swapRoom(room);
    return sent;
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

void LinuxPacketLayer::packetThreadStarted()
{
    raisePacketThread();
}

void LinuxPacketLayer::queueWire(Adapter& a, const PacketBuffer& buffer)
{
    SendSlot& slot = a.slots[a.pending++];
    slot.vnet = {};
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
        return sendWhole(*a, w, false);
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
        return takeHeaders(w, buffer) && sendWhole(*a, w, true);
    }
    SendSlot& slot = a->upSlots[a->upPending++];
    slot.vnet = {};
    std::memcpy(slot.frame, buffer.frame, buffer.length);
    slot.length = buffer.length;
    if (a->upPending == kSendBatch)
        flushUp(*a);
    return true;
}

} // namespace quorlen
