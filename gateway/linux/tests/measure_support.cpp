// The measuring programs' shared helpers (see measure_support.h).

#include "measure_support.h"

#include "kv/test/support.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace quorlen::test {

bool enter(const kv::test::NetNamespace& ns)
{
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

/// The kernel's masquerading on the uplink's twin (and its forwarding) on
/// or off.
bool masquerade(Venue& venue, const std::string& twin, bool on, std::string* out)
{
    std::string text;
    return Venue::sh(venue.gateway,
                     on ? "nft add table ip qmeasure && nft add chain ip qmeasure post "
                          "'{ type nat hook postrouting priority 100; }' && "
                          "nft add rule ip qmeasure post oifname " + twin + " masquerade && "
                          "sysctl -qw net.ipv4.ip_forward=1"
                        : "nft delete table ip qmeasure && sysctl -qw net.ipv4.ip_forward=0",
                     out ? out : &text) == 0;
}

/// The uplink card prepared like the LAN card and no route back from the
/// uplink host; the kernel masquerades on the uplink's twin, @p twin.
bool prepareTranslation(Venue& venue, std::string* twin, std::string* why)
{
    std::string out;
    if (Venue::sh(venue.uplink, "ip route del 10.77.0.0/24 && ethtool -K eth0 tso off gso off >/dev/null", &out) != 0 ||
        Venue::sh(venue.gateway, std::string("ip link set uplink0 address ") + kUplinkMac, &out) != 0 ||
        venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "prepare", "uplink0"}, &out) != 0 ||
        (!venue.cardGro && Venue::sh(venue.gateway, "ethtool -K uplink0 gro off >/dev/null", &out) != 0)) {
        *why = out;
        return false;
    }
    venue.gateway.exec({kv::test::binDir() + "/quorlen-setup", "status"}, &out);
    const auto at = out.find("uplink0 twin ");
    if (at == std::string::npos) {
        *why = "no twin for uplink0: " + out;
        return false;
    }
    *twin = out.substr(at + 13, out.find_first_of(" \n", at + 13) - at - 13);
    if (!masquerade(venue, *twin, true, &out)) {
        *why = "nftables masquerading: " + out;
        return false;
    }
    return true;
}

} // namespace quorlen::test
