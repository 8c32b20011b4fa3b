// Known-answer frames for both check methods, and the whole-frame reply check.

#include "cctalk/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace cctalk {
namespace {

struct SimpleCase {
    Bytes body; // frame without its checksum
    uint8_t checksum;
};

TEST(Frames, SimpleChecksumKnownAnswers)
{
    const SimpleCase cases[] = {
        {{0, 0, 1, 253}, 2},                         // address poll
        {{2, 1, 1, 184, 3}, 65},                     // coin id of channel 3 to address 2
        {{2, 0, 1, 229}, 24},
        {{2, 2, 1, 231, 255, 255}, 22},
        {{2, 0, 1, 253}, 0},                         // bytes summing to a multiple of 256
        {{2, 2, 1, 231, 3, 0}, 17},                  // modify inhibit status, mask 3
        {{1, 6, 2, 0, 'E', 'U', '2', '0', '0', 'A'}, 138},
    };
    for (const auto& c : cases) {
        Bytes frame = c.body;
        frame.push_back(0);
        EXPECT_EQ(CalcChecksum(frame), c.checksum);
        EXPECT_EQ(ReplyChecksum(c.body), c.checksum);
    }
    EXPECT_EQ(simpleFrame(0, 253), (Bytes{0, 0, 1, 253, 2}));
    EXPECT_EQ(simpleFrame(2, 184, {3}), (Bytes{2, 1, 1, 184, 3, 65}));
    EXPECT_EQ(simpleFrame(2, 231, {3, 0}), (Bytes{2, 2, 1, 231, 3, 0, 17}));
}

TEST(Frames, CrcKnownAnswers)
{
    const std::string check = "123456789";
    EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);

    const Bytes frames[] = {
        {0, 0, 178, 253, 62},                                   // CRC address poll
        {40, 1, 234, 228, 1, 73},                               // master enable to 40
        {40, 0, 182, 254, 33},                                  // simple poll to 40
        {40, 0, 49, 159, 93},                                   // bill poll
        {40, 1, 188, 154, 1, 98},                               // route bill: stack
        {40, 2, 192, 156, 69, 85, 18},                          // scaling "EU"
        {1, 0, 48, 0, 55},                                      // ACK reply
        {1, 11, 138, 0, 7, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 163},  // poll reply 7, A=2, B=1
        {1, 3, 155, 0, 100, 0, 2, 204},                         // scaling reply 100,0,2
    };
    for (const auto& f : frames) {
        EXPECT_TRUE(CheckCRC16(f)) << int(f[3]);
        Bytes data(f.begin() + 4, f.end() - 1);
        if (f[0] != 1) { // a request the host builds
            EXPECT_EQ(crcFrame(f[0], f[3], data), f);
        }
    }
}

TEST(Frames, CrcRejectsShortAndSwappedFrames)
{
    EXPECT_FALSE(CheckCRC16(Bytes{}));
    EXPECT_FALSE(CheckCRC16(Bytes{0, 0, 0, 0}));      // CRC of (0,0,0) is 0: still too short
    EXPECT_FALSE(CheckCRC16(Bytes{40, 1, 73, 228, 1, 234})); // bytes swapped
    EXPECT_TRUE(CheckCRC16(Bytes{0, 0, 0, 0, 0}));    // equal bytes survive a swap
}

TEST(Frames, ReplyIsCheckedWhole)
{
    const Bytes coin = {1, 6, 2, 0, 'E', 'U', '2', '0', '0', 'A', 138};
    EXPECT_TRUE(isValidReply(coin.data(), coin.size(), false, 2));
    EXPECT_FALSE(isValidReply(coin.data(), coin.size(), false, 3)) << "from another device";
    EXPECT_FALSE(isValidReply(coin.data(), coin.size() - 1, false, 2)) << "shorter than its length byte says";

    // A frame whose bytes sum to 0 but is not a reply to the host.
    Bytes notToHost = {2, 0, 1, 253, 0};
    EXPECT_FALSE(isValidReply(notToHost.data(), notToHost.size(), false, 1));
    // The host's own echoed request passes the simple sum but is no reply.
    Bytes request = simpleFrame(2, 245);
    EXPECT_FALSE(isValidReply(request.data(), request.size(), false, 1));

    const Bytes ack = {1, 0, 48, 0, 55};
    EXPECT_TRUE(isValidReply(ack.data(), ack.size(), true, 40));
    Bytes nak = crcFrame(1, 5);
    EXPECT_FALSE(isValidReply(nak.data(), nak.size(), true, 40)) << "a NAK is no reply";
}

} // namespace
} // namespace cctalk
