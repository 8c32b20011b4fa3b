// A bounded random-mutation fuzz of HTTP request checks and name-query answers,
// built with AddressSanitizer and UndefinedBehaviorSanitizer.
//
// Answers legitimately grow a frame into the rest of its buffer, so the bytes
// past the frame cannot be poisoned here. Instead every mutated frame is run
// twice, once with zeros past its end and once with bytes that would complete
// a request or a name there: a read past the frame shows as a different
// outcome. A write past the buffer is caught by AddressSanitizer (the struct's
// tail padding is poisoned as well).

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

using namespace quorlen;
using qt::FrameFields;
using qt::Rng;
using qt::ip;

namespace {

std::vector<std::string> gLog;

int32_t onUrl(uint32_t, const char* url, const char* host)
{
    gLog.push_back(std::string(url) + "|" + host);
    return 0;
}

std::string encodedName(const std::string& text)
{
    std::string n = text;
    n.resize(15, ' ');
    n += ' ';
    std::string out;
    for (unsigned char c : n) {
        out += char('A' + (c >> 4));
        out += char('A' + (c & 15));
    }
    return out;
}

std::vector<std::vector<uint8_t>> seeds()
{
    std::vector<std::vector<uint8_t>> out;
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
        "GET /casino/index.php?x=1 HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n",
        "GET /promo.png HTTP/1.0\r\nUser-Agent: x\r\nHost: bad.example\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: h\r\n",
        "GET /" + std::string(1300, 'u') + " HTTP/1.1\r\nHost: " + std::string(100, 'h') + "\r\n\r\n",
        "GET  HTTP\r\nHost: \r\n\r\n",
        "GET /a HTTP",
    };
    for (const auto& r : requests)
        for (auto [ihl, doff] : {std::pair{5, 5}, std::pair{6, 8}, std::pair{15, 15}}) {
            FrameFields s;
            s.src = ip("192.168.1.50");
            s.dst = ip("93.184.216.34");
            s.payloadText = r;
            s.ihlWords = uint8_t(ihl);
            s.tcpWords = uint8_t(doff);
            if (14 + size_t(ihl + doff) * 4 + r.size() > kMaxFrame)
                s.payloadText.resize(kMaxFrame - 14 - size_t(ihl + doff) * 4);
            out.push_back(qt::buildFrame(s));
        }
    for (const char* name : {"LOGMEOUT", "SHOWMEINFO"})
        for (uint8_t ihl : {5, 6, 15}) {
            FrameFields s;
            s.dstMac = qt::kBroadcast;
            s.src = ip("192.168.1.77");
            s.dst = ip("192.168.1.255");
            s.protocol = kProtoUdp;
            s.srcPort = 137;
            s.dstPort = 137;
            s.ihlWords = ihl;
            s.payloadText = std::string("\xbe\xef\x01\x10\x00\x01\x00\x00\x00\x00\x00\x00\x20", 13) +
                            encodedName(name) + std::string("\x00\x00\x20\x00\x01", 5);
            out.push_back(qt::buildFrame(s));
        }
    return out;
}

void mutate(std::vector<uint8_t>& f, Rng& r)
{
    static const char* tokens[] = {"\r\n", " HTTP", "\r\nHost: ", "\r\n\r\n", "GET ", "CASINO", "AA"};
    const uint32_t n = 1 + r.below(4);
    for (uint32_t k = 0; k < n; ++k) {
        switch (r.below(8)) {
        case 0: f[r.below(uint32_t(f.size()))] ^= uint8_t(1u << r.below(8)); break;
        case 1: f[r.below(uint32_t(f.size()))] = uint8_t(r.next()); break;
        case 2: {
            // Cut the frame, mostly with the total length following, so the
            // payload ends where the frame ends.
            f.resize(14 + r.below(uint32_t(f.size()) - 13));
            const size_t total = f.size() - 14;
            if (f.size() > 17 && r.below(4) != 0) {
                f[16] = uint8_t(total >> 8);
                f[17] = uint8_t(total);
            }
            break;
        }
        case 3: f[14] = uint8_t(0x40 | r.below(16)); break; // IHL
        case 4: if (f.size() > 17) { f[16] = uint8_t(r.next() & 7); f[17] = uint8_t(r.next()); } break;
        case 5: {
            // Total length equal to the frame's, so the payload runs to its end.
            const size_t total = f.size() - 14;
            if (f.size() > 17) { f[16] = uint8_t(total >> 8); f[17] = uint8_t(total); }
            break;
        }
        case 6: {
            const std::string t = tokens[r.below(7)];
            const size_t at = r.below(uint32_t(f.size()));
            for (size_t i = 0; i < t.size() && at + i < f.size(); ++i)
                f[at + i] = uint8_t(t[i]);
            break;
        }
        case 7: if (f.size() > 46) f[46] = uint8_t(r.below(16) << 4); break; // TCP offset
        }
    }
}

/// A frame buffer on the heap with the padding after the frame poisoned.
std::unique_ptr<PacketBuffer> newBuffer()
{
    auto b = std::make_unique<PacketBuffer>();
    const size_t tail = sizeof(PacketBuffer) - offsetof(PacketBuffer, frame) - kMaxFrame;
    ASAN_POISON_MEMORY_REGION(b->frame + kMaxFrame, tail);
    return b;
}

struct Outcome {
    int result = -1;
    uint32_t length = 0, direction = 0;
    std::vector<uint8_t> bytes;
    std::vector<std::string> log;
    bool operator==(const Outcome&) const = default;
};

Outcome runStage(Engine& e, PacketBuffer& p, const std::vector<uint8_t>& f, uint8_t fill)
{
    std::memset(p.frame, fill, kMaxFrame);
    if (fill != 0) {
        // Past the frame: text that would complete a request or a name.
        static const std::string tail = "\n\r\nHost: x\r\n\r\n HTTP/1.1 " + encodedName("LOGMEOUT");
        for (size_t i = f.size(); i < kMaxFrame; ++i)
            p.frame[i] = uint8_t(tail[(i - f.size()) % tail.size()]);
    }
    std::memcpy(p.frame, f.data(), f.size());
    p.length = uint32_t(f.size());
    p.direction = kFromWire;
    gLog.clear();
    Outcome o;
    FrameView v;
    if (parseFrame(p.frame, p.length, v) == FrameKind::Ipv4) {
        if (v.isTcp())
            o.result = examineHttpRequest(e, p, v, v.src(), v.tcpPayload(), v.tcpPayloadLength());
        else if (v.isUdp())
            o.result = answerNetBiosQuery(e, p, v) ? 0 : 1;
    }
    o.length = p.length;
    o.direction = p.direction;
    o.bytes.assign(p.frame, p.frame + std::min<uint32_t>(p.length, kMaxFrame));
    o.log = gLog;
    return o;
}

} // namespace

TEST(WebRequestFuzz, RequestsAndNameQueriesStayWithinEveryFrame)
{
    MemoryPacketLayer layer;
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    Engine* e = openEngine(qt::kGatewayMac.data(), ip("192.168.1.1"),
                           [](const uint8_t*, uint32_t a, uint32_t) { return int32_t(a & 1); }, &onUrl, o);
    ASSERT_NE(e, nullptr);
    changeUserList(*e, ip("192.168.1.50"), 0, 0, true);
    for (const char* t : {".php", ".html", "A"})
        changeExtList(*e, t, true);
    for (const char* t : {"casino", "bad.example", "UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUX"})
        changeRestrictedList(*e, t, true);
    // The longest answers, so that every answer runs as far as it can.
    setRestrictedBody(*e, std::string(kRestrictedBodyMax, 'R').c_str());
    changeCustomPageList(*e, "promo", std::string(kCustomPageMax, 'C').c_str(), true);
    changeCustomPageList(*e, "/x", "HTTP/1.0 200 OK\r\n\r\nx", true);

    const auto base = seeds();
    Rng rng{0xD1B54A32D192ED03ull};
    auto a = newBuffer(), b = newBuffer();
    size_t answered = 0, logged = 0;
    const int iterations = 150000;
    for (int i = 0; i < iterations; ++i) {
        auto f = base[rng.below(uint32_t(base.size()))];
        if (i % 8 != 0)
            mutate(f, rng);
        const Outcome x = runStage(*e, *a, f, 0);
        const Outcome y = runStage(*e, *b, f, 1);
        ASSERT_EQ(x, y) << "the outcome depends on bytes past the frame (iteration " << i << ")";
        ASSERT_LE(x.length, kMaxFrame);
        if (x.result == 0) {
            ++answered;
            ASSERT_EQ(x.direction, kToAdapter);
            ASSERT_TRUE(qt::checksumsValid(x.bytes)) << i;
        } else {
            ASSERT_EQ(x.bytes, f) << "a frame that was not answered is unchanged (iteration " << i << ")";
        }
        logged += x.log.size();

        // The whole decision on the same frame, both directions.
        std::memcpy(a->frame, f.data(), f.size());
        a->length = uint32_t(f.size());
        a->direction = 1 + rng.below(2);
        if (filterPacket(*e, *a)) {
            ASSERT_LE(a->length, kMaxFrame);
        }
        if (i % 1000 == 0)
            housekeepingPass(*e);
    }
    // The fuzz reached the answers and the log, not only the give-ups.
    EXPECT_GT(answered, size_t(iterations / 50));
    EXPECT_GT(logged, size_t(iterations / 50));
    std::printf("answered %zu, logged %zu of %d frames\n", answered, logged, iterations);
    closeEngine(e);
}
