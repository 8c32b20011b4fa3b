#pragma once
// ccTalk frames and their two check methods.
//
// Simple-checksum frame: dest, N, source, header, N data bytes, checksum;
// all bytes of a correct frame add up to 0 modulo 256.
// CRC-16 frame: dest, N, CRC low, header, N data bytes, CRC high; the CRC
// (CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final
// XOR) covers dest, N, header and the data, in that order.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace cctalk {

using Bytes = std::vector<uint8_t>;

/// The host's own ccTalk address.
constexpr uint8_t kHostAddress = 1;

/// Check byte for a simple frame given with its check slot: the negated sum
/// of every byte except the last.
uint8_t CalcChecksum(const Bytes& frameWithSlot);
/// The negated sum of all bytes given.
uint8_t ReplyChecksum(const uint8_t* data, std::size_t size);
inline uint8_t ReplyChecksum(const Bytes& data) { return ReplyChecksum(data.data(), data.size()); }

/// CRC-16/XMODEM of a CRC frame: over every byte except byte 2 and the
/// last. Returns {low, high}. The frame must have at least 4 bytes.
std::pair<uint8_t, uint8_t> CalcCRC16(const uint8_t* frame, std::size_t size);
inline std::pair<uint8_t, uint8_t> CalcCRC16(const Bytes& f) { return CalcCRC16(f.data(), f.size()); }
/// True for a frame of at least 5 bytes whose byte 2 and last byte hold the
/// CRC of the others.
bool CheckCRC16(const uint8_t* frame, std::size_t size);
inline bool CheckCRC16(const Bytes& f) { return CheckCRC16(f.data(), f.size()); }
/// Plain CRC-16/XMODEM of a byte run (for tests and diagnostics).
uint16_t crc16Xmodem(const uint8_t* data, std::size_t size, uint16_t crc = 0);

/// A request from the host in a simple-checksum frame.
Bytes simpleFrame(uint8_t dest, uint8_t header, const Bytes& data = {});
/// A request from the host in a CRC-16 frame.
Bytes crcFrame(uint8_t dest, uint8_t header, const Bytes& data = {});

/// Whole-frame check of a reply to the host. @p size is exactly the frame's
/// length (length byte + 5). For a simple frame the source must be
/// @p expectedSource; for both kinds the destination must be the host and
/// the header 0 (a reply).
bool isValidReply(const uint8_t* frame, std::size_t size, bool crc, uint8_t expectedSource);

} // namespace cctalk
