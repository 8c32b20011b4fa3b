// Answers to name queries for the gateway's names, through the decision: a
// golden answer frame written out byte by byte, which names are answered,
// and queries whose IPv4 header carries options.

#include "engine.h"
#include "frames.h"
#include "memory_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorlen;
using qt::FrameFields;
using qt::ip;

namespace {

/// First-level encoding of a 16-byte name: each byte as two letters A..P.
std::string encodeName(const std::string& name16)
{
    std::string out;
    for (unsigned char c : name16) {
        out += char('A' + (c >> 4));
        out += char('A' + (c & 0x0f));
    }
    return out;
}

/// A 16-byte NetBIOS name: the text padded with blanks to 15, then @p suffix.
std::string netbiosName(const std::string& text, char suffix)
{
    std::string n = text;
    n.resize(15, ' ');
    return n + suffix;
}

/// The name-service part of a query: header, the encoded name, type NB,
/// class IN.
std::string queryPayload(const std::string& encoded, uint16_t transaction = 0xbeef)
{
    std::string q;
    q += char(transaction >> 8);
    q += char(transaction & 0xff);
    q += std::string("\x01\x10\x00\x01\x00\x00\x00\x00\x00\x00", 10); // broadcast, recursion, 1 question
    q += char(0x20);
    q += encoded;
    q += std::string("\x00\x00\x20\x00\x01", 5);
    return q;
}

/// One's-complement checksum of big-endian words, written independently of
/// the engine.
uint16_t sum16(const std::vector<uint8_t>& bytes)
{
    uint32_t s = 0;
    for (size_t i = 0; i < bytes.size(); i += 2)
        s += (uint32_t(bytes[i]) << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

class NetBios : public ::testing::Test {
protected:
    void SetUp() override
    {
        EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        engine = openEngine(qt::kGatewayMac.data(), gateway,
                            [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); }, nullptr, o);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override { closeEngine(engine); }

    FrameFields query(const std::string& encoded)
    {
        FrameFields s;
        s.dstMac = qt::kBroadcast;
        s.src = client;
        s.dst = ip("192.168.1.255");
        s.protocol = kProtoUdp;
        s.srcPort = 137;
        s.dstPort = 137;
        s.payloadText = queryPayload(encoded);
        return s;
    }

    /// Decides the frame; the verdict, and the frame as it left in @p out.
    bool decide(const std::vector<uint8_t>& frame, uint32_t direction, std::vector<uint8_t>& out,
                uint32_t* directionOut = nullptr)
    {
        auto p = qt::packet(frame, direction);
        const bool verdict = filterPacket(*engine, p);
        out = qt::bytesOf(p);
        if (directionOut)
            *directionOut = p.direction;
        return verdict;
    }

    MemoryPacketLayer layer;
    Engine* engine = nullptr;
    const uint32_t gateway = ip("192.168.1.1");
    const uint32_t client = ip("192.168.1.77"); // not authorised
};

/// The 104-byte answer of the table, field by field.
std::vector<uint8_t> golden(const std::vector<uint8_t>& q, const qt::Mac& ownMac, uint32_t gatewayN,
                            const std::string& encoded)
{
    std::vector<uint8_t> f(104, 0);
    const auto put16 = [&](size_t at, uint16_t v) {
        f[at] = uint8_t(v >> 8);
        f[at + 1] = uint8_t(v);
    };
    std::copy(q.begin() + 6, q.begin() + 12, f.begin());      // the query's source MAC
    std::copy(ownMac.begin(), ownMac.end(), f.begin() + 6);   // the engine's own
    f[12] = 0x08;                                             // EtherType of the query
    f[14] = 0x45;                                             // version and header length
    f[15] = q[15];
    put16(16, 90);                                            // total length
    std::copy(q.begin() + 18, q.begin() + 23, f.begin() + 18); // id, flags, time to live
    f[23] = 17;
    std::memcpy(&f[26], &gatewayN, 4);                        // source: the gateway
    std::copy(q.begin() + 26, q.begin() + 30, f.begin() + 30); // destination: who asked
    put16(34, 137);
    put16(36, 137);
    put16(38, 70);
    f[42] = 0xbe;
    f[43] = 0xef;
    put16(44, 0x8500);
    put16(48, 1);
    f[54] = 0x20;
    std::copy(encoded.begin(), encoded.end(), f.begin() + 55);
    put16(88, 0x0020);
    put16(90, 0x0001);
    f[92] = 0x00, f[93] = 0x04, f[94] = 0x93, f[95] = 0xe0;
    put16(96, 6);
    std::memcpy(&f[100], &gatewayN, 4);

    put16(24, sum16({f.begin() + 14, f.begin() + 34}));
    std::vector<uint8_t> pseudo(f.begin() + 26, f.begin() + 34);
    pseudo.insert(pseudo.end(), {0, 17, 0, 70});
    pseudo.insert(pseudo.end(), f.begin() + 34, f.end());
    put16(40, sum16(pseudo));
    return f;
}

} // namespace

TEST_F(NetBios, AnswerIsTheGoldenFrame)
{
    const std::string encoded = encodeName(netbiosName("LOGMEOUT", 0x20));
    const auto q = qt::buildFrame(query(encoded));
    std::vector<uint8_t> out;
    uint32_t direction = 0;
    ASSERT_TRUE(decide(q, kFromWire, out, &direction));
    EXPECT_EQ(direction, kToAdapter);
    EXPECT_EQ(out, golden(q, qt::kGatewayMac, gateway, encoded));
    EXPECT_TRUE(qt::checksumsValid(out));

    // The adapter MAC and the address set later are used from the next query.
    const qt::Mac other{0x02, 0, 0, 0, 0, 0x99};
    setInterfaceAndIpAddress(*engine, other.data(), ip("192.168.1.2"));
    ASSERT_TRUE(decide(q, kFromWire, out));
    EXPECT_EQ(out, golden(q, other, ip("192.168.1.2"), encoded));
}

TEST_F(NetBios, OnlyTheTwoNamesAreAnswered)
{
    struct Case {
        const char* name;
        std::string encoded;
        bool answered;
    };
    const Case cases[] = {
        {"LOGMEOUT, suffix 0x20", encodeName(netbiosName("LOGMEOUT", 0x20)), true},
        {"LOGMEOUT, suffix 0x00", encodeName(netbiosName("LOGMEOUT", 0x00)), true},
        {"SHOWMEINFO, suffix 0x1c", encodeName(netbiosName("SHOWMEINFO", 0x1c)), true},
        {"lower case", encodeName(netbiosName("logmeout", 0x20)), false},
        {"longer name", encodeName(netbiosName("LOGMEOUTX", 0x20)), false},
        {"shorter name", encodeName(netbiosName("LOGMEOU", 0x20)), false},
        {"blank-padded with zeros", encodeName(std::string("LOGMEOUT\0\0\0\0\0\0\0 ", 16)), false},
        {"another name", encodeName(netbiosName("WORKGROUP", 0x00)), false},
        // Letters outside A..P decode modulo 256: "LOGMEOUT" from other pairs.
        {"not first-level letters", [] {
             std::string e = encodeName(netbiosName("LOGMEOUT", 0x20));
             e[0] = char(e[0] + 1); // one more in the high nibble ...
             e[1] = char(e[1] - 16); // ... sixteen less in the low one
             return e;
         }(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto q = qt::buildFrame(query(c.encoded));
        std::vector<uint8_t> out;
        uint32_t direction = 0;
        decide(q, kFromWire, out, &direction);
        EXPECT_EQ(direction, c.answered ? kToAdapter : kFromWire);
        if (c.answered)
            EXPECT_EQ(out.size(), 104u);
        else
            EXPECT_EQ(out, q);
    }
}

TEST_F(NetBios, QueriesTheEngineDoesNotAnswer)
{
    const std::string encoded = encodeName(netbiosName("SHOWMEINFO", 0x20));
    std::vector<uint8_t> out;
    uint32_t direction = 0;

    // Sent by the gateway itself, towards the LAN.
    FrameFields own = query(encoded);
    own.src = gateway;
    own.srcMac = qt::kGatewayMac;
    decide(qt::buildFrame(own), kToAdapter, out, &direction);
    EXPECT_EQ(direction, kToAdapter);
    EXPECT_EQ(out, qt::buildFrame(own));

    // From another source port.
    FrameFields port = query(encoded);
    port.srcPort = 5353;
    decide(qt::buildFrame(port), kFromWire, out, &direction);
    EXPECT_EQ(direction, kFromWire);

    // A datagram that ends inside the name (the frame is padded past it).
    FrameFields cut = query(encoded);
    cut.payloadText.resize(12 + 1 + 31);
    cut.frameLength = 120;
    const auto shortQuery = qt::buildFrame(cut);
    decide(shortQuery, kFromWire, out, &direction);
    EXPECT_EQ(direction, kFromWire);
    EXPECT_EQ(out, shortQuery);
}

TEST_F(NetBios, NameIsReadAfterTheRealHeaderLength)
{
    // A query whose IPv4 header carries options: the name stands further on;
    // the answer is the same 104-byte frame with a plain 20-byte header.
    const std::string encoded = encodeName(netbiosName("LOGMEOUT", 0x20));
    for (uint8_t words : {6, 15}) {
        FrameFields s = query(encoded);
        s.ihlWords = words;
        const auto q = qt::buildFrame(s);
        std::vector<uint8_t> out;
        uint32_t direction = 0;
        ASSERT_TRUE(decide(q, kFromWire, out, &direction));
        ASSERT_EQ(direction, kToAdapter);
        // The golden frame from a copy of the query without its options.
        FrameFields plain = query(encoded);
        EXPECT_EQ(out, golden(qt::buildFrame(plain), qt::kGatewayMac, gateway, encoded));
    }

    // With a header of 20 bytes, the bytes where a 24-byte header's name
    // would be do not count.
    FrameFields shifted = query(encoded);
    shifted.payloadText = std::string(4, 'A') + queryPayload(encoded);
    std::vector<uint8_t> out;
    uint32_t direction = 0;
    decide(qt::buildFrame(shifted), kFromWire, out, &direction);
    EXPECT_EQ(direction, kFromWire);
}
