// Finishing checksums that a sender left to its card's hardware.

#include "linux_layer.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace quorlen
