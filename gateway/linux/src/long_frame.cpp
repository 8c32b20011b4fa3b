/*
 * Takes a long frame read from a card through the engine. startWhole takes it into a Whole and
 * decides whether it can leave whole. firstOf gives the engine its head or first segment,
 * takeHeaders checks the returned head and applies its headers, and giveBack returns the ring slot
 * to the kernel.
 */
#include "long_frame.h"

#include <algorithm>
#include <cstring>

namespace quorlen {

bool startWhole(Whole& w, const uint8_t* frame, size_t length, const VnetHeader& vnet, uint32_t direction,
                tpacket2_hdr* slot)
{
    w.headOut = false;
    // Any ethertype other than 0x0800 (IPv4) makes the frame opaque, a VLAN-tagged frame included.
    w.opaque = frame[12] != 0x08 || frame[13] != 0x00;
    w.vnet = vnet;
    const bool inPlace = slot != nullptr;
    if (w.opaque) {
        w.ok = w.segments.keep(frame, length, direction, inPlace);
        if (w.ok)
            w.slot = slot;
        return w.ok;
    }
    if (!w.segments.start(frame, length, vnet.gsoType, vnet.gsoSize, direction, inPlace))
        return false;
    w.slot = slot;
    // The checksum field sits 6 bytes into a UDP header and 16 into a TCP header.
    const uint32_t field = w.segments.isUdp() ? 6 : 16;
    w.ok = (vnet.flags & kNeedsChecksum) && w.segments.segmentSize() == vnet.gsoSize &&
           vnet.checksumOffset == field && vnet.checksumStart == w.segments.transportOffset();
    return true;
}

bool firstOf(Whole& w, PacketBuffer& buffer)
{
    if (!w.ok)
        return w.segments.next(buffer);
    if (w.opaque) {
        std::memcpy(buffer.frame, w.segments.taken(), kMaxFrame);
        buffer.length = kMaxFrame;
        buffer.direction = w.segments.direction();
        buffer.flags = 0;
        // The segments the wire carries, where the sender said how it cuts.
        const VnetHeader& v = w.vnet;
        const uint32_t length = w.segments.wholeLength();
        uint32_t count = 2;
        // Example: length 3000, headerLength 54, gsoSize 1448 gives (2946 + 1447) / 1448 = 3;
        // without a usable size, 2 stands.
        if (v.gsoSize > 0 && v.headerLength >= kEthHeader && v.headerLength < length)
            count = std::max(2u, (length - v.headerLength + v.gsoSize - 1) / v.gsoSize);
        buffer.segments = count;
        buffer.wireLength = length;
    } else {
        w.segments.cut(0, buffer);
        w.segments.active = false; // its segments only when the engine asks
        buffer.segments = w.segments.count();
        buffer.wireLength = w.segments.wireLength();
    }
    w.headSegments = buffer.segments;
    w.headOut = true;
    return true;
}

bool takeHeaders(Whole& w, const PacketBuffer& head)
{
    // A head of another frame, or with a changed segment count, is refused and leaves headOut set.
    if (!w.headOut || head.segments != w.headSegments)
        return false;
    w.headOut = false;
    if (w.opaque)
        return head.length == kMaxFrame && std::memcmp(head.frame, w.segments.taken(), kMaxFrame) == 0;
    return w.segments.takeHeaders(head);
}

void giveBack(Whole& w)
{
    if (!w.slot)
        return;
    // Segments taken in place point into the slot, which the kernel may refill, so they are
    // forgotten first.
    if (w.segments.inPlace()) {
        w.segments.forget();
        w.headOut = false;
    }
    // Release order: accesses to the slot finish before the kernel sees it free.
    __atomic_store_n(&w.slot->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    w.slot = nullptr;
}

} // namespace quorlen
