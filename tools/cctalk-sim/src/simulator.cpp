/*
 * Splits the bytes the host sends into ccTalk frames and routes each to the coin acceptor or the
 * bill validator by destination address. Each device answers with a frame built with its own
 * checksum, either a simple sum or CRC-16. Replies carry send times and leave through send, which
 * logs them and passes them to the emit callback. insertCoin and insertBill record outcomes as
 * event pairs with a counter, which the host reads through the buffered-events request. Faults
 * queued by injectFault alter the next matching replies inside reply.
 */
#include "ccsim/simulator.h"

#include <algorithm>

namespace ccsim {

namespace {

constexpr uint8_t kHost = 1;
constexpr int64_t kInterByteGapUs = 50'000; // a pause this long ends a partial frame

// Fills all 16 channel ids, padding unused ones with width dots. insertCoin and insertBill treat
// an all-dot id as an empty channel.
void fillIds(std::array<std::string, 16>& ids, const std::vector<std::string>& used, std::size_t width)
{
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = i < used.size() ? used[i] : std::string(width, '.');
}

} // namespace

// CRC-16 with polynomial 0x1021, initial value 0, most significant bit first and no reflection.
// The single byte 1 gives 0x1021.
uint16_t crc16(const uint8_t* data, std::size_t size)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Matches the name exactly and case-sensitively. On an unknown name, out is left unchanged.
bool parseFault(const std::string& name, Fault& out)
{
    static const std::pair<const char*, Fault> kNames[] = {
        {"bad-check", Fault::BadCheck}, {"garble", Fault::Garble}, {"drop", Fault::Drop},
        {"split", Fault::Split}, {"late", Fault::Late}, {"garbage", Fault::Garbage},
        {"wrong-source", Fault::WrongSource}, {"nak", Fault::Nak}, {"silence", Fault::Silence},
        {"stray", Fault::Stray},
    };
    for (const auto& [n, f] : kNames)
        if (name == n) {
            out = f;
            return true;
        }
    return false;
}

// coin_ uses the simple checksum and bill_ the CRC. main may change the addresses and presence
// after construction.
Simulator::Simulator(Emit emit) : emit_(std::move(emit))
{
    coin_.crc = false;
    coin_.address = 2;
    coin_.category = "Coin Acceptor";
    coin_.manufacturer = "SIM";
    coin_.product = "CA-16";
    coin_.build = "B1";
    coin_.software = "1.0.3";
    coin_.serial = 0x0A0B0C;
    fillIds(coin_.ids, {"EU005A", "EU010A", "EU020A", "EU050A", "EU100A", "EU200A"}, 6);

    bill_.crc = true;
    bill_.address = 40;
    bill_.category = "Bill Validator";
    bill_.manufacturer = "SIM";
    bill_.product = "BV-16";
    bill_.build = "B2";
    bill_.software = "2.1.0";
    bill_.serial = 0x010203;
    fillIds(bill_.ids, {"EU0005A", "EU0010A", "EU0020A", "EU0050A"}, 7);
    bill_.scalingCountry = "EU";
    bill_.scalingFactor = 100;
    bill_.scalingDecimals = 2;
    bill_.masterEnabled = false; // validators start master-inhibited
}

// Skips absent devices and checks the coin acceptor first.
Device* Simulator::byAddress(int address)
{
    if (coin_.present && coin_.address == address)
        return &coin_;
    if (bill_.present && bill_.address == address)
        return &bill_;
    return nullptr;
}

// Every device reply passes through here and is logged. Echo pieces from fromHost go straight to
// emit_ and are not logged.
void Simulator::send(int64_t atUs, const Bytes& bytes)
{
    if (bytes.empty())
        return;
    log_.push_back({atUs, false, bytes});
    if (onLog)
        onLog(log_.back());
    if (emit_)
        emit_(atUs, bytes);
}

void Simulator::fromHost(const uint8_t* data, std::size_t size, int64_t nowUs)
{
    if (size == 0)
        return;
    if (echo_) {
        // A chunk of 0 echoes the whole read at once. Otherwise pieces leave 1 ms apart: 7 bytes
        // in chunks of 3 go out as 3, 3 and 1 bytes at now, +1 ms and +2 ms.
        const std::size_t chunk = echoChunk_ ? echoChunk_ : size;
        int64_t at = nowUs;
        for (std::size_t i = 0; i < size; i += chunk, at += 1000) {
            Bytes piece(data + i, data + std::min(size, i + chunk));
            if (emit_)
                emit_(at, piece);
        }
    }
    // Bytes left over from a partial frame are dropped when the next byte comes more than 50 ms
    // later. This way one lost byte cannot shift every later frame.
    if (!rx_.empty() && nowUs - lastByteUs_ > kInterByteGapUs)
        rx_.clear();
    lastByteUs_ = nowUs;
    rx_.insert(rx_.end(), data, data + size);
    // Frame length is the data length in byte 1 plus 5: destination, length, source or CRC low
    // byte, header, and checksum or CRC high byte. So a length byte of 2 means 7 bytes. Several
    // frames in one read are handled in turn, and a partial frame waits for more bytes.
    while (rx_.size() >= 2 && rx_.size() >= static_cast<std::size_t>(rx_[1]) + 5) {
        const std::size_t len = static_cast<std::size_t>(rx_[1]) + 5;
        Bytes frame(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(len));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(len));
        log_.push_back({nowUs, true, frame});
        if (onLog)
            onLog(log_.back());
        handleFrame(frame, nowUs);
    }
}

bool Simulator::checkFrame(const Device& d, const Bytes& f)
{
    // The CRC covers destination, length, header and data. It skips byte 2 and the last byte,
    // which hold its low and high bytes.
    if (d.crc) {
        Bytes covered{f[0], f[1]};
        covered.insert(covered.end(), f.begin() + 3, f.end() - 1);
        const uint16_t crc = crc16(covered.data(), covered.size());
        return f[2] == (crc & 0xFF) && f.back() == (crc >> 8);
    }
    unsigned sum = 0;
    for (uint8_t b : f)
        sum += b;
    // The sum of all bytes, checksum included, must be 0 mod 256, and the source must be the host
    // address 1.
    return sum % 256 == 0 && f[2] == kHost;
}

void Simulator::handleFrame(const Bytes& f, int64_t nowUs)
{
    const uint8_t dest = f[0];
    const uint8_t header = f[3];
    const Bytes data(f.begin() + 4, f.end() - 1);
    // Each device checks the frame with its own checksum mode. Both devices can answer a broadcast
    // (destination 0), but a broadcast is answered only for header 253.
    for (Device* d : {&coin_, &bill_}) {
        if (!d->present || (dest != d->address && dest != 0))
            continue;
        if (!checkFrame(*d, f))
            continue; // a device ignores a frame that fails its own check
        if (dest == 0 && header != 253)
            continue;
        answer(*d, header, data, nowUs);
    }
}

// Uses the first queued fault for this device, or for any device (address -1), in insertion order.
// A positive count is used up one reply at a time, so a count of 1 is removed after one reply,
// while -1 never expires.
bool Simulator::takeFault(const Device& d, ActiveFault& out)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->address >= 0 && it->address != d.address)
            continue;
        out = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            faults_.erase(it);
        return true;
    }
    return false;
}

Bytes Simulator::frame(const Device& d, uint8_t dest, uint8_t source, uint8_t header, const Bytes& payload)
{
    // Layout is destination, payload length, source (or CRC low byte), header, payload, then
    // checksum (or CRC high byte). With the simple checksum, destination 1, source 2, header 0 and
    // no data sum to 3. That gives checksum 253 and the frame 1,0,2,0,253.
    Bytes f{dest, static_cast<uint8_t>(payload.size()), 0, header};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(0);
    if (d.crc) {
        Bytes covered{f[0], f[1]};
        covered.insert(covered.end(), f.begin() + 3, f.end() - 1);
        const uint16_t crc = crc16(covered.data(), covered.size());
        f[2] = static_cast<uint8_t>(crc & 0xFF);
        f.back() = static_cast<uint8_t>(crc >> 8);
    } else {
        f[2] = source;
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < f.size(); ++i)
            sum += f[i];
        f.back() = static_cast<uint8_t>((256 - sum % 256) % 256);
    }
    return f;
}

void Simulator::reply(Device& d, const Bytes& data, int64_t atUs, bool nak)
{
    ActiveFault fault{};
    const bool faulty = takeFault(d, fault);
    // Drop and Silence consume the fault and send nothing.
    if (faulty && (fault.fault == Fault::Drop || fault.fault == Fault::Silence))
        return;
    if (faulty && fault.fault == Fault::Nak)
        nak = true;
    uint8_t source = d.address;
    uint8_t dest = kHost;
    // In a CRC frame, byte 2 belongs to the CRC, so this fault changes the destination to 2
    // instead of the source.
    if (faulty && fault.fault == Fault::WrongSource) {
        source = static_cast<uint8_t>(d.address + 1);
        dest = static_cast<uint8_t>(d.crc ? 2 : kHost); // a CRC frame carries no source
    }
    const Bytes payload = nak ? Bytes{} : data;
    const uint8_t header = nak ? 5 : 0;
    Bytes f = frame(d, dest, source, header, payload);
    if (!faulty) {
        send(atUs, f);
        return;
    }
    switch (fault.fault) {
    case Fault::BadCheck:
        f.back() = static_cast<uint8_t>(f.back() ^ 0x5A);
        send(atUs, f);
        break;
    case Fault::Garble:
        // Flips the first payload byte when there is one, otherwise the header.
        f[f.size() > 5 ? 4 : 3] ^= 0x21;
        send(atUs, f);
        break;
    case Fault::Split: {
        // Each byte goes out separately, gapMs apart (default 5 ms), so a 5-byte frame spans 20
        // ms.
        const int gapMs = fault.param > 0 ? fault.param : 5;
        for (std::size_t i = 0; i < f.size(); ++i)
            send(atUs + static_cast<int64_t>(i) * gapMs * 1000, Bytes{f[i]});
        break;
    }
    case Fault::Late:
        send(atUs + (fault.param > 0 ? fault.param : 500) * 1000, f);
        break;
    case Fault::Garbage: {
        Bytes g{0xFF, 0x13, 0x00};
        g.insert(g.end(), f.begin(), f.end());
        send(atUs, g);
        break;
    }
    case Fault::Stray: {
        // The same answer framed for the next address, then the real one.
        Bytes g = frame(d, static_cast<uint8_t>(d.address + 1), d.address, header, payload);
        g.insert(g.end(), f.begin(), f.end());
        send(atUs, g);
        break;
    }
    // Nak and WrongSource were already applied while building f and need no further change.
    default:
        send(atUs, f);
        break;
    }
}

void Simulator::answer(Device& d, uint8_t header, const Bytes& data, int64_t nowUs)
{
    // Every reply except the address poll is scheduled responseMs after the request.
    const int64_t at = nowUs + static_cast<int64_t>(d.responseMs) * 1000;
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    switch (header) {
    case 253: { // address poll: the bare address after 4 ms per address unit
        // Silence faults suppress the address poll reply without being used up. No other fault
        // affects it, since it bypasses reply. With no Silence fault, address 40 answers after 160
        // ms.
        for (const auto& f : faults_)
            if (f.fault == Fault::Silence && (f.address < 0 || f.address == d.address))
                return;
        send(nowUs + 4000 * static_cast<int64_t>(d.address), Bytes{d.address});
        return;
    }
    case 254: // simple poll
        reply(d, {}, at);
        return;
    case 245: reply(d, text(d.category), at); return;
    case 246: reply(d, text(d.manufacturer), at); return;
    case 244: reply(d, text(d.product), at); return;
    case 192: reply(d, text(d.build), at); return;
    case 241: reply(d, text(d.software), at); return;
    case 242:
        reply(d, {static_cast<uint8_t>(d.serial & 0xFF), static_cast<uint8_t>((d.serial >> 8) & 0xFF),
                  static_cast<uint8_t>((d.serial >> 16) & 0xFF)}, at);
        return;
    case 184: // coin id
    case 157: // bill id
        // Header 184 is served only by the simple-checksum device and 157 only by the CRC device.
        // The channel must be 1 to 16 and indexes ids from 0.
        if ((header == 184) == d.crc || data.size() != 1 || data[0] < 1 || data[0] > 16)
            break;
        reply(d, text(d.ids[data[0] - 1]), at);
        return;
    case 230:
        reply(d, {static_cast<uint8_t>(d.inhibitMask & 0xFF), static_cast<uint8_t>(d.inhibitMask >> 8)}, at);
        return;
    case 231:
        if (data.size() != 2)
            break;
        // The mask arrives low byte first. Bit n-1 set enables channel n.
        d.inhibitMask = static_cast<uint16_t>(data[0] | (data[1] << 8));
        reply(d, {}, at);
        return;
    case 228:
        if (data.size() != 1)
            break;
        // Only bit 0 of the data byte is used.
        d.masterEnabled = (data[0] & 1) != 0;
        reply(d, {}, at);
        return;
    case 227:
        reply(d, {static_cast<uint8_t>(d.masterEnabled ? 1 : 0)}, at);
        return;
    case 229: // coin buffered credits
    case 159: // bill buffered events
        // 229 is served only by the simple-checksum device and 159 only by the CRC device. The
        // reply is the counter, then all buffered pairs, newest first.
        if ((header == 229) == d.crc)
            break;
        {
            Bytes r{d.counter};
            for (const auto& [a, b] : d.events) {
                r.push_back(a);
                r.push_back(b);
            }
            reply(d, r, at);
        }
        return;
    case 154: // route bill: 1 stack, 0 return
        if (!d.crc || data.size() != 1)
            break;
        if (d.escrowChannel == 0) {
            // Replies 254 when no note waits. Stacking buffers (channel, 0) and returning buffers
            // (0, 1); both empty the escrow.
            reply(d, {254}, at); // escrow is empty
            return;
        }
        if (data[0] == 1)
            pushEvent(d, static_cast<uint8_t>(d.escrowChannel), 0);
        else
            pushEvent(d, 0, 1); // returned from escrow
        d.escrowChannel = 0;
        reply(d, {}, at);
        return;
    case 156: { // country scaling factor
        if (!d.crc || data.size() != 2)
            break;
        const std::string country(data.begin(), data.end());
        // The reply is the factor's low byte, high byte, then the decimals. An unknown two-letter
        // code gives all zeros.
        if (country == d.scalingCountry)
            reply(d, {static_cast<uint8_t>(d.scalingFactor & 0xFF), static_cast<uint8_t>(d.scalingFactor >> 8),
                      d.scalingDecimals}, at);
        else
            reply(d, {0, 0, 0}, at);
        return;
    }
    default:
        break;
    }
    // Unknown headers and malformed data end up here. They get a NAK if nakUnknown is set,
    // otherwise no reply.
    if (d.nakUnknown)
        reply(d, {}, at, true);
}

void Simulator::pushEvent(Device& d, uint8_t a, uint8_t b)
{
    // The counter runs 1 to 255 and wraps to 1, so 0 appears only after a reset. The newest pair
    // goes to events[0] and the oldest is pushed out.
    d.counter = d.counter == 255 ? 1 : static_cast<uint8_t>(d.counter + 1);
    for (std::size_t i = d.events.size() - 1; i > 0; --i)
        d.events[i] = d.events[i - 1];
    d.events[0] = {a, b};
}

void Simulator::resetCounter(Device& d)
{
    d.counter = 0;
    d.events = {};
}

// A coin is accepted only if master enable is on and the channel's mask bit is set. An unknown or
// out-of-range channel buffers (0, 1). An inhibited one buffers (0, 128 + n - 1), so channel 3
// gives 130. An accepted coin buffers (channel, 1).
bool Simulator::insertCoin(int channel)
{
    Device& d = coin_;
    if (channel < 1 || channel > 16 || d.ids[channel - 1].find_first_not_of('.') == std::string::npos) {
        pushEvent(d, 0, 1); // reject coin
        return false;
    }
    if (!d.masterEnabled || !(d.inhibitMask & (1u << (channel - 1)))) {
        pushEvent(d, 0, static_cast<uint8_t>(128 + channel - 1)); // inhibited coin (type n)
        return false;
    }
    pushEvent(d, static_cast<uint8_t>(channel), 1); // B: sorter path
    return true;
}

bool Simulator::insertBill(int channel, bool escrow)
{
    Device& d = bill_;
    // While a note waits in escrow, a new note is refused without buffering any event.
    if (d.escrowChannel != 0)
        return false; // the transport is busy with the note in escrow
    if (channel < 1 || channel > 16 || d.ids[channel - 1].find_first_not_of('.') == std::string::npos) {
        pushEvent(d, 0, 2); // invalid bill
        return false;
    }
    if (!d.masterEnabled) {
        pushEvent(d, 0, 0); // master inhibit active
        return false;
    }
    if (!(d.inhibitMask & (1u << (channel - 1)))) {
        pushEvent(d, 0, 4); // inhibited bill (on serial)
        return false;
    }
    // An escrowed note buffers (channel, 1) and blocks new notes until route bill. A direct note
    // buffers (channel, 0).
    if (escrow) {
        d.escrowChannel = channel;
        pushEvent(d, static_cast<uint8_t>(channel), 1);
    } else {
        pushEvent(d, static_cast<uint8_t>(channel), 0);
    }
    return true;
}

void Simulator::injectFault(Fault fault, int count, int address, int param)
{
    // A count of 0 adds nothing.
    if (count == 0)
        return;
    faults_.push_back({fault, count, address, param});
}

} // namespace ccsim
