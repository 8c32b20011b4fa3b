#pragma once
// The packet layer on point-to-point links that carry bare IP packets with
// no link-layer header: a ppp link of pppd, a TUN device, an IP-in-IP
// tunnel. Such a link is an uplink only; it keeps its addresses and routes
// (pppd owns them) and needs no preparation. While a link is intercepted:
//
//   local stack ── link egress ──(tc: redirect)──> twin "qp<index>" ──> engine reads (direction 1)
//   engine sends (direction 1) ── packet socket, marked ──> link egress (tc: marked, passes) ──> peer
//   peer ──> link ──> packet socket ──> engine reads (direction 2); link ingress (tc: drops)
//   engine writes (direction 2) ──> twin ingress (tc: marks, redirects into the link's ingress)
//                                   ──> link ingress (tc: marked, unmarks and passes) ──> local stack
//
// The engine sees each packet behind a made-up Ethernet header (the link's
// own made-up MAC on the link's side, the peer's on the other, the packet's
// EtherType) and the header is dropped again on the way out. The tc
// programs are attached through links owned by this process: should the
// process die, the kernel takes them away and the uplink works as it did
// before (untranslated), instead of staying cut off.

#include "packet_layer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace quorlen {

/// True for link-layer types (ARPHRD_*) whose packets carry no link-layer
/// header: ppp, none (TUN), IP-in-IP, SIT, GRE.
bool isPointToPointType(uint16_t arphrdType);

/// The twin's name for the link with index @p index.
std::string pointToPointTwinName(int index);

/// The made-up MAC by which the engine knows the link with index @p index.
Mac pointToPointMac(int index);

class PointToPointLayer final : public PacketLayer {
public:
    PointToPointLayer();
    ~PointToPointLayer() override;

    /// True when tc programs can be loaded.
    bool isDriverLoaded() override;
    /// The point-to-point links that are up (not our twins); the handle is
    /// the link index.
    bool getAdapters(std::vector<AdapterInfo>& out) override;
    bool setPacketEvent(AdapterHandle adapter, PacketEvent* event) override;
    bool setAdapterMode(AdapterHandle adapter, uint32_t mode) override;
    bool readPacket(AdapterHandle adapter, PacketBuffer& buffer) override;
    bool sendToAdapter(AdapterHandle adapter, const PacketBuffer& buffer) override;
    bool sendToStack(AdapterHandle adapter, const PacketBuffer& buffer) override;

    /// Packets longer than a frame holds, dropped since the start.
    uint64_t oversizeDropped() const { return oversize_.load(); }

private:
    struct Link;
    Link* find(AdapterHandle handle);
    bool intercept(Link& l);
    void release(Link& l);
    /// Sends the IP packet behind @p buffer's Ethernet header out on the
    /// link, or up the stack through the twin when @p up; only while the link
    /// is held.
    bool sendPacket(AdapterHandle handle, const PacketBuffer& buffer, bool up);

    std::mutex mutex_; // links_ (entries are never removed)
    std::map<AdapterHandle, std::unique_ptr<Link>> links_;
    std::atomic<uint64_t> oversize_{0};
};

} // namespace quorlen
