/*
 * Builds host requests and checks device replies in the two ccTalk framings. A simple frame ends
 * with a checksum that makes all its bytes sum to 0 modulo 256; a CRC frame carries a table-driven
 * CRC-16 split low into byte 2 and high into the last byte. Both builders append the check slot as
 * 0 first, because both calculations skip the last byte. isValidReply checks length, destination
 * and header before the check matching the frame kind.
 */
#include "cctalk/frames.h"

#include <array>

namespace cctalk {

namespace {

// The 256-entry table of polynomial 0x1021, most significant bit first.
constexpr std::array<uint16_t, 256> makeCrcTable()
{
    // Entry i is the CRC of the single byte i from a zero register, shifted eight bits with the
    // polynomial applied on each carry.
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

inline uint16_t crcStep(uint16_t crc, uint8_t byte)
{
    // The register's high byte XOR the input byte picks the entry, which is XORed with the low
    // byte moved up.
    return static_cast<uint16_t>(kCrcTable[((crc >> 8) ^ byte) & 0xFF] ^ ((crc & 0xFF) << 8));
}

uint16_t frameCrc(const uint8_t* frame, std::size_t size)
{
    uint16_t crc = 0;
    // Skips index 2 and the last byte: a 5-byte frame is covered over bytes 0, 1 and 3.
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (i != 2)
            crc = crcStep(crc, frame[i]);
    return crc;
}

} // namespace

uint8_t ReplyChecksum(const uint8_t* data, std::size_t size)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum += data[i];
    // For a sum of 0x1FE the result is 256 - 254 = 2; the outer modulo turns a sum of 0 into 0
    // instead of 256.
    return static_cast<uint8_t>((256 - sum % 256) % 256);
}

uint8_t CalcChecksum(const Bytes& frameWithSlot)
{
    // An empty frame has no slot and gives 0.
    if (frameWithSlot.empty())
        return 0;
    return ReplyChecksum(frameWithSlot.data(), frameWithSlot.size() - 1);
}

uint16_t crc16Xmodem(const uint8_t* data, std::size_t size, uint16_t crc)
{
    for (std::size_t i = 0; i < size; ++i)
        crc = crcStep(crc, data[i]);
    return crc;
}

std::pair<uint8_t, uint8_t> CalcCRC16(const uint8_t* frame, std::size_t size)
{
    const uint16_t crc = frameCrc(frame, size);
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

bool CheckCRC16(const uint8_t* frame, std::size_t size)
{
    if (size < 5)
        return false;
    const auto [lo, hi] = CalcCRC16(frame, size);
    return frame[2] == lo && frame[size - 1] == hi;
}

Bytes simpleFrame(uint8_t dest, uint8_t header, const Bytes& data)
{
    Bytes f{dest, static_cast<uint8_t>(data.size()), kHostAddress, header};
    f.insert(f.end(), data.begin(), data.end());
    // For simpleFrame(2, 254) the bytes {2, 0, 1, 254} sum to 257, which is 1 modulo 256, so the
    // checksum is 255.
    f.push_back(0);
    f.back() = CalcChecksum(f);
    return f;
}

Bytes crcFrame(uint8_t dest, uint8_t header, const Bytes& data)
{
    Bytes f{dest, static_cast<uint8_t>(data.size()), 0, header};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0);
    const auto [lo, hi] = CalcCRC16(f);
    f[2] = lo;
    f.back() = hi;
    return f;
}

bool isValidReply(const uint8_t* frame, std::size_t size, bool crc, uint8_t expectedSource)
{
    // frame[1] is read only once at least 5 bytes are known to be there.
    if (size < 5 || size != static_cast<std::size_t>(frame[1]) + 5)
        return false;
    if (frame[0] != kHostAddress || frame[3] != 0)
        return false;
    if (crc)
        return CheckCRC16(frame, size);
    // A simple reply must also come from the expected source; a CRC frame has no source byte to
    // compare.
    return frame[2] == expectedSource && ReplyChecksum(frame, size - 1) == frame[size - 1];
}

} // namespace cctalk
