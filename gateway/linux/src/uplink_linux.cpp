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
            if (stop.isSet())
                return false;
            if (!(p[0].revents & (POLLIN | POLLERR)))
                continue;
            // Every message waiting counts as one change: a new address
            // usually comes with the removal of the old one.
            bool changed = false;
            for (;;) {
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

class LinuxRas final : public RasSystem {
public:
    LinuxRas()
    {
        const char* peers = std::getenv("QUORLEN_PPP_PEERS_DIR");
        const char* run = std::getenv("QUORLEN_PPP_RUN_DIR");
        peers_ = peers && *peers ? peers : "/etc/ppp/peers";
        run_ = run && *run ? run : "/run";
    }

    bool available() override { return true; }
    bool listPeers(std::vector<std::string>& names) override { return list(peers_, names); }
    bool listRunFiles(std::vector<std::string>& names) override { return list(run_, names); }

    bool peerReadable(const std::string& name) override
    {
        // Opened to see that it can be read; its contents are never read.
        const int fd = openIn(peers_, name);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    bool readRunFile(const std::string& name, std::string& pidLine, std::string& interfaceLine) override
    {
        const int fd = openIn(run_, name);
        if (fd < 0)
            return false;
        char buf[128];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0)
            return false;
        const std::string text(buf, size_t(n));
        const auto nl = text.find('\n');
        pidLine = text.substr(0, nl);
        interfaceLine = nl == std::string::npos ? std::string() : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
        return true;
    }

    bool processAlive(long pid) override { return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; }

    bool linkState(const std::string& name, RasLinkState& out) override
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
            if (netlink::listAddresses(l.index, addresses) && !addresses.empty()) {
                out.localN = addresses.front().addressN;
                out.peerN = addresses.front().peerN;
            }
            return true;
        }
        return false;
    }

private:
    /// The names in a folder, as the folder lists them.
    static bool list(const std::string& folder, std::vector<std::string>& names)
    {
        names.clear();
        DIR* d = ::opendir(folder.c_str());
        if (!d)
            return false;
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(d);
        return true;
    }

    /// Opens a regular file that the folder listed, by its name inside the
    /// folder; never follows a link out of it.
    static int openIn(const std::string& folder, const std::string& name)
    {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return -1;
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        ::close(dir);
        struct stat st{};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::string peers_, run_;
};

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
        if (mnl_socket_bind(s, RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0) {
            mnl_socket_close(s);
            return nullptr;
        }
        return std::make_unique<NetlinkAddressWatch>(s);
    }

    void holdForwarding() override
    {
        std::lock_guard lock(forwardingLock_);
        if (holders_++ == 0) {
            previous_ = readForwarding();
            if (previous_ != '1')
                writeForwarding('1');
        }
    }

    void releaseForwarding() override
    {
        std::lock_guard lock(forwardingLock_);
        if (holders_ == 0 || --holders_ != 0)
            return;
        if (previous_ == '0')
            writeForwarding('0');
    }

    RasSystem& ras() override { return ras_; }

private:
    static char readForwarding()
    {
        const int fd = ::open(kForwardingFile, O_RDONLY | O_CLOEXEC);
        char c = 0;
        if (fd >= 0) {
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
    LinuxRas ras_;
};

} // namespace

UplinkSystem& linuxUplink()
{
    static LinuxUplink uplink;
    return uplink;
}

} // namespace quorlen
