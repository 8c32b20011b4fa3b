/*
 * Gives the gateway its Linux uplink. Card addresses come from rtnetlink, and a watch wakes on
 * IPv4 address changes. IP forwarding is switched through /proc under a count of holders, and the
 * dial-up layer is built on folders named by two environment settings. A single LinuxUplink serves
 * the whole process through linuxUplink(). The forwarding state is shared under one mutex: the
 * first hold records the old value and turns forwarding on, and the last release restores it only
 * if it had been '0'.
 */
#include "uplink_linux.h"

#include "packet_layer.h"
#include "rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace quorlen {
namespace {

constexpr const char* kForwardingFile = "/proc/sys/net/ipv4/ip_forward";

class NetlinkAddressWatch final : public AddressWatch {
public:
    explicit NetlinkAddressWatch(mnl_socket* s) : sock_(s) {}
    ~NetlinkAddressWatch() override { mnl_socket_close(sock_); }

    // Returns true once an IPv4 address message or a lost-message overrun is seen. Returns false
    // when stop is signalled or poll fails with anything but EINTR.
    bool wait(PacketEvent& stop) override
    {
        std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
        for (;;) {
            pollfd p[2] = {{mnl_socket_get_fd(sock_), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            // The stop fd is checked before the socket, so a stop wins over changes waiting at the
            // same time.
            if (p[1].revents & POLLIN) // the stop event is signalled
                return false;
            // POLLERR also wakes the read, so that the recv below can report ENOBUFS after an
            // overrun.
            if (!(p[0].revents & (POLLIN | POLLERR)))
                continue;
            // Every message waiting counts as one change: a new address
            // usually comes with the removal of the old one.
            bool changed = false;
            for (;;) {
                // A non-blocking read of one buffer of messages; a buffer with no address message
                // sends the watch back to polling.
                const ssize_t n = ::recv(mnl_socket_get_fd(sock_), buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0) {
                    // An overrun lost messages: something changed.
                    if (errno == ENOBUFS)
                        changed = true;
                    break;
                }
                int left = static_cast<int>(n);
                for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(h, left);
                     h = mnl_nlmsg_next(h, &left))
                    if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR)
                        changed = true;
                break;
            }
            if (changed)
                return true;
        }
    }

private:
    mnl_socket* sock_;
};

/// The interface named @p name, over rtnetlink.
bool linkStateOf(const std::string& name, RasLinkState& out)
{
    std::vector<netlink::Link> links;
    if (!netlink::listLinks(links))
        return false;
    for (const auto& l : links) {
        if (l.name != name)
            continue;
        out = {};
        out.up = (l.flags & 0x1) != 0; // IFF_UP
        std::vector<netlink::Address> addresses;
        // Only the link's first address is reported; with none, localN and peerN keep the zeros
        // from the reset above.
        if (netlink::listAddresses(l.index, addresses) && !addresses.empty()) {
            out.localN = addresses.front().addressN;
            out.peerN = addresses.front().peerN;
        }
        return true;
    }
    return false;
}

std::string folderSetting(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    // An unset or empty variable gives the fallback: QUORLEN_PPP_RUN_DIR="" yields "/run".
    return value && *value ? value : fallback;
}

class LinuxUplink final : public UplinkSystem {
public:
    std::vector<uint32_t> addressesOf(const Mac& mac) override
    {
        std::vector<uint32_t> out;
        std::vector<netlink::Link> links;
        std::vector<netlink::Address> addresses;
        if (!netlink::listLinks(links) || !netlink::listAddresses(0, addresses))
            return out;
        // The card itself has no address: its twin, with the same MAC,
        // carries them.
        for (const auto& l : links) {
            if (!l.hasMac || l.mac != mac)
                continue;
            // At most 16 addresses are kept, and the first link with this MAC that has any address
            // ends the search.
            for (const auto& a : addresses)
                if (a.index == l.index && out.size() < 16)
                    out.push_back(a.addressN);
            if (!out.empty())
                break;
        }
        return out;
    }

    bool hasAddress(uint32_t addressN) override
    {
        std::vector<netlink::Address> addresses;
        if (!netlink::listAddresses(0, addresses))
            return false;
        for (const auto& a : addresses)
            if (a.addressN == addressN)
                return true;
        return false;
    }

    std::unique_ptr<AddressWatch> watchAddresses() override
    {
        mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (!s)
            return nullptr;
        // The group limits the watch to IPv4 address changes. The watch then owns the socket and
        // closes it.
        if (mnl_socket_bind(s, RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
            mnl_socket_close(s);
            return nullptr;
        }
        return std::make_unique<NetlinkAddressWatch>(s);
    }

    void holdForwarding() override
    {
        std::lock_guard lock(forwardingLock_);
        // Only the first holder reads and changes the file; later holds only raise the count.
        if (holders_++ == 0) {
            previous_ = readForwarding();
            if (previous_ != '1')
                writeForwarding('1');
        }
    }

    void releaseForwarding() override
    {
        std::lock_guard lock(forwardingLock_);
        // A release without a hold is ignored instead of driving the count below zero. Only the
        // last release restores forwarding, and only to '0'.
        if (holders_ == 0 || --holders_ != 0)
            return;
        if (previous_ == '0')
            writeForwarding('0');
    }

    RasSystem& ras() override { return *ras_; }

private:
    static char readForwarding()
    {
        const int fd = ::open(kForwardingFile, O_RDONLY | O_CLOEXEC);
        char c = 0;
        if (fd >= 0) {
            // A failed open or short read gives 0. That is neither '1' nor '0', so the hold writes
            // '1' and the release leaves it on.
            if (::read(fd, &c, 1) != 1)
                c = 0;
            ::close(fd);
        }
        return c;
    }
    static void writeForwarding(char c)
    {
        const int fd = ::open(kForwardingFile, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, &c, 1);
            ::close(fd);
        }
    }

    std::mutex forwardingLock_;
    int holders_ = 0;
    char previous_ = 0;
    // Both folders are read from the environment once, when the uplink is built. linkStateOf
    // supplies each named link's state.
    std::unique_ptr<RasSystem> ras_ = makeFolderRas(folderSetting("QUORLEN_PPP_PEERS_DIR", "/etc/ppp/peers"),
                                                    folderSetting("QUORLEN_PPP_RUN_DIR", "/run"), linkStateOf);
};

} // namespace

UplinkSystem& linuxUplink()
{
    // Built on the first call and then shared by every caller, so all holds and releases meet one
    // count.
    static LinuxUplink uplink;
    return uplink;
}

} // namespace quorlen
