// A bounded random-mutation fuzz of the frame checks and the decision, built
// with AddressSanitizer and UndefinedBehaviorSanitizer. The bytes of the
// frame buffer beyond each frame's length are poisoned, so a read or write
// past the frame (not only past the buffer) is reported.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"
#include "proxy.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

using namespace quorlen;
using qt::FrameFields;
using qt::Rng;
using qt::ip;

namespace {

// Builds 4 sources × 5 protocols × 8 ports × 4 payload sizes = 640 frames. A frame from the remote
// host goes to the client. Odd ports get a SYN and the others PSH ACK. A payload of 1 adds one
// IPv4 option word, and 333 uses the largest TCP header of 15 words. Payloads for protocols other
// than TCP are capped at 1440.
std::vector<std::vector<uint8_t>> seeds()
{
    const uint32_t client = ip("192.168.1.50"), stranger = ip("192.168.1.77");
    const uint32_t remote = ip("93.184.216.34"), gateway = ip("192.168.1.1");
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t src : {client, stranger, gateway, remote})
        for (uint8_t proto : {kProtoTcp, kProtoUdp, kProtoIcmp, kProtoGre, uint8_t(50)})
            for (uint16_t port : {80, 25, 53, 67, 68, 137, 443, 8080})
                for (size_t payload : {size_t(0), size_t(1), size_t(333), size_t(1460)}) {
                    FrameFields s;
                    s.src = src;
                    s.dst = src == remote ? client : remote;
                    s.protocol = proto;
                    s.dstPort = port;
                    s.srcPort = uint16_t(port == 53 ? 53 : 40000);
                    s.tcpFlags = uint8_t(port & 1 ? 0x02 : 0x18);
                    s.payload = payload;
                    s.ihlWords = payload == 1 ? 6 : 5;
                    s.tcpWords = payload == 333 ? 15 : 5;
                    if (proto != kProtoTcp && s.payload > 1440)
                        s.payload = 1440;
                    out.push_back(qt::buildFrame(s));
                }
    return out;
}

// Applies 1 to 4 mutations. Resizing down keeps at least one byte, so a later below(f.size())
// never gets 0. Offset 46 is the TCP data offset only behind a 20-byte IPv4 header. Growing stops
// at 1514 and fills with one random byte.
void mutate(std::vector<uint8_t>& f, Rng& r)
{
    const uint32_t n = 1 + r.below(4);
    for (uint32_t k = 0; k < n; ++k) {
        switch (r.below(7)) {
        case 0: f[r.below(uint32_t(f.size()))] ^= uint8_t(1u << r.below(8)); break;
        case 1: f[r.below(uint32_t(f.size()))] = uint8_t(r.next()); break;
        case 2: f.resize(r.below(uint32_t(f.size()) + 1)); if (f.empty()) f.push_back(0); break;
        case 3: if (f.size() > 14) f[14] = uint8_t(0x40 | r.below(16)); break;    // IHL
        case 4: if (f.size() > 17) { f[16] = uint8_t(r.next()); f[17] = uint8_t(r.next()); } break; // total
        case 5: if (f.size() > 46) f[46] = uint8_t(r.below(16) << 4); break;       // TCP offset
        case 6: f.resize(std::min<size_t>(1514, f.size() + r.below(64)), uint8_t(r.next())); break;
        }
    }
}

} // namespace

TEST(Fuzz, DecisionStaysWithinEveryFrame)
{
    MemoryPacketLayer layer;
    EngineOptions o;
    o.layer = &layer;
    o.housekeepingPeriod = std::chrono::milliseconds(0);
    // The access callback allows exactly the addresses whose a & 1 is set, so both allowed and
    // refused clients occur.
    Engine* e = openEngine(qt::kGatewayMac.data(), ip("192.168.1.1"),
                           [](const uint8_t*, uint32_t a, uint32_t) { return int32_t(a & 1); },
                           [](uint32_t, const char*, const char*) { return int32_t(0); }, o);
    ASSERT_NE(e, nullptr);
    changeUserList(*e, ip("192.168.1.50"), 0, 0, true);
    changePortRuleList(*e, ip("93.184.216.0"), ip("93.184.216.255"), htons(20), htons(25), true);
    changeLogRedirectList(*e, 0xC0A80100, 0xC0A801FF, 8000, true);
    setSmtpRoaming(*e, 0xC0A80102, 2525, true);
    setBlockedRedirect(*e, ip("192.168.1.1"), htons(8088));

    const auto base = seeds();
    // A fixed seed makes every run mutate the same frames in the same way.
    Rng rng{0x9E3779B97F4A7C15ull};
    auto buffer = std::make_unique<PacketBuffer>();
    const int iterations = 300000;
    for (int i = 0; i < iterations; ++i) {
        // The proxy is switched on for four iterations and off for the next four, by bit 2 of i.
        proxyTable().enabled = (i & 4) != 0;
        auto f = base[rng.below(uint32_t(base.size()))];
        mutate(f, rng);
        std::memcpy(buffer->frame, f.data(), f.size());
        buffer->length = uint32_t(f.size());
        // Direction is 1 or 2, chosen at random.
        buffer->direction = 1 + rng.below(2);
        // Poisons the buffer from the frame's end to kMaxFrame, so any access past the frame's
        // length is reported.
        ASAN_POISON_MEMORY_REGION(buffer->frame + f.size(), kMaxFrame - f.size());
        // Odd iterations go through handleFrame and even ones through filterPacket.
        const bool forward = (i & 1) ? handleFrame(*e, *buffer, false) : filterPacket(*e, *buffer);
        // The whole buffer is unpoisoned before the next frame is copied into it.
        ASAN_UNPOISON_MEMORY_REGION(buffer->frame, kMaxFrame);
        // A forwarded frame, even if rewritten, must still hold an Ethernet header and fit the
        // buffer.
        if (forward) {
            ASSERT_GE(buffer->length, 14u);
            ASSERT_LE(buffer->length, kMaxFrame);
        }
        // Housekeeping passes run here, every 1000 iterations, since the engine is opened with a
        // zero housekeeping period.
        if (i % 1000 == 0)
            housekeepingPass(*e);
    }
    closeEngine(e);
    // proxyTable is shared by the whole process, so it is emptied and switched off for later
    // tests.
    proxyTable().clear();
    proxyTable().enabled = 0;
}
