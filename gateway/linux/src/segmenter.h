#pragma once
// Long frames (up to 64 KB, handed over for segmentation) and the frames a
// wire would carry for them: checksums left to the hardware finished, TCP
// and UDP frames cut into segments, a decided head's headers put back on
// the whole frame.

#include "packet_layer.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorlen {

/// Completes a checksum that the sender left to the hardware: the 16-bit
/// field at @p start + @p offset holds the pseudo-header sum, and the
/// checksum covers everything from @p start to the end of the frame. False
/// (frame unchanged) when the field lies outside the frame.
bool finishChecksum(uint8_t* frame, size_t length, size_t start, size_t offset);

/// Cuts a TCP/IPv4 frame that a card with TSO handed over whole (up to
/// 64 KB) into the frames its wire would have carried: each with the
/// headers, the next gsoSize bytes of data (fewer when a frame would exceed
/// kMaxFrame), its own IP id and sequence number, finished checksums; FIN and
/// PSH only on the last, CWR only on the first. A UDP/IPv4 frame of a sender
/// using UDP segmentation is cut into datagrams of gsoSize bytes likewise.
/// The first segment serves as the frame's head for the engine.
struct Segmenter {
    /// Room for the longest frame (IPv4 total length 65535).
    static constexpr size_t kRoom = 0xffff + kEthHeader;

    /// Takes a long frame (@p gsoType and @p gsoSize as the kernel's
    /// virtio-net header gives them); false, with nothing kept, when it is not
    /// a sound, unfragmented TCP/IPv4 (or, with UDP segmentation, UDP/IPv4)
    /// frame with data. @p frame may be room(): then nothing is copied.
    /// With @p inPlace the frame stays where it lies (the card's receive
    /// ring, writable: a head's headers are put on it there), which must
    /// then outlive the segmenter's use of it (forget()).
    bool start(const uint8_t* frame, size_t length, uint8_t gsoType, uint16_t gsoSize,
               uint32_t direction = kFromWire, bool inPlace = false);
    /// Takes a long frame that is not cut here (not IPv4): only kept, to
    /// leave as it came; count() is 0. False when it does not fit the room.
    bool keep(const uint8_t* frame, size_t length, uint32_t direction, bool inPlace = false);
    /// The next segment into @p b; false when none is left.
    bool next(PacketBuffer& b);
    /// Segment @p index (from 0) into @p b.
    void cut(uint32_t index, PacketBuffer& b) const;
    /// Puts the headers of @p head, which the engine decided and may have
    /// rewritten (addresses, ports), on the whole frame: its own lengths, IP
    /// id and TCP flags stay, the IP checksum is made again and the partial
    /// transport checksum (the pseudo-header sum that the receiving side
    /// finishes) follows the addresses. False, with the frame unchanged,
    /// when the head's header lengths differ from the frame's.
    bool takeHeaders(const PacketBuffer& head);
    /// Cutting starts again from the first segment.
    void restart()
    {
        offset = 0;
        index = 0;
        active = count() > 0;
    }
    /// How many segments the frame gives.
    uint32_t count() const { return mss ? (length - headers + mss - 1) / mss : 0; }
    /// The bytes of all segments on the wire, each with its headers.
    uint32_t wireLength() const { return count() * headers + (length - headers); }
    uint32_t segmentSize() const { return mss; }
    uint32_t headerLength() const { return headers; }
    uint32_t transportOffset() const { return tcpOffset; }
    bool isUdp() const { return udp_; }
    /// Where to read the next frame to; the frame taken by start when it was
    /// not taken in place.
    uint8_t* room();
    /// The frame taken by start or keep, wherever it lies.
    uint8_t* taken() const { return inPlace_ ? inPlace_ : frame.get(); }
    /// True while the frame taken lies outside the room.
    bool inPlace() const { return inPlace_ != nullptr; }
    /// Moves a frame taken in place into the room; false when there is no
    /// room.
    bool own();
    /// Drops a frame taken in place (its memory goes back to its owner):
    /// nothing is left to cut or send.
    void forget()
    {
        inPlace_ = nullptr;
        active = false;
        length = headers = tcpOffset = mss = offset = index = 0;
    }
    /// Exchanges the room with @p other, a buffer of kRoom bytes: a frame
    /// read there becomes the room's without a copy.
    void swapRoom(std::unique_ptr<uint8_t[]>& other) { frame.swap(other); }
    uint32_t wholeLength() const { return length; }
    uint32_t direction() const { return direction_; }

    bool active = false; ///< segments are being cut

private:
    /// Keeps the frame @p p of @p n bytes where it lies (@p inPlace) or in
    /// the room; false when there is no room.
    bool hold(const uint8_t* p, size_t n, bool inPlace);

    std::unique_ptr<uint8_t[]> frame;
    uint8_t* inPlace_ = nullptr; ///< the frame when it was taken in place
    uint32_t length = 0;
    uint32_t headers = 0;    ///< Ethernet, IP and TCP headers
    uint32_t tcpOffset = 0;
    uint32_t mss = 0;
    uint32_t offset = 0;     ///< data bytes already cut
    uint32_t index = 0;
    uint32_t direction_ = kFromWire;
    bool udp_ = false;       ///< UDP datagrams (UDP_SEGMENT), else TCP
};

} // namespace quorlen
