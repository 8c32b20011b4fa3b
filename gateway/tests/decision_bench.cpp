// Throughput of the packet thread's work per frame (checks, client lookup,
// shaper hand-off, access decision) over a realistic mix and table sizes.
//
//   quorlen_bench                       Google Benchmark run
//   quorlen_bench --count N             decides N frames of the mix and exits
//                                       (for callgrind instruction counts)

#include "kv/program_info.h"
#include "engine.h"
#include "frames.h"
#include "memory_layer.h"
#include "mix.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <string>

using namespace quorlen;

namespace {

struct Bench {
    MemoryPacketLayer layer;
    Engine* engine = nullptr;
    std::vector<qt::MixFrame> mix;
    PacketBuffer buffer;

    Bench()
    {
        EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        engine = openEngine(qt::kGatewayMac.data(), qt::ip("192.168.1.1"),
                            [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); },
                            [](uint32_t, const char*, const char*) { return int32_t(0); }, o);
        mix = qt::buildMix(*engine, qt::MixSizes{});
    }
    ~Bench() { closeEngine(engine); }

    /// Decides frame @p i of the mix; true when it would be forwarded.
    bool run(size_t i)
    {
        const auto& f = mix[i % mix.size()];
        std::memcpy(buffer.frame, f.bytes.data(), f.bytes.size());
        buffer.length = uint32_t(f.bytes.size());
        buffer.direction = f.direction;
        return handleFrame(*engine, buffer, false);
    }
};

void BM_DecisionMix(benchmark::State& state)
{
    Bench b;
    size_t i = 0, forwarded = 0;
    for (auto _ : state)
        forwarded += b.run(i++);
    state.SetItemsProcessed(int64_t(i));
    state.counters["forwarded_pct"] = 100.0 * double(forwarded) / double(i ? i : 1);
}
BENCHMARK(BM_DecisionMix);

/// The same mix through the packet thread: frames injected into the layer,
/// read, decided and sent by the engine's own thread.
void BM_PacketThreadMix(benchmark::State& state)
{
    MemoryPacketLayer layer;
    const AdapterHandle lan = layer.addAdapter(qt::kGatewayMac);
    layer.setCapture(false);
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    Engine* engine = openEngine(qt::kGatewayMac.data(), qt::ip("192.168.1.1"),
                                [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); },
                                nullptr, o);
    const auto mix = qt::buildMix(*engine, qt::MixSizes{});
    while (layer.mode(lan) != kModeIntercept)
        std::this_thread::yield();
    size_t injected = 0;
    for (auto _ : state) {
        for (const auto& f : mix)
            layer.inject(lan, f.direction, f.bytes);
        injected += mix.size();
        while (layer.pendingCount() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    state.SetItemsProcessed(int64_t(injected));
    closeEngine(engine);
}
BENCHMARK(BM_PacketThreadMix)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen_bench",
                                  "usage: quorlen_bench [benchmark options] | --count N\n"
    "Throughput of the packet thread's work per frame (Google Benchmark); --count N\n"
    "decides N frames of the mix and exits.\n"))
        return 0;
    if (argc == 3 && std::strcmp(argv[1], "--count") == 0) {
        Bench b;
        const size_t n = std::stoul(argv[2]);
        size_t forwarded = 0;
        for (size_t i = 0; i < n; ++i)
            forwarded += b.run(i);
        return forwarded == 0 ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
