// quorlen-e2e-measure --loss: sequenced UDP streams at fixed rates through
// the kernel alone and through the engine, what was lost and what arrived
// behind a later datagram.

#include "measure_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quorlen::test {

namespace {

/// One sequenced UDP stream: what was sent, and what arrived of it.
struct Loss {
    uint64_t sent = 0;
    uint64_t received = 0;  ///< distinct sequence numbers that arrived
    uint64_t reordered = 0; ///< arrived after a later one
    double lostPercent() const { return sent ? 100.0 * double(sent - received) / double(sent) : -1; }
};

/// One stream of the loss measurement.
struct Stream {
    const char* name;
    bool download;       ///< from the uplink host to client 1, else the other way
    uint32_t datagram;   ///< UDP payload bytes (64-byte frames: 22)
    uint32_t perSecond;  ///< datagrams per second
    bool segmented;      ///< sent with UDP segmentation, 16 datagrams per send
};

const Stream kStreams[] = {
    {"UDP 64 B at 150 k/s, upload", false, 22, 150000, false},
    {"UDP 64 B at 150 k/s, download", true, 22, 150000, false},
    {"UDP 1400 B with GSO at 100 k/s, download", true, 1400, 100000, true},
};

/// Sends @p st for @p seconds at its rate, each datagram carrying its
/// sequence number in its first 8 bytes, and counts on the other side what
/// arrived and what arrived behind a later one.
Loss sequencedStream(Venue& venue, const Stream& st, int seconds)
{
    Loss loss;
    const char* to = st.download ? "10.77.0.11" : "10.88.0.2";
    std::atomic<bool> ready{false}, sending{true};
    const uint64_t total = uint64_t(st.perSecond) * uint64_t(seconds);
    std::thread receiver([&] {
        if (!enter(st.download ? venue.client1 : venue.uplink))
            return;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 64 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9001);
        inet_pton(AF_INET, to, &a.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ready = true;
        std::vector<uint8_t> seen(total, 0);
        uint64_t highest = 0;
        bool any = false;
        constexpr int kBatch = 64;
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        static thread_local char bufs[kBatch][2048];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 300) <= 0) {
                if (!sending)
                    break;
                continue;
            }
            const int n = ::recvmmsg(s, msgs, kBatch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_len < 8)
                    continue;
                uint64_t seq;
                std::memcpy(&seq, bufs[i], 8);
                if (seq >= total || seen[seq])
                    continue;
                seen[seq] = 1;
                ++loss.received;
                if (any && seq < highest)
                    ++loss.reordered;
                if (!any || seq > highest)
                    highest = seq;
                any = true;
            }
        }
        ::close(s);
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread sender([&] {
        if (!enter(st.download ? venue.uplink : venue.client1))
            return;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 16 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9001);
        inet_pton(AF_INET, to, &a.sin_addr);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Batches of 16 datagrams, each batch sent when its time has come.
        constexpr uint32_t kPerBatch = 16;
        if (st.segmented) {
            const int gso = int(st.datagram);
            ::setsockopt(s, SOL_UDP, UDP_SEGMENT, &gso, sizeof gso);
        }
        std::vector<char> data(size_t(st.datagram) * kPerBatch, 'x');
        mmsghdr msgs[kPerBatch];
        iovec iov[kPerBatch];
        for (uint32_t i = 0; i < kPerBatch; ++i) {
            iov[i] = {data.data() + size_t(i) * st.datagram, st.datagram};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const auto start = std::chrono::steady_clock::now();
        const double batchSeconds = double(kPerBatch) / st.perSecond;
        for (uint64_t seq = 0; seq < total; seq += kPerBatch) {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(double(seq / kPerBatch) * batchSeconds));
            std::this_thread::sleep_until(due);
            const uint32_t count = uint32_t(std::min<uint64_t>(kPerBatch, total - seq));
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t n = seq + i;
                std::memcpy(data.data() + size_t(i) * st.datagram, &n, 8);
            }
            if (st.segmented) {
                const ssize_t n = ::send(s, data.data(), size_t(count) * st.datagram, 0);
                if (n > 0)
                    loss.sent += count;
            } else {
                const int n = ::sendmmsg(s, msgs, count, 0);
                if (n > 0)
                    loss.sent += uint64_t(n);
            }
        }
        ::close(s);
    });
    sender.join();
    // What is still on its way arrives within the receiver's quiet time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sending = false;
    receiver.join();
    return loss;
}

} // namespace

/// --loss: each stream of kStreams through the kernel alone and through
/// the engine, in alternating rounds; every round's figures are printed.
int measureLoss(int seconds, int rounds)
{
    Venue venue;
    std::string why;
    if (!venue.build(&why)) {
        std::fprintf(stderr, "quorlen-e2e-measure: no venue: %s\n", why.c_str());
        return 1;
    }
    kv::test::TempDir folder;
    HostProgram host;
    if (!host.start(venue.gateway, folder.path())) {
        std::fprintf(stderr, "quorlen-e2e-measure: cannot start quorlen-host\n");
        return 1;
    }
    std::printf("| traffic | round | kernel lost | engine lost | kernel reordered | engine reordered |\n"
                "|---|---|---|---|---|---|\n");
    for (const Stream& st : kStreams) {
        for (int round = 0; round < rounds; ++round) {
            const Loss kernel = sequencedStream(venue, st, seconds);
            const bool started = host.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1") == "ok 1" &&
                                 host.command("user 10.77.0.11 0 0 1") == "ok 1";
            if (!started) {
                std::fprintf(stderr, "quorlen-e2e-measure: the engine did not start\n");
                return 1;
            }
            kv::test::waitFor([&] {
                return Venue::sh(venue.client1, "ping -c 1 -W 1 10.88.0.2 >/dev/null") == 0;
            }, std::chrono::seconds(20));
            const Loss engine = sequencedStream(venue, st, seconds);
            host.command("close");
            if (kernel.sent == 0 || engine.sent == 0) {
                std::fprintf(stderr, "quorlen-e2e-measure: %s: nothing could be sent\n", st.name);
                return 1;
            }
            std::printf("| %s | %d | %.2f %% of %llu | %.2f %% of %llu | %llu | %llu |\n", st.name, round + 1,
                        kernel.lostPercent(), static_cast<unsigned long long>(kernel.sent), engine.lostPercent(),
                        static_cast<unsigned long long>(engine.sent), static_cast<unsigned long long>(kernel.reordered),
                        static_cast<unsigned long long>(engine.reordered));
            std::fflush(stdout);
        }
    }
    host.stop();
    return 0;
}

} // namespace quorlen::test
