#pragma once
// A ccTalk device simulator: one coin acceptor speaking simple checksums and
// one bill validator speaking CRC-16 on one line. It is written apart from
// the terminal's driver (its own framing and CRC) so that a mistake shared
// by both cannot hide.
//
// The core is pure: bytes from the host go in with the time they arrived,
// and every byte the devices send comes out through Emit with the time it
// is due. A transport (PtySim, or a test's virtual line) carries them.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ccsim {

using Bytes = std::vector<uint8_t>;

/// Bitwise CRC-16 with polynomial 0x1021, initial value 0, no reflection.
uint16_t crc16(const uint8_t* data, std::size_t size);

/// What can go wrong with a device's next replies.
enum class Fault {
    BadCheck,    ///< the check byte is wrong
    Garble,      ///< a byte inside the frame is changed, the check is not
    Drop,        ///< no reply
    Split,       ///< the reply arrives one byte at a time, param ms apart (default 5)
    Late,        ///< the reply comes param ms late (default 500)
    Garbage,     ///< junk bytes come before the reply
    WrongSource, ///< a valid frame, but from another address
    Nak,         ///< a NAK instead of the reply
    Silence,     ///< no reply at all (also no address-poll answer)
    Stray,       ///< a valid frame for another address comes before the reply
};
/// Parses "bad-check", "garble", "drop", "split", "late", "garbage",
/// "wrong-source", "nak", "silence", "stray". False for anything else.
bool parseFault(const std::string& name, Fault& out);

struct Device {
    bool present = true;
    bool crc = false;            ///< CRC-16 frames; false: simple checksum
    uint8_t address = 0;
    std::string category, manufacturer, product, build, software;
    uint32_t serial = 0;         ///< 24 bits
    std::array<std::string, 16> ids; ///< channel ids; unused channels are dots
    uint16_t inhibitMask = 0;    ///< bit n-1 set: channel n accepts
    bool masterEnabled = true;   ///< master inhibit status (true: normal operation)
    uint8_t counter = 0;         ///< event counter: 0 after reset, then 1..255, 1..255, ...
    std::array<std::pair<uint8_t, uint8_t>, 5> events{}; ///< newest first
    int escrowChannel = 0;       ///< a note held in escrow (bill validator)
    std::string scalingCountry;  ///< country the scaling factor is for
    uint16_t scalingFactor = 0;
    uint8_t scalingDecimals = 0;
    int responseMs = 2;          ///< reply delay
    bool nakUnknown = true;      ///< unknown headers get a NAK (else silence)
};

class Simulator {
public:
    /// Called with every run of bytes the devices send and the time
    /// (microseconds, on the caller's clock) it is due on the line.
    using Emit = std::function<void(int64_t atUs, const Bytes& bytes)>;

    struct LogEntry {
        int64_t us;     ///< when (host frames: when complete; replies: when due)
        bool fromHost;
        Bytes bytes;
    };

    explicit Simulator(Emit emit);

    /// The coin acceptor (simple checksum, address 2, EU coins) and the bill
    /// validator (CRC-16, address 40, EU notes, scaling 100/2 for EU).
    Device& coin() { return coin_; }
    Device& bill() { return bill_; }
    Device* byAddress(int address);

    /// Line echo: every host byte comes back before the reply; chunk > 0
    /// sends the echo in pieces of that size, 1 ms apart.
    void setEcho(bool on, std::size_t chunk = 0) { echo_ = on; echoChunk_ = chunk; }
    bool echo() const { return echo_; }

    /// Bytes written by the host, arriving at @p nowUs.
    void fromHost(const uint8_t* data, std::size_t size, int64_t nowUs);

    // ---- what happens at the devices ------------------------------------
    /// A coin goes into channel @p channel. Accepted coins are buffered as
    /// credits; refused ones (unknown or inhibited channel, master inhibit)
    /// as error events. Returns whether it was accepted.
    bool insertCoin(int channel);
    /// A note goes into channel @p channel: accepted into escrow (event A=ch,
    /// B=1) and stacked on route bill 1, or, with escrow false, stacked at
    /// once (A=ch, B=0). Refused notes give status events. False when refused.
    bool insertBill(int channel, bool escrow = true);
    /// Buffers one raw event (A, B) on a device.
    static void pushEvent(Device& d, uint8_t a, uint8_t b);
    /// Counter back to 0 with an empty event buffer (as after a device reset).
    static void resetCounter(Device& d);

    /// The next @p count replies (-1: all) of the device at @p address (-1:
    /// any device) suffer @p fault. @p param as the fault says.
    void injectFault(Fault fault, int count = 1, int address = -1, int param = 0);
    void clearFaults() { faults_.clear(); }

    const std::vector<LogEntry>& log() const { return log_; }
    /// Called for every log entry as it is made.
    std::function<void(const LogEntry&)> onLog;

private:
    struct ActiveFault {
        Fault fault;
        int remaining;
        int address;
        int param;
    };
    void handleFrame(const Bytes& frame, int64_t nowUs);
    void answer(Device& d, uint8_t header, const Bytes& data, int64_t nowUs);
    void reply(Device& d, const Bytes& data, int64_t atUs, bool nak = false);
    void send(int64_t atUs, const Bytes& bytes);
    bool takeFault(const Device& d, ActiveFault& out);
    static bool checkFrame(const Device& d, const Bytes& f);
    /// A frame in @p d's check method (the source byte only in simple frames).
    static Bytes frame(const Device& d, uint8_t dest, uint8_t source, uint8_t header, const Bytes& payload);

    Emit emit_;
    Device coin_, bill_;
    bool echo_ = false;
    std::size_t echoChunk_ = 0;
    Bytes rx_;
    int64_t lastByteUs_ = 0;
    std::vector<ActiveFault> faults_;
    std::vector<LogEntry> log_;
};

} // namespace ccsim
