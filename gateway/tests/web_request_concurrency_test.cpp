// Built with ThreadSanitizer: two threads decide web requests (as the packet
// and shaper threads do) while host threads change the text lists and the
// restricted answer, and the URL log callback changes lists itself.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace quorlen;
using qt::ip;

namespace {

// Held globally because onUrl is a plain function pointer with no context argument through which
// to reach the engine.
Engine* gEngine = nullptr;
std::atomic<int> gLogged{0};

// Each call toggles ".x" in the extension list, adding it on odd counts and removing it on even
// ones, so a list change is made from inside the decision that invoked the callback.
int32_t onUrl(uint32_t, const char* url, const char*)
{
    // A host that changes a list from inside the call.
    changeExtList(*gEngine, ".x", (++gLogged & 1) != 0);
    // Returns 0 for URLs that start with '/', which every request here does.
    return url[0] == '/' ? 0 : 1;
}

} // namespace

TEST(WebRequestConcurrency, ListsChangeWhileRequestsAreDecided)
{
    MemoryPacketLayer layer;
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    gEngine = openEngine(qt::kGatewayMac.data(), ip("192.168.1.1"),
                         [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); }, &onUrl, o);
    ASSERT_NE(gEngine, nullptr);
    const uint32_t client = ip("192.168.1.50");
    changeUserList(*gEngine, client, 0, 0, true);

    std::vector<std::vector<uint8_t>> requests;
    // The URLs and host touch what the host threads change: the text casino, the promo page name,
    // and the .html and .php extensions.
    for (const char* url : {"/", "/casino/a.html", "/promo.png", "/index", "/x.php"}) {
        qt::FrameFields s;
        s.src = client;
        s.dst = ip("93.184.216.34");
        s.payloadText = std::string("GET ") + url + " HTTP/1.1\r\nHost: www.casino.example\r\n\r\n";
        requests.push_back(qt::buildFrame(s));
    }

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // Each decider owns its buffer and resets length and direction before every call, because a
    // decision may turn the buffer into an answer with direction kToAdapter.
    const auto decider = [&] {
        auto p = std::make_unique<PacketBuffer>();
        for (int i = 0; i < 5000; ++i) {
            const auto& f = requests[size_t(i) % requests.size()];
            std::memcpy(p->frame, f.data(), f.size());
            p->length = uint32_t(f.size());
            p->direction = kFromWire;
            filterPacket(*gEngine, *p);
            answered += p->direction == kToAdapter;
        }
    };
    const auto host = [&](int seed) {
        for (int i = 0; !stop; ++i) {
            // Seeds 0 and 1 put the two host threads out of phase, so one adds what the other
            // removes.
            const bool add = ((i + seed) & 1) != 0;
            changeRestrictedList(*gEngine, (i % 3) ? "casino" : "bad", add);
            changeCustomPageList(*gEngine, "promo", "HTTP/1.0 200 OK\r\n\r\npromo", add);
            changeExtList(*gEngine, ".html", !add);
            setRestrictedBody(*gEngine, add ? "HTTP/1.0 403 Forbidden\r\n\r\nno" : "HTTP/1.0 403 Forbidden\r\n\r\n");
        }
    };
    // The hosts start first and run until stop, which is set only after both deciders finish, so
    // list changes overlap every decision.
    std::thread h1(host, 0), h2(host, 1);
    std::thread d1(decider), d2(decider);
    d1.join();
    d2.join();
    stop = true;
    h1.join();
    h2.join();
    // The callback and at least one answer must both have happened, which shows the racing paths
    // were actually exercised.
    EXPECT_GT(gLogged.load(), 0);
    EXPECT_GT(answered.load(), 0);
    closeEngine(gEngine);
}
