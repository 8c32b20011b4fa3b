// The system's side of the packet layer and of address resolution. Until the
// interception layer for Linux cards is part of the build, the driver counts
// as not loaded: an engine then starts, filters nothing and the LAN passes.

#include "packet_layer.h"

namespace quorlen {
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

} // namespace quorlen
