#pragma once
// The card's packet socket: the receive ring mapped between the kernel and
// this process, the virtio-net header before each frame, and frames sent to
// the wire alone or in batches.

#include <linux/if_packet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "packet_layer.h"

namespace quorlen {

// The header a packet socket with PACKET_VNET_HDR puts before each frame
// (virtio_net_hdr): it tells where a checksum left to the hardware lies.
struct VnetHeader {
    uint8_t flags;
    uint8_t gsoType;
    uint16_t headerLength;
    uint16_t gsoSize;
    uint16_t checksumStart;
    uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;

// The receive ring mapped between the kernel and this process: frames
// from the wire are read from it with no system call. Its room goes to
// frames of a wire's size: 32 MB of 2 KB slots hold 16,384 frames, over
// 100 ms of 64-byte frames at 150,000 a second, so that a reading thread
// that waits for a core on a busy machine finds the frames that came
// meanwhile still there. A longer frame (a card's GRO or a sender's TSO merged it)
// lands cut in its slot and whole in the socket's queue (PACKET_COPY_THRESH),
// in the same order; that queue's room is counted in bytes (kLongFrameRoom).
// Blocks are a power of two in size (the kernel allocates them so). Where
// the kernel cannot give that much memory, a ring of 4 MB serves instead.
struct RingShape {
    uint32_t frameSize;
    uint32_t blockSize;
    uint32_t blocks;
    constexpr uint32_t framesPerBlock() const { return blockSize / frameSize; }
    constexpr uint32_t frames() const { return framesPerBlock() * blocks; }
};
constexpr RingShape kRing{2048, 1u << 22, 8};
constexpr RingShape kSmallRing{2048, 1u << 17, 32};
/// The socket queue's room for long frames: as many 64 KB frames as the
/// ring once held in 64 KB slots.
constexpr int kLongFrameRoom = 32 << 20;

struct Ring {
    uint8_t* base = nullptr;
    size_t size = 0;
    uint32_t frames = 0;
    uint32_t next = 0;
    RingShape shape = kRing;
};

/// The header of slot @p k of @p ring.
inline tpacket2_hdr* slotAt(const Ring& ring, uint32_t k)
{
    const uint32_t perBlock = ring.shape.framesPerBlock();
    return reinterpret_cast<tpacket2_hdr*>(ring.base + size_t(k / perBlock) * ring.shape.blockSize +
                                           size_t(k % perBlock) * ring.shape.frameSize);
}

bool mapRing(int fd, Ring& ring, std::string* error);
void unmapRing(Ring& ring);
/// A packet socket bound to the card with link index @p cardIndex, with
/// virtio-net headers, auxiliary data and the receive ring @p ring; -1 with
/// the reason in @p error.
int openRawSocket(int cardIndex, Ring& ring, std::string* error);

/// True when the frame carries a VLAN tag of its own: the kernel takes the
/// outer tag off before a packet socket sees the frame and reports it beside
/// it (@p tci when @p tciValid); a tag of VLAN 0 only gives a priority, the
/// frame belongs to the LAN. Any further tag stays in the frame.
bool vlanTagged(bool tciValid, uint16_t tci, const uint8_t* frame, size_t length);

/// Batched sends on the card's socket: frames wait here until the batch is
/// full or flushed, then leave with one sendmmsg.
constexpr int kSendBatch = 32;

struct SendSlot {
    VnetHeader vnet{};
    uint32_t length = 0;
    uint8_t frame[kMaxFrame];
};

void sendBatch(int fd, SendSlot* slots, int count);
bool sendWire(int fd, const uint8_t* frame, size_t length, const VnetHeader& vnet = {});

} // namespace quorlen
