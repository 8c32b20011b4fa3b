#pragma once
// A virtual clock for the ccTalk component: its timers and the bytes on a
// fake line run in virtual time, so seconds of protocol run in microseconds
// and every split and delay can be set up exactly.

#include "cctalk/line.h"

#include "ccsim/simulator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cctalk::test {

class VirtualClock : public TimerService {
public:
    std::unique_ptr<Timer> createTimer() override;
    void delay(int ms) override { advance(ms); }

    int64_t nowUs() const { return now_; }
    double nowMs() const { return static_cast<double>(now_) / 1000.0; }
    /// Runs everything due in the next @p ms milliseconds, in time order.
    void advance(double ms) { runUntil(now_ + static_cast<int64_t>(ms * 1000)); }
    void runUntil(int64_t us);
    /// Advances until @p cond holds (checked after each event) or @p maxMs pass.
    bool advanceUntil(const std::function<bool()>& cond, double maxMs);
    /// Runs @p fn at @p us (not before now).
    void at(int64_t us, std::function<void()> fn);

private:
    struct VTimer;
    std::vector<VTimer*> timers_;
    std::multimap<int64_t, std::function<void()>> events_;
    int64_t now_ = 0;
};

/// A serial line whose other end is the test: frames written are recorded
/// with their time; bytes for the host are delivered at a chosen time.
class FakeLine : public SerialLine {
public:
    explicit FakeLine(VirtualClock& clock) : clock_(clock) {}

    std::vector<std::string> portNames() const override { return ports; }
    void open(const std::string& name, TCCTalkBaudRate rate) override;
    void close() override { open_ = open_ && refuseClose; }
    bool isOpen() const override { return open_; }
    void write(const std::vector<uint8_t>& bytes) override;

    /// Delivers @p bytes to the host @p delayMs from now.
    void deliver(std::vector<uint8_t> bytes, double delayMs = 0);
    /// Simulates a line failure: closes and reports once.
    void fail(const std::string& message);

    struct Sent {
        int64_t us;
        std::vector<uint8_t> bytes;
    };
    std::vector<Sent> sent;
    std::vector<std::string> ports{"/dev/ttyS0", "/dev/ttyUSB0"};
    std::string openedName;
    TCCTalkBaudRate openedRate = br_Custom;
    bool refuseOpen = false;
    bool refuseClose = false; ///< close() leaves the port open
    /// Called with every frame written (after it is recorded).
    std::function<void(const std::vector<uint8_t>&)> onWrite;

private:
    VirtualClock& clock_;
    bool open_ = false;
};

/// The device simulator on a FakeLine: host frames reach it after their wire
/// time, its bytes reach the host after theirs (9600 baud, 10 bits a byte).
class SimLink {
public:
    SimLink(VirtualClock& clock, FakeLine& line);
    ccsim::Simulator& sim() { return sim_; }
    static int64_t wireUs(std::size_t bytes) { return static_cast<int64_t>(bytes) * 1042; }

private:
    VirtualClock& clock_;
    FakeLine& line_;
    std::multimap<int64_t, int64_t> busy_; ///< the devices' side is busy [start, end)
    int64_t hostLineFreeUs_ = 0; ///< the host's side is busy until then
    ccsim::Simulator sim_;
};

} // namespace cctalk::test
