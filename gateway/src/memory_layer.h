#pragma once
// A packet layer that lives in memory, for tests and benchmarks: frames are
// injected for an adapter in either direction, what the engine forwards is
// captured, and each call can be made to fail.

#include "packet_layer.h"

#include <deque>
#include <mutex>

namespace quorlen {

class MemoryPacketLayer final : public PacketLayer {
public:
    struct Frame {
        AdapterHandle adapter = 0;
        uint32_t direction = 0;
        std::vector<uint8_t> bytes;
        uint32_t segments = 1;   ///< a head's, as the engine sent it on
        uint32_t wireLength = 0;
        /// A head's segments, given one by one after readSegments.
        std::vector<std::vector<uint8_t>> parts;
    };

    /// Switches that make the matching call fail.
    struct Failures {
        bool driverMissing = false;
        bool adapterList = false;
        bool setEvent = false;
        bool setMode = false;
    };

    /// Adds an adapter; returns its handle.
    AdapterHandle addAdapter(const Mac& mac, const std::string& name = "eth");
    void setFailures(const Failures& f);

    /// A frame arrives at the adapter: direction kFromWire came from the
    /// wire, kToAdapter was sent by the local stack. Intercepted adapters
    /// queue it for readPacket and signal their event; others pass it on as
    /// the system would (it shows up in passedUp or passedOut).
    void inject(AdapterHandle adapter, uint32_t direction, const uint8_t* bytes, size_t length);
    void inject(AdapterHandle adapter, uint32_t direction, const std::vector<uint8_t>& bytes)
    {
        inject(adapter, direction, bytes.data(), bytes.size());
    }

    /// A long frame arrives as its head @p head, standing for @p parts (its
    /// segments, which readSegments hands over in its place).
    void injectHead(AdapterHandle adapter, uint32_t direction, const std::vector<uint8_t>& head,
                    std::vector<std::vector<uint8_t>> parts);
    /// How often the engine asked for a head's segments.
    size_t segmentRequests() const;

    /// Frames the engine sent out on the wire / up to the stack.
    std::vector<Frame> sentOut() const;
    std::vector<Frame> sentUp() const;
    /// Frames that passed while their adapter was not intercepted.
    std::vector<Frame> passedThrough() const;
    size_t sentCount() const;
    size_t pendingCount() const;
    void clearCaptures();
    /// Every mode set on the adapter, in order.
    std::vector<uint32_t> modeHistory(AdapterHandle adapter) const;
    uint32_t mode(AdapterHandle adapter) const;
    bool hasEvent(AdapterHandle adapter) const;

    /// Turns capturing off (benchmarks): sends are only counted.
    void setCapture(bool on);

    bool isDriverLoaded() override;
    bool getAdapters(std::vector<AdapterInfo>& out) override;
    bool setPacketEvent(AdapterHandle adapter, PacketEvent* event) override;
    bool setAdapterMode(AdapterHandle adapter, uint32_t mode) override;
    bool readPacket(AdapterHandle adapter, PacketBuffer& buffer) override;
    bool sendToAdapter(AdapterHandle adapter, const PacketBuffer& buffer) override;
    bool sendToStack(AdapterHandle adapter, const PacketBuffer& buffer) override;
    void readSegments(AdapterHandle adapter, const PacketBuffer& head) override;

private:
    struct Adapter {
        AdapterInfo info;
        uint32_t mode = kModePass;
        std::vector<uint32_t> modes;
        PacketEvent* event = nullptr;
        std::deque<Frame> queue;
        std::vector<std::vector<uint8_t>> lastParts; ///< of the head read last
        uint32_t lastDirection = 0;
    };
    void enqueue(Adapter& a, Frame f);
    Adapter* find(AdapterHandle h);
    const Adapter* find(AdapterHandle h) const;

    mutable std::mutex mutex_;
    std::vector<Adapter> adapters_;
    Failures failures_;
    std::vector<Frame> out_, up_, passed_;
    size_t sent_ = 0;
    size_t segmentRequests_ = 0;
    bool capture_ = true;
};

} // namespace quorlen
