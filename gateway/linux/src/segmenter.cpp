/*
 * Splits one large IPv4 TCP or UDP frame, given a GSO type and size, into wire-sized frames, one
 * per call of next, fixing lengths, IP ids, sequence numbers, flags and checksums in each. start
 * checks the frame, then either copies it into a lazily allocated buffer of kRoom bytes or works
 * on the caller's bytes in place until own copies them; keep holds a frame to pass on unsplit.
 * takeHeaders swaps new Ethernet, IP and transport headers into the held frame before the
 * remaining segments are cut. finishChecksum completes a checksum field over the bytes from a
 * start offset to the frame's end.
 */
#include "segmenter.h"

#include "frame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <new>

namespace quorlen {

// Expects the field to hold the pseudo-header sum already, as cut leaves it, so summing the field
// and data gives the final checksum; returns false without writing when the field would not fit
// after start.
bool finishChecksum(uint8_t* frame, size_t length, size_t start, size_t offset)
{
    if (start > length || offset + 2 > length - start)
        return false;
    // The one's complement sum does not depend on byte order: add the data
    // eight bytes at a time in the machine's order (end-around carry), fold,
    // and turn the result into network order at the end.
    uint64_t sum = 0;
    const uint8_t* p = frame + start;
    size_t n = length - start;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        sum += v;
        sum += sum < v;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n); // an odd last byte counts as padded with zero
    sum += tail;
    sum += sum < tail;
    // Each fold can leave a new carry, hence the repeats: two folds bring 64 bits to 32, three
    // bring 32 to 16.
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    // The sum was taken in machine byte order; ntohs turns its complement into the value whose
    // high byte is the first byte written.
    uint16_t value = static_cast<uint16_t>(ntohs(static_cast<uint16_t>(~sum & 0xffff)));
    // Zero means "no checksum" to UDP; all ones is the same sum.
    if (value == 0)
        value = 0xffff;
    frame[start + offset] = static_cast<uint8_t>(value >> 8);
    frame[start + offset + 1] = static_cast<uint8_t>(value);
    return true;
}

namespace {

/// Complemented RFC 1071 sum of @p n bytes (n even) plus @p sum.
uint16_t foldedSum(const uint8_t* p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

/// Sum of the 16-bit words of @p n bytes (n even), folded.
uint32_t wordSum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoUdpL4 = 5; // UDP datagrams cut at gsoSize (UDP_SEGMENT)
// A flag bit that may come with the TCP type; start masks it off for TCP, while UDP must match
// exactly.
constexpr uint8_t kGsoEcn = 0x80;

} // namespace

// Accepts only an unfragmented IPv4 TCP or UDP frame whose IP total length equals n exactly, with
// at most 65535 bytes of IP and at least one payload byte after the headers; on refusal active
// stays false.
bool Segmenter::start(const uint8_t* p, size_t n, uint8_t gsoType, uint16_t gsoSize, uint32_t direction,
                      bool inPlace)
{
    active = false;
    inPlace_ = nullptr;
    direction_ = direction;
    const uint8_t kind = gsoType & ~kGsoEcn;
    const bool udp = gsoType == kGsoUdpL4;
    if ((kind != kGsoTcpV4 && !udp) || gsoSize == 0 || n > 0xffff + kEthHeader || n < kEthHeader + 28 ||
        p[12] != 0x08 || p[13] != 0x00)
        return false;
    const uint8_t* ip = p + kEthHeader;
    const uint32_t ihl = (ip[0] & 0x0f) * 4u;
    const uint32_t total = static_cast<uint32_t>(ip[2]) << 8 | ip[3];
    // The 0x3fff mask covers the more-fragments bit and the fragment offset, leaving DF free, so
    // any fragment is refused.
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != (udp ? kProtoUdp : kProtoTcp) ||
        (load16(ip + 6) & htons(0x3fff)) != 0 || total != n - kEthHeader || kEthHeader + ihl + (udp ? 8 : 20) > n)
        return false;
    const uint32_t tcp = kEthHeader + ihl;
    const uint32_t doff = udp ? 8 : (p[tcp + 12] >> 4) * 4u;
    if (doff < 8 || (!udp && doff < 20) || tcp + doff >= n || tcp + doff >= kMaxFrame)
        return false;
    udp_ = udp;
    if (!hold(p, n, inPlace))
        return false;
    length = static_cast<uint32_t>(n);
    tcpOffset = tcp;
    headers = tcp + doff;
    // A segment's payload is at most gsoSize and small enough that headers plus payload never pass
    // kMaxFrame.
    mss = std::min<uint32_t>(gsoSize, kMaxFrame - headers);
    offset = 0;
    index = 0;
    active = true;
    return true;
}

// Holds a frame of up to kRoom bytes to hand on whole; the cutting fields are zeroed and active
// stays false, so next yields nothing for it.
bool Segmenter::keep(const uint8_t* p, size_t n, uint32_t direction, bool inPlace)
{
    active = false;
    inPlace_ = nullptr;
    if (n > kRoom || !hold(p, n, inPlace))
        return false;
    length = static_cast<uint32_t>(n);
    headers = tcpOffset = mss = offset = index = 0;
    udp_ = false;
    direction_ = direction;
    return true;
}

// Allocates once, on first need, without throwing; a null result makes hold and own fail.
uint8_t* Segmenter::room()
{
    if (!frame)
        frame.reset(new (std::nothrow) uint8_t[kRoom]);
    return frame.get();
}

// In place, only the caller's pointer is kept, so those bytes must stay valid and unchanged until
// own copies them or cutting ends; otherwise the frame is copied, unless p already is the buffer.
bool Segmenter::hold(const uint8_t* p, size_t n, bool inPlace)
{
    if (inPlace) {
        inPlace_ = const_cast<uint8_t*>(p);
        return true;
    }
    uint8_t* to = room();
    if (!to)
        return false;
    if (p != to)
        std::memcpy(to, p, n);
    return true;
}

// Copies a frame held in place into the owned buffer so the caller may reuse its bytes; does
// nothing when the frame is already owned.
bool Segmenter::own()
{
    if (!inPlace_)
        return true;
    uint8_t* to = room();
    if (!to)
        return false;
    std::memcpy(to, inPlace_, length);
    inPlace_ = nullptr;
    return true;
}

// Writes segment index into b and advances; active drops as the last segment is handed out, and
// every call after that returns false.
bool Segmenter::next(PacketBuffer& b)
{
    if (!active || index >= count()) {
        active = false;
        return false;
    }
    cut(index, b);
    offset += b.length - headers;
    ++index;
    if (index >= count())
        active = false;
    return true;
}

// Example: 3000 payload bytes with mss 1448 give segments of 1448, 1448 and 104 bytes; segment 2
// starts at byte 2896, so its sequence number is the original's plus 2896 and its IP id the
// original's plus 2.
void Segmenter::cut(uint32_t k, PacketBuffer& b) const
{
    const uint32_t data = length - headers;
    const uint32_t at = k * mss;
    const uint32_t n = std::min(mss, data - at);
    const bool last = at + n >= data;
    const uint8_t* f = taken();
    std::memcpy(b.frame, f, headers);
    std::memcpy(b.frame + headers, f + headers + at, n);
    uint8_t* ip = b.frame + kEthHeader;
    store16(ip + 2, htons(static_cast<uint16_t>(headers - kEthHeader + n)));
    store16(ip + 4, htons(static_cast<uint16_t>(ntohs(load16(f + kEthHeader + 4)) + k)));
    uint8_t* tcp = b.frame + tcpOffset;
    if (udp_) {
        store16(tcp + 4, htons(static_cast<uint16_t>(8 + n)));
    } else {
        store32(tcp + 4, htonl(ntohl(load32(f + tcpOffset + 4)) + at));
        // FIN and PSH stay only on the last segment, and CWR only on the first, so each flag is
        // seen once.
        if (!last)
            tcp[13] &= static_cast<uint8_t>(~0x09); // FIN, PSH
        if (k > 0)
            tcp[13] &= static_cast<uint8_t>(~0x80); // CWR
    }
    b.length = headers + n;
    b.direction = direction_;
    b.flags = 0;
    b.segments = 1;
    b.wireLength = 0;
    // IP header checksum, then the TCP checksum over the pseudo-header and
    // the segment, as a card would have finished it.
    const uint32_t ihl = tcpOffset - kEthHeader;
    store16(ip + 10, 0);
    store16(ip + 10, htons(foldedSum(ip, ihl, 0)));
    // The pseudo-header sum covers the two addresses, the protocol and the transport length; it
    // goes folded but not complemented into the checksum field, which finishChecksum then sums
    // over together with the segment.
    uint32_t pseudo = 0;
    for (int i = 12; i < 20; i += 2)
        pseudo += static_cast<uint32_t>(ip[i]) << 8 | ip[i + 1];
    pseudo += (udp_ ? kProtoUdp : kProtoTcp) + (b.length - tcpOffset);
    pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    const size_t field = udp_ ? 6 : 16;
    store16(tcp + field, htons(static_cast<uint16_t>(pseudo)));
    finishChecksum(b.frame, b.length, tcpOffset, field);
}

// Needs at least two segments and a head frame whose IP and transport header lengths match the
// held ones. The held total length, IP id and UDP length or TCP offset and flags are kept, so cut
// still derives each segment's values from them.
bool Segmenter::takeHeaders(const PacketBuffer& head)
{
    if (count() < 2)
        return false;
    const uint8_t* h = head.frame;
    if (head.length < headers || h[12] != 0x08 || h[13] != 0x00 ||
        kEthHeader + (h[kEthHeader] & 0x0f) * 4u != tcpOffset ||
        (!udp_ && tcpOffset + (h[tcpOffset + 12] >> 4) * 4u != headers))
        return false;
    uint8_t* f = taken();
    uint8_t* ip = f + kEthHeader;
    const uint32_t l4 = tcpOffset;
    const uint32_t field = l4 + (udp_ ? 6 : 16);
    const uint32_t kept = l4 + (udp_ ? 4 : 12); // UDP length, or TCP data offset and flags
    uint8_t totalAndId[4], lengthOrFlags[2];
    std::memcpy(totalAndId, ip + 2, 4);
    std::memcpy(lengthOrFlags, f + kept, 2);
    const uint32_t before = wordSum(ip + 12, 8);
    // The field's present value is taken as it stands; adding 0xffff - before is the one's
    // complement way of subtracting the old address sum.
    const uint32_t partial = static_cast<uint32_t>(f[field]) << 8 | f[field + 1];
    std::memcpy(f, h, headers);
    std::memcpy(ip + 2, totalAndId, 4);
    std::memcpy(f + kept, lengthOrFlags, 2);
    // One's complement: the new addresses added, the old ones taken away.
    uint32_t sum = partial + wordSum(ip + 12, 8) + (0xffff - before);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    f[field] = static_cast<uint8_t>(sum >> 8);
    f[field + 1] = static_cast<uint8_t>(sum);
    // The IP checksum is recomputed whole, since the header now mixes the new addresses with the
    // kept length and id.
    store16(ip + 10, 0);
    store16(ip + 10, htons(foldedSum(ip, l4 - kEthHeader, 0)));
    return true;
}

} // namespace quorlen
