#pragma once
// An engine on an in-memory layer without adapters: its packet thread ends at
// once and no housekeeping runs by itself, so tests drive the decision and
// the housekeeping passes directly.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"
#include "proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qt {

struct AccessCall {
    Mac mac;
    uint32_t addressH;
    uint32_t portH;
};

/// What the access callback answers and what it was asked.
struct AccessRecorder {
    static inline std::atomic<int32_t> answer{0};
    static inline std::vector<AccessCall> calls;
    static int32_t callback(const uint8_t* mac, uint32_t addressH, uint32_t portH)
    {
        AccessCall c;
        std::memcpy(c.mac.data(), mac, 6);
        c.addressH = addressH;
        c.portH = portH;
        calls.push_back(c);
        return answer.load();
    }
    static void reset()
    {
        answer = 0;
        calls.clear();
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AccessRecorder::reset();
        quorlen::proxyTable().clear();
        quorlen::proxyTable().enabled = 0;
        quorlen::EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        engine = quorlen::openEngine(kGatewayMac.data(), gateway, &AccessRecorder::callback,
                                     nullptr, o);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override
    {
        quorlen::closeEngine(engine);
        quorlen::proxyTable().clear();
        quorlen::proxyTable().enabled = 0;
    }

    /// Runs the decision on a copy of @p frame; returns the verdict and
    /// leaves the frame as the decision left it in @p out.
    bool decide(const std::vector<uint8_t>& frame, uint32_t direction,
                std::vector<uint8_t>* out = nullptr)
    {
        auto p = packet(frame, direction);
        bool verdict = quorlen::filterPacket(*engine, p);
        if (out)
            *out = bytesOf(p);
        return verdict;
    }

    void passes(int n)
    {
        for (int i = 0; i < n; ++i)
            quorlen::housekeepingPass(*engine);
    }

    quorlen::MemoryPacketLayer layer;
    const uint32_t gateway = ip("192.168.1.1");
    quorlen::Engine* engine = nullptr;
};

} // namespace qt
