#pragma once
// The packet-filter layer: what the engine needs of the system to see and
// forward every frame of an adapter. The Linux implementation intercepts a
// card through a raw socket and a TAP twin; MemoryPacketLayer (tests) keeps
// frames in memory.

#include "frame.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlen {

/// A manual-reset event built on an eventfd: it stays signalled until reset,
/// and a layer may signal it from any thread.
class PacketEvent {
public:
    PacketEvent();
    ~PacketEvent();
    PacketEvent(const PacketEvent&) = delete;
    PacketEvent& operator=(const PacketEvent&) = delete;

    void set();
    void reset();
    /// True when set, or when a followed descriptor is readable.
    bool isSet() const;
    int fd() const { return fd_; }
    /// Descriptors (up to two; -1 for none) whose readability counts as the
    /// event being signalled, so that a layer can let the waiting thread
    /// sleep on its sockets directly instead of signalling from a thread of
    /// its own.
    void follow(int first, int second)
    {
        followed_[0].store(first);
        followed_[1].store(second);
    }

    /// Waits until at least one of the events is signalled (null entries are
    /// skipped) and returns the index of the first signalled one.
    static size_t waitAny(PacketEvent* const* events, size_t count);

private:
    int fd_ = -1;
    std::atomic<int> followed_[2] = {-1, -1};
};

using AdapterHandle = uint64_t;

/// An adapter bound to the IPv4 stack.
struct AdapterInfo {
    AdapterHandle handle = 0;
    Mac mac{};
    std::string name;   ///< system name; the dial-up adapter is found by it
    uint16_t mtu = 1500;
};

/// Adapter modes: hold the frames of both directions for readPacket, or let
/// them pass as usual.
enum : uint32_t { kModePass = 0, kModeIntercept = 3 };

/// At most this many adapters are reported.
constexpr size_t kMaxAdapters = 32;

class PacketLayer {
public:
    virtual ~PacketLayer() = default;

    /// True when the interception machinery can be reached.
    virtual bool isDriverLoaded() = 0;
    /// Fills @p out with the adapters bound to IPv4 (at most kMaxAdapters).
    virtual bool getAdapters(std::vector<AdapterInfo>& out) = 0;
    /// Attaches @p event, signalled whenever frames wait for the adapter;
    /// null detaches.
    virtual bool setPacketEvent(AdapterHandle adapter, PacketEvent* event) = 0;
    /// kModeIntercept or kModePass.
    virtual bool setAdapterMode(AdapterHandle adapter, uint32_t mode) = 0;
    /// Copies the next waiting frame with its direction and length into
    /// @p buffer (a long frame as its head, see PacketBuffer), and when the
    /// layer knows it the time the frame came (arrival, left as it is
    /// otherwise); false when nothing waits.
    virtual bool readPacket(AdapterHandle adapter, PacketBuffer& buffer) = 0;
    /// Sends the frame out on the adapter's wire. A layer may keep it (a
    /// copy) to send with others: it leaves at the latest with flush. A head
    /// (here and in sendToStack) sends the whole frame it stands for, with
    /// the head's headers.
    virtual bool sendToAdapter(AdapterHandle adapter, const PacketBuffer& buffer) = 0;
    /// Sends every frame that sendToAdapter kept for the adapter.
    virtual void flush(AdapterHandle) {}
    /// @p head, the last frame read from the adapter in its direction, is the
    /// head of a long frame (segments > 1) that the engine decides segment by
    /// segment: the next reads give its segments, from the first, as frames
    /// of their own. A layer that gives no heads does nothing.
    virtual void readSegments(AdapterHandle, const PacketBuffer& /*head*/) {}
    /// Hands the frame up to the local protocol stack.
    virtual bool sendToStack(AdapterHandle adapter, const PacketBuffer& buffer) = 0;
    /// Called on the engine's packet thread as it starts, before it opens an
    /// adapter: the layer may give the thread what it needs to keep up with
    /// the frames (on Linux a raised scheduling priority).
    virtual void packetThreadStarted() {}
};

/// The layer of this process: the system's interception layer once it can be
/// reached, else a layer whose driver is never loaded (the engine then filters
/// nothing and the LAN keeps passing).
PacketLayer& systemPacketLayer();

/// Resolves an IPv4 address (network order) on the LAN to its MAC.
bool resolveMacAddress(uint32_t addressN, uint8_t* macOut);

} // namespace quorlen
