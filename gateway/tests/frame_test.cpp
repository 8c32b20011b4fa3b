// Header checks and checksums.

#include "frames.h"

#include <gtest/gtest.h>

using namespace quorlen;
using qt::FrameFields;

namespace {

// Only the addresses are set; everything else keeps the FrameFields defaults: TCP with PSH ACK, DF
// set, ports 40000 to 80, no payload.
FrameFields tcpFields()
{
    FrameFields s;
    s.src = qt::ip("192.168.1.50");
    s.dst = qt::ip("93.184.216.34");
    return s;
}

// Takes the frame by value so parseFrame works on a copy; the view it fills is dropped and only
// the kind is returned.
FrameKind kindOf(std::vector<uint8_t> f)
{
    FrameView v;
    return parseFrame(f.data(), uint32_t(f.size()), v);
}

} // namespace

TEST(FrameChecks, TableOfHeaders)
{
    using Bytes = std::vector<uint8_t>;
    // Each case changes the fields before building or the built bytes after, because some broken
    // headers cannot be described through FrameFields.
    struct Case {
        const char* name;
        std::function<void(FrameFields&)> edit;
        std::function<void(Bytes&)> bytes;
        FrameKind expected;
    };
    const auto none = [](auto&) {};
    // Writes big-endian, as in the frame's headers.
    const auto set16 = [](Bytes& f, size_t at, uint16_t v) {
        f[at] = uint8_t(v >> 8);
        f[at + 1] = uint8_t(v);
    };
    // Byte 14 holds version and IHL, bytes 16 and 17 the total length, and byte 34 + 12 the TCP
    // data offset behind a 20-byte IPv4 header. f.size() - 13 is one byte more than the datagram,
    // 0x4f claims a 60-byte header in a 40-byte datagram, 0x60 claims 24 TCP bytes where only 20
    // remain, and total 30 leaves 10 bytes of TCP header. Any set MF flag or non-zero offset makes
    // a fragment, while the default DF alone does not.
    const std::vector<Case> cases = {
        {"plain TCP", none, none, FrameKind::Ipv4},
        {"ARP", [](FrameFields& s) { s.etherType = 0x0806; }, none, FrameKind::NotIpv4},
        {"IPv6", [](FrameFields& s) { s.etherType = 0x86dd; }, none, FrameKind::NotIpv4},
        {"first fragment (more fragments)", [](FrameFields& s) { s.fragment = 0x2000; }, none, FrameKind::Malformed},
        {"later fragment", [](FrameFields& s) { s.fragment = 0x00b9; }, none, FrameKind::Malformed},
        {"last fragment", [](FrameFields& s) { s.fragment = 0x0001; }, none, FrameKind::Malformed},
        {"total length beyond frame", none, [&](Bytes& f) { set16(f, 16, uint16_t(f.size() - 13)); }, FrameKind::Malformed},
        {"total length below header", none, [&](Bytes& f) { set16(f, 16, 19); }, FrameKind::Malformed},
        {"IHL below 5", none, [](Bytes& f) { f[14] = 0x44; }, FrameKind::Malformed},
        {"IHL beyond total", none, [](Bytes& f) { f[14] = 0x4f; }, FrameKind::Malformed},
        {"version 6 in an IPv4 frame", none, [](Bytes& f) { f[14] = 0x65; }, FrameKind::Malformed},
        {"TCP data offset below 5", none, [](Bytes& f) { f[34 + 12] = 0x40; }, FrameKind::Malformed},
        {"TCP data offset beyond total", none, [](Bytes& f) { f[34 + 12] = 0x60; }, FrameKind::Malformed},
        {"TCP with options", [](FrameFields& s) { s.tcpWords = 8; }, none, FrameKind::Ipv4},
        {"IP options", [](FrameFields& s) { s.ihlWords = 7; }, none, FrameKind::Ipv4},
        {"truncated TCP header", none, [&](Bytes& f) { set16(f, 16, 30); }, FrameKind::Malformed},
        {"frame shorter than IPv4 header", none, [](Bytes& f) { f.resize(30); }, FrameKind::Malformed},
        {"frame shorter than Ethernet header", none, [](Bytes& f) { f.resize(10); }, FrameKind::Malformed},
        {"frame over 1514 bytes", none, [](Bytes& f) { f.resize(1515); }, FrameKind::Malformed},
        {"Ethernet padding", none, [](Bytes& f) { f.resize(f.size() + 6); }, FrameKind::Ipv4},
    };
    // Each case starts from the same fields, so the edits never carry over between cases.
    for (const auto& c : cases) {
        FrameFields s = tcpFields();
        c.edit(s);
        auto f = qt::buildFrame(s);
        c.bytes(f);
        EXPECT_EQ(kindOf(f), c.expected) << c.name;
    }
}

TEST(FrameChecks, MinimalTransportHeaders)
{
    // buildFrame gives GRE no transport header, so its frame is only 34 bytes and the resize pads
    // it with zeros; the total length is then cut to 23, leaving 3 transport bytes.
    for (uint8_t proto : {kProtoUdp, kProtoIcmp, kProtoGre}) {
        FrameFields s = tcpFields();
        s.protocol = proto;
        auto f = qt::buildFrame(s);
        // Shrink the datagram to 20 + 3 bytes: no room for any of the headers.
        f.resize(14 + 23);
        f[16] = 0;
        f[17] = 23;
        EXPECT_EQ(kindOf(f), FrameKind::Malformed) << int(proto);
    }
}

// Sizes traced: TCP 20 + 20 + 1459 = 1499 gives a 1513-byte frame, and 1460 gives exactly 1514;
// UDP 20 + 8 + 1471 also gives 1513, and 1472 gives 1514; the short cases are padded out to 60.
TEST(Checksums, RecomputedAtOddAndFullLengthsWithoutWritingPastTheDatagram)
{
    struct Case {
        uint8_t proto;
        size_t payload;
        size_t frameLength; // with Ethernet padding behind the datagram
    };
    // 1513: odd transport length filling the frame to one byte below the
    // buffer; 1514 with 1 byte of padding; 1514 exact; short padded frames.
    const Case cases[] = {
        {kProtoTcp, 1459, 0},   {kProtoTcp, 1459, 1514}, {kProtoTcp, 1460, 0},
        {kProtoUdp, 1471, 0},   {kProtoUdp, 1472, 0},    {kProtoUdp, 1, 60},
        {kProtoIcmp, 1471, 0},  {kProtoIcmp, 3, 60},     {kProtoTcp, 0, 60},
    };
    for (const auto& c : cases) {
        FrameFields s = tcpFields();
        s.protocol = c.proto;
        s.payload = c.payload;
        s.frameLength = c.frameLength;
        auto f = qt::buildFrame(s);
        ASSERT_LE(f.size(), 1514u);
        // The datagram's end comes from its total length field, so padding bytes are counted after
        // it.
        const size_t datagramEnd = 14 + ((f[16] << 8) | f[17]);
        // The padding is filled with 0xab so that any write into it shows, and so do sums that
        // wrongly include it.
        for (size_t i = datagramEnd; i < f.size(); ++i)
            f[i] = 0xab;
        auto p = qt::packet(f, kFromWire);
        FrameView v;
        ASSERT_EQ(parseFrame(p.frame, p.length, v), FrameKind::Ipv4);
        v.setDst(qt::ip("10.9.8.7"));
        // ICMP has no ports, so for it only the destination address changes.
        if (v.hasPorts())
            v.setDstPort(netPort(8080));
        updateChecksums(v);
        auto out = qt::bytesOf(p);
        EXPECT_TRUE(qt::checksumsValid(out)) << int(c.proto) << "/" << c.payload;
        for (size_t i = datagramEnd; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xab) << "padding byte " << i << " overwritten";
        // The same frame built from scratch carries the same checksums.
        s.dst = qt::ip("10.9.8.7");
        if (v.hasPorts())
            s.dstPort = 8080;
        auto expected = qt::buildFrame(s);
        // Only the datagram bytes are compared, because the rebuilt frame is padded with zeros
        // where out keeps 0xab.
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + long(datagramEnd), out.begin()));
    }
}

// Searches the 65536 two-byte payloads for one whose UDP sum comes out as zero; updateChecksums
// must then store 0xffff, which checksumsValid accepts where it would reject a zero.
TEST(Checksums, UdpZeroIsSentAsAllOnes)
{
    // Search a payload byte that makes the UDP sum come out as zero.
    for (int b = 0; b < 65536; ++b) {
        FrameFields s = tcpFields();
        s.protocol = kProtoUdp;
        s.payloadText = std::string{char(b >> 8), char(b & 0xff)};
        auto f = qt::buildFrame(s);
        auto p = qt::packet(f, kFromWire);
        FrameView v;
        ASSERT_EQ(parseFrame(p.frame, p.length, v), FrameKind::Ipv4);
        updateChecksums(v);
        if (load16(v.l4() + 6) == 0xffff) {
            EXPECT_TRUE(qt::checksumsValid(qt::bytesOf(p)));
            return;
        }
    }
    // Reached only if no two-byte payload gives a zero sum.
    FAIL() << "no payload gives a zero UDP sum";
}
