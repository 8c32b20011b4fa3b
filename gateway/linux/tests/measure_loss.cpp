// quorlen-e2e-measure --loss: sequenced UDP streams at fixed rates through
// the kernel alone and through the engine, what was lost and what arrived
// behind a later datagram; then 400 connections uploading through the
// translated path, with the segments the client had to send again.

#include "measure_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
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

/// A stream's own ends (the sender and the receiving host) stand for
/// machines of their own: on a busy machine they run ahead of ordinary
/// processes, on both paths, so that what is lost is lost between them.
void standAhead()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -20);
}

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
        const int s = enterNamespace(st.download ? venue.client1 : venue.uplink) ? udpSocket(to, 9001, true, 64 << 20)
                                                                                 : -1;
        standAhead();
        ready = true;
        if (s < 0)
            return;
        std::vector<uint8_t> seen(total, 0);
        uint64_t highest = 0;
        bool any = false;
        receiveDatagrams(s, 2048, sending, [&](const char* datagram, size_t length) {
            if (length < 8)
                return;
            uint64_t seq;
            std::memcpy(&seq, datagram, 8);
            if (seq >= total || seen[seq])
                return;
            seen[seq] = 1;
            ++loss.received;
            if (any && seq < highest)
                ++loss.reordered;
            if (!any || seq > highest)
                highest = seq;
            any = true;
        });
        ::close(s);
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread sender([&] {
        const int s = enterNamespace(st.download ? venue.uplink : venue.client1) ? udpSocket(to, 9001, false, 16 << 20)
                                                                                 : -1;
        if (s < 0)
            return;
        standAhead();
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

/// Parallel connections uploading a file each to the uplink host, as fast
/// as TCP lets them: what a venue full of clients sending files does to the
/// path. Both paths move the same bytes, so their retransmissions compare.
constexpr int kConnections = 400;
constexpr size_t kUploadBytes = 1 << 20; ///< per connection

/// The client namespace's TCP counters, from the calling thread's
/// /proc/net/snmp.
struct TcpCounters {
    uint64_t sent = 0;          ///< OutSegs
    uint64_t retransmitted = 0; ///< RetransSegs
};

bool readTcpCounters(TcpCounters* c)
{
    // "Tcp: Name1 Name2 ..." then "Tcp: value1 value2 ..."; the calling
    // thread's own namespace, not the process's.
    const std::string text = kv::test::slurp("/proc/thread-self/net/snmp");
    const auto names = text.find("\nTcp: ");
    const auto values = names == std::string::npos ? names : text.find("\nTcp: ", names + 1);
    if (values == std::string::npos)
        return false;
    std::istringstream n(text.substr(names + 6, text.find('\n', names + 1) - names - 6));
    std::istringstream v(text.substr(values + 6, text.find('\n', values + 1) - values - 6));
    std::string name, value;
    int found = 0;
    while (n >> name && v >> value) {
        if (name == "OutSegs")
            c->sent = std::strtoull(value.c_str(), nullptr, 10), ++found;
        else if (name == "RetransSegs")
            c->retransmitted = std::strtoull(value.c_str(), nullptr, 10), ++found;
    }
    return found == 2;
}

/// One run of kConnections uploads.
struct Upload {
    int connected = 0;
    uint64_t delivered = 0;     ///< bytes the uplink host read
    double seconds = 0;         ///< from the first byte written to the last acknowledged
    TcpCounters client;         ///< the client's segments over the run
    std::string failed;         ///< empty when the run is sound
};

/// kConnections connections from client 1 to the uplink host, all
/// connected first, then each writing kUploadBytes; the client's segments
/// sent and sent again are counted from before the first connection until
/// every connection's data was acknowledged. Failed unless every byte
/// arrived.
Upload connectionsUpload(Venue& venue)
{
    Upload up;
    std::atomic<bool> ready{false}, done{false};
    std::atomic<uint64_t> delivered{0};
    std::thread receiver([&] {
        if (!enterNamespace(venue.uplink)) {
            ready = true;
            return;
        }
        const int listener = listenTcp("10.88.0.2", 9002, 1024, SOCK_NONBLOCK);
        if (listener < 0) {
            ready = true;
            return;
        }
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
        ready = true;
        std::vector<int> accepted;
        std::vector<char> buffer(256 << 10);
        epoll_event events[64];
        while (!done) {
            const int n = ::epoll_wait(ep, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener) {
                    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        accepted.push_back(c);
                        epoll_event e{};
                        e.events = EPOLLIN;
                        e.data.fd = c;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    }
                    continue;
                }
                for (;;) {
                    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
                    if (got > 0) {
                        delivered += uint64_t(got);
                        continue;
                    }
                    if (got == 0 || errno != EAGAIN)
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    break;
                }
            }
        }
        for (int c : accepted)
            ::close(c);
        ::close(ep);
        ::close(listener);
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::thread sender([&] {
        if (!enterNamespace(venue.client1)) {
            up.failed = "cannot enter the client's namespace";
            return;
        }
        TcpCounters before, after;
        if (!readTcpCounters(&before)) {
            up.failed = "no TCP counters in the client's namespace";
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9002);
        inet_pton(AF_INET, "10.88.0.2", &a.sin_addr);
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> sockets;
        for (int i = 0; i < kConnections; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0)
                break;
            sockets.push_back(s);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
                continue;
            epoll_event e{};
            e.events = EPOLLOUT;
            e.data.fd = s;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
        }
        // Every connection established (or refused) before the upload starts,
        // so that both paths carry the same number of streams for the same time.
        std::vector<bool> settled(sockets.size() ? size_t(*std::max_element(sockets.begin(), sockets.end())) + 1 : 0);
        size_t pending = sockets.size();
        const auto connectEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        epoll_event events[64];
        while (pending > 0 && std::chrono::steady_clock::now() < connectEnd) {
            const int n = ::epoll_wait(ep, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (settled[size_t(fd)])
                    continue;
                settled[size_t(fd)] = true;
                --pending;
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0)
                    ++up.connected;
                else
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            }
        }
        if (up.connected == kConnections) {
            std::vector<char> chunk(64 << 10, 'u');
            std::vector<size_t> left(settled.size(), kUploadBytes);
            size_t writing = sockets.size();
            const auto start = std::chrono::steady_clock::now();
            const auto end = start + std::chrono::seconds(120);
            while (writing > 0 && std::chrono::steady_clock::now() < end) {
                const int n = ::epoll_wait(ep, events, 64, 100);
                for (int i = 0; i < n; ++i) {
                    const int fd = events[i].data.fd;
                    ssize_t wrote;
                    while (left[size_t(fd)] > 0 &&
                           (wrote = ::send(fd, chunk.data(), std::min(chunk.size(), left[size_t(fd)]),
                                           MSG_NOSIGNAL)) > 0)
                        left[size_t(fd)] -= size_t(wrote);
                    if (left[size_t(fd)] == 0) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        --writing;
                    }
                }
            }
            // What was written is acknowledged (or the wait gives up) before
            // the counters are read: retransmissions of the run's tail count.
            kv::test::waitFor([&] {
                for (int s : sockets) {
                    int queued = 0;
                    if (::ioctl(s, SIOCOUTQ, &queued) == 0 && queued > 0)
                        return false;
                }
                return true;
            }, std::chrono::seconds(30));
            up.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (writing > 0)
                up.failed = std::to_string(writing) + " connections did not finish writing";
        } else {
            up.failed = std::to_string(up.connected) + " of " + std::to_string(kConnections) + " connections";
        }
        if (!readTcpCounters(&after))
            up.failed = "no TCP counters in the client's namespace";
        up.client.sent = after.sent - before.sent;
        up.client.retransmitted = after.retransmitted - before.retransmitted;
        // Reset, not closed: nothing of this run lingers into the next path's.
        const linger reset{1, 0};
        for (int s : sockets) {
            ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(s);
        }
        ::close(ep);
    });
    sender.join();
    // Acknowledged bytes still wait in the reader's buffers: it stops
    // when it has them all, or after a while.
    const uint64_t total = uint64_t(kConnections) * kUploadBytes;
    kv::test::waitFor([&] { return delivered.load() >= total; }, std::chrono::seconds(10));
    done = true;
    receiver.join();
    up.delivered = delivered.load();
    if (up.failed.empty() && up.delivered != total)
        up.failed = std::to_string(up.delivered) + " of " + std::to_string(total) + " bytes arrived";
    return up;
}

/// "148 of 301234 segments (2.1 s)": retransmitted, sent, the upload's time.
std::string uploadText(const Upload& u)
{
    char text[128];
    std::snprintf(text, sizeof text, "%llu of %llu segments (%.1f s)",
                  static_cast<unsigned long long>(u.client.retransmitted),
                  static_cast<unsigned long long>(u.client.sent), u.seconds);
    return text;
}

/// A venue of the loss rows with quorlen-host in its gateway, routed or
/// translated, on which the two paths take turns: the kernel forwarding
/// alone (masquerading on the uplink's twin when translated), then the
/// engine with client 1 authorised (translating on the uplink card).
class PathsVenue {
public:
    explicit PathsVenue(bool translated) : translated_(translated) {}

    /// Builds the venue and starts the host; false with the reason printed.
    bool start()
    {
        std::string why;
        if (!venue.build(&why) || (translated_ && !prepareTranslation(venue, &twin_, &why))) {
            std::fprintf(stderr, "quorlen-e2e-measure: no venue: %s\n", why.c_str());
            return false;
        }
        masquerading_ = translated_;
        if (!host_.start(venue.gateway, folder_.path())) {
            std::fprintf(stderr, "quorlen-e2e-measure: cannot start quorlen-host\n");
            return false;
        }
        return true;
    }

    /// The kernel's turn; false with the reason printed.
    bool kernelPath()
    {
        if (translated_ && !masquerading_) {
            if (!masquerade(venue, twin_, true)) {
                std::fprintf(stderr, "quorlen-e2e-measure: cannot turn the kernel's masquerading on again\n");
                return false;
            }
            masquerading_ = true;
        }
        return true;
    }

    /// The engine's turn, once the uplink host answers through it; false
    /// with the reason printed.
    bool enginePath()
    {
        if (masquerading_) {
            masquerade(venue, twin_, false);
            masquerading_ = false;
        }
        const bool started = host_.command("open " + std::string(Venue::kCardMac) + " 10.77.0.1") == "ok 1" &&
                             host_.command("user 10.77.0.11 0 0 1") == "ok 1" &&
                             (!translated_ || host_.command(std::string("nat ") + kUplinkMac + " 0.0.0.0") == "ok 1");
        if (!started) {
            std::fprintf(stderr, "quorlen-e2e-measure: the engine did not start\n");
            return false;
        }
        kv::test::waitFor([&] {
            return Venue::sh(venue.client1, "ping -c 1 -W 1 10.88.0.2 >/dev/null") == 0;
        }, std::chrono::seconds(20));
        return true;
    }

    /// Ends the engine's turn.
    void closeEngine() { host_.command("close"); }

    Venue venue;

private:
    const bool translated_;
    bool masquerading_ = false;
    std::string twin_;
    kv::test::TempDir folder_;
    HostProgram host_;
};

/// The sequenced streams on a routed venue, every round a line.
int udpRows(int seconds, int rounds)
{
    PathsVenue paths(false);
    if (!paths.start())
        return 1;
    for (const Stream& st : kStreams) {
        for (int round = 0; round < rounds; ++round) {
            if (!paths.kernelPath())
                return 1;
            const Loss kernel = sequencedStream(paths.venue, st, seconds);
            if (!paths.enginePath())
                return 1;
            const Loss engine = sequencedStream(paths.venue, st, seconds);
            paths.closeEngine();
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
    return 0;
}

/// The connections' uploads on a translated venue (the kernel masquerading,
/// the engine translating), every round a line.
int connectionRows(int rounds)
{
    PathsVenue paths(true);
    if (!paths.start())
        return 1;
    const std::string name = std::to_string(kConnections) + " connections uploading " +
                             std::to_string(kUploadBytes >> 20) + " MB each: client retransmissions";
    for (int round = 0; round < rounds; ++round) {
        if (!paths.kernelPath())
            return 1;
        const Upload kernel = connectionsUpload(paths.venue);
        if (!paths.enginePath())
            return 1;
        const Upload engine = connectionsUpload(paths.venue);
        paths.closeEngine();
        if (!kernel.failed.empty() || !engine.failed.empty()) {
            std::fprintf(stderr, "quorlen-e2e-measure: %s: kernel: %s; engine: %s\n", name.c_str(),
                         kernel.failed.empty() ? "sound" : kernel.failed.c_str(),
                         engine.failed.empty() ? "sound" : engine.failed.c_str());
            return 1;
        }
        std::printf("| %s | %d | %s | %s | - | - |\n", name.c_str(), round + 1, uploadText(kernel).c_str(),
                    uploadText(engine).c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

/// --loss: each stream of kStreams through the kernel alone and through the
/// engine, then the connections' uploads, in alternating rounds; every
/// round's figures are printed.
int measureLoss(int seconds, int rounds)
{
    std::printf("| traffic | round | kernel lost | engine lost | kernel reordered | engine reordered |\n"
                "|---|---|---|---|---|---|\n");
    const int udp = udpRows(seconds, rounds);
    return udp != 0 ? udp : connectionRows(rounds);
}

} // namespace quorlen::test
