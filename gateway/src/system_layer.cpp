// The system's side of the packet layer and of address resolution: the
// interception layer for Linux cards prepared by quorlen-setup, whose driver
// counts as loaded once a card is prepared and this process may load tc
// programs. Builds without it (the sanitizer runs) keep a layer whose driver
// is never loaded: an engine then starts, filters nothing and the LAN passes.

#include "packet_layer.h"

#ifdef QUORLEN_LINUX_LAYER
#include "linux_layer.h"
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

// One layer for the whole process: it asks the system afresh at every start
// of a packet thread, so a card prepared later is found on the next restart.
PacketLayer& systemPacketLayer()
{
    static LinuxPacketLayer layer;
    return layer;
}

bool resolveMacAddress(uint32_t addressN, uint8_t* macOut)
{
    return resolveNeighbour(addressN, macOut);
}

#endif

} // namespace quorlen
