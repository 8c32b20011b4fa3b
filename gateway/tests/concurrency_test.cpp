// Host threads change lists, settings and counters while frames flow through
// the packet thread and the housekeeping thread ages records, and the packet
// thread is restarted in between. Built with ThreadSanitizer: any data race
// or lock-order inversion fails the run.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"
#include "mix.h"
#include "proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quorlen;

namespace {

// The access callback is a plain function, so it reaches the engine through this global; it is
// assigned by openEngine before any frame is injected.
Engine* gEngine = nullptr;
// Atomic because the packet thread increments it inside the callback while the test thread reads
// it at the end.
std::atomic<int> gAsked{0};

int32_t accessFromHost(const uint8_t*, uint32_t addressH, uint32_t portH)
{
    // Hosts change their lists from inside the callback.
    ++gAsked;
    // Only port 443 queries re-enter the engine, changing its white list while that engine is
    // deciding a frame; the address parity picks add or remove.
    if (portH == 443)
        changeWhiteIpList(*gEngine, htonl(addressH), (addressH & 1) != 0);
    // Odd addresses are allowed and even ones denied, the same parity that chose add or remove
    // above.
    return int32_t(addressH & 1);
}

} // namespace

TEST(Concurrency, HostThreadsChangeListsWhileFramesFlow)
{
    MemoryPacketLayer layer;
    const AdapterHandle lan = layer.addAdapter(qt::kGatewayMac);
    layer.setCapture(false);
    EngineOptions o;
    o.layer = &layer;
    // A 1 ms period makes the housekeeping thread age records many times during the run.
    o.housekeepingPeriod = std::chrono::milliseconds(1);
    gEngine = openEngine(qt::kGatewayMac.data(), qt::ip("192.168.1.1"), &accessFromHost, nullptr, o);
    ASSERT_NE(gEngine, nullptr);
    Engine& e = *gEngine;
    qt::MixSizes sizes;
    sizes.clients = 50;
    sizes.portalRecords = 200;
    sizes.frames = 400;
    auto mix = qt::buildMix(e, sizes);
    setSmtpRoaming(e, 0xC0A80102, 25, true);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Frames.
    threads.emplace_back([&] {
        for (int round = 0; round < 15; ++round) {
            for (const auto& f : mix)
                layer.inject(lan, f.direction, f.bytes);
            // Throttles injection until the queue falls to 200 pending, so frames stay in flight
            // through restarts without the queue growing without bound.
            while (layer.pendingCount() > 200)
                std::this_thread::yield();
        }
    });
    // Client table.
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            // Cycles over 60 client addresses: i = 61 gives 0x0A010003, the same client as i = 1.
            const uint32_t a = htonl(0x0A010000u + 2 + uint32_t(i % 60));
            changeUserList(e, a, uint32_t(i), uint32_t(i), (i & 1) == 0);
            addUserToUser(e, a, htonl(0x0A020000u + 2 + uint32_t(i % 500)));
            // Removes the second-range entry that will be linked seven iterations later, so links
            // and removals of the same entries interleave.
            changeUserList(e, htonl(0x0A020000u + 2 + uint32_t((i + 7) % 500)), 0, 0, false);
            uint32_t to, from;
            getClientTrafficInfo(e, a, &to, &from);
        }
    });
    // Lists and settings.
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            const bool add = (i & 1) == 0;
            changeRemoteWhiteIpList(e, htonl(0x5DB8D800u + uint32_t(i % 200)), add);
            const Mac m{0x02, 0, 0, 0, 0, 0x10};
            changeWhiteMacList(e, m.data(), (i % 7) == 0);
            changePortRuleList(e, htonl(0x5DB8D800u), htonl(0x5DB8D80Fu), htons(80), htons(80), add);
            changeLogRedirectList(e, 0x0A020000u, 0x0A0200FFu, 9000, add);
            changeExtList(e, ".php", add);
            changeRestrictedList(e, "casino", add);
            changeCustomPageList(e, "promo", "HTTP/1.0 200 OK\r\n\r\n", add);
            setRestrictedBody(e, add ? "a" : "b");
            setBlockedRedirect(e, htonl(0xC0A80101), htons(uint16_t(8000 + i % 10)));
            setSmtpRoaming(e, 0xC0A80102, uint16_t(25 + i % 3), (i % 3) != 0);
            proxyTable().enabled = (i % 5) == 0;
            isInLogList(e, htonl(0x0A020002), htons(30000));
            isInRestrictedArea(e, htonl(0x0A010002), htons(40000));
            proxyTable().remoteHostByPort(htons(40000));
            e.activityInterval = i;
        }
    });
    // Restarts of the packet thread.
    threads.emplace_back([&] {
        for (int i = 0; i < 20 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The restart runs with natControl held, so ThreadSanitizer checks that lock's order
            // against the locks the other threads take.
            std::lock_guard lock(e.natControl);
            restartPacketThread(e);
        }
    });

    // Only the frames thread ends by itself; the others loop until done is set.
    threads[0].join();
    // Waits up to 2000 × 5 ms, about ten seconds, for the packet thread to drain every injected
    // frame.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 2000 && layer.pendingCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return layer.pendingCount() == 0;
    }());
    // Set only after the queue drains, so list changes and restarts keep racing with the last
    // frames.
    done = true;
    for (size_t i = 1; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_GT(layer.sentCount(), 0u);
    EXPECT_GT(gAsked.load(), 0);
    EXPECT_TRUE(closeEngine(gEngine));
    // The proxy table outlives the engine, so it is cleared and disabled for the tests that
    // follow.
    proxyTable().clear();
    proxyTable().enabled = 0;
}
