/*
 * Builds test frames field by field and checks their checksums with a word sum written here rather
 * than taken from the engine. buildFrame writes every header in big-endian order into a
 * zero-filled vector, then fills in the transport checksum and the IPv4 header checksum last, so
 * each sum sees its own checksum field as zero. checksumsValid sums each header again, stored
 * checksum included, and a right one folds to zero. The readers take fields at fixed offsets, and
 * packet and bytesOf copy a frame into a PacketBuffer and back.
 */
#include "frames.h"

#include <arpa/inet.h>
#include <cstring>

namespace qt {

// inet_pton's result is not checked, so text that does not parse leaves the zero-initialised
// address and gives 0.
uint32_t ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The address is handed to inet_ntop unchanged, so it must already be in network order, as ip
// returns it.
std::string ipText(uint32_t addressN)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a{addressN};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

namespace {

// Writes high byte first, so 0x1234 at offset 16 gives f[16] = 0x12, f[17] = 0x34.
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v)
{
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

uint16_t get16(const std::vector<uint8_t>& f, size_t at)
{
    return uint16_t((f[at] << 8) | f[at + 1]);
}

/// Plain one's-complement sum of big-endian words, byte by byte.
uint32_t wordSum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    // An odd last byte is taken as the high half of a word with a zero low half. The carry is
    // folded after each word, so the sum stays at 0xffff or below between steps; for example
    // 0xffff + 0x0001 gives 0x10000, which folds to 0x0001.
    for (size_t i = 0; i < n; i += 2) {
        uint32_t hi = p[i];
        uint32_t lo = i + 1 < n ? p[i + 1] : 0;
        sum += (hi << 8) | lo;
        while (sum > 0xffff)
            sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}

// Folds again first because pseudoSum adds the protocol and length after its own wordSum, so the
// sum reaching here can exceed 0xffff; the result is the one's complement.
uint16_t fold(uint32_t sum)
{
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum & 0xffff);
}

// Bytes 12 to 19 of the IPv4 header are the source and destination addresses; protocol and length
// are added as plain words, and the carries fold later in wordSum or fold.
uint32_t pseudoSum(const uint8_t* ipHeader, uint8_t proto, uint32_t length)
{
    uint32_t s = wordSum(ipHeader + 12, 8);
    s += proto;
    s += length;
    return s;
}

} // namespace

// Only TCP, UDP and ICMP get a transport header; for any other protocol, such as GRE, the payload
// follows the IPv4 header directly. Non-empty payloadText replaces the payload count.
std::vector<uint8_t> buildFrame(const FrameFields& s)
{
    const size_t ihl = s.ihlWords * 4u;
    size_t l4Header = 0;
    if (s.protocol == quorlen::kProtoTcp)
        l4Header = s.tcpWords * 4u;
    else if (s.protocol == quorlen::kProtoUdp || s.protocol == quorlen::kProtoIcmp)
        l4Header = 8;
    const size_t payload = s.payloadText.empty() ? s.payload : s.payloadText.size();
    const size_t total = ihl + l4Header + payload;
    // The vector starts zeroed, so IP and TCP options, the urgent pointer and every checksum field
    // are zero when the sums are taken.
    std::vector<uint8_t> f(14 + total, 0);
    std::memcpy(&f[0], s.dstMac.data(), 6);
    std::memcpy(&f[6], s.srcMac.data(), 6);
    put16(f, 12, s.etherType);
    uint8_t* iph = &f[14];
    iph[0] = uint8_t(0x40 | s.ihlWords);
    put16(f, 16, uint16_t(total));
    put16(f, 18, 0x1234);
    put16(f, 20, s.fragment);
    iph[8] = 64;
    iph[9] = s.protocol;
    // Addresses are copied as raw bytes because FrameFields already holds them in network order.
    std::memcpy(iph + 12, &s.src, 4);
    std::memcpy(iph + 16, &s.dst, 4);
    const size_t l4 = 14 + ihl;
    uint8_t* body = &f[l4 + l4Header];
    for (size_t i = 0; i < payload; ++i)
        body[i] = s.payloadText.empty() ? uint8_t('a' + i % 26) : uint8_t(s.payloadText[i]);

    // Transport header plus payload: for 20 + 20 + 100 bytes, total is 140 and l4Length is 120.
    const uint32_t l4Length = uint32_t(total - ihl);
    if (s.protocol == quorlen::kProtoTcp) {
        put16(f, l4, s.srcPort);
        put16(f, l4 + 2, s.dstPort);
        put16(f, l4 + 4, uint16_t(s.seq >> 16));
        put16(f, l4 + 6, uint16_t(s.seq));
        put16(f, l4 + 8, uint16_t(s.ack >> 16));
        put16(f, l4 + 10, uint16_t(s.ack));
        f[l4 + 12] = uint8_t(s.tcpWords << 4);
        f[l4 + 13] = s.tcpFlags;
        put16(f, l4 + 14, 65535);
        put16(f, l4 + 16, fold(wordSum(&f[l4], l4Length, pseudoSum(iph, 6, l4Length))));
    } else if (s.protocol == quorlen::kProtoUdp) {
        put16(f, l4, s.srcPort);
        put16(f, l4 + 2, s.dstPort);
        put16(f, l4 + 4, uint16_t(l4Length));
        uint16_t c = fold(wordSum(&f[l4], l4Length, pseudoSum(iph, 17, l4Length)));
        // A folded result of zero is written as 0xffff, since zero in the UDP field means no
        // checksum at all.
        put16(f, l4 + 6, c ? c : 0xffff);
    } else if (s.protocol == quorlen::kProtoIcmp) {
        // Type 8 with srcPort placed in the identifier word; ICMP is summed without a
        // pseudo-header.
        f[l4] = 8;
        put16(f, l4 + 4, s.srcPort);
        put16(f, l4 + 2, fold(wordSum(&f[l4], l4Length)));
    }
    // Summed last, so every IPv4 field is final and the checksum field at frame offset 24 is still
    // zero.
    put16(f, 24, fold(wordSum(iph, ihl)));
    // Padding is added after all sums, so it never enters them; a frameLength at or below the
    // built size is ignored.
    if (s.frameLength > f.size())
        f.resize(s.frameLength, 0);
    return f;
}

// Summing a header together with its correct checksum gives 0xffff, whose complement is 0, so each
// check compares fold against zero.
bool checksumsValid(const std::vector<uint8_t>& f)
{
    if (f.size() < 34)
        return false;
    const uint8_t* iph = &f[14];
    const size_t ihl = (iph[0] & 0x0f) * 4u;
    const size_t total = get16(f, 16);
    // The transport length comes from the total length field, not the frame size, so Ethernet
    // padding is left out of the sum.
    if (14 + total > f.size() || fold(wordSum(iph, ihl)) != 0)
        return false;
    const uint8_t* l4 = iph + ihl;
    const uint32_t len = uint32_t(total - ihl);
    switch (iph[9]) {
    case 6:
        return fold(wordSum(l4, len, pseudoSum(iph, 6, len))) == 0;
    case 17:
        // A stored UDP checksum of zero counts as invalid here, even if the data would otherwise
        // sum right.
        return get16(f, 14 + ihl + 6) != 0 && fold(wordSum(l4, len, pseudoSum(iph, 17, len))) == 0;
    case 1:
        return fold(wordSum(l4, len)) == 0;
    default:
        // For protocols without a transport checksum, only the IPv4 header checksum is checked.
        return true;
    }
}

// Offsets 26 and 30 assume a 14-byte Ethernet header; IPv4 options do not move the addresses.
uint32_t srcOf(const std::vector<uint8_t>& f) { uint32_t a; std::memcpy(&a, &f[26], 4); return a; }
uint32_t dstOf(const std::vector<uint8_t>& f) { uint32_t a; std::memcpy(&a, &f[30], 4); return a; }
// Ports are found after the IPv4 header length from its IHL field and read big-endian into host
// order.
uint16_t srcPortOf(const std::vector<uint8_t>& f) { return get16(f, 14 + (f[14] & 0x0f) * 4u); }
uint16_t dstPortOf(const std::vector<uint8_t>& f) { return get16(f, 14 + (f[14] & 0x0f) * 4u + 2); }

quorlen::PacketBuffer packet(const std::vector<uint8_t>& frame, uint32_t direction)
{
    quorlen::PacketBuffer p;
    std::memcpy(p.frame, frame.data(), frame.size());
    p.length = uint32_t(frame.size());
    p.direction = direction;
    return p;
}

// Copies only the first length bytes, so a decision that changed the frame's length shows in the
// result.
std::vector<uint8_t> bytesOf(const quorlen::PacketBuffer& p)
{
    return std::vector<uint8_t>(p.frame, p.frame + p.length);
}

} // namespace qt
