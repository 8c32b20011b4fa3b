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
#include "segmenter.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quorlen {

struct Whole;

class LinuxPacketLayer final : public PacketLayer {
public:
    /// @p ringedTwin false reads and writes the twin one frame per system
    /// call, as where io_uring is not available (tests of that path).
    explicit LinuxPacketLayer(bool ringedTwin = true);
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
    void readSegments(AdapterHandle adapter, const PacketBuffer& head) override;
    /// Raises the packet thread's scheduling priority (see thread_priority.h);
    /// flush keeps it within its budget.
    void packetThreadStarted() override;

    /// IPv4 frames longer than a PacketBuffer holds that could not be cut
    /// into segments (not TCP or UDP handed over for segmentation), dropped
    /// since the start.
    uint64_t oversizeDropped() const { return oversize_.load(); }
    /// Frames from the wire whose checksum this layer finished.
    uint64_t checksumsFinished() const { return finished_.load(); }
    /// Frames from the wire tagged for a VLAN, dropped since the start.
    uint64_t taggedDropped() const { return tagged_.load(); }
    /// Frames from the wire dropped unread while the reader was overloaded
    /// (see early_drop.h), since the start.
    uint64_t earlyDropped() const { return earlyDropped_.load(); }

private:
    struct Adapter;

    Adapter* find(AdapterHandle handle);
    int readWire(Adapter& a, PacketBuffer& buffer);
    int readTwin(Adapter& a, PacketBuffer& buffer);
    void flushLocked(Adapter& a);
    /// Writes the frames waiting for the twin (upMutex held).
    void flushUp(Adapter& a);
    void queueWire(Adapter& a, const PacketBuffer& buffer);
    /// True when a batch of @p count frames goes to the adapter's sender.
    bool handOver(Adapter& a, int count, bool toStack);
    /// True when frames waited for the reading thread at its last flush, on
    /// any card.
    bool readerBehind();
    /// True when frames wait to be read from @p a (its read lock held).
    bool framesWait(Adapter& a);
    /// Sends the long frame of @p w whole (its headers taken from the head).
    bool sendWhole(Adapter& a, Whole& w, bool toStack);
    Adapter* discover(AdapterHandle handle);
    void watch(Adapter& a, bool on);

    const bool ringedTwin_;
    std::mutex mutex_;                 // adapters_ (entries are never removed)
    std::vector<std::unique_ptr<Adapter>> adapters_;
    // The adapters published for lookups without a lock.
    std::array<std::atomic<Adapter*>, 64> known_{};
    std::atomic<size_t> knownCount_{0};
    std::mutex signalMutex_;           // the adapters' events
    std::atomic<uint64_t> oversize_{0};
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> tagged_{0};
    std::atomic<uint64_t> earlyDropped_{0};
};

} // namespace quorlen
