#pragma once
// Links, IPv4 addresses, routes and neighbours of the current network
// namespace through rtnetlink (libmnl). Every call opens its own socket, so
// any thread may use it; a failed request reports the kernel's reason.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlen::netlink {

using Mac = std::array<uint8_t, 6>;

/// The outcome of a request: ok, or what went wrong.
struct Status {
    int error = 0;           ///< 0 or a positive errno value
    std::string message;
    explicit operator bool() const { return error == 0; }
    static Status fail(int error, std::string message) { return Status{error, std::move(message)}; }
};

struct Link {
    int index = 0;
    std::string name;
    std::string kind;        ///< "tun", "veth", "bridge", ... ("" for plain cards)
    Mac mac{};
    bool hasMac = false;     ///< an Ethernet address of 6 bytes
    uint32_t mtu = 0;
    uint32_t flags = 0;      ///< IFF_* flags
    uint16_t type = 0;       ///< ARPHRD_* link-layer type
    std::string alias;
};

struct Address {
    int index = 0;
    uint32_t addressN = 0;   ///< network order
    uint8_t prefixLength = 0;
    uint32_t broadcastN = 0; ///< 0 when none
    uint32_t peerN = 0;      ///< far end of a point-to-point address, else 0
};

struct Route {
    uint32_t table = 0;      ///< RT_TABLE_* or any other table id
    uint8_t protocol = 0;    ///< RTPROT_*
    uint8_t scope = 0;       ///< RT_SCOPE_*
    uint8_t type = 0;        ///< RTN_*
    uint32_t destinationN = 0;
    uint8_t destinationLength = 0;
    uint32_t gatewayN = 0;
    uint32_t preferredSourceN = 0;
    uint32_t priority = 0;
    int outputIndex = 0;
};

struct Neighbour {
    int index = 0;
    uint32_t addressN = 0;
    Mac mac{};
    bool hasMac = false;
    uint16_t state = 0;      ///< NUD_*
};

Status listLinks(std::vector<Link>& out);
/// The link named @p name; false when there is none.
bool findLink(const std::string& name, Link& out);
bool findLink(int index, Link& out);
Status setLinkUp(int index, bool up);
Status setLinkMtu(int index, uint32_t mtu);
Status setLinkMac(int index, const Mac& mac);
Status setLinkAlias(int index, const std::string& alias);
Status deleteLink(int index);

/// IPv4 addresses; @p index 0 lists those of every link.
Status listAddresses(int index, std::vector<Address>& out);
Status addAddress(const Address& address);
Status deleteAddress(const Address& address);

/// IPv4 routes of every table.
Status listRoutes(std::vector<Route>& out);
Status addRoute(const Route& route);
Status deleteRoute(const Route& route);
/// The route the kernel would take to @p destinationN (output link and
/// preferred source).
Status lookupRoute(uint32_t destinationN, Route& out);

/// IPv4 neighbour entries of every link.
Status listNeighbours(std::vector<Neighbour>& out);

} // namespace quorlen::netlink
