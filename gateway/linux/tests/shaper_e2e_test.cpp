// Shaped clients on a real network: quorlen-host runs the engine in the
// gateway namespace of a venue, an authorised client downloads from and
// uploads to the uplink host over TCP, and the bytes that reach the receiving
// card are compared with the client's rate.

#include "venue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quorlen::test {
namespace {

using kv::test::NetNamespace;
using Clock = std::chrono::steady_clock;

/// Runs @p fn on a thread inside @p ns (a socket made there stays there).
template <class F>
void inside(const NetNamespace& ns, F&& fn)
{
    std::thread t([&] {
        const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            fn();
    });
    t.join();
}

/// Bytes received on an interface of a namespace, frames with their
/// Ethernet headers, as the card counts them.
uint64_t receivedBytes(const NetNamespace& ns, const std::string& device)
{
    uint64_t bytes = 0;
    inside(ns, [&] {
        std::ifstream in("/proc/thread-self/net/dev");
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            if (name == device)
                std::istringstream(line.substr(colon + 1)) >> bytes;
        }
    });
    return bytes;
}

/// One TCP connection from a client to a server in another namespace, with
/// one side sending as fast as TCP lets it and the other reading.
class Transfer {
public:
    ~Transfer() { stop(); }

    bool start(const NetNamespace& serverNs, const NetNamespace& clientNs, const std::string& address,
               int port, bool serverSends, std::string* why)
    {
        int listener = -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        inside(serverNs, [&] {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
                ::close(listener);
                listener = -1;
            }
        });
        if (listener < 0) {
            *why = "no listener";
            return false;
        }
        inside(clientNs, [&] {
            client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval t{10, 0};
            ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
            if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client_);
                client_ = -1;
            }
        });
        if (client_ >= 0)
            server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (client_ < 0 || server_ < 0) {
            *why = "no connection";
            return false;
        }
        const int sender = serverSends ? server_ : client_;
        const int receiver = serverSends ? client_ : server_;
        sender_ = std::thread([sender] {
            std::string chunk(65536, 'x');
            while (::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        receiver_ = std::thread([this, receiver] {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(receiver, buffer, sizeof buffer, 0)) > 0;)
                received_ += uint64_t(n);
        });
        return true;
    }

    void stop()
    {
        for (int fd : {client_, server_})
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        if (sender_.joinable())
            sender_.join();
        if (receiver_.joinable())
            receiver_.join();
        for (int* fd : {&client_, &server_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    uint64_t received() const { return received_.load(); }

private:
    int client_ = -1;
    int server_ = -1;
    std::thread sender_, receiver_;
    std::atomic<uint64_t> received_{0};
};

class ShapedClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!venue.build(&why))
            KV_SERVICE_UNAVAILABLE("no venue: " + why);
        const auto passIds = venue.programIds();
        ASSERT_TRUE(host.start(venue.gateway, folder.path()));
        ASSERT_EQ(host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1"), "ok 1");
        // The engine holds the card once both pass programs were replaced.
        ASSERT_TRUE(kv::test::waitFor([&] {
            const auto now = venue.programIds();
            return now.first != "-" && now.second != "-" && now.first != passIds.first &&
                   now.second != passIds.second;
        }, std::chrono::seconds(10))) << host.output();
        opened = true;
    }
    void TearDown() override
    {
        if (opened) {
            EXPECT_EQ(host.command("close"), "ok 1");
        }
    }

    /// Moves data one way at @p rate bytes per second for a while and
    /// returns the bytes per second that reached @p receiver's card.
    double measure(bool download, uint32_t rate, int port)
    {
        const std::string r = std::to_string(rate);
        EXPECT_EQ(host.command("user " + kClient + " " + r + " " + r + " 1"), "ok 1");
        Transfer t;
        std::string why;
        if (!t.start(venue.uplink, venue.client1, "10.88.0.2", port, download, &why)) {
            ADD_FAILURE() << why << "\n" << host.output();
            return 0;
        }
        const NetNamespace& receiver = download ? venue.client1 : venue.uplink;
        // The first moments belong to TCP's start; then a fixed window.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto t0 = Clock::now();
        const uint64_t b0 = receivedBytes(receiver, "eth0");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const uint64_t b1 = receivedBytes(receiver, "eth0");
        const auto t1 = Clock::now();
        t.stop();
        EXPECT_GT(t.received(), 0u);
        return double(b1 - b0) / std::chrono::duration<double>(t1 - t0).count();
    }

    /// The shaper never lets more than the rate through (a burst of 50 ms
    /// at most, within the margin) and moves at least half of it: the
    /// engine's thread, the shaper's ticks and both TCP ends share a machine
    /// that may be loaded, and a tick that comes late only loses tokens, so
    /// only the lower side moves with the load. How close to the rate an
    /// idle machine comes is measured by quorlen-e2e-measure --shaped.
    static void expectShapedAt(double got, uint32_t rate, const char* what)
    {
        EXPECT_LE(got, rate * 1.10) << what << " at " << rate << " bytes/s";
        EXPECT_GE(got, rate * 0.50) << what << " at " << rate << " bytes/s";
    }

    const std::string kClient = "10.77.0.11";
    kv::test::TempDir folder;
    Venue venue;
    HostProgram host;
    bool opened = false;
};

TEST_F(ShapedClient, DownloadsAtItsRate)
{
    int port = 45001;
    for (uint32_t rate : {250000u, 2000000u}) {
        const double got = measure(true, rate, port++);
        expectShapedAt(got, rate, "download");
        std::printf("download at %u bytes/s: %.0f bytes/s on the client's card (%+.2f%%)\n", rate, got,
                    (got / rate - 1) * 100);
    }
}

TEST_F(ShapedClient, UploadsAtItsRate)
{
    int port = 46001;
    for (uint32_t rate : {250000u, 2000000u}) {
        const double got = measure(false, rate, port++);
        expectShapedAt(got, rate, "upload");
        std::printf("upload at %u bytes/s: %.0f bytes/s on the uplink's card (%+.2f%%)\n", rate, got,
                    (got / rate - 1) * 100);
    }
}

/// Clients whose cards hand over TCP frames of up to 64 KB: the shaper pays
/// and holds them segment by segment, as the wire carries them.
class ShapedSegmentingClient : public ShapedClient {
protected:
    void SetUp() override
    {
        venue.clientOffloads = true;
        ShapedClient::SetUp();
    }
};

TEST_F(ShapedSegmentingClient, UploadsAtItsRate)
{
    const uint32_t rate = 2000000;
    const double got = measure(false, rate, 47001);
    expectShapedAt(got, rate, "upload");
    std::printf("upload of long frames at %u bytes/s: %.0f bytes/s on the uplink's card (%+.2f%%)\n", rate, got,
                (got / rate - 1) * 100);
}

} // namespace
} // namespace quorlen::test
