#include "frame.h"

namespace quorlen {

FrameKind parseFrame(uint8_t* frame, uint32_t length, FrameView& v)
{
    if (length < kEthHeader || length > kMaxFrame)
        return FrameKind::Malformed;
    if (frame[12] != 0x08 || frame[13] != 0x00)
        return FrameKind::NotIpv4;
    if (length < kEthHeader + 20)
        return FrameKind::Malformed;
    const uint8_t* ip = frame + kEthHeader;
    if ((ip[0] >> 4) != 4)
        return FrameKind::Malformed;
    const uint32_t ihl = (ip[0] & 0x0f) * 4u;
    const uint32_t total = (uint32_t(ip[2]) << 8) | ip[3];
    if (ihl < 20 || total < ihl || total + kEthHeader > length)
        return FrameKind::Malformed;
    // Every fragment is dropped, the first one too: the decision needs whole
    // transport headers and the port-based rules cannot see later fragments.
    if ((ip[6] & 0x3f) != 0 || ip[7] != 0)
        return FrameKind::Malformed;

    v.frame = frame;
    v.frameLength = length;
    v.ipHeaderLength = ihl;
    v.totalLength = total;
    v.protocol = ip[9];
    v.l4Offset = kEthHeader + ihl;
    v.l4Length = total - ihl;
    v.tcpHeaderLength = 0;

    switch (v.protocol) {
    case kProtoTcp: {
        if (v.l4Length < 20)
            return FrameKind::Malformed;
        const uint32_t doff = (v.l4()[12] >> 4) * 4u;
        if (doff < 20 || doff > v.l4Length)
            return FrameKind::Malformed;
        v.tcpHeaderLength = doff;
        break;
    }
    case kProtoUdp:
    case kProtoIcmp:
        if (v.l4Length < 8)
            return FrameKind::Malformed;
        break;
    case kProtoGre:
        if (v.l4Length < 4)
            return FrameKind::Malformed;
        break;
    default:
        break;
    }
    return FrameKind::Ipv4;
}

uint32_t checksumAdd(const uint8_t* data, size_t len, uint32_t sum32)
{
    // Sums native 32-bit words into 64 bits; the one's-complement sum is
    // independent of byte order as long as the result is stored natively.
    uint64_t sum = sum32;
    while (len >= 4) {
        sum += load32(data);
        data += 4;
        len -= 4;
    }
    if (len >= 2) {
        sum += load16(data);
        data += 2;
        len -= 2;
    }
    if (len == 1) {
        const uint8_t last[2] = {data[0], 0};
        sum += load16(last);
    }
    while (sum >> 32)
        sum = (sum & 0xffffffffu) + (sum >> 32);
    return static_cast<uint32_t>(sum);
}

uint16_t checksumFinish(uint32_t sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

void updateChecksums(FrameView& v)
{
    uint8_t* ip = v.ip();
    store16(ip + 10, 0);
    store16(ip + 10, checksumFinish(checksumAdd(ip, v.ipHeaderLength, 0)));

    uint8_t* l4 = v.l4();
    const auto pseudo = [&](uint8_t proto) {
        uint32_t s = checksumAdd(ip + 12, 8, 0);
        const uint8_t tail[4] = {0, proto, uint8_t(v.l4Length >> 8), uint8_t(v.l4Length)};
        return checksumAdd(tail, 4, s);
    };
    switch (v.protocol) {
    case kProtoTcp:
        store16(l4 + 16, 0);
        store16(l4 + 16, checksumFinish(checksumAdd(l4, v.l4Length, pseudo(kProtoTcp))));
        break;
    case kProtoUdp: {
        store16(l4 + 6, 0);
        uint16_t c = checksumFinish(checksumAdd(l4, v.l4Length, pseudo(kProtoUdp)));
        store16(l4 + 6, c == 0 ? 0xffff : c);
        break;
    }
    case kProtoIcmp:
        store16(l4 + 2, 0);
        store16(l4 + 2, checksumFinish(checksumAdd(l4, v.l4Length, 0)));
        break;
    default:
        break;
    }
}

} // namespace quorlen
