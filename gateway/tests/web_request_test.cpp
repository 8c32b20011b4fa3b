// HTTP request checks of authorised clients' requests through the decision: what
// is reported to the host's URL log, which requests are answered in place and
// what the answer frame carries.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"
#include "proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace quorlen;
using qt::FrameFields;
using qt::ip;

namespace {

// Runs authorised clients' HTTP requests through the engine's decision and checks three things for
// each one: what the URL log callback recorded, the direction the packet left in, and the answer
// payload. Each test gets a fresh engine that knows one authorised client and holds a fixed
// restricted body. The fixture first clears the static UrlLog and the global proxy table, because
// both outlive any single engine. Cases add extension, restricted and custom-page entries and then
// remove them, so each case starts from the same lists. TextMatcher is checked on its own against
// a plain scan in list order.
struct Logged {
    uint32_t clientN;
    std::string url, host;
    bool operator==(const Logged&) const = default;
};

/// What the URL log callback was told, and an action it runs on each call.
struct UrlLog {
    // Static so the plain function pointer handed to openEngine can record without a capture.
    // SetUp clears it, so each test sees only its own calls.
    static inline std::vector<Logged> calls;
    // Runs inside the callback, so a test can change the engine's lists while a request is being
    // reported. TearDown resets it, because a lambda that captures the fixture must not outlive
    // it.
    static inline std::function<void()> during;
    // Records the call before running during, so a test sees the call even if its action changes
    // the lists. It returns 0 on every call.
    static int32_t callback(uint32_t clientN, const char* url, const char* host)
    {
        calls.push_back({clientN, url, host});
        if (during)
            during();
        return 0;
    }
};

// The Content-Length of 9 matches the nine bytes of "no access", 54 bytes in all. The same text is
// stored as the restricted body and expected as the answer payload.
const std::string kRestrictedBody = "HTTP/1.0 403 Forbidden\r\nContent-Length: 9\r\n\r\nno access";

class WebRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        UrlLog::calls.clear();
        UrlLog::during = nullptr;
        // proxyTable() is global state. Clearing and disabling it keeps a proxied flow from one
        // test from reaching the next test's requests.
        proxyTable().clear();
        proxyTable().enabled = 0;
        EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        engine = openEngine(qt::kGatewayMac.data(), ip("192.168.1.1"),
                            [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); }, &UrlLog::callback, o);
        ASSERT_NE(engine, nullptr);
        // The client is added before any frame is sent, so its port-80 requests are examined.
        // OnlyAuthorisedClientsWebRequestsAreExamined removes it to show the other path.
        changeUserList(*engine, client, 0, 0, true);
        setRestrictedBody(*engine, kRestrictedBody.c_str());
    }
    void TearDown() override
    {
        UrlLog::during = nullptr;
        closeEngine(engine);
    }

    // Builds a client-to-server port-80 request. seq starts 16 below 2^32, so the answer's
    // acknowledgement wraps: a 33-byte request gives 0xfffffff0 + 33 = 0x11.
    FrameFields get(const std::string& payload)
    {
        FrameFields s;
        s.src = client;
        s.dst = remote;
        s.srcPort = 40123;
        s.dstPort = 80;
        s.seq = 0xfffffff0; // the acknowledgement wraps
        s.ack = 777;
        s.payloadText = payload;
        return s;
    }

    /// Decides the frame (it always passes) and returns it as it left.
    std::vector<uint8_t> decide(const std::vector<uint8_t>& frame, uint32_t* direction = nullptr)
    {
        // filterPacket returns true whether the request was answered in place or passed on. Only
        // the direction and bytes tell the two apart.
        auto p = qt::packet(frame, kFromWire);
        EXPECT_TRUE(filterPacket(*engine, p));
        if (direction)
            *direction = p.direction;
        return qt::bytesOf(p);
    }

    MemoryPacketLayer layer;
    Engine* engine = nullptr;
    const uint32_t client = ip("192.168.1.50");
    const uint32_t remote = ip("93.184.216.34");
};

// Takes the IP header length from the low nibble of byte 14, the total length from bytes 16 to 17,
// and the TCP data offset from the high nibble 12 bytes into TCP. The payload runs from
// 14+ihl+doff to 14+total, so Ethernet padding past the total length is left out. With 5/5 words
// it starts at byte 54. This only fits TCP frames whose fields agree.
std::string payloadOf(const std::vector<uint8_t>& f)
{
    const size_t ihl = (f[14] & 0x0f) * 4u;
    const size_t total = (size_t(f[16]) << 8) | f[17];
    const size_t doff = (f[14 + ihl + 12] >> 4) * 4u;
    return std::string(f.begin() + long(14 + ihl + doff), f.begin() + long(14 + total));
}

// A big-endian read of four bytes, used for the sequence and acknowledgement numbers.
uint32_t word32(const std::vector<uint8_t>& f, size_t at)
{
    return (uint32_t(f[at]) << 24) | (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
}

} // namespace

TEST_F(WebRequests, RequestsLoggedAndAnsweredAsTheTableSays)
{
    const std::string promo = "HTTP/1.0 200 OK\r\n\r\npromo page";
    const std::string other = "HTTP/1.0 200 OK\r\n\r\nother page";
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> ext, restricted;
        std::vector<std::pair<std::string, std::string>> pages;
        std::vector<std::pair<std::string, std::string>> logged; // url, host
        // An empty answer means the request must leave byte-identical and still heading from the
        // wire.
        std::string answer; // empty: the request passes unchanged
    };
    const std::string h = "\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n";
    // Restricted and page texts are given in upper case while URLs are mixed. The table expects
    // matching on upper-cased text, restricted entries to win over custom pages, the first
    // matching page in list order to be chosen, and an empty restricted text to match any request.
    const Case cases[] = {
        {"root with host", "GET / HTTP/1.1" + h, {}, {}, {}, {{"/", "www.example.com"}}, ""},
        {"name without a dot", "GET /index HTTP/1.1" + h, {}, {}, {}, {{"/index", "www.example.com"}}, ""},
        {"folder with a dot", "GET /v1.2/ HTTP/1.1" + h, {}, {}, {}, {{"/v1.2/", "www.example.com"}}, ""},
        {"picture, no extensions", "GET /img/logo.png HTTP/1.1" + h, {}, {}, {}, {}, ""},
        {"listed extension, logged once", "GET /shop.php?x=1 HTTP/1.1" + h, {".html", ".php", "SHOP", "?x"}, {}, {},
         {{"/shop.php?x=1", "www.example.com"}}, ""},
        {"extensions are not matched in the host", "GET /a.png HTTP/1.1\r\nHost: x.php\r\n\r\n", {".php"}, {}, {},
         {}, ""},
        {"host in the next frame", "GET /index HTTP/1.1\r\nAccept: */*\r\n", {}, {"INDEX"}, {}, {}, ""},
        {"header name in lower case", "GET /index HTTP/1.1\r\nhost: www.example.com\r\n\r\n", {}, {"INDEX"}, {},
         {}, ""},
        {"host after the end of the header", "GET /index HTTP/1.1\r\n\r\nHost: a\r\n\r\n", {}, {"INDEX"}, {}, {},
         ""},
        // The frame may end right after the Host line's CR LF (the rest of
        // the header in the next frame).
        {"host line ending the frame", "GET /casino HTTP/1.1\r\nHost: www.example.com\r\n", {}, {"CASINO"}, {},
         {{"/casino", "www.example.com"}}, kRestrictedBody},
        {"one-letter host line ending the frame", "GET /promo HTTP/1.1\r\nHost: a\r\n", {}, {}, {{"PROMO", promo}},
         {{"/promo", "a"}}, promo},
        {"host line cut between CR and LF", "GET /index HTTP/1.1\r\nHost: www.example.com\r", {}, {"INDEX"}, {},
         {}, ""},
        {"host line not ended in this frame", "GET /index HTTP/1.1\r\nHost: www.example.com", {}, {"INDEX"}, {},
         {}, ""},
        {"POST", "POST /index HTTP/1.1" + h, {}, {"INDEX"}, {}, {}, ""},
        {"method in lower case", "get /index HTTP/1.1" + h, {}, {"INDEX"}, {}, {}, ""},
        {"request line without a protocol", "GET /index\r\nHost: www.example.com\r\n\r\n", {}, {"INDEX"}, {}, {},
         ""},
        {"lower-case URL matched, reported as sent", "GET /Casino/Play HTTP/1.1" + h, {}, {"CASINO"}, {},
         {{"/Casino/Play", "www.example.com"}}, kRestrictedBody},
        {"restricted text in the host only; pages not looked at", "GET /promo.png HTTP/1.1" + h, {},
         {"NEVER", "EXAMPLE.COM"}, {{"PROMO", promo}}, {}, kRestrictedBody},
        {"first matching custom page", "GET /promo.png HTTP/1.1" + h, {}, {"NEVER"},
         {{"NOPE", other}, {"WWW.", promo}, {"PROMO", other}}, {}, promo},
        {"custom page by the URL", "GET /promo.png HTTP/1.1\r\nHost: a\r\n\r\n", {}, {}, {{"PROMO", promo}}, {},
         promo},
        // The URL is searched whole; the host is told the text up to the zero.
        {"zero byte in the URL", std::string("GET /a\0casino HTTP/1.1", 22) + h, {}, {"CASINO"}, {},
         {{"/a", "www.example.com"}}, kRestrictedBody},
        {"empty text occurs everywhere", "GET /a.png HTTP/1.1\r\nHost: a\r\n\r\n", {}, {""}, {}, {},
         kRestrictedBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& t : c.ext)
            changeExtList(*engine, t.c_str(), true);
        for (const auto& t : c.restricted)
            changeRestrictedList(*engine, t.c_str(), true);
        for (const auto& [pattern, page] : c.pages)
            changeCustomPageList(*engine, pattern.c_str(), page.c_str(), true);
        // Cleared after the lists are changed, so only calls made for this request are compared.
        UrlLog::calls.clear();

        const auto request = qt::buildFrame(get(c.payload));
        uint32_t direction = 0;
        const auto out = decide(request, &direction);
        std::vector<Logged> expected;
        for (const auto& [url, host] : c.logged)
            expected.push_back({client, url, host});
        EXPECT_EQ(UrlLog::calls, expected);
        if (c.answer.empty()) {
            EXPECT_EQ(direction, kFromWire);
            EXPECT_EQ(out, request);
        } else {
            EXPECT_EQ(direction, kToAdapter);
            EXPECT_EQ(payloadOf(out), c.answer);
            EXPECT_TRUE(qt::checksumsValid(out));
        }

        // The entries are removed after each case so they do not leak into the next. A custom page
        // is removed by its pattern with an empty page text.
        for (const auto& t : c.ext)
            changeExtList(*engine, t.c_str(), false);
        for (const auto& t : c.restricted)
            changeRestrictedList(*engine, t.c_str(), false);
        for (const auto& [pattern, page] : c.pages)
            changeCustomPageList(*engine, pattern.c_str(), "", false);
    }
}

// Covers the smallest headers (5/5), headers with options (6/8) and the largest (15/15). The
// answer must swap MACs, addresses and ports, and keep both header lengths and the time to live.
TEST_F(WebRequests, AnswerFrameGoesBackToTheClientFromTheServer)
{
    changeRestrictedList(*engine, "casino", true);
    for (auto [ihl, doff] : {std::pair{5, 5}, std::pair{6, 8}, std::pair{15, 15}}) {
        SCOPED_TRACE(std::to_string(ihl) + "/" + std::to_string(doff));
        FrameFields s = get("GET /casino HTTP/1.1\r\nHost: h\r\n\r\n");
        s.ihlWords = uint8_t(ihl);
        s.tcpWords = uint8_t(doff);
        // A frame padded to 200 bytes shows that the answer's size comes from the headers plus the
        // body, not from the incoming frame length.
        s.frameLength = 200; // Ethernet padding is not payload
        const auto request = qt::buildFrame(s);
        const size_t requestPayload = s.payloadText.size();
        uint32_t direction = 0;
        const auto out = decide(request, &direction);

        ASSERT_EQ(direction, kToAdapter);
        const size_t headers = size_t(ihl + doff) * 4;
        // For 6/8 words that is 14 + 56 + 54 = 124 bytes.
        ASSERT_EQ(out.size(), 14 + headers + kRestrictedBody.size());
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, qt::kClientMac.begin()));
        EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 12, qt::kGatewayMac.begin()));
        EXPECT_EQ(qt::srcOf(out), remote);
        EXPECT_EQ(qt::dstOf(out), client);
        EXPECT_EQ(qt::srcPortOf(out), 80);
        EXPECT_EQ(qt::dstPortOf(out), 40123);
        const size_t tcp = 14 + size_t(ihl) * 4;
        EXPECT_EQ(word32(out, tcp + 4), 777u);
        // The acknowledgement covers the whole request payload: 0xfffffff0 + 33 wraps to 0x11.
        EXPECT_EQ(word32(out, tcp + 8), uint32_t(0xfffffff0u + requestPayload));
        EXPECT_EQ(out[tcp + 12], request[tcp + 12]) << "header length kept";
        // 0x10 is the ACK flag alone.
        EXPECT_EQ(out[tcp + 13], 0x10);
        EXPECT_EQ(out[14], request[14]);
        EXPECT_EQ(out[14 + 8], request[14 + 8]) << "time to live kept";
        EXPECT_EQ(payloadOf(out), kRestrictedBody);
        EXPECT_TRUE(qt::checksumsValid(out));
    }
}

// frameVerdict is called directly with a three-segment head. The verdict decides whether the head
// is split for per-segment decisions or forwarded as one. Traffic is counted only when it is
// forwarded whole and the client is one of its ends.
TEST_F(WebRequests, AHeadIsCutIntoItsSegmentsOnlyWhereSomethingExaminesThem)
{
    // A long frame reaches the decision as its head (here three segments of
    // 1460 bytes). A later segment may begin a request of its own, so an
    // authorised client's upload to port 80 is decided segment by segment,
    // and so are name queries; everything else stays one head, decided and
    // counted once for all its segments.
    changeRestrictedList(*engine, "casino", true);
    const uint32_t stranger = ip("192.168.1.77");
    struct Case {
        const char* what;
        uint32_t direction;
        uint32_t src, dst;
        uint16_t srcPort, dstPort;
        uint8_t protocol;
        bool proxied;
        Verdict expected;
    };
    const Case cases[] = {
        {"web upload", kFromWire, client, remote, 40123, 80, kProtoTcp, false, Verdict::Segments},
        {"upload to 443", kFromWire, client, remote, 40123, 443, kProtoTcp, false, Verdict::Forward},
        {"web download", kToAdapter, remote, client, 80, 40123, kProtoTcp, false, Verdict::Forward},
        {"client not authorised (portal)", kFromWire, stranger, remote, 40123, 80, kProtoTcp, false,
         Verdict::Forward},
        {"web upload through the proxy", kFromWire, client, remote, 40123, 80, kProtoTcp, true,
         Verdict::Forward},
        {"name queries", kFromWire, stranger, ip("192.168.1.255"), 137, 137, kProtoUdp, false,
         Verdict::Segments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        proxyTable().clear();
        proxyTable().enabled = c.proxied ? 1 : 0;
        if (c.proxied) {
            // The flow is registered with its ports in network byte order, matching what the
            // engine reads from the frame, so the upload counts as proxied.
            ASSERT_TRUE(proxyTable().useForRequest(c.src, htons(c.srcPort), c.dst, htons(c.dstPort), true));
        }
        FrameFields s = get("GET /casino HTTP/1.1\r\nHost: h\r\n" + std::string(1460 - 35, 'x'));
        s.src = c.src;
        s.dst = c.dst;
        s.srcPort = c.srcPort;
        s.dstPort = c.dstPort;
        s.protocol = c.protocol;
        auto p = qt::packet(qt::buildFrame(s), c.direction);
        p.segments = 3;
        // The wire length counts Ethernet, IP and transport headers for each of the three
        // segments. For TCP that is 3 × 54 + 3 × 1460 = 4542.
        p.wireLength = 3 * (14 + 20 + (c.protocol == kProtoTcp ? 20 : 8)) + 3 * 1460;
        uint32_t toBefore = 0, fromBefore = 0, to = 0, from = 0;
        getClientTrafficInfo(*engine, client, &toBefore, &fromBefore);
        EXPECT_EQ(frameVerdict(*engine, p, false), c.expected);
        getClientTrafficInfo(*engine, client, &to, &from);
        // A Segments verdict leaves counting to the later per-segment decisions, so nothing is
        // counted for the head itself.
        const bool counted = c.expected == Verdict::Forward && (c.src == client || c.dst == client);
        EXPECT_EQ(to + from - toBefore - fromBefore, counted ? p.wireLength : 0u);
        if (c.expected == Verdict::Segments) {
            EXPECT_EQ(p.segments, 3u) << "the head is given back as it came";
        } else {
            EXPECT_EQ(p.direction, c.direction) << "the head itself is never answered";
        }
    }
    // No case logs a URL, even though every payload starts with a restricted request.
    EXPECT_TRUE(UrlLog::calls.empty());
}

TEST_F(WebRequests, OnlyAuthorisedClientsWebRequestsAreExamined)
{
    changeRestrictedList(*engine, "INDEX", true);
    const std::string request = "GET /index HTTP/1.1\r\nHost: h\r\n\r\n";

    // Another port, and a client that is not authorised (its request goes
    // to the portal): no log and no answer.
    FrameFields other = get(request);
    other.dstPort = 8000;
    uint32_t direction = 0;
    // Port 8000 is not examined, so the restricted "INDEX" request leaves heading from the wire.
    decide(qt::buildFrame(other), &direction);
    EXPECT_EQ(direction, kFromWire);
    changeUserList(*engine, client, 0, 0, false);
    auto out = decide(qt::buildFrame(get(request)), &direction);
    EXPECT_EQ(direction, kFromWire);
    // Once the client is removed, the request goes out addressed to the gateway (the portal) and
    // is not examined.
    EXPECT_EQ(qt::dstOf(out), ip("192.168.1.1"));
    EXPECT_TRUE(UrlLog::calls.empty());

    // An engine without a URL log callback examines nothing.
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    Engine* quiet = openEngine(qt::kGatewayMac.data(), ip("192.168.1.1"),
                               [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); }, nullptr, o);
    ASSERT_NE(quiet, nullptr);
    changeUserList(*quiet, client, 0, 0, true);
    changeRestrictedList(*quiet, "INDEX", true);
    auto p = qt::packet(qt::buildFrame(get(request)), kFromWire);
    // Without a URL log callback, even a restricted request from an authorised client passes
    // unchanged.
    EXPECT_TRUE(filterPacket(*quiet, p));
    EXPECT_EQ(p.direction, kFromWire);
    closeEngine(quiet);
}

TEST_F(WebRequests, TheHostMayChangeEveryListFromInsideTheUrlLog)
{
    // The call comes with no engine lock held: a host that adds a restricted
    // text and an extension while it is told of the page does not deadlock,
    // and the restricted text counts for this very request.
    UrlLog::during = [this] {
        changeExtList(*engine, ".htm", true);
        changeRestrictedList(*engine, "news", true);
        changeCustomPageList(*engine, "x", "y", true);
        setRestrictedBody(*engine, "HTTP/1.0 403 Forbidden\r\n\r\nnews");
    };
    uint32_t direction = 0;
    const auto out = decide(qt::buildFrame(get("GET /news HTTP/1.1\r\nHost: h\r\n\r\n")), &direction);
    // The callback runs exactly once, and it changes every list while the request is being
    // decided.
    ASSERT_EQ(UrlLog::calls.size(), 1u);
    EXPECT_EQ(direction, kToAdapter);
    // The answer carries the body set inside the callback. So both the restricted list and the
    // body are read after the log call returns.
    EXPECT_EQ(payloadOf(out), "HTTP/1.0 403 Forbidden\r\n\r\nnews");
}

TEST_F(WebRequests, AnAnswerThatDoesNotFitIsRefused)
{
    // With the longest headers the longest stored answer still fits; a text
    // beyond the frame buffer leaves the request as it was.
    FrameFields s = get("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    s.ihlWords = 15;
    s.tcpWords = 15;
    const auto request = qt::buildFrame(s);
    auto p = qt::packet(request, kFromWire);
    FrameView v;
    ASSERT_EQ(parseFrame(p.frame, p.length, v), FrameKind::Ipv4);
    // With 15/15 words the headers take 120 bytes. A body of kMaxFrame − 134 + 1 bytes is one byte
    // too many, and the refusal leaves the bytes and direction untouched.
    EXPECT_FALSE(answerInPlace(p, v, std::string(kMaxFrame - 14 - 120 + 1, 'x')));
    EXPECT_EQ(qt::bytesOf(p), request);
    EXPECT_EQ(p.direction, kFromWire);

    const std::string longest(kRestrictedBodyMax, 'r');
    ASSERT_TRUE(answerInPlace(p, v, longest));
    // The largest stored body fits even behind the largest headers, and the length grows to
    // exactly 14 + 120 + kRestrictedBodyMax.
    EXPECT_EQ(p.length, 14 + 120 + kRestrictedBodyMax);
    EXPECT_EQ(payloadOf(qt::bytesOf(p)), longest);
    EXPECT_TRUE(qt::checksumsValid(qt::bytesOf(p)));
}

namespace {

/// The fuzz generator with random texts.
struct Rng : qt::Rng {
    // The length is picked uniformly from 0 to maxLength, so empty texts occur. Each character is
    // drawn from the alphabet.
    std::string text(const char* alphabet, uint32_t maxLength)
    {
        std::string t(below(maxLength + 1), ' ');
        const uint32_t k = uint32_t(std::strlen(alphabet));
        for (char& c : t)
            c = alphabet[below(k)];
        return t;
    }
};

// An empty t occurs in any s, since find of an empty string returns 0.
bool occursIn(const std::string& t, std::string_view s) { return s.find(t) != std::string_view::npos; }

} // namespace

// The reference is a list scan. lowest returns the smallest id among the entries that occur in
// either text, or kNone if none do, and any must agree with whether that is kNone.
TEST(TextMatcherTest, FindsWhatAPlainScanInListOrderFinds)
{
    // Short texts over a small alphabet, so that many occur, overlap and
    // repeat; entries added and removed at random.
    Rng rng{0x2545F4914F6CDD1Dull};
    TextMatcher m;
    std::vector<std::pair<std::string, uint64_t>> list;
    uint64_t nextId = 0;
    for (int step = 0; step < 20000; ++step) {
        if (list.empty() || rng.below(3) != 0) {
            const std::string t = rng.text("AB./", 5);
            // A quarter of the adds use id 0, so equal text and id pairs repeat. remove must drop
            // just one copy for size to keep matching the list.
            const uint64_t id = rng.below(4) == 0 ? 0 : ++nextId; // repeated ids too
            m.add(t, id);
            list.emplace_back(t, id);
        } else {
            const size_t i = rng.below(uint32_t(list.size()));
            m.remove(list[i].first, list[i].second);
            list.erase(list.begin() + long(i));
        }
        ASSERT_EQ(m.size(), list.size());
        // 'C' is not in the entries' alphabet, so it splits the searched text into pieces where
        // fewer entries fit.
        const std::string a = rng.text("AB./C", 24), b = rng.text("AB./C", 8);
        uint64_t expected = TextMatcher::kNone;
        for (const auto& [t, id] : list)
            if (occursIn(t, a) || occursIn(t, b))
                expected = std::min(expected, id);
        ASSERT_EQ(m.lowest(a, b), expected) << step << " " << a << " " << b;
        ASSERT_EQ(m.any(a, b), expected != TextMatcher::kNone) << step;
    }
    // Removing what is not there changes nothing.
    const size_t before = m.size();
    // The text "NOT THERE" uses letters outside the entries' alphabet, so no entry can match it.
    // The next call pairs a real text with an id that is never assigned.
    m.remove("NOT THERE", 1);
    m.remove(list.empty() ? "X" : list[0].first, 999999);
    EXPECT_EQ(m.size(), before);
}

TEST_F(WebRequests, AnswersFollowTheListsThroughAnyChanges)
{
    // The host changes the lists at random (lower-case texts make second
    // entries and removals that find nothing); every request gets what a
    // scan of the lists in order gives.
    Rng rng{0x9E3779B97F4A7C15ull};
    const auto pageText = [](const std::string& pattern) { return "HTTP/1.0 200 OK\r\n\r\n[" + pattern + "]"; };
    for (int step = 0; step < 4000; ++step) {
        const std::string t = rng.text("abAB.", 3);
        switch (rng.below(4)) {
        case 0: changeRestrictedList(*engine, t.c_str(), true); break;
        case 1: changeRestrictedList(*engine, t.c_str(), false); break;
        case 2: changeCustomPageList(*engine, t.c_str(), pageText(t).c_str(), true); break;
        default: changeCustomPageList(*engine, t.c_str(), "", false); break;
        }
        const std::string url = "/" + rng.text("abAB.x", 10), host = rng.text("abAB.y", 6);
        std::string upperUrl = url, upperHost = host;
        for (std::string* s : {&upperUrl, &upperHost})
            for (char& c : *s)
                c = char(std::toupper(static_cast<unsigned char>(c)));
        std::string expected;
        // The expected answer comes from reading engine->restricted and engine->customPages
        // directly. Any restricted entry gives the restricted body; otherwise the first page in
        // list order whose pattern occurs is used.
        if (std::any_of(engine->restricted.begin(), engine->restricted.end(),
                        [&](const std::string& r) { return occursIn(r, upperUrl) || occursIn(r, upperHost); }))
            expected = kRestrictedBody;
        else
            for (const auto& c : engine->customPages)
                if (occursIn(c.pattern, upperUrl) || occursIn(c.pattern, upperHost)) {
                    expected = c.page;
                    break;
                }
        uint32_t direction = 0;
        const auto out = decide(qt::buildFrame(get("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")),
                                &direction);
        // A request that was not answered counts as an empty answer, which matches an expected
        // empty string.
        ASSERT_EQ(direction == kToAdapter ? payloadOf(out) : std::string(), expected) << step;
    }
}

TEST_F(WebRequests, AnswerTurnsTheTimestampsRound)
{
    // The client's segment carries timestamps and selective acknowledgements;
    // the answer must pass the client's check of the server's timestamps, so
    // they are swapped; the rest become no-operations of the same length.
    changeRestrictedList(*engine, "casino", true);
    FrameFields s = get("GET /casino HTTP/1.1\r\nHost: h\r\n\r\n");
    // 11 words give a 44-byte TCP header, leaving 24 option bytes right after the 20 fixed bytes.
    s.tcpWords = 11;
    auto request = qt::buildFrame(s);
    const uint8_t options[24] = {1, 1, 8, 10, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4,
                                 5, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0};
    std::memcpy(&request[14 + 20 + 20], options, sizeof options);
    {
        auto p = qt::packet(request, kFromWire);
        FrameView v;
        ASSERT_EQ(parseFrame(p.frame, p.length, v), FrameKind::Ipv4);
        // The checksums are recomputed after the options are written in, so the request reaches
        // the decision as a valid frame.
        updateChecksums(v);
        request = qt::bytesOf(p);
    }
    uint32_t direction = 0;
    const auto out = decide(request, &direction);
    ASSERT_EQ(direction, kToAdapter);
    const uint8_t expected[24] = {1, 1, 8, 10, 0xb1, 0xb2, 0xb3, 0xb4, 0xa1, 0xa2, 0xa3, 0xa4,
                                  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    // Offset 54 is 14 + 20 + 20, where the options start in the answer.
    EXPECT_TRUE(std::equal(expected, expected + 24, out.begin() + 54));
    EXPECT_EQ(payloadOf(out), kRestrictedBody);
    EXPECT_TRUE(qt::checksumsValid(out));
}
