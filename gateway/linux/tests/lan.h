#pragma once
// A small LAN for the packet layer's tests: a gateway namespace whose card
// "card0" (02:00:0a:4d:00:01, 10.77.0.1/24) is wired to a client namespace's
// "eth0" (02:00:0a:4d:00:02, 10.77.0.2/24, default route via the gateway).
// The client's veth keeps checksum offload on, as a real sender's card would,
// so its frames reach the card with unfinished checksums; segmentation
// offloads are off, since a wire never carries frames over the MTU.

#include "kv/test/netns.h"

#include <string>
#include <vector>

namespace quorlen::test {

constexpr const char* kGatewayMac = "02:00:0a:4d:00:01";
constexpr const char* kClientMac = "02:00:0a:4d:00:02";
constexpr const char* kGatewayAddress = "10.77.0.1";
constexpr const char* kClientAddress = "10.77.0.2";

struct Lan {
    kv::test::NetNamespace gateway{"qlg"};
    kv::test::NetNamespace client{"qlc"};

    /// Builds the namespaces and the wire; @p mtu applies to both ends.
    bool build(std::string* why, int mtu = 1500);
    /// Runs quorlen-setup in the gateway namespace; its exit code.
    int setup(const std::vector<std::string>& args, std::string* output = nullptr);
    /// Pings @p address from the client until an answer comes, for at most
    /// @p seconds; true when answered. A frame lost while a link or a mode is
    /// still changing is followed by the next one, so an open path answers.
    bool clientPing(const std::string& address = kGatewayAddress, int size = 56, int seconds = 5);
    /// One ping from the client with a second for its answer; for checks
    /// that nothing passes.
    bool clientPingOnce(const std::string& address = kGatewayAddress, int size = 56);
    /// Pings @p address from the gateway until an answer comes (at most 5 s).
    bool gatewayPing(const std::string& address);
    /// A shell command in a namespace; its exit code.
    static int sh(kv::test::NetNamespace& ns, const std::string& command, std::string* output = nullptr);
};

/// Moves the calling thread into a named namespace until destroyed; threads
/// it starts meanwhile live there too.
class InNamespace {
public:
    explicit InNamespace(const std::string& name);
    ~InNamespace();
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

} // namespace quorlen::test

/// Skips (fails under CI=true) when the LAN cannot be built.
#define QUORLEN_BUILD_LAN(lan, ...)                                     \
    do {                                                                \
        std::string why_;                                               \
        if (!(lan).build(&why_ __VA_OPT__(,) __VA_ARGS__))              \
            KV_SERVICE_UNAVAILABLE("no test LAN: " + why_);             \
    } while (0)
