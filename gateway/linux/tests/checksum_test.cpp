// Finishing checksums that a sender left to its card's hardware, and cutting
// the long TCP frames of a card with TSO into wire-sized segments.

#include "device.h"
#include "linux_layer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quorlen {
namespace {

uint32_t sum16(const std::vector<uint8_t>& f, size_t from, size_t to)
{
    uint32_t s = 0;
    for (size_t i = from; i < to; ++i)
        s += (i - from) % 2 == 0 ? uint32_t(f[i]) << 8 : f[i];
    return s;
}

uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

/// An IPv4 frame with a transport header at 34 whose checksum field holds
/// the pseudo-header sum, as a sender with checksum offload leaves it.
std::vector<uint8_t> partialFrame(uint8_t proto, size_t payload, uint8_t fill)
{
    const size_t l4 = (proto == 6 ? 20 : 8) + payload;
    std::vector<uint8_t> f(34 + l4, fill);
    f[12] = 0x08, f[13] = 0x00, f[14] = 0x45, f[23] = proto;
    const uint8_t src[4] = {10, 77, 0, 2}, dst[4] = {10, 77, 0, 1};
    std::copy(src, src + 4, f.begin() + 26);
    std::copy(dst, dst + 4, f.begin() + 30);
    const size_t field = 34 + (proto == 6 ? 16 : 6);
    f[field] = f[field + 1] = 0;
    const uint16_t pseudo = fold(sum16(f, 26, 34) + proto + uint32_t(l4));
    f[field] = uint8_t(pseudo >> 8), f[field + 1] = uint8_t(pseudo);
    return f;
}

TEST(FinishChecksum, CompletesTcpAndUdpOfAnyLength)
{
    struct Case {
        uint8_t proto;
        size_t payload;
        uint8_t fill;
    } cases[] = {{6, 0, 0x00}, {6, 1, 0xab}, {6, 1460, 0x5a}, {17, 0, 0x00}, {17, 3, 0xff}, {17, 1471, 0x11}};
    for (const auto& c : cases) {
        auto f = partialFrame(c.proto, c.payload, c.fill);
        ASSERT_TRUE(finishChecksum(f.data(), f.size(), 34, c.proto == 6 ? 16 : 6));
        const size_t l4 = f.size() - 34;
        // A whole checksum sums to all ones over pseudo-header and segment.
        EXPECT_EQ(fold(sum16(f, 26, 34) + c.proto + uint32_t(l4) + sum16(f, 34, f.size())), 0xffff)
            << int(c.proto) << " payload " << c.payload;
    }
}

TEST(FinishChecksum, ComputedZeroIsSentAsAllOnes)
{
    // A segment whose data sums to all ones: its checksum computes to zero,
    // which UDP would read as "no checksum".
    std::vector<uint8_t> f = {0xff, 0xff, 0x00, 0x00};
    ASSERT_TRUE(finishChecksum(f.data(), f.size(), 0, 2));
    EXPECT_EQ(f[2], 0xff);
    EXPECT_EQ(f[3], 0xff);
}

TEST(FinishChecksum, FieldOutsideTheFrameChangesNothing)
{
    auto f = partialFrame(17, 4, 0x22);
    const auto before = f;
    EXPECT_FALSE(finishChecksum(f.data(), f.size(), f.size() - 1, 0));
    EXPECT_FALSE(finishChecksum(f.data(), f.size(), f.size() + 10, 0));
    EXPECT_FALSE(finishChecksum(f.data(), f.size(), 34, 0xfffe));
    EXPECT_EQ(f, before);
}

/// A TCP/IPv4 frame of @p payload data bytes as a card with TSO hands it
/// over: total length over the whole, checksum left to the hardware.
std::vector<uint8_t> longTcpFrame(size_t payload, uint8_t flags, size_t options = 0)
{
    const size_t tcpHeader = 20 + options;
    std::vector<uint8_t> f(34 + tcpHeader + payload);
    for (size_t i = 0; i < payload; ++i)
        f[34 + tcpHeader + i] = uint8_t(i * 7 + i / 251);
    f[12] = 0x08, f[13] = 0x00, f[14] = 0x45;
    const size_t total = f.size() - 14;
    f[16] = uint8_t(total >> 8), f[17] = uint8_t(total);
    f[18] = 0x12, f[19] = 0x34, f[20] = 0x40, f[22] = 64, f[23] = 6; // id, DF, TTL, TCP
    const uint8_t src[4] = {10, 77, 0, 11}, dst[4] = {10, 88, 0, 2};
    std::copy(src, src + 4, f.begin() + 26);
    std::copy(dst, dst + 4, f.begin() + 30);
    f[34] = 0xa0, f[35] = 0x01, f[36] = 0x00, f[37] = 0x50;           // ports
    f[38] = 0xff, f[39] = 0xff, f[40] = 0xff, f[41] = 0x00;           // sequence near the wrap
    f[46] = uint8_t(tcpHeader / 4 << 4), f[47] = flags;
    for (size_t i = 0; i < options; ++i)
        f[54 + i] = 1; // NOP
    return f;
}

TEST(Segmenter, CutsALongFrameIntoWholeWireFrames)
{
    struct Case {
        size_t payload;
        uint16_t mss;
        size_t options;
        uint8_t flags;
    } cases[] = {{64000, 1448, 12, 0x19 /* FIN PSH ACK */}, {2897, 1448, 12, 0x98 /* CWR PSH ACK */},
                 {3000, 1460, 0, 0x10}, {5000, 9000, 0, 0x18 /* jumbo MSS: cut to what a frame holds */},
                 {1461, 1460, 0, 0x10}};
    for (const auto& c : cases) {
        const auto f = longTcpFrame(c.payload, c.flags, c.options);
        Segmenter s;
        ASSERT_TRUE(s.start(f.data(), f.size(), 1, c.mss));
        const size_t headers = 54 + c.options;
        const size_t mss = std::min<size_t>(c.mss, kMaxFrame - headers);
        std::vector<uint8_t> data;
        PacketBuffer b;
        size_t count = 0;
        uint32_t expectSeq = 0xffffff00;
        while (s.next(b)) {
            std::vector<uint8_t> g(b.frame, b.frame + b.length);
            const bool last = data.size() + (g.size() - headers) == c.payload;
            EXPECT_LE(g.size(), kMaxFrame);
            EXPECT_TRUE(last || g.size() - headers == mss) << "payload " << c.payload;
            EXPECT_EQ(size_t(g[16] << 8 | g[17]), g.size() - 14);
            EXPECT_EQ(size_t(g[18] << 8 | g[19]), 0x1234 + count);
            EXPECT_EQ(fold(sum16(g, 14, 34)), 0xffff) << "IP header checksum";
            EXPECT_EQ(fold(sum16(g, 26, 34) + 6 + uint32_t(g.size() - 34) + sum16(g, 34, g.size())), 0xffff)
                << "TCP checksum of segment " << count;
            const uint32_t seq = uint32_t(g[38]) << 24 | g[39] << 16 | g[40] << 8 | g[41];
            EXPECT_EQ(seq, expectSeq);
            expectSeq += uint32_t(g.size() - headers);
            const uint8_t flags = g[47];
            EXPECT_EQ(flags & 0x09, last ? c.flags & 0x09 : 0) << "FIN and PSH only on the last";
            EXPECT_EQ(flags & 0x80, count == 0 ? c.flags & 0x80 : 0) << "CWR only on the first";
            EXPECT_TRUE(std::equal(g.begin() + 54, g.begin() + headers, f.begin() + 54)) << "options kept";
            data.insert(data.end(), g.begin() + headers, g.end());
            ++count;
        }
        EXPECT_EQ(count, (c.payload + mss - 1) / mss);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + headers, f.end())) << "data in order";
        EXPECT_EQ(data.size(), c.payload);
    }
}

TEST(Segmenter, CutsALongUdpFrameIntoDatagrams)
{
    // A sender using UDP segmentation: 4000 bytes in datagrams of 1472.
    auto f = longTcpFrame(4000 + 12, 0); // 20 bytes of TCP header become 8 of UDP and 12 of data
    f[23] = 17;
    f[38] = 0x0f, f[39] = 0xa0; // UDP length: the whole, as the sender leaves it
    Segmenter s;
    ASSERT_FALSE(s.start(f.data(), f.size(), 1 /* TCP */, 1472));
    ASSERT_TRUE(s.start(f.data(), f.size(), 5, 1472));
    PacketBuffer b;
    std::vector<uint8_t> data;
    size_t count = 0;
    while (s.next(b)) {
        std::vector<uint8_t> g(b.frame, b.frame + b.length);
        EXPECT_LE(g.size(), kMaxFrame);
        EXPECT_EQ(size_t(g[16] << 8 | g[17]), g.size() - 14);
        EXPECT_EQ(size_t(g[38] << 8 | g[39]), g.size() - 34) << "UDP length of datagram " << count;
        EXPECT_EQ(fold(sum16(g, 14, 34)), 0xffff);
        EXPECT_EQ(fold(sum16(g, 26, 34) + 17 + uint32_t(g.size() - 34) + sum16(g, 34, g.size())), 0xffff)
            << "UDP checksum of datagram " << count;
        data.insert(data.end(), g.begin() + 42, g.end());
        ++count;
    }
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), f.begin() + 42, f.end()));
    EXPECT_EQ(data.size(), f.size() - 42);
}

TEST(Segmenter, RefusesWhatItCannotCutSoundly)
{
    const auto good = longTcpFrame(3000, 0x10);
    auto changed = [&](auto edit) {
        auto f = good;
        edit(f);
        return f;
    };
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"UDP", changed([](auto& f) { f[23] = 17; })},
        {"fragment", changed([](auto& f) { f[20] = 0x20; })},
        {"total length short", changed([](auto& f) { f[17] -= 1; })},
        {"header length 4 words", changed([](auto& f) { f[14] = 0x44; })},
        {"IPv6 EtherType", changed([](auto& f) { f[12] = 0x86, f[13] = 0xdd; })},
        {"data offset 4", changed([](auto& f) { f[46] = 0x40; })},
        {"headers only", longTcpFrame(0, 0x10, 40)},
    };
    Segmenter s;
    for (const auto& [name, f] : cases)
        EXPECT_FALSE(s.start(f.data(), f.size(), 1, 1448)) << name;
    EXPECT_FALSE(s.start(good.data(), good.size(), 3 /* UDP fragmentation */, 1448));
    EXPECT_FALSE(s.start(good.data(), good.size(), 5 /* UDP segments of a TCP frame */, 1448));
    EXPECT_FALSE(s.start(good.data(), good.size(), 1, 0));
    EXPECT_TRUE(s.start(good.data(), good.size(), 0x81 /* TCP with ECN */, 1448));
}

TEST(Segmenter, TheWholeFrameTakesTheHeadersTheEngineRewrote)
{
    // As a sender's stack leaves a frame to be segmented: the checksum field
    // holds the pseudo-header sum over the whole TCP length, not complemented.
    auto f = longTcpFrame(20000, 0x19 /* FIN PSH ACK */, 12);
    const uint32_t tcpLength = uint32_t(f.size() - 34);
    const uint32_t pseudo = fold(sum16(f, 26, 34) + 6 + tcpLength);
    f[50] = uint8_t(pseudo >> 8), f[51] = uint8_t(pseudo);
    Segmenter s;
    ASSERT_TRUE(s.start(f.data(), f.size(), 1, 1448));
    PacketBuffer head;
    s.cut(0, head);
    // The engine translated the source and left the head's own checksum
    // as it liked.
    const uint8_t src[4] = {192, 0, 2, 77};
    std::copy(src, src + 4, head.frame + 26);
    head.frame[34] = 0x27, head.frame[35] = 0x10;
    head.frame[50] = 0xde, head.frame[51] = 0xad;
    ASSERT_TRUE(s.takeHeaders(head));

    std::vector<uint8_t> g(s.room(), s.room() + s.wholeLength());
    ASSERT_EQ(g.size(), f.size());
    EXPECT_EQ(size_t(g[16] << 8 | g[17]), g.size() - 14) << "the whole frame's length";
    EXPECT_EQ(g[18] << 8 | g[19], 0x1234) << "its IP id";
    EXPECT_EQ(g[47], 0x19) << "its flags";
    EXPECT_TRUE(std::equal(src, src + 4, g.begin() + 26));
    EXPECT_EQ(g[34] << 8 | g[35], 0x2710);
    EXPECT_EQ(fold(sum16(g, 14, 34)), 0xffff) << "IP header checksum";
    EXPECT_TRUE(std::equal(g.begin() + 66, g.end(), f.begin() + 66)) << "data unchanged";
    // What the receiving card computes from the field: a sound checksum for
    // the new addresses.
    ASSERT_TRUE(finishChecksum(g.data(), g.size(), 34, 16));
    EXPECT_EQ(fold(sum16(g, 26, 34) + 6 + tcpLength + sum16(g, 34, g.size())), 0xffff);

    // A head whose header length changed is not this frame's.
    ASSERT_TRUE(s.start(f.data(), f.size(), 1, 1448));
    s.cut(0, head);
    head.frame[46] = 0x50;
    EXPECT_FALSE(s.takeHeaders(head));
    EXPECT_TRUE(std::equal(f.begin(), f.end(), s.room()));
}

TEST(CpuMask, GroupsOfThirtyTwoCoresHighestFirst)
{
    const std::pair<unsigned, const char*> cases[] = {
        {0, "1"}, {1, "1"}, {8, "ff"}, {31, "7fffffff"}, {32, "ffffffff"}, {33, "1,ffffffff"},
        {64, "ffffffff,ffffffff"}, {70, "3f,ffffffff,ffffffff"}};
    for (const auto& [cpus, mask] : cases)
        EXPECT_EQ(device::cpuMask(cpus), mask) << cpus << " cores";
}

TEST(Segmenter, MutatedFramesNeverGiveAnOversizedOrShortSegment)
{
    std::mt19937 random(29);
    const auto base = longTcpFrame(20000, 0x18, 12);
    PacketBuffer b;
    for (int round = 0; round < 20000; ++round) {
        auto f = base;
        f.resize(std::uniform_int_distribution<size_t>(14, f.size())(random));
        const int flips = std::uniform_int_distribution<int>(1, 6)(random);
        for (int i = 0; i < flips; ++i)
            f[std::uniform_int_distribution<size_t>(0, std::min<size_t>(f.size() - 1, 80))(random)] ^=
                uint8_t(1u << std::uniform_int_distribution<int>(0, 7)(random));
        // Half of them as UDP frames of a sender using UDP segmentation.
        const bool udp = round % 2 == 1;
        if (udp && f.size() > 23)
            f[23] = 17;
        Segmenter s;
        const uint16_t mss = uint16_t(std::uniform_int_distribution<int>(0, 65535)(random));
        if (!s.start(f.data(), f.size(), udp ? 5 : 1, mss))
            continue;
        size_t total = 0;
        while (s.next(b)) {
            ASSERT_LE(b.length, kMaxFrame);
            ASSERT_GT(b.length, udp ? 42u : 54u);
            total += b.length;
        }
        ASSERT_GT(total, 0u);
    }
}

} // namespace
} // namespace quorlen
