#pragma once
// A TCCTalk on a fake line and a virtual clock, recording its events.

#include "cctalk/cctalk.h"
#include "virtual_clock.h"

#include <memory>
#include <string>
#include <vector>

namespace cctalk::test {

struct CoinEvent {
    double atMs;
    int32_t num;
    double value;
    std::string error;
};

struct Rig {
    VirtualClock clock;
    FakeLine* line = nullptr;
    std::unique_ptr<TCCTalk> cc;
    std::vector<ARR_CUSTOM_CCTALK_COREINFO> infos;
    std::vector<double> infoAtMs;
    std::vector<CCTALK_COINS> coinTables;
    std::vector<CCTALK_BILLS> billTables;
    std::vector<CoinEvent> coinEvents, billEvents;
    std::vector<std::string> lineErrors;

    Rig()
    {
        auto l = std::make_unique<FakeLine>(clock);
        line = l.get();
        cc = std::make_unique<TCCTalk>(std::move(l), clock);
        cc->onDevicesInfo = [this](TCCTalk*, const ARR_CUSTOM_CCTALK_COREINFO& d) {
            infos.push_back(d);
            infoAtMs.push_back(clock.nowMs());
        };
        cc->onCoinStatus = [this](TCCTalk*, const CCTALK_COINS& c) { coinTables.push_back(c); };
        cc->onBillStatus = [this](TCCTalk*, const CCTALK_BILLS& b) { billTables.push_back(b); };
        cc->onCoinEvent = [this](TCCTalk*, int32_t n, double v, const std::string& e) {
            coinEvents.push_back({clock.nowMs(), n, v, e});
        };
        cc->onBillEvent = [this](TCCTalk*, int32_t n, double v, const std::string& e) {
            billEvents.push_back({clock.nowMs(), n, v, e});
        };
        cc->onLineError = [this](TCCTalk*, const std::string& m) { lineErrors.push_back(m); };
        cc->SetPort("/dev/ttyS0");
        cc->OpenPort();
    }

    /// Frames written with the given header (byte 3), to @p dest (-1: any), in order.
    std::vector<FakeLine::Sent> sentWithHeader(uint8_t header, int dest = -1) const
    {
        std::vector<FakeLine::Sent> out;
        for (const auto& s : line->sent)
            if (s.bytes.size() >= 4 && s.bytes[3] == header && (dest < 0 || s.bytes[0] == dest))
                out.push_back(s);
        return out;
    }
};

/// A Rig with the device simulator on its line.
struct SimRig : Rig {
    SimLink link{clock, *line};
    ccsim::Simulator& sim() { return link.sim(); }
};

} // namespace cctalk::test

namespace cctalk::test {

/// Runs the terminal's start-up on a SimRig: discovery, coin table, coin
/// mask, bill table, bill mask, then polling of both at @p pollMs.
inline void startUp(SimRig& rig, int pollMs = 200, uint16_t coinMask = 0xFFFF, uint16_t billMask = 0xFFFF)
{
    rig.cc->Initialize();
    rig.clock.advanceUntil([&] { return !rig.infos.empty(); }, 15000);
    rig.cc->GetCoinStatus(2);
    rig.clock.advanceUntil([&] { return !rig.coinTables.empty(); }, 5000);
    rig.cc->SetCoinInhibit(2, coinMask);
    rig.cc->GetBillStatus(40);
    rig.clock.advanceUntil([&] { return !rig.billTables.empty(); }, 5000);
    rig.cc->SetBillInhibit(40, billMask);
    rig.clock.advance(50);
    rig.cc->SetCoinPolling(pollMs, true);
    rig.cc->SetBillPolling(pollMs, true);
    rig.clock.advance(4 * pollMs); // both baselines taken
}

} // namespace cctalk::test
