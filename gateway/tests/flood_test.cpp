// A flood through the packet thread: one station sends a million frames,
// each from a made-up source address, that would each make a connection
// record; an authorised client floods the proxy table. The tables stay
// within their caps, the authorised clients' records survive, and the
// engine's memory stays under a fixed figure.

#include "engine_fixture.h"

#include <malloc.h>

#include <random>
#include <thread>

using namespace quorlen;
using qt::FrameFields;
using qt::ip;

namespace {

bool waitUntil(const std::function<bool()>& cond)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

size_t heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

int32_t denyAll(const uint8_t*, uint32_t, uint32_t)
{
    return 0;
}

/// The most heap a flood may add to an engine: every connection list and the
/// proxy table full, with their indexes.
constexpr size_t kFloodHeapLimit = 32u << 20;

} // namespace

TEST(Flood, RecordsStayCappedAndAuthorisedClientsKeepTheirs)
{
    proxyTable().clear();
    proxyTable().enabled = 1;
    MemoryPacketLayer layer;
    const AdapterHandle lan = layer.addAdapter(qt::kGatewayMac, "lan");
    layer.setCapture(false);
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    const uint32_t gateway = ip("192.168.1.1");
    Engine* engine = openEngine(qt::kGatewayMac.data(), gateway, &denyAll, nullptr, o);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(waitUntil([&] { return layer.mode(lan) == kModeIntercept; }));

    const uint32_t a = ip("192.168.1.50"), b = ip("192.168.1.60");
    const uint32_t ruled = ip("10.1.0.5"), remote = ip("93.184.216.34");
    changeUserList(*engine, a, 0, 0, true);
    changeUserList(*engine, b, 0, 0, true);
    changePortRuleList(*engine, ip("10.1.0.0"), ip("10.1.255.255"), htons(80), htons(80), true);
    setBlockedRedirect(*engine, gateway, htons(8081));
    setSmtpRoaming(*engine, 0x0A0A0A0A, 25, true);

    auto syn = [](uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort) {
        FrameFields s;
        s.src = src;
        s.dst = dst;
        s.srcPort = srcPort;
        s.dstPort = dstPort;
        s.tcpFlags = 0x02;
        return qt::buildFrame(s);
    };
    auto drain = [&] { return waitUntil([&] { return layer.pendingCount() == 0; }); };

    // The authorised client's connections: one through a port rule, one
    // roaming mail connection, one through the proxy.
    layer.inject(lan, kFromWire, syn(a, 50000, ruled, 80));
    layer.inject(lan, kFromWire, syn(a, 50001, remote, 25));
    layer.inject(lan, kFromWire, syn(a, 50002, remote, 80));
    ASSERT_TRUE(drain());
    auto survived = [&] {
        uint32_t addr = 0;
        uint16_t port = 0;
        std::lock_guard lock(engine->smtpLock);
        return isInRestrictedArea(*engine, a, htons(50000)) &&
               engine->smtpConnections.findFirst(a, htons(50001), [](auto&) { return true; }) &&
               proxyTable().findForAnswer(a, htons(50002), addr, port) && addr == remote;
    };
    ASSERT_TRUE(survived());

    const size_t before = heapInUse();
    std::mt19937 rng(28);
    size_t peakPortal = 0, peakBlocked = 0, peakSmtp = 0, peakProxy = 0;
    constexpr int kFrames = 1'000'000, kChunk = 20'000;
    for (int sent = 0; sent < kFrames; sent += kChunk) {
        for (int i = sent; i < sent + kChunk; ++i) {
            const uint32_t src = static_cast<uint32_t>(rng());
            const auto port = static_cast<uint16_t>(rng());
            if (i % 10 == 9) // the other authorised client opens proxied connections without end
                layer.inject(lan, kFromWire, syn(b, port, remote, 80));
            else if (i % 3 == 0)
                layer.inject(lan, kFromWire, syn(src, port, ruled, 80));
            else if (i % 3 == 1)
                layer.inject(lan, kFromWire, syn(src, port, remote, 80));
            else
                layer.inject(lan, kFromWire, syn(src, port, remote, 25));
        }
        ASSERT_TRUE(drain());
        {
            std::lock_guard lock(engine->portalLock);
            peakPortal = std::max(peakPortal, engine->portalConnections.size());
        }
        {
            std::lock_guard lock(engine->blockedLock);
            peakBlocked = std::max(peakBlocked, engine->blockedConnections.size());
        }
        {
            std::lock_guard lock(engine->smtpLock);
            peakSmtp = std::max(peakSmtp, engine->smtpConnections.size());
        }
        peakProxy = std::max(peakProxy, proxyTable().size());
    }
    // Many other authorised clients fill the rest of the proxy table, so the
    // figure below holds every table at its cap.
    for (uint32_t i = 0; proxyTable().size() < ProxyTable::kCapacity; ++i)
        proxyTable().useForRequest(htonl(0xAC100000 + i), htons(40000), remote, htons(80), true);
    const size_t after = heapInUse();

    EXPECT_EQ(peakPortal, kPortalRecordsMax);
    EXPECT_EQ(peakBlocked, kBlockedRecordsMax);
    EXPECT_EQ(peakSmtp, kSmtpRecordsMax);
    EXPECT_LE(peakProxy, ProxyTable::kCapacity);
    EXPECT_EQ(proxyTable().countFor(b), ProxyTable::kPerClient);
    EXPECT_TRUE(survived()) << "a flood evicted an authorised client's records";
    const size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, kFloodHeapLimit) << "heap grew by " << grown << " bytes";
    std::printf("heap in use: %zu bytes before the flood, %zu after (+%zu)\n", before, after, grown);

    const auto closing = std::chrono::steady_clock::now();
    closeEngine(engine);
    std::printf("closing the full engine took %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count());
    proxyTable().clear();
    proxyTable().enabled = 0;
    EXPECT_LT(heapInUse(), before + (1u << 20)) << "closing gives the records back";
}
