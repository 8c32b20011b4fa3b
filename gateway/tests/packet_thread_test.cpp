// The packet thread over the in-memory layer: interception, forwarding by
// direction, failures of the layer, restarts, housekeeping and callbacks
// that call back into the engine.

#include "engine_fixture.h"

#include <ctime>
#include <thread>

using namespace quorlen;
using qt::FrameFields;
using qt::ip;

namespace {

// Polls the condition every 5 ms for up to 1000 tries, about five seconds in all, then checks it
// once more so a condition that turns true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& cond)
{
    for (int i = 0; i < 1000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

const uint32_t kGateway = ip("192.168.1.1");
const uint32_t kClient = ip("192.168.1.50");
const uint32_t kRemote = ip("93.184.216.34");

// A frame from the client to the remote host on the given destination port; fields not set here
// keep the FrameFields defaults.
FrameFields fromClient(uint16_t port)
{
    FrameFields s;
    s.src = kClient;
    s.dst = kRemote;
    s.dstPort = port;
    return s;
}

// The reverse direction: from the remote host to the client, with the gateway's MAC as source and
// the client's as destination, on client port 40000.
FrameFields toClient(uint16_t port)
{
    FrameFields s;
    s.srcMac = qt::kGatewayMac;
    s.dstMac = qt::kClientMac;
    s.src = kRemote;
    s.dst = kClient;
    s.srcPort = port;
    s.dstPort = 40000;
    return s;
}

// SetUp clears the AccessRecorder before each test; tests that close the engine themselves set it
// to null before TearDown runs.
class PacketThread : public ::testing::Test {
protected:
    void SetUp() override { qt::AccessRecorder::reset(); }
    void TearDown() override { closeEngine(engine); }

    void open(std::chrono::milliseconds housekeeping = std::chrono::milliseconds(0),
              AccessCallback access = &qt::AccessRecorder::callback, UrlLogCallback log = nullptr)
    {
        EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = housekeeping;
        engine = openEngine(qt::kGatewayMac.data(), kGateway, access, log, o);
        ASSERT_NE(engine, nullptr);
    }
    // The LAN adapter is in intercept mode and has its event attached, which is the state tests
    // wait for before injecting frames.
    bool intercepting() { return layer.mode(lan) == kModeIntercept && layer.hasEvent(lan); }

    MemoryPacketLayer layer;
    // The uplink is added before the LAN and has another MAC, so the engine, opened with
    // kGatewayMac, must pick the LAN by its MAC rather than by its place in the list; the uplink
    // is expected to stay in pass mode.
    AdapterHandle other = layer.addAdapter({0x02, 9, 9, 9, 9, 9}, "uplink");
    AdapterHandle lan = layer.addAdapter(qt::kGatewayMac, "lan");
    Engine* engine = nullptr;
};

} // namespace

TEST_F(PacketThread, ForwardsByDirectionAndDropsWhatTheDecisionDrops)
{
    open();
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    EXPECT_EQ(layer.mode(other), kModePass);
    // Authorises the client with both rates 0, which leaves it unshaped, as the head test below
    // shows.
    changeUserList(*engine, kClient, 0, 0, true);

    FrameFields arp = fromClient(0);
    arp.etherType = 0x0806;
    layer.inject(lan, kFromWire, qt::buildFrame(arp));           // up, unchanged
    layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443))); // authorised: up
    layer.inject(lan, kToAdapter, qt::buildFrame(toClient(443)));  // out to the client
    FrameFields stranger = fromClient(443);
    stranger.src = ip("192.168.1.77");
    layer.inject(lan, kFromWire, qt::buildFrame(stranger));        // dropped
    FrameFields portal = stranger;
    portal.dstPort = 80;
    layer.inject(lan, kFromWire, qt::buildFrame(portal));          // redirected, up
    // Five frames go in and four come out, because the stranger's frame is dropped; waiting for an
    // empty pending queue as well makes sure the dropped frame was decided before the captures are
    // read.
    ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == 4 && layer.pendingCount() == 0; }));

    auto up = layer.sentUp();
    auto out = layer.sentOut();
    ASSERT_EQ(up.size(), 3u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(up[0].bytes, qt::buildFrame(arp));
    EXPECT_EQ(up[1].bytes, qt::buildFrame(fromClient(443)));
    // The port-80 frame of the unauthorised source goes up with its destination rewritten to the
    // gateway.
    EXPECT_EQ(qt::dstOf(up[2].bytes), kGateway);
    EXPECT_EQ(out[0].bytes, qt::buildFrame(toClient(443)));
    EXPECT_EQ(up[0].adapter, lan);
    uint32_t to = 0, from = 0;
    // Only the authorised TCP frame counts as bytes from the client: the ARP frame from the same
    // address is not counted, so from equals up[1] alone.
    getClientTrafficInfo(*engine, kClient, &to, &from);
    EXPECT_EQ(to, out[0].bytes.size());
    EXPECT_EQ(from, up[1].bytes.size());
}

// Three of the layer's failures, one per case, with the fourth flag never set; in each case the
// packet thread gives up on its own.
TEST_F(PacketThread, NothingIsInterceptedWhenTheLayerFails)
{
    struct Case {
        const char* name;
        MemoryPacketLayer::Failures failures;
    };
    const Case cases[] = {
        {"driver missing", {true, false, false, false}},
        {"adapter list unreadable", {false, true, false, false}},
        {"event not attached", {false, false, true, false}},
    };
    for (const auto& c : cases) {
        layer.setFailures(c.failures);
        open();
        // The thread ends by itself: what follows is checked once it has.
        ASSERT_TRUE(waitUntil([&] { return engine->packetThreadsEnded.load() == 1; })) << c.name;
        // With no interception, the injected frame passes through the layer untouched: no mode
        // change, no send.
        layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443)));
        EXPECT_TRUE(layer.modeHistory(lan).empty()) << c.name;
        EXPECT_EQ(layer.passedThrough().size(), 1u) << c.name;
        EXPECT_EQ(layer.sentCount(), 0u) << c.name;
        // Closed and nulled here so TearDown does not close it again; the captures are cleared so
        // the next case counts from zero.
        closeEngine(engine);
        engine = nullptr;
        layer.clearCaptures();
    }
}

// The engine's MAC matches neither adapter, so the thread ends without setting a mode on either,
// and LAN traffic passes through.
TEST_F(PacketThread, UnknownInternalAdapterLeavesTheLanAlone)
{
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    const Mac unknown{0x02, 7, 7, 7, 7, 7};
    engine = openEngine(unknown.data(), kGateway, &qt::AccessRecorder::callback, nullptr, o);
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(waitUntil([&] { return engine->packetThreadsEnded.load() == 1; }));
    EXPECT_TRUE(layer.modeHistory(lan).empty());
    EXPECT_TRUE(layer.modeHistory(other).empty());
    layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443)));
    EXPECT_EQ(layer.passedThrough().size(), 1u);
}

TEST_F(PacketThread, RestartKeepsTheLanInterceptedAndCloseReleasesIt)
{
    open();
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    // The restart is not awaited: frames injected straight after it must still be held rather than
    // passed through.
    restartPacketThread(*engine);
    // Frames arriving during and after the restart are held and filtered.
    FrameFields stranger = fromClient(443);
    layer.inject(lan, kFromWire, qt::buildFrame(stranger));
    // Frames are handled in order: once the ARP frame behind it went up, the
    // stranger's frame was decided.
    FrameFields arp = fromClient(0);
    arp.etherType = 0x0806;
    layer.inject(lan, kFromWire, qt::buildFrame(arp));
    ASSERT_TRUE(waitUntil([&] { return intercepting() && layer.sentCount() == 1; }));
    EXPECT_TRUE(layer.passedThrough().empty());
    ASSERT_EQ(layer.sentUp().size(), 1u);
    EXPECT_EQ(layer.sentUp()[0].bytes, qt::buildFrame(arp));
    auto modes = layer.modeHistory(lan);
    // The LAN never went back to pass mode during the restart; only closing the engine releases it
    // and detaches its event.
    EXPECT_EQ(std::count(modes.begin(), modes.end(), kModePass), 0);

    closeEngine(engine);
    engine = nullptr;
    modes = layer.modeHistory(lan);
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes.back(), kModePass);
    EXPECT_FALSE(layer.hasEvent(lan));
}

TEST_F(PacketThread, RestartThatCannotFindTheLanLetsItPass)
{
    open();
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    const Mac elsewhere{0x02, 7, 7, 7, 7, 7};
    // With a MAC that no adapter has, the restarted thread cannot find the LAN and sets it to pass
    // mode.
    setInterfaceAndIpAddress(*engine, elsewhere.data(), kGateway);
    restartPacketThread(*engine);
    ASSERT_TRUE(waitUntil([&] { return layer.mode(lan) == kModePass; }));
}

TEST_F(PacketThread, HousekeepingThreadAgesRecords)
{
    // A 1 ms housekeeping period. The port-80 frame from the unauthorised client first puts an
    // entry for the client and port 40000, in network order, on the log list; housekeeping must
    // then age it off.
    open(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    layer.inject(lan, kFromWire, qt::buildFrame(fromClient(80)));
    ASSERT_TRUE(waitUntil([&] { return isInLogList(*engine, kClient, htons(40000)); }));
    ASSERT_TRUE(waitUntil([&] { return !isInLogList(*engine, kClient, htons(40000)); }));
}

namespace {

// Globals because the access callback is a plain function with no context argument;
// gCallbackEngine is set before any frame is injected.
Engine* gCallbackEngine = nullptr;
std::atomic<int> gCloseRefused{0};

// The callback gets the address in host order and converts it back with htonl, since
// changeUserList takes network order like the ip() values.
int32_t authoriseFromCallback(const uint8_t*, uint32_t addressH, uint32_t)
{
    // The host changes its lists and tries to close the engine from inside
    // the callback: the list change works (no engine lock is held), the close
    // is refused (it would wait for this very thread).
    changeUserList(*gCallbackEngine, htonl(addressH), 0, 0, true);
    if (!closeEngine(gCallbackEngine))
        ++gCloseRefused;
    return 1;
}

} // namespace

TEST_F(PacketThread, CallbackMayChangeListsButNotCloseTheEngine)
{
    open(std::chrono::milliseconds(0), &authoriseFromCallback);
    gCallbackEngine = engine;
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443)));
    layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443)));
    ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == 2; }));
    // Only the first frame reaches the callback; once it has authorised the client, the second
    // frame is decided without it, so the refused close is counted once.
    EXPECT_EQ(gCloseRefused.load(), 1); // the second frame was authorised
    uint32_t from = 0;
    EXPECT_TRUE(getClientTrafficInfo(*engine, kClient, nullptr, &from));
    // Only one frame's bytes are expected in the client's from counter: the second one, decided
    // after the callback authorised the client.
    EXPECT_EQ(from, layer.sentUp()[1].bytes.size());
}

TEST_F(PacketThread, LongBurstIsReadInBatchesWithoutLoss)
{
    open();
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    changeUserList(*engine, kClient, 0, 0, true);
    const auto f = qt::buildFrame(fromClient(443));
    // A thousand identical frames injected at once must all be sent, none lost between the layer's
    // batched reads.
    for (int i = 0; i < 1000; ++i)
        layer.inject(lan, kFromWire, f);
    ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == 1000; }));
}

TEST_F(PacketThread, AHeadIsDecidedOnceAndCountedAtItsSegmentsUnlessItsClientIsShaped)
{
    open();
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    // A long upload frame handed over whole: its head (the first segment's
    // worth) stands for three segments of the wire.
    FrameFields first = fromClient(443);
    first.payload = 1460;
    const auto head = qt::buildFrame(first);
    std::vector<std::vector<uint8_t>> parts;
    for (uint32_t k = 0; k < 3; ++k) {
        FrameFields s = first;
        s.seq = first.seq + k * 1460;
        s.payload = k < 2 ? 1460 : 500;
        parts.push_back(qt::buildFrame(s));
    }
    const uint32_t wire = uint32_t(parts[0].size() + parts[1].size() + parts[2].size());

    // Unshaped: forwarded once as the head, counted at all three segments.
    changeUserList(*engine, kClient, 0, 0, true);
    layer.injectHead(lan, kFromWire, head, parts);
    ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == 1; }));
    auto up = layer.sentUp();
    EXPECT_EQ(up[0].bytes, head);
    EXPECT_EQ(up[0].segments, 3u);
    EXPECT_EQ(up[0].wireLength, wire);
    uint32_t to = 0, from = 0;
    getClientTrafficInfo(*engine, kClient, &to, &from);
    EXPECT_EQ(from, wire);
    // Unshaped, the head goes up once, marked as three segments of the wire length, and no
    // segments are requested from the layer.
    EXPECT_EQ(layer.segmentRequests(), 0u);

    // Shaped: the shaper takes the segments one by one, each counted once.
    changeUserList(*engine, kClient, 0, 0, false);
    changeUserList(*engine, kClient, 10000000, 10000000, true);
    layer.clearCaptures();
    layer.injectHead(lan, kFromWire, head, parts);
    ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == 3; }));
    // One request to the layer yields all three segments, each sent on its own and counted once.
    EXPECT_EQ(layer.segmentRequests(), 1u);
    up = layer.sentUp();
    ASSERT_EQ(up.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(up[k].bytes, parts[k]) << "segment " << k;
        EXPECT_EQ(up[k].segments, 1u);
    }
    getClientTrafficInfo(*engine, kClient, &to, &from);
    EXPECT_EQ(from, wire);
}

TEST_F(PacketThread, ARequestThatBeginsALaterSegmentOfAHeadIsAnsweredAsOnTheWire)
{
    // A client's one send of a POST of whole segments and a GET, handed over
    // as one long frame: on the wire the GET is a frame of its own, and so
    // it is examined and answered here, while the POST's segments pass.
    open(std::chrono::milliseconds(0), &qt::AccessRecorder::callback,
         [](uint32_t, const char*, const char*) { return int32_t(0); });
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    changeUserList(*engine, kClient, 0, 0, true);
    changeRestrictedList(*engine, "badsite", true);
    const std::string body = "HTTP/1.0 403 Forbidden\r\n\r\nrestricted";
    setRestrictedBody(*engine, body.c_str());
    const std::string get = "GET /badsite/x HTTP/1.1\r\nHost: h\r\n\r\n";

    // Each pass starts from the counter and request values left by the previous one, so only their
    // differences are checked.
    for (uint32_t postSegments : {1u, 2u}) {
        SCOPED_TRACE(postSegments);
        layer.clearCaptures();
        const size_t before = layer.segmentRequests();
        uint32_t to0 = 0, from0 = 0;
        getClientTrafficInfo(*engine, kClient, &to0, &from0);
        std::vector<std::vector<uint8_t>> parts;
        FrameFields s = fromClient(80);
        for (uint32_t k = 0; k < postSegments; ++k) {
            s.seq = 1000 + k * 1460;
            // The POST line is 17 bytes, so with 1443 filler bytes every POST segment is a full
            // 1460; the GET then starts at 2460 with one POST segment, or 3920 with two.
            s.payloadText = (k == 0 ? "POST / HTTP/1.1\r\n" : "") + std::string(k == 0 ? 1443 : 1460, 'p');
            parts.push_back(qt::buildFrame(s));
        }
        s.seq = 1000 + postSegments * 1460;
        s.payloadText = get;
        parts.push_back(qt::buildFrame(s));
        uint32_t wire = 0;
        for (const auto& part : parts)
            wire += uint32_t(part.size());

        layer.injectHead(lan, kFromWire, parts[0], parts);
        ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == parts.size(); }));
        // Splitting the head into its segments takes exactly one request, after which the GET is
        // matched against the restricted list on its own.
        EXPECT_EQ(layer.segmentRequests(), before + 1);
        const auto up = layer.sentUp();
        const auto out = layer.sentOut();
        ASSERT_EQ(up.size(), postSegments);
        for (size_t k = 0; k < up.size(); ++k)
            EXPECT_EQ(up[k].bytes, parts[k]) << "the POST's segments pass as they came";
        ASSERT_EQ(out.size(), 1u);
        const auto& answer = out[0].bytes;
        EXPECT_EQ(qt::dstOf(answer), kClient);
        // The answer to the GET goes out to the client and ends with the restricted body that was
        // set.
        EXPECT_EQ(std::string(answer.end() - long(body.size()), answer.end()), body);
        EXPECT_TRUE(qt::checksumsValid(answer));
        uint32_t to = 0, from = 0;
        getClientTrafficInfo(*engine, kClient, &to, &from);
        EXPECT_EQ(from - from0, wire) << "every segment counted once";
    }
}

TEST_F(PacketThread, TheThreadSleepsOnceFramesStopComing)
{
    open();
    ASSERT_TRUE(waitUntil([&] { return intercepting(); }));
    changeUserList(*engine, kClient, 0, 0, true);
    for (int i = 0; i < 100; ++i)
        layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443)));
    ASSERT_TRUE(waitUntil([&] { return layer.sentCount() == 100; }));
    // The thread looks for frames a short while after the last one, then
    // sleeps: over half a second of quiet it uses next to no time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // std::clock counts CPU time across the process's threads; the long long constant keeps the
    // multiplication from overflowing before the division.
    auto cpu = [] { // the process's CPU time so far
        return std::chrono::microseconds(std::clock() * 1000000LL / CLOCKS_PER_SEC);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Under 50 ms of CPU over 500 ms of quiet means the thread spent less than a tenth of one
    // core.
    EXPECT_LT(cpu() - before, std::chrono::milliseconds(50));
    // Frames that come later still wake it.
    layer.inject(lan, kFromWire, qt::buildFrame(fromClient(443)));
    EXPECT_TRUE(waitUntil([&] { return layer.sentCount() == 101; }));
}
