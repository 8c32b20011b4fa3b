// The packet layer on a prepared card between two namespaces: frames from
// the wire and from the stack, the kernel blind while intercepting, frames
// passing with no process in pass mode, checksums finished, long frames
// kept from the engine.

#include "card_socket.h"
#include "lan.h"
#include "linux_layer.h"
#include "shaper.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace quorlen::test {
namespace {

struct Seen {
    uint32_t direction;
    uint32_t length;
    bool checksumOk;
    bool tcp;
    bool answer; // an ARP reply or an ICMP echo reply
    Mac source;
    Mac destination;
};

/// True for the frames a host answers a ping with.
bool isAnswer(const uint8_t* f, size_t len)
{
    if (len >= 22 && f[12] == 0x08 && f[13] == 0x06)
        return f[20] == 0 && f[21] == 2;
    if (len >= 35 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1) {
        const size_t icmp = 14 + (f[14] & 0x0f) * 4u;
        return icmp < len && f[icmp] == 0;
    }
    return false;
}

/// Independent check of an IPv4 TCP or UDP frame's transport checksum.
bool transportChecksumOk(const uint8_t* f, size_t len, bool& tcp)
{
    tcp = false;
    if (len < 34 || f[12] != 0x08 || f[13] != 0x00)
        return true;
    const size_t ihl = (f[14] & 0x0f) * 4u;
    const size_t total = static_cast<size_t>(f[16]) << 8 | f[17];
    const uint8_t proto = f[23];
    if ((proto != 6 && proto != 17) || total > len - 14 || ihl < 20 || total < ihl + 8)
        return true;
    tcp = proto == 6;
    const size_t l4 = total - ihl;
    if (proto == 17 && f[14 + ihl + 6] == 0 && f[14 + ihl + 7] == 0)
        return true; // no UDP checksum
    uint64_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            sum += (i % 2 == 0) ? static_cast<uint64_t>(p[i]) << 8 : p[i];
    };
    add(f + 26, 8);
    sum += proto + l4;
    add(f + 14 + ihl, l4);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

/// Stands in for the engine: reads what the layer holds and, when told to,
/// forwards every frame the way it came.
class Relay {
public:
    Relay(LinuxPacketLayer& layer, AdapterHandle adapter, PacketEvent& event)
        : layer_(layer), adapter_(adapter), event_(event), thread_([this] { run(); })
    {
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
    }
    void forward(bool on) { forward_ = on; }
    std::vector<Seen> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    void run()
    {
        auto buffer = std::make_unique<PacketBuffer>();
        while (!stop_) {
            pollfd p{event_.fd(), POLLIN, 0};
            ::poll(&p, 1, 50);
            event_.reset();
            while (layer_.readPacket(adapter_, *buffer)) {
                Seen s{buffer->direction, buffer->length, false, false, false, {}, {}};
                s.checksumOk = transportChecksumOk(buffer->frame, buffer->length, s.tcp);
                s.answer = isAnswer(buffer->frame, buffer->length);
                std::memcpy(s.destination.data(), buffer->frame, 6);
                std::memcpy(s.source.data(), buffer->frame + 6, 6);
                {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(s);
                }
                if (!forward_)
                    continue;
                if (buffer->direction == kToAdapter)
                    layer_.sendToAdapter(adapter_, *buffer);
                else
                    layer_.sendToStack(adapter_, *buffer);
            }
            layer_.flush(adapter_);
        }
    }

    LinuxPacketLayer& layer_;
    AdapterHandle adapter_;
    PacketEvent& event_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> forward_{false};
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

Mac macOf(const char* text)
{
    Mac m{};
    unsigned b[6];
    std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; ++i)
        m[size_t(i)] = uint8_t(b[i]);
    return m;
}

/// The handle of the one prepared card the layer finds; none when it
/// finds another number of cards.
std::optional<AdapterHandle> onlyCard(LinuxPacketLayer& layer)
{
    std::vector<AdapterInfo> adapters;
    if (!layer.getAdapters(adapters) || adapters.size() != 1)
        return std::nullopt;
    return adapters[0].handle;
}

/// One TCP exchange: the client sends "hello", this side answers "world".
bool tcpExchange(Lan& lan, int port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kGatewayAddress, &addr.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 1) < 0) {
        ::close(listener);
        return false;
    }
    std::string received;
    std::thread server([&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        const int c = ::accept(listener, nullptr, nullptr);
        char buf[16] = {};
        const ssize_t n = ::recv(c, buf, 5, MSG_WAITALL);
        if (n > 0)
            received.assign(buf, size_t(n));
        ::send(c, "world", 5, MSG_NOSIGNAL);
        ::close(c);
    });
    std::string out;
    Lan::sh(lan.client, "printf hello | timeout 10 socat -t 5 - TCP:" + std::string(kGatewayAddress) + ":" +
                            std::to_string(port),
            &out);
    server.join();
    ::close(listener);
    return received == "hello" && out == "world";
}

/// The twin read and written in batches through io_uring, or one frame per
/// system call as where io_uring is not available.
class LinuxLayerTwin : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Io, LinuxLayerTwin, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ringed" : "OneByOne"; });

TEST_P(LinuxLayerTwin, InterceptsBothDirectionsAndPassesWithNoProcess)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    EXPECT_TRUE(lan.clientPing()) << "pass mode forwards with no process";

    InNamespace inside(lan.gateway.name());
    ASSERT_TRUE(inside.ok());
    // No frame can reach the layer's ring before the layer exists.
    const uint64_t opened = shaperNow();
    LinuxPacketLayer layer(GetParam());
    ASSERT_TRUE(layer.isDriverLoaded());
    std::vector<AdapterInfo> adapters;
    ASSERT_TRUE(layer.getAdapters(adapters));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].name, "card0");
    EXPECT_EQ(adapters[0].mac, macOf(kGatewayMac));
    const AdapterHandle card = adapters[0].handle;

    // Intercepting with no event attached (an engine between two packet
    // threads): frames wait, and the next event attached is signalled.
    ASSERT_TRUE(layer.setAdapterMode(card, kModeIntercept));
    EXPECT_FALSE(lan.clientPingOnce());
    {
        // A second reader of the same card is refused and leaves the
        // first one's interception in place.
        LinuxPacketLayer second;
        std::vector<AdapterInfo> same;
        ASSERT_TRUE(second.getAdapters(same));
        EXPECT_FALSE(second.setAdapterMode(card, kModeIntercept));
        EXPECT_FALSE(lan.clientPingOnce());
    }
    PacketEvent event;
    ASSERT_TRUE(layer.setPacketEvent(card, &event));
    EXPECT_TRUE(event.isSet());
    {
        auto held = std::make_unique<PacketBuffer>();
        ASSERT_TRUE(layer.readPacket(card, *held));
        EXPECT_EQ(held->direction, kFromWire);
        // It carries when it came (the first ping, over a second before this
        // read), not when it was read: the shapers pay it from then.
        const uint64_t read = shaperNow();
        EXPECT_GE(held->arrival, opened);
        EXPECT_LE(held->arrival + kTimeUnitsPerSecond / 2, read);
    }
    {
        Relay relay(layer, card, event);

        // Intercepting and nobody forwarding: the kernel never sees the
        // client's frames, so nothing answers it (the gateway's stack may
        // still send frames of its own, such as a probe of its neighbour
        // entry for the client, but no ARP or echo reply).
        EXPECT_FALSE(lan.clientPingOnce());
        auto fromClient = [&] {
            for (const auto& s : relay.seen())
                if (s.direction == kFromWire)
                    return true;
            return false;
        };
        EXPECT_TRUE(kv::test::waitFor(fromClient, std::chrono::seconds(5)));
        auto seen = relay.seen();
        for (const auto& s : seen) {
            if (s.direction == kFromWire)
                EXPECT_EQ(s.source, macOf(kClientMac));
            else
                EXPECT_FALSE(s.answer && s.destination == macOf(kClientMac)) << "the kernel answered the client";
        }

        // Forwarding both ways: ping and TCP work, with every checksum whole.
        relay.clear();
        relay.forward(true);
        EXPECT_TRUE(lan.clientPing());
        EXPECT_TRUE(tcpExchange(lan, 7001));
        seen = relay.seen();
        int fromWire = 0, fromStack = 0, tcpFromWire = 0;
        for (const auto& s : seen) {
            (s.direction == kFromWire ? fromWire : fromStack)++;
            if (s.tcp && s.direction == kFromWire)
                ++tcpFromWire;
            EXPECT_TRUE(s.checksumOk) << "direction " << s.direction << " length " << s.length;
            EXPECT_LE(s.length, kMaxFrame);
        }
        EXPECT_GT(fromWire, 0);
        EXPECT_GT(fromStack, 0);
        EXPECT_GE(tcpFromWire, 3);
        EXPECT_GT(layer.checksumsFinished(), 0u) << "the client's offloaded checksums arrive unfinished";
    }

    // Back to pass mode: the kernel forwards on its own again.
    ASSERT_TRUE(layer.setPacketEvent(card, nullptr));
    ASSERT_TRUE(layer.setAdapterMode(card, kModePass));
    EXPECT_TRUE(lan.clientPing());
    EXPECT_TRUE(tcpExchange(lan, 7002));
    PacketBuffer buffer;
    EXPECT_FALSE(layer.readPacket(card, buffer));
    EXPECT_FALSE(layer.sendToStack(card, buffer));
}

TEST(LinuxLayer, FramesLongerThanABufferNeverReachTheEngine)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan, 4000);
    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    EXPECT_TRUE(lan.clientPing(kGatewayAddress, 3000)) << "a long frame passes in pass mode";

    InNamespace inside(lan.gateway.name());
    LinuxPacketLayer layer;
    std::vector<AdapterInfo> adapters;
    ASSERT_TRUE(layer.getAdapters(adapters));
    ASSERT_EQ(adapters.size(), 1u);
    PacketEvent event;
    layer.setPacketEvent(adapters[0].handle, &event);
    ASSERT_TRUE(layer.setAdapterMode(adapters[0].handle, kModeIntercept));
    {
        Relay relay(layer, adapters[0].handle, event);
        relay.forward(true);
        EXPECT_TRUE(lan.clientPing(kGatewayAddress, 100));
        EXPECT_FALSE(lan.clientPingOnce(kGatewayAddress, 3000));
        // The relay reads the long frame (and the layer drops it) in its own
        // time.
        EXPECT_TRUE(kv::test::waitFor([&] { return layer.oversizeDropped() >= 1; }, std::chrono::seconds(5)));
        for (const auto& s : relay.seen())
            EXPECT_LE(s.length, kMaxFrame);
    }
    layer.setPacketEvent(adapters[0].handle, nullptr);
    EXPECT_TRUE(layer.setAdapterMode(adapters[0].handle, kModePass));
}

TEST(LinuxLayer, WithoutAPreparedCardTheDriverIsNotLoaded)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    InNamespace inside(lan.gateway.name());
    LinuxPacketLayer layer;
    EXPECT_FALSE(layer.isDriverLoaded());
    std::vector<AdapterInfo> adapters;
    EXPECT_TRUE(layer.getAdapters(adapters));
    EXPECT_TRUE(adapters.empty());
    EXPECT_FALSE(layer.setAdapterMode(42, kModeIntercept));
}

} // namespace
} // namespace quorlen::test

namespace quorlen::test {
namespace {

/// A UDP/IPv4 frame carrying @p seq (no UDP checksum).
PacketBuffer datagram(const char* fromMac, const char* toMac, const char* from, const char* to, uint32_t seq,
                      uint32_t direction)
{
    PacketBuffer b{};
    uint8_t* f = b.frame;
    const Mac dst = macOf(toMac), src = macOf(fromMac);
    std::memcpy(f, dst.data(), 6);
    std::memcpy(f + 6, src.data(), 6);
    f[12] = 0x08;
    uint8_t* ip = f + 14;
    const uint16_t total = 20 + 8 + 4;
    ip[0] = 0x45;
    ip[2] = total >> 8;
    ip[3] = total & 0xff;
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, from, ip + 12);
    inet_pton(AF_INET, to, ip + 16);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    uint8_t* udp = ip + 20;
    udp[0] = 0x23;
    udp[1] = 0x8c; // 9100
    udp[2] = 0x23;
    udp[3] = 0x8c;
    udp[5] = 12;
    std::memcpy(udp + 8, &seq, 4);
    b.length = 14 + total;
    b.direction = direction;
    b.segments = 1;
    return b;
}

int udpSocket(const char* address, int size = 4 << 20)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

/// The sequence numbers that arrive on @p s until it stays quiet.
std::vector<uint32_t> received(int s)
{
    std::vector<uint32_t> seqs;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return seqs;
        uint32_t seq = 0;
        if (::recv(s, &seq, sizeof seq, 0) == sizeof seq)
            seqs.push_back(seq);
    }
}

} // namespace

// Batches of every size, some sent by the caller and some handed to the
// card's sender while the reader is behind, arrive whole and in order; what was still on its way when
// the card goes back to pass mode leaves before the sockets close.
TEST(LinuxLayer, FramesLeaveInOrderAlsoWhenPassModeFollowsAtOnce)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    int atClient = -1;
    {
        InNamespace client(lan.client.name());
        ASSERT_TRUE(client.ok());
        atClient = udpSocket(kClientAddress);
    }
    InNamespace inside(lan.gateway.name());
    ASSERT_TRUE(inside.ok());
    const int atGateway = udpSocket(kGatewayAddress);
    ASSERT_GE(atClient, 0);
    ASSERT_GE(atGateway, 0);

    LinuxPacketLayer layer;
    const auto found = onlyCard(layer);
    ASSERT_TRUE(found);
    const AdapterHandle card = *found;
    ASSERT_TRUE(layer.setAdapterMode(card, kModeIntercept));
    // A frame from the client waits unread: to the layer the reader is
    // behind, so longer batches go to the card's sender.
    EXPECT_FALSE(lan.clientPingOnce());
    constexpr uint32_t kFrames = 600;
    uint32_t batch = 0;
    for (uint32_t seq = 0; seq < kFrames;) {
        batch = batch % 40 + 1;
        for (uint32_t k = 0; k < batch && seq < kFrames; ++k, ++seq) {
            layer.sendToStack(card, datagram(kClientMac, kGatewayMac, kClientAddress, kGatewayAddress, seq,
                                             kFromWire));
            layer.sendToAdapter(card, datagram(kGatewayMac, kClientMac, kGatewayAddress, kClientAddress, seq,
                                               kToAdapter));
        }
        if (seq < kFrames)
            layer.flush(card);
    }
    ASSERT_TRUE(layer.setAdapterMode(card, kModePass));

    std::vector<uint32_t> expected(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
        expected[i] = i;
    EXPECT_EQ(received(atGateway), expected) << "up the stack";
    EXPECT_EQ(received(atClient), expected) << "out on the wire";
    ::close(atGateway);
    ::close(atClient);
}

} // namespace quorlen::test

namespace quorlen::test {

// A long frame stays in its slot of the card's receive ring while the engine
// decides it. One the engine drops gives its slot back before the next frame
// is read: the frames after it, more than the ring holds, all arrive once and
// in order, and the dropped frame is never read again.
TEST(LinuxLayer, ADroppedLongFrameNeverHoldsTheRing)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    // The client's card hands over UDP datagrams of up to 64 KB to be cut
    // (UDP segmentation): each reaches the gateway's card as one long frame.
    ASSERT_EQ(Lan::sh(lan.client, "ethtool -K eth0 gso on tx-udp-segmentation on >/dev/null", &out), 0) << out;
    int atClient = -1;
    {
        InNamespace client(lan.client.name());
        ASSERT_TRUE(client.ok());
        atClient = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(atClient, 0);
    InNamespace inside(lan.gateway.name());
    ASSERT_TRUE(inside.ok());
    // Room for every frame of the test, read only at its end.
    const int atGateway = udpSocket(kGatewayAddress, 64 << 20);
    ASSERT_GE(atGateway, 0);

    LinuxPacketLayer layer;
    const auto found = onlyCard(layer);
    ASSERT_TRUE(found);
    const AdapterHandle card = *found;
    PacketEvent event;
    layer.setPacketEvent(card, &event);
    ASSERT_TRUE(layer.setAdapterMode(card, kModeIntercept));
    // Stands in for the engine: long frames are dropped, everything else
    // goes on.
    std::atomic<int> longFrames{0};
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        auto b = std::make_unique<PacketBuffer>();
        while (!stop) {
            pollfd p{event.fd(), POLLIN, 0};
            ::poll(&p, 1, 20);
            event.reset();
            while (layer.readPacket(card, *b)) {
                if (b->segments > 1)
                    longFrames.fetch_add(1);
                else if (b->direction == kToAdapter)
                    layer.sendToAdapter(card, *b);
                else
                    layer.sendToStack(card, *b);
            }
            layer.flush(card);
        }
    });
    ASSERT_TRUE(lan.clientPing(kGatewayAddress, 56, 10)) << "the client learns the gateway's MAC";

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9100);
    inet_pton(AF_INET, kGatewayAddress, &to.sin_addr);
    const int segment = 1000;
    ASSERT_EQ(::setsockopt(atClient, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    std::vector<uint8_t> big(20 * segment, 0xee);
    ASSERT_EQ(::sendto(atClient, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(big.size()));
    ASSERT_TRUE(kv::test::waitFor([&] { return longFrames.load() == 1; }, std::chrono::seconds(10)));
    const int none = 0;
    ::setsockopt(atClient, IPPROTO_UDP, UDP_SEGMENT, &none, sizeof none);
    // More frames than the ring has slots, sent at a pace the reader keeps
    // up with (the ring never overflows), so that the reader comes round to
    // the dropped frame's slot again.
    constexpr uint32_t kFrames = 3 * kRing.frames() / 2;
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        ASSERT_EQ(::sendto(atClient, &seq, sizeof seq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(sizeof seq));
        if (seq % 512 == 511)
            lan.clientPingOnce(); // waits for the frames before it to be through
    }
    std::vector<uint32_t> expected(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
        expected[i] = i;
    EXPECT_EQ(received(atGateway), expected);
    EXPECT_EQ(longFrames.load(), 1) << "the dropped long frame was read again";
    stop = true;
    engine.join();
    layer.setPacketEvent(card, nullptr);
    EXPECT_TRUE(layer.setAdapterMode(card, kModePass));
    ::close(atGateway);
    ::close(atClient);
}

} // namespace quorlen::test
