/*
 * Wraps rtnetlink requests over libmnl. Each public call builds one message in a stack buffer with
 * startMessage, adds the fixed header and attributes, and hands it to transact. transact opens a
 * fresh socket, sends, and feeds every reply message to a parser until the dump ends or the kernel
 * acknowledges. Dumps collect links, addresses, routes and neighbours into vectors through
 * parseLink, parseRoute or inline lambdas. Change requests carry NLM_F_ACK, so transact waits for
 * the kernel's verdict and returns its errno in a Status; no state is shared between calls.
 */
#include "rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlen::netlink {
namespace {

using Parser = std::function<void(const nlmsghdr*)>;

// Large enough for a dump message of the kernel (it sends at most 32 KiB).
constexpr size_t kReceiveBuffer = 32768;

// Visits the attributes of a message after its fixed header of @p offset bytes.
template <class F>
void forEachAttribute(const nlmsghdr* nlh, size_t offset, F f)
{
    // Attributes start after the netlink header plus the fixed header of offset bytes (e.g.
    // sizeof(ifinfomsg)) and end at the message's tail; mnl_attr_ok stops at the first attribute
    // that would run past the remaining length, so a truncated message is cut short rather than
    // overrun.
    const auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
    const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
    while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
        f(attr);
        attr = mnl_attr_next(attr);
    }
}

// Visits the attributes nested in @p nest.
template <class F>
void forEachNested(const nlattr* nest, F f)
{
    // The same walk, bounded by the nest's own payload length instead of the whole message's.
    const char* tail = static_cast<const char*>(mnl_attr_get_payload(nest)) + mnl_attr_get_payload_len(nest);
    const auto* attr = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
    while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
        f(attr);
        attr = mnl_attr_next(attr);
    }
}

// Lets unique_ptr close the netlink socket on every return path of transact.
struct SocketCloser {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// Carries the parser through libmnl's untyped callback argument.
struct CallbackContext {
    const Parser* parse;
};

// Runs for each data message mnl_cb_run finds; change requests pass an empty parser, so their
// messages are skipped. Returning MNL_CB_OK keeps the run going, leaving the end of the exchange
// to libmnl.
int onMessage(const nlmsghdr* nlh, void* data)
{
    auto* ctx = static_cast<CallbackContext*>(data);
    if (ctx->parse && *ctx->parse)
        (*ctx->parse)(nlh);
    return MNL_CB_OK;
}

/// Sends one request and reads every answer until the dump ends or the
/// kernel acknowledges; each data message goes to @p parse.
Status transact(nlmsghdr* nlh, const Parser& parse, const char* what)
{
    std::unique_ptr<mnl_socket, SocketCloser> sock(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!sock)
        return Status::fail(errno, std::string(what) + ": cannot open a netlink socket: " + std::strerror(errno));
    if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return Status::fail(errno, std::string(what) + ": cannot bind netlink: " + std::strerror(errno));
    // The sequence number and the socket's port id tie answers to this request; mnl_cb_run rejects
    // messages that carry another seq or portid.
    const unsigned seq = static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid());
    nlh->nlmsg_seq = seq;
    const unsigned portid = mnl_socket_get_portid(sock.get());
    if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0)
        return Status::fail(errno, std::string(what) + ": " + std::strerror(errno));
    // One receive buffer is reused for every read; a dump arrives over several reads, each run
    // through the callbacks in turn.
    std::vector<char> buf(kReceiveBuffer);
    CallbackContext ctx{&parse};
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
        if (n < 0)
            return Status::fail(errno, std::string(what) + ": " + std::strerror(errno));
        // libmnl gives MNL_CB_STOP at the end of a dump or on an acknowledgement with error zero;
        // a negative result leaves the kernel's error, or the reason a message was refused, in
        // errno, which becomes the Status.
        const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, onMessage, &ctx);
        if (r == MNL_CB_STOP)
            return {};
        if (r < 0)
            return Status::fail(errno, std::string(what) + ": " + std::strerror(errno));
    }
}

// Puts a zeroed header at the start of buf with NLM_F_REQUEST always set; the message length grows
// as the extra header and attributes are put after it, and transact fills in the sequence number.
nlmsghdr* startMessage(char* buf, uint16_t type, uint16_t flags)
{
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    return nlh;
}

// Dump messages other than RTM_NEWLINK are ignored; each link message adds one Link even when
// attributes are missing, and those fields keep their defaults.
void parseLink(const nlmsghdr* nlh, std::vector<Link>& out)
{
    if (nlh->nlmsg_type != RTM_NEWLINK)
        return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    Link link;
    link.index = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    link.type = ifi->ifi_type;
    forEachAttribute(nlh, sizeof(*ifi), [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case IFLA_IFNAME:
            link.name = mnl_attr_get_str(attr);
            break;
        case IFLA_IFALIAS:
            link.alias = mnl_attr_get_str(attr);
            break;
        case IFLA_MTU:
            link.mtu = mnl_attr_get_u32(attr);
            break;
        case IFLA_ADDRESS:
            // Only a 6-byte address counts as a MAC; links with another address length, or none,
            // keep hasMac false.
            if (mnl_attr_get_payload_len(attr) == 6) {
                std::memcpy(link.mac.data(), mnl_attr_get_payload(attr), 6);
                link.hasMac = true;
            }
            break;
        case IFLA_LINKINFO: {
            // The kind is nested in IFLA_LINKINFO as IFLA_INFO_KIND; links without link info keep
            // an empty kind.
            forEachNested(attr, [&](const nlattr* info) {
                if (mnl_attr_get_type(info) == IFLA_INFO_KIND)
                    link.kind = mnl_attr_get_str(info);
            });
            break;
        }
        default:
            break;
        }
    });
    out.push_back(std::move(link));
}

// Shared body of the RTM_NEWLINK setters: a zeroed ifinfomsg naming the link by index, so
// ifi_change is zero and no flags change, then whatever attribute fill adds.
Status changeLink(int index, const std::function<void(nlmsghdr*)>& fill, const char* what)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_NEWLINK, NLM_F_ACK);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    fill(nlh);
    return transact(nlh, {}, what);
}

// IFA_LOCAL and IFA_ADDRESS both carry addressN, which describes a plain rather than a
// point-to-point address; the broadcast attribute is added only when nonzero.
Status addressRequest(const Address& a, uint16_t type, uint16_t flags, const char* what)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, type, static_cast<uint16_t>(NLM_F_ACK | flags));
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = a.prefixLength;
    ifa->ifa_index = static_cast<unsigned>(a.index);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    mnl_attr_put_u32(nlh, IFA_LOCAL, a.addressN);
    mnl_attr_put_u32(nlh, IFA_ADDRESS, a.addressN);
    if (a.broadcastN)
        mnl_attr_put_u32(nlh, IFA_BROADCAST, a.broadcastN);
    return transact(nlh, {}, what);
}

// Keeps only IPv4 RTM_NEWROUTE messages; RTA_TABLE, when present, overrides the 8-bit rtm_table,
// so table ids above 255 come out whole.
void parseRoute(const nlmsghdr* nlh, std::vector<Route>& out)
{
    if (nlh->nlmsg_type != RTM_NEWROUTE)
        return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET)
        return;
    Route r;
    r.table = rtm->rtm_table;
    r.protocol = rtm->rtm_protocol;
    r.scope = rtm->rtm_scope;
    r.type = rtm->rtm_type;
    r.destinationLength = rtm->rtm_dst_len;
    forEachAttribute(nlh, sizeof(*rtm), [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
        case RTA_DST: r.destinationN = mnl_attr_get_u32(attr); break;
        case RTA_GATEWAY: r.gatewayN = mnl_attr_get_u32(attr); break;
        case RTA_PREFSRC: r.preferredSourceN = mnl_attr_get_u32(attr); break;
        case RTA_PRIORITY: r.priority = mnl_attr_get_u32(attr); break;
        case RTA_OIF: r.outputIndex = static_cast<int>(mnl_attr_get_u32(attr)); break;
        case RTA_TABLE: r.table = mnl_attr_get_u32(attr); break;
        default: break;
        }
    });
    out.push_back(r);
}

Status routeRequest(const Route& r, uint16_t type, uint16_t flags, const char* what)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, type, static_cast<uint16_t>(NLM_F_ACK | flags));
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = r.destinationLength;
    // Table ids above 255 only fit the attribute.
    rtm->rtm_table = r.table <= 255 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    // RTA_TABLE is always sent, so the full id reaches the kernel even when rtm_table says
    // RT_TABLE_UNSPEC.
    mnl_attr_put_u32(nlh, RTA_TABLE, r.table);
    rtm->rtm_protocol = r.protocol;
    rtm->rtm_scope = r.scope;
    rtm->rtm_type = r.type;
    // A default route (length 0) gets no RTA_DST; the other optional attributes follow the same
    // rule, where zero means absent.
    if (r.destinationLength)
        mnl_attr_put_u32(nlh, RTA_DST, r.destinationN);
    if (r.gatewayN)
        mnl_attr_put_u32(nlh, RTA_GATEWAY, r.gatewayN);
    if (r.preferredSourceN)
        mnl_attr_put_u32(nlh, RTA_PREFSRC, r.preferredSourceN);
    if (r.priority)
        mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
    if (r.outputIndex)
        mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.outputIndex));
    return transact(nlh, {}, what);
}

} // namespace

// The output is cleared first, so after a failure it holds only the links parsed before the error.
Status listLinks(std::vector<Link>& out)
{
    out.clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_GETLINK, NLM_F_DUMP);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    return transact(nlh, [&](const nlmsghdr* m) { parseLink(m, out); }, "list links");
}

// Each lookup dumps every link and scans the list; the result is false both when the dump fails
// and when no link has the name.
bool findLink(const std::string& name, Link& out)
{
    std::vector<Link> links;
    if (!listLinks(links))
        return false;
    for (auto& l : links)
        if (l.name == name) {
            out = l;
            return true;
        }
    return false;
}

bool findLink(int index, Link& out)
{
    std::vector<Link> links;
    if (!listLinks(links))
        return false;
    for (auto& l : links)
        if (l.index == index) {
            out = l;
            return true;
        }
    return false;
}

// ifi_change limits the change to IFF_UP, so only that bit is set or cleared and the link's other
// flags stay as they are.
Status setLinkUp(int index, bool up)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_NEWLINK, NLM_F_ACK);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
    return transact(nlh, {}, "set link up/down");
}

Status setLinkMtu(int index, uint32_t mtu)
{
    return changeLink(index, [&](nlmsghdr* nlh) { mnl_attr_put_u32(nlh, IFLA_MTU, mtu); }, "set MTU");
}

Status setLinkMac(int index, const Mac& mac)
{
    return changeLink(index, [&](nlmsghdr* nlh) { mnl_attr_put(nlh, IFLA_ADDRESS, 6, mac.data()); },
                      "set MAC");
}

Status setLinkAlias(int index, const std::string& alias)
{
    return changeLink(index, [&](nlmsghdr* nlh) { mnl_attr_put_strz(nlh, IFLA_IFALIAS, alias.c_str()); },
                      "set alias");
}

Status deleteLink(int index)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_DELLINK, NLM_F_ACK);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    return transact(nlh, {}, "delete link");
}

// Every IPv4 address is dumped and filtered by index here; index 0 keeps them all.
Status listAddresses(int index, std::vector<Address>& out)
{
    out.clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_GETADDR, NLM_F_DUMP);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    return transact(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR)
            return;
        const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (a->ifa_family != AF_INET || (index && static_cast<int>(a->ifa_index) != index))
            return;
        Address address;
        address.index = static_cast<int>(a->ifa_index);
        address.prefixLength = a->ifa_prefixlen;
        bool haveLocal = false;
        uint32_t peer = 0;
        forEachAttribute(m, sizeof(*a), [&](const nlattr* attr) {
            switch (mnl_attr_get_type(attr)) {
            case IFA_LOCAL:
                address.addressN = mnl_attr_get_u32(attr);
                haveLocal = true;
                break;
            case IFA_ADDRESS:
                peer = mnl_attr_get_u32(attr);
                break;
            case IFA_BROADCAST:
                address.broadcastN = mnl_attr_get_u32(attr);
                break;
            default:
                break;
            }
        });
        // IFA_ADDRESS is the address itself, or the far end of a
        // point-to-point link when IFA_LOCAL is there too.
        if (!haveLocal)
            address.addressN = peer;
        else if (peer != address.addressN)
            address.peerN = peer;
        // Example: an address with local L and address P yields addressN L and peerN P; a plain
        // address has both equal, so peerN stays 0. With no IFA_LOCAL, P is the address itself.
        out.push_back(address);
    }, "list addresses");
}

// NLM_F_EXCL makes the kernel refuse an address that already exists, and the EEXIST comes back in
// the Status.
Status addAddress(const Address& address)
{
    return addressRequest(address, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, "add address");
}

Status deleteAddress(const Address& address)
{
    return addressRequest(address, RTM_DELADDR, 0, "delete address");
}

// A dump with no table filter, so routes of the main, local and any other table all come back,
// each with its table id.
Status listRoutes(std::vector<Route>& out)
{
    out.clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_GETROUTE, NLM_F_DUMP);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    return transact(nlh, [&](const nlmsghdr* m) { parseRoute(m, out); }, "list routes");
}

// Like addAddress, NLM_F_EXCL turns an existing identical route into an EEXIST failure rather than
// a silent success.
Status addRoute(const Route& route)
{
    return routeRequest(route, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, "add route");
}

Status deleteRoute(const Route& route)
{
    return routeRequest(route, RTM_DELROUTE, 0, "delete route");
}

// An RTM_GETROUTE without NLM_F_DUMP, with a /32 RTA_DST, asks the kernel to resolve one
// destination as it would for a packet; the first route message in the answer is taken, and an
// answer with none becomes ENETUNREACH.
Status lookupRoute(uint32_t destinationN, Route& out)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_GETROUTE, NLM_F_ACK);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    mnl_attr_put_u32(nlh, RTA_DST, destinationN);
    std::vector<Route> found;
    Status s = transact(nlh, [&](const nlmsghdr* m) {
        parseRoute(m, found);
    }, "look up route");
    if (!s)
        return s;
    if (found.empty())
        return Status::fail(ENETUNREACH, "look up route: no route");
    out = found.front();
    return {};
}

// Every IPv4 entry is kept whatever its state, including entries without a 6-byte link-layer
// address (hasMac false); callers such as fromTable filter by state and hasMac.
Status listNeighbours(std::vector<Neighbour>& out)
{
    out.clear();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = startMessage(buf, RTM_GETNEIGH, NLM_F_DUMP);
    auto* ndm = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    ndm->ndm_family = AF_INET;
    return transact(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWNEIGH)
            return;
        const auto* nd = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(m));
        if (nd->ndm_family != AF_INET)
            return;
        Neighbour n;
        n.index = nd->ndm_ifindex;
        n.state = nd->ndm_state;
        forEachAttribute(m, sizeof(*nd), [&](const nlattr* attr) {
            switch (mnl_attr_get_type(attr)) {
            case NDA_DST:
                n.addressN = mnl_attr_get_u32(attr);
                break;
            case NDA_LLADDR:
                if (mnl_attr_get_payload_len(attr) == 6) {
                    std::memcpy(n.mac.data(), mnl_attr_get_payload(attr), 6);
                    n.hasMac = true;
                }
                break;
            default:
                break;
            }
        });
        out.push_back(n);
    }, "list neighbours");
}

} // namespace quorlen::netlink
