#pragma once
// Test frames: a builder for Ethernet/IPv4 frames with correct checksums,
// readers for the fields the engine rewrites, and a checksum verifier written
// independently of the engine's own (big-endian word sums, byte by byte).

#include "frame.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qt {

using quorlen::Mac;

/// Network-order address of a dotted text.
uint32_t ip(const char* text);
/// Dotted text of a network-order address.
std::string ipText(uint32_t addressN);

inline const Mac kGatewayMac{0x02, 0, 0, 0, 0, 0x01};
inline const Mac kClientMac{0x02, 0, 0, 0, 0, 0x10};
inline const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct FrameFields {
    Mac dstMac = kGatewayMac;
    Mac srcMac = kClientMac;
    uint16_t etherType = 0x0800;
    uint32_t src = 0;       ///< network order
    uint32_t dst = 0;       ///< network order
    uint8_t protocol = quorlen::kProtoTcp;
    uint16_t srcPort = 40000; ///< host order
    uint16_t dstPort = 80;    ///< host order
    uint8_t tcpFlags = 0x18;  ///< PSH ACK
    uint32_t seq = 1000, ack = 2000;
    size_t payload = 0;       ///< payload bytes after the transport header
    std::string payloadText;  ///< used instead of payload when not empty
    uint8_t ihlWords = 5;     ///< options beyond 5 words are zero-filled
    uint8_t tcpWords = 5;
    uint16_t fragment = 0x4000; ///< flags and fragment offset (DF by default)
    size_t frameLength = 0;   ///< pad the frame to this length (0: exact)
};

std::vector<uint8_t> buildFrame(const FrameFields& fields);

/// True when the IPv4 header checksum and the TCP, UDP or ICMP checksum of
/// the frame are right.
bool checksumsValid(const std::vector<uint8_t>& frame);

/// Field readers (addresses network order, ports host order).
uint32_t srcOf(const std::vector<uint8_t>& f);
uint32_t dstOf(const std::vector<uint8_t>& f);
uint16_t srcPortOf(const std::vector<uint8_t>& f);
uint16_t dstPortOf(const std::vector<uint8_t>& f);

quorlen::PacketBuffer packet(const std::vector<uint8_t>& frame, uint32_t direction);
std::vector<uint8_t> bytesOf(const quorlen::PacketBuffer& p);

/// A small xorshift generator for fuzzing and random cases: one seed gives
/// the same sequence on every run.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

} // namespace qt
