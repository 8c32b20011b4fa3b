#pragma once
// Ethernet II / IPv4 / TCP / UDP frame access for the engine: the frame
// buffer the packet layer fills, the bounds checks every frame passes before
// anything looks into it, typed accessors that hide byte order, and the
// Internet checksums.
//
// Addresses and ports are handled in network order, exactly as they stand in
// the frame (read and written with memcpy); range comparisons convert to host
// order explicitly.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorlen {

using Mac = std::array<uint8_t, 6>;

constexpr uint32_t kMaxFrame = 1514;
constexpr uint32_t kEthHeader = 14;

/// Direction of a frame: sent by the local stack and leaving through the
/// adapter, or received from the wire on its way up to the stack.
enum : uint32_t { kToAdapter = 1, kFromWire = 2 };

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoGre = 47;

/// One frame with its direction and length, as read from and written to the
/// packet layer. The link field chains buffers while they wait in a shaper.
///
/// A long frame that a card or the stack handed over whole, to be cut into
/// segments on its way (TSO, UDP segmentation), reaches the engine as its
/// head: the buffer holds the frame's headers and its first segment's data
/// (lengths as for that segment), segments says how many frames the wire
/// carries for it and wireLength their bytes, headers of every segment
/// included. The engine decides the head once for the whole frame and counts
/// wireLength; a head it forwards may differ from what was read only in its
/// headers.
struct PacketBuffer {
    PacketBuffer* link = nullptr;
    uint32_t direction = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint32_t segments = 1;
    uint32_t wireLength = 0; ///< only for a head (segments > 1)
    /// When the frame reached this machine, on the monotonic clock
    /// (CLOCK_MONOTONIC) in 100-ns units, the shapers' time; 0 when the layer
    /// cannot tell: the frame then counts as arriving when it is read.
    uint64_t arrival = 0;
    uint8_t frame[kMaxFrame] = {};
};

/// The bytes a buffer puts on the wire: a head's segments, else its frame.
inline uint32_t wireBytes(const PacketBuffer& p)
{
    return p.segments > 1 ? p.wireLength : p.length;
}

inline uint16_t load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

/// Network-order constant for a host-order port.
constexpr uint16_t netPort(uint16_t hostPort)
{
    return static_cast<uint16_t>((hostPort >> 8) | (hostPort << 8));
}

/// What the header checks found out about a frame.
enum class FrameKind {
    NotIpv4,   ///< EtherType other than IPv4: forwarded without a look inside
    Ipv4,      ///< a whole, unfragmented IPv4 datagram with sound headers
    Malformed, ///< too short, inconsistent lengths, or a fragment: dropped
};

/// A checked view of an IPv4 frame. Every offset it holds lies inside the
/// frame; the transport header of TCP, UDP, ICMP and GRE is complete.
struct FrameView {
    uint8_t* frame = nullptr;
    uint32_t frameLength = 0;
    uint32_t ipHeaderLength = 0;  ///< IHL x 4
    uint32_t totalLength = 0;     ///< IPv4 total length
    uint8_t protocol = 0;
    uint32_t l4Offset = 0;        ///< frame offset of the transport header
    uint32_t l4Length = 0;        ///< total length - IHL x 4
    uint32_t tcpHeaderLength = 0; ///< data offset x 4, TCP only

    uint8_t* ip() const { return frame + kEthHeader; }
    uint8_t* l4() const { return frame + l4Offset; }

    const uint8_t* dstMac() const { return frame; }
    const uint8_t* srcMac() const { return frame + 6; }

    uint32_t src() const { return load32(ip() + 12); }
    uint32_t dst() const { return load32(ip() + 16); }
    void setSrc(uint32_t a) { store32(ip() + 12, a); }
    void setDst(uint32_t a) { store32(ip() + 16, a); }

    bool isTcp() const { return protocol == kProtoTcp; }
    bool isUdp() const { return protocol == kProtoUdp; }
    bool hasPorts() const { return isTcp() || isUdp(); }
    /// Ports in network order; 0 for protocols without ports.
    uint16_t srcPort() const { return hasPorts() ? load16(l4()) : 0; }
    uint16_t dstPort() const { return hasPorts() ? load16(l4() + 2) : 0; }
    void setSrcPort(uint16_t p) { store16(l4(), p); }
    void setDstPort(uint16_t p) { store16(l4() + 2, p); }

    uint8_t tcpFlags() const { return l4()[13]; }
    uint32_t tcpPayloadLength() const { return l4Length - tcpHeaderLength; }
    uint8_t* tcpPayload() const { return l4() + tcpHeaderLength; }
};

/// Checks the headers of a frame of @p length bytes and fills @p view.
/// IPv4 datagrams are Malformed when the frame is shorter than the total
/// length says, the header length is below 5 words or beyond the total length,
/// the datagram is a fragment (any offset or more-fragments), or a TCP, UDP,
/// ICMP or GRE header does not fit in it.
FrameKind parseFrame(uint8_t* frame, uint32_t length, FrameView& view);

/// RFC 1071 sum of @p len bytes added to @p sum, not folded, not
/// complemented. An odd last byte counts as padded with a zero byte; nothing
/// is written past the data.
uint32_t checksumAdd(const uint8_t* data, size_t len, uint32_t sum);
/// Folds and complements a sum.
uint16_t checksumFinish(uint32_t sum);

/// Recomputes the IPv4 header checksum and the transport checksum (TCP and
/// UDP with the pseudo-header, ICMP over its message). A UDP checksum that
/// computes to zero is sent as all ones.
void updateChecksums(FrameView& view);

} // namespace quorlen
