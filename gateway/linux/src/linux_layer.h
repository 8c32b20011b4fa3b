#pragma once
// The packet layer on Linux cards prepared by the set-up tool. While a card
// is intercepted, an AF_PACKET socket on the card delivers the frames from
// the wire (direction 2) and the card's TAP twin, which carries the host's
// addresses, delivers the frames of the local stack (direction 1); writing to
// the twin hands a frame up the stack, sending on the socket puts it on the
// wire. tc programs decide what the kernel does with the card's frames: drop
// them after the socket saw them (intercept), or pass them between card and
// twin with no process involved (pass).

#include "packet_layer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quorlen {

/// Completes a checksum that the sender left to the hardware: the 16-bit
/// field at @p start + @p offset holds the pseudo-header sum, and the
/// checksum covers everything from @p start to the end of the frame. False
/// (frame unchanged) when the field lies outside the frame.
bool finishChecksum(uint8_t* frame, size_t length, size_t start, size_t offset);

/// Cuts a TCP/IPv4 frame that a card with TSO handed over whole (up to
/// 64 KB) into the frames its wire would have carried: each with the
/// headers, the next gsoSize bytes of data (fewer when a frame would exceed
/// kMaxFrame), its own IP id and sequence number, finished checksums; FIN and
/// PSH only on the last, CWR only on the first. A UDP/IPv4 frame of a sender
/// using UDP segmentation is cut into datagrams of gsoSize bytes likewise. Each segment is then decided
/// and counted like any frame, so the counters see the headers of every
/// segment, as the wire does.
struct Segmenter {
    /// Takes a long frame (@p gsoType and @p gsoSize as the kernel's
    /// virtio-net header gives them); false, with nothing kept, when it is not
    /// a sound, unfragmented TCP/IPv4 (or, with UDP segmentation, UDP/IPv4)
    /// frame with data.
    bool start(const uint8_t* frame, size_t length, uint8_t gsoType, uint16_t gsoSize,
               uint32_t direction = kFromWire);
    /// The next segment into @p b; false when none is left.
    bool next(PacketBuffer& b);
    /// Segment @p index (from 0) into @p b, as next gave or will give it.
    void cut(uint32_t index, PacketBuffer& b) const;
    /// How many segments the frame gives.
    uint32_t count() const { return mss ? (length - headers + mss - 1) / mss : 0; }
    /// True when @p b is, byte for byte, the segment next gave last.
    bool isLast(const PacketBuffer& b) const
    {
        return index > 0 && b.length == produced.length && std::memcmp(b.frame, produced.frame, b.length) == 0;
    }
    uint32_t given() const { return index; }
    const std::vector<uint8_t>& whole() const { return frame; }
    uint32_t segmentSize() const { return mss; }

    bool active = false;

private:
    std::vector<uint8_t> frame;
    uint32_t length = 0;
    uint32_t headers = 0;    ///< Ethernet, IP and TCP headers
    uint32_t tcpOffset = 0;
    uint32_t mss = 0;
    uint32_t offset = 0;     ///< data bytes already cut
    uint32_t index = 0;
    uint32_t direction_ = kFromWire;
    bool udp_ = false;       ///< UDP datagrams (UDP_SEGMENT), else TCP
    PacketBuffer produced;   ///< the segment next gave last
};

class LinuxPacketLayer final : public PacketLayer {
public:
    LinuxPacketLayer();
    ~LinuxPacketLayer() override;

    /// True when a prepared card exists and tc programs can be loaded.
    bool isDriverLoaded() override;
    /// The prepared cards; the handle is the card's link index.
    bool getAdapters(std::vector<AdapterInfo>& out) override;
    bool setPacketEvent(AdapterHandle adapter, PacketEvent* event) override;
    bool setAdapterMode(AdapterHandle adapter, uint32_t mode) override;
    bool readPacket(AdapterHandle adapter, PacketBuffer& buffer) override;
    bool sendToAdapter(AdapterHandle adapter, const PacketBuffer& buffer) override;
    bool sendToStack(AdapterHandle adapter, const PacketBuffer& buffer) override;
    /// Frames for the wire leave in batches: sendToAdapter keeps up to a
    /// batch, flush sends what waits.
    void flush(AdapterHandle adapter) override;

    /// Frames longer than a PacketBuffer holds that could not be cut into
    /// segments (not TCP/IPv4 handed over by a card with TSO), dropped since
    /// the start.
    uint64_t oversizeDropped() const { return oversize_.load(); }
    /// Frames from the wire whose checksum this layer finished.
    uint64_t checksumsFinished() const { return finished_.load(); }
    /// Frames from the wire tagged for a VLAN, dropped since the start.
    uint64_t taggedDropped() const { return tagged_.load(); }

private:
    struct Adapter;

    Adapter* find(AdapterHandle handle);
    int readWire(Adapter& a, PacketBuffer& buffer);
    int readTwin(Adapter& a, PacketBuffer& buffer);
    void flushLocked(Adapter& a);
    void queueWire(Adapter& a, const PacketBuffer& buffer);
    void spillUp(Adapter& a);
    void spillDown(Adapter& a);
    Adapter* discover(AdapterHandle handle);
    void watch(Adapter& a, bool on);

    std::mutex mutex_;                 // adapters_ (entries are never removed)
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::mutex signalMutex_;           // the adapters' events
    std::atomic<uint64_t> oversize_{0};
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> tagged_{0};
};

} // namespace quorlen
