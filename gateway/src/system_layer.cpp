// The system's side of the packet layer and of address resolution: the
// interception layer for Linux cards prepared by quorlen-setup, whose driver
// counts as loaded once a card is prepared and this process may load tc
// programs, and beside it the point-to-point links (a dial-up uplink). Builds without it (the sanitizer runs) keep a layer whose driver
// is never loaded: an engine then starts, filters nothing and the LAN passes.

#include "packet_layer.h"

#ifdef QUORLEN_LINUX_LAYER
#include "linux_layer.h"
#include "point_to_point.h"
#include "resolve.h"
#endif

namespace quorlen {

#ifndef QUORLEN_LINUX_LAYER
namespace {

class UnavailableLayer final : public PacketLayer {
public:
    bool isDriverLoaded() override { return false; }
    bool getAdapters(std::vector<AdapterInfo>&) override { return false; }
    bool setPacketEvent(AdapterHandle, PacketEvent*) override { return false; }
    bool setAdapterMode(AdapterHandle, uint32_t) override { return false; }
    bool readPacket(AdapterHandle, PacketBuffer&) override { return false; }
    bool sendToAdapter(AdapterHandle, const PacketBuffer&) override { return false; }
    bool sendToStack(AdapterHandle, const PacketBuffer&) override { return false; }
};

} // namespace

PacketLayer& systemPacketLayer()
{
    static UnavailableLayer layer;
    return layer;
}

bool resolveMacAddress(uint32_t, uint8_t*)
{
    return false;
}

#else

namespace {

/// The prepared cards and the point-to-point links as one layer. A link's
/// handle is its index with a bit above any index set, so the two kinds
/// never share a handle.
class SystemLayer final : public PacketLayer {
public:
    bool isDriverLoaded() override { return cards_.isDriverLoaded(); }
    bool getAdapters(std::vector<AdapterInfo>& out) override
    {
        if (!cards_.getAdapters(out))
            return false;
        std::vector<AdapterInfo> links;
        if (out.size() < kMaxAdapters && links_.getAdapters(links))
            for (auto& l : links) {
                if (out.size() == kMaxAdapters)
                    break;
                l.handle |= kLinkBit;
                out.push_back(std::move(l));
            }
        return true;
    }
    bool setPacketEvent(AdapterHandle a, PacketEvent* event) override
    {
        return isLink(a) ? links_.setPacketEvent(a & ~kLinkBit, event) : cards_.setPacketEvent(a, event);
    }
    bool setAdapterMode(AdapterHandle a, uint32_t mode) override
    {
        return isLink(a) ? links_.setAdapterMode(a & ~kLinkBit, mode) : cards_.setAdapterMode(a, mode);
    }
    bool readPacket(AdapterHandle a, PacketBuffer& buffer) override
    {
        return isLink(a) ? links_.readPacket(a & ~kLinkBit, buffer) : cards_.readPacket(a, buffer);
    }
    bool sendToAdapter(AdapterHandle a, const PacketBuffer& buffer) override
    {
        return isLink(a) ? links_.sendToAdapter(a & ~kLinkBit, buffer) : cards_.sendToAdapter(a, buffer);
    }
    void flush(AdapterHandle a) override
    {
        if (!isLink(a))
            cards_.flush(a);
    }
    void readSegments(AdapterHandle a, const PacketBuffer& head) override
    {
        if (!isLink(a))
            cards_.readSegments(a, head);
    }
    bool sendToStack(AdapterHandle a, const PacketBuffer& buffer) override
    {
        return isLink(a) ? links_.sendToStack(a & ~kLinkBit, buffer) : cards_.sendToStack(a, buffer);
    }
    void packetThreadStarted() override { cards_.packetThreadStarted(); }

private:
    static constexpr AdapterHandle kLinkBit = AdapterHandle(1) << 40;
    static bool isLink(AdapterHandle a) { return (a & kLinkBit) != 0; }

    LinuxPacketLayer cards_;
    PointToPointLayer links_;
};

} // namespace

// One layer for the whole process: it asks the system afresh at every start
// of a packet thread, so a card prepared or a link dialled later is found on
// the next restart.
PacketLayer& systemPacketLayer()
{
    static SystemLayer layer;
    return layer;
}

bool resolveMacAddress(uint32_t addressN, uint8_t* macOut)
{
    return resolveNeighbour(addressN, macOut);
}

#endif

} // namespace quorlen
