#pragma once
// A venue in network namespaces for end-to-end tests of Quorlen.dll: two
// clients behind a switch (a bridge in its own namespace), the gateway with
// its LAN card prepared by quorlen-setup and an uplink card, and an uplink
// host with a route back to the LAN through the gateway. Web servers run as
// threads of the test inside the namespaces; the engine runs in quorlen-host.
//
//   client1 10.77.0.11 ─┐
//   client2 10.77.0.12 ─┼─ switch ── card0 [gateway 10.77.0.1 | 10.88.0.1] ── uplink 10.88.0.2
//                       ┘

#include "kv/test/netns.h"
#include "kv/test/support.h"

#include <atomic>
#include <map>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorlen::test {

struct Venue {
    kv::test::NetNamespace sw{"qvs"};
    kv::test::NetNamespace gateway{"qvg"};
    kv::test::NetNamespace uplink{"qvu"};
    kv::test::NetNamespace client1{"qv1"};
    kv::test::NetNamespace client2{"qv2"};

    /// Clients send large segmented frames (TSO and GSO on at their cards),
    /// as a client machine does by default. Set before build().
    bool clientOffloads = false;
    /// The gateway's cards merge the frames they receive (GRO, as
    /// quorlen-setup leaves them): long frames reach the engine from a wire
    /// of 1514-byte frames too. False turns GRO off. Set before build().
    bool cardGro = true;

    static constexpr const char* kCardMac = "02:00:0a:4d:00:01";
    static constexpr const char* kClient1Mac = "02:00:0a:4d:00:0b";
    static constexpr const char* kClient2Mac = "02:00:0a:4d:00:0c";

    bool build(std::string* why);
    /// The card's twin, where the gateway's LAN address lives.
    std::string twin();
    /// The ids of the tc programs on the card's ingress and on the twin's
    /// egress ("-" for none): every mode change puts new programs there.
    std::pair<std::string, std::string> programIds();
    /// Waits until an engine holds the card: both programs differ from the
    /// pass programs @p pass and the twin has its carrier (the engine opened
    /// it). False when that does not happen within 10 s.
    bool waitUntilHeld(const std::pair<std::string, std::string>& pass);
    /// Client 1 and the gateway's twin know each other's MAC for good, so
    /// that no ARP exchange (a request, or a probe of an entry gone stale)
    /// falls into a measured window or gets lost in a full queue. False when
    /// an entry could not be set.
    bool pinClient1Neighbours();
    /// A shell command in a namespace; its exit code.
    static int sh(kv::test::NetNamespace& ns, const std::string& command, std::string* output = nullptr);
    /// Frames and bytes that a card of a namespace received so far.
    static std::pair<uint64_t, uint64_t> received(kv::test::NetNamespace& ns, const std::string& card);
    /// GET http://URL from a client from local port @p port; the body, or
    /// "(failed)" when nothing came within @p seconds (room for a lost SYN
    /// sent again on a loaded machine; an answer ends the wait).
    static std::string get(kv::test::NetNamespace& client, const std::string& url, int port, int seconds = 10);
};

/// Moves the calling thread into @p ns; false when it cannot.
bool enterNamespace(const kv::test::NetNamespace& ns);

/// Runs @p work on a thread inside @p ns and waits for it; false (and @p work
/// not run) when the thread could not enter it. What @p work makes there (a
/// socket, a TUN device) stays in that namespace whatever thread uses it.
template <typename Work>
bool inNamespace(const kv::test::NetNamespace& ns, Work work)
{
    bool entered = false;
    std::thread t([&] {
        entered = enterNamespace(ns);
        if (entered)
            work();
    });
    t.join();
    return entered;
}

/// A TCP socket listening on @p address port @p port in the calling
/// thread's namespace, the address reusable at once, with @p flags
/// (SOCK_NONBLOCK) besides close-on-exec; -1 when it cannot be made.
int listenTcp(const std::string& address, int port, int backlog, int flags = 0);

/// A thread that serves until its owner stops it: it polls stopFd() beside
/// its own descriptors and returns once that is readable.
class ServingThread {
public:
    ~ServingThread() { stop(); }
    /// Starts @p serve; false when the stop descriptor could not be made.
    bool start(std::function<void()> serve);
    int stopFd() const { return stop_; }
    /// Tells the thread to return and waits for it; the owner calls it
    /// before closing what the thread reads.
    void stop();

private:
    int stop_ = -1;
    std::thread thread_;
};

/// A web server thread inside a namespace answering every request with one
/// body.
class WebServer {
public:
    WebServer(const kv::test::NetNamespace& ns, const std::string& address, int port, std::string body);
    ~WebServer();
    bool ok() const { return listener_ >= 0; }

private:
    void run();

    std::string body_;
    int listener_ = -1;
    ServingThread serving_;
};

/// One frame a card sent or received, as a capture on that card saw it.
struct CapturedFrame {
    bool received = false;   ///< false: the card sent it
    uint32_t length = 0;     ///< Ethernet frame length, header included
    uint16_t etherType = 0;  ///< after any VLAN tag the kernel left in place
    bool tagged = false;     ///< carried a VLAN tag (in the frame or beside it)
    uint16_t vlan = 0;
    uint8_t protocol = 0;    ///< IPv4 protocol, 0 for other frames
    uint32_t sourceN = 0, destinationN = 0; ///< IPv4 addresses, network order
    uint16_t sourcePort = 0, destinationPort = 0; ///< host order (TCP, UDP)
    uint8_t tcpFlags = 0;
    uint32_t headerLength = 0; ///< Ethernet, IP and TCP headers (TCP only)
    /// The bytes the frame is on a wire of 1514-byte frames: a longer TCP
    /// frame (handed over whole by a card with TSO or by a stack that
    /// segments late) is as many full-sized segments as it takes, each with
    /// the headers.
    uint64_t wireBytes() const;
    std::string text() const;
};

/// Records every frame that one card of a namespace sends and receives,
/// from construction to destruction.
class Capture {
public:
    Capture(const kv::test::NetNamespace& ns, const std::string& card);
    ~Capture();
    bool ok() const { return fd_ >= 0; }
    std::vector<CapturedFrame> frames() const;

private:
    void run();

    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<CapturedFrame> frames_;
    ServingThread serving_;
};

/// Sends @p count TCP SYN frames to @p destination port 80 through @p card of
/// a namespace, each from a made-up source address and port (a sequence that
/// @p seed picks), addressed to the MAC @p toMac; returns how many were sent.
size_t floodSyns(const kv::test::NetNamespace& ns, const std::string& card, const std::string& toMac,
                 const std::string& destination, size_t count, uint32_t seed);

/// A UDP datagram from @p source to @p destination port @p port, addressed to
/// the MAC @p toMac from @p fromMac, with an 802.1Q tag of @p vlan in front
/// when @p tagged; checksums whole.
std::vector<uint8_t> udpFrame(const std::string& fromMac, const std::string& toMac, const std::string& source,
                              const std::string& destination, uint16_t port, bool tagged = false,
                              uint16_t vlan = 0);
/// Sends the frames as they are through @p card of a namespace; false when
/// one could not be sent.
bool sendFrames(const kv::test::NetNamespace& ns, const std::string& card,
                const std::vector<std::vector<uint8_t>>& frames);

/// quorlen-host in the gateway namespace, fed one command at a time; it runs
/// with CAP_NET_RAW, CAP_NET_ADMIN and CAP_BPF only.
class HostProgram {
public:
    bool start(kv::test::NetNamespace& ns, const std::string& folder,
               const std::map<std::string, std::string>& env = {});
    /// Sends a command and returns its answer line ("ok ..." or "error ...";
    /// empty when none came).
    std::string command(const std::string& line);
    /// Everything the host printed so far.
    std::string output() const;
    /// Adds the engine's counters of @p client (each read zeroes them) to
    /// @p toClient and @p fromClient; false when the answer, left in
    /// @p answer, carried none.
    bool addTraffic(const std::string& client, unsigned long long& toClient, unsigned long long& fromClient,
                    std::string* answer);
    void stop() { process_.stop(); }
    pid_t pid() const { return process_.pid(); }

private:
    kv::test::ChildProcess process_;
    std::string outFile_;
    size_t answered_ = 0;
};

/// Starts quorlen-host in the venue's gateway, opens the engine on the LAN
/// card and waits until the engine holds it (the packet thread takes the
/// card after OpenQuorlen returned); false with the reason in @p why.
bool openEngine(Venue& venue, HostProgram& host, const std::string& folder, std::string* why);

} // namespace quorlen::test
