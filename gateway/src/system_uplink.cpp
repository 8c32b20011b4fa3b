// The system's uplink: rtnetlink, /proc and pppd's files on Linux. Builds
// without the Linux layer (the sanitizer runs) have no uplink: no card has
// an address, nothing changes, and no dial-up system can be reached.

#include "packet_layer.h"
#include "uplink.h"

#ifdef QUORLEN_LINUX_LAYER
#include "uplink_linux.h"
#endif

namespace quorlen {

#ifndef QUORLEN_LINUX_LAYER
namespace {

class NoRas final : public RasSystem {
public:
    bool available() override { return false; }
    bool listPeers(std::vector<std::string>&) override { return false; }
    bool peerReadable(const std::string&) override { return false; }
    bool listRunFiles(std::vector<std::string>&) override { return false; }
    bool readRunFile(const std::string&, std::string&, std::string&) override { return false; }
    bool processAlive(long) override { return false; }
    bool linkState(const std::string&, RasLinkState&) override { return false; }
};

class NoUplink final : public UplinkSystem {
public:
    std::vector<uint32_t> addressesOf(const Mac&) override { return {}; }
    bool hasAddress(uint32_t) override { return false; }
    std::unique_ptr<AddressWatch> watchAddresses() override { return nullptr; }
    void holdForwarding() override {}
    void releaseForwarding() override {}
    RasSystem& ras() override { return ras_; }

private:
    NoRas ras_;
};

} // namespace

UplinkSystem& systemUplink()
{
    static NoUplink uplink;
    return uplink;
}

#else

UplinkSystem& systemUplink()
{
    return linuxUplink();
}

#endif

RasSystem& systemRas()
{
    return systemUplink().ras();
}

} // namespace quorlen
