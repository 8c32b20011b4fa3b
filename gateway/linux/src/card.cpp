#include "card.h"

#include "device.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace quorlen::card {
namespace {

constexpr const char* kAliasTag = "quorlen-twin";
constexpr int kTwinQueueLength = 16384;
// The machine's per-core backlog: frames handed to the stack (those the
// engine writes to a twin, steered to other cores, and those a veth passes
// on) wait there for their core's receive work. The kernel's 1,000 are
// under 7 ms of a 150,000 frames a second stream, less than a core busy
// with other work may keep them waiting; as many as the twin's queue holds
// are over 100 ms.
constexpr long kBacklog = 16384;
const char* const kBacklogSetting = "/proc/sys/net/core/netdev_max_backlog";

struct Saved {
    bool gro = false;
    bool lro = false;
    bool ipv6Disabled = false;
    bool hookMade = false; ///< the card had no clsact hook: prepare made it
    bool wasDown = false;  ///< the card was down: prepare brought it up
    /// The machine's backlog before the first prepared card raised it (0:
    /// not raised); undoing the last prepared card puts it back.
    long backlog = 0;
};

std::string aliasOf(const Saved& s)
{
    std::ostringstream out;
    out << kAliasTag << " gro=" << s.gro << " lro=" << s.lro << " ipv6-disabled=" << s.ipv6Disabled
        << " hook-made=" << s.hookMade << " was-down=" << s.wasDown;
    if (s.backlog > 0)
        out << " backlog=" << s.backlog;
    return out.str();
}

bool parseAlias(const std::string& alias, Saved& s)
{
    std::istringstream in(alias);
    std::string word;
    if (!(in >> word) || word != kAliasTag)
        return false;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = word.substr(0, eq);
        const std::string text = word.substr(eq + 1);
        const bool value = text == "1";
        if (key == "backlog") {
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            s.backlog = end && *end == 0 && n > 0 && n < kBacklog ? n : 0;
        } else if (key == "gro")
            s.gro = value;
        else if (key == "lro")
            s.lro = value;
        else if (key == "ipv6-disabled")
            s.ipv6Disabled = value;
        else if (key == "hook-made")
            s.hookMade = value;
        else if (key == "was-down")
            s.wasDown = value;
    }
    return true;
}

bool fail(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
    return false;
}

/// Routes that the administrator (or DHCP) made through a link; the kernel's
/// own (connected and local) routes follow the addresses by themselves.
std::vector<netlink::Route> movableRoutes(int index)
{
    std::vector<netlink::Route> all, out;
    if (!netlink::listRoutes(all))
        return out;
    for (const auto& r : all)
        if (r.outputIndex == index && r.protocol != RTPROT_KERNEL && r.type == RTN_UNICAST &&
            r.table != RT_TABLE_LOCAL)
            out.push_back(r);
    return out;
}

/// Moves the IPv4 addresses and routes of link @p from to link @p to.
bool moveAddressesAndRoutes(int from, int to, std::string* error)
{
    std::vector<netlink::Address> addresses;
    if (auto s = netlink::listAddresses(from, addresses); !s)
        return fail(error, s.message);
    // Routes go away with the last address of their link: note them first.
    std::vector<netlink::Route> routes = movableRoutes(from);
    for (auto a : addresses) {
        a.index = to;
        if (auto s = netlink::addAddress(a); !s && s.error != EEXIST)
            return fail(error, s.message);
    }
    for (const auto& a : addresses)
        if (auto s = netlink::deleteAddress(a); !s && s.error != EADDRNOTAVAIL)
            return fail(error, s.message);
    for (auto r : routes) {
        netlink::deleteRoute(r); // still there when the link kept another address
        r.outputIndex = to;
        if (auto s = netlink::addRoute(r); !s && s.error != EEXIST)
            return fail(error, s.message);
    }
    return true;
}

/// The machine's backlog as it was before a prepared card raised it, from
/// the records of the prepared cards; 0 when none raised it.
long recordedBacklog()
{
    for (const auto& c : preparedCards()) {
        Saved s;
        if (parseAlias(c.twin.alias, s) && s.backlog > 0)
            return s.backlog;
    }
    return 0;
}

/// Raises the machine's backlog while cards are prepared; @p saved keeps
/// what it was before, for the undo of the last card. Only the machine's
/// first network namespace has the setting: prepared elsewhere (a
/// container) a card does without.
void raiseBacklog(Saved& saved)
{
    long current = 0;
    if (!device::readSetting(kBacklogSetting, current))
        return;
    if (current < kBacklog) {
        if (device::writeSetting(kBacklogSetting, kBacklog, nullptr) && saved.backlog == 0)
            saved.backlog = current;
    } else if (saved.backlog == 0) {
        // Raised for a card prepared before: its record holds the old value.
        saved.backlog = recordedBacklog();
    }
}

/// After the undo of a card whose preparation raised the backlog: the last
/// prepared card puts the old value back, unless someone set another since;
/// while others remain, each keeps the record (a card prepared before the
/// backlog was raised holds none of its own).
void releaseBacklog(const Saved& saved)
{
    if (saved.backlog == 0)
        return;
    const auto remaining = preparedCards();
    if (remaining.empty()) {
        long current = 0;
        if (device::readSetting(kBacklogSetting, current) && current == kBacklog)
            device::writeSetting(kBacklogSetting, saved.backlog, nullptr);
        return;
    }
    for (const auto& c : remaining) {
        Saved s;
        if (parseAlias(c.twin.alias, s) && s.backlog == 0) {
            s.backlog = saved.backlog;
            netlink::setLinkAlias(c.twin.index, aliasOf(s));
        }
    }
}

} // namespace

std::string twinName(int cardIndex)
{
    return "qt" + std::to_string(cardIndex);
}

std::vector<PreparedCard> preparedCards()
{
    std::vector<PreparedCard> out;
    std::vector<netlink::Link> links;
    if (!netlink::listLinks(links))
        return out;
    for (const auto& card : links) {
        if (!card.hasMac || card.kind == "tun" || (card.flags & IFF_LOOPBACK))
            continue;
        const std::string twin = twinName(card.index);
        for (const auto& t : links)
            if (t.name == twin && t.kind == "tun") {
                out.push_back({card, t});
                break;
            }
    }
    return out;
}

bool findPrepared(const std::string& name, PreparedCard& out)
{
    for (auto& c : preparedCards())
        if (c.card.name == name) {
            out = c;
            return true;
        }
    return false;
}

bool setPassPrograms(const PreparedCard& c, std::string* error)
{
    return device::attachProgram(c.twin.index, device::Hook::TwinEgress, device::Action::RedirectOut,
                                 c.card.index, error) &&
           device::attachProgram(c.card.index, device::Hook::CardIngress, device::Action::RedirectIn,
                                 c.twin.index, error);
}

bool setInterceptPrograms(const PreparedCard& c, std::string* error)
{
    return device::attachProgram(c.card.index, device::Hook::CardIngress, device::Action::Drop, 0, error) &&
           device::attachProgram(c.twin.index, device::Hook::TwinEgress, device::Action::Continue, 0, error);
}

bool prepare(const std::string& cardName, std::string* error)
{
    netlink::Link card;
    if (!netlink::findLink(cardName, card))
        return fail(error, "no card named '" + cardName + "'");
    if (!card.hasMac || (card.flags & IFF_LOOPBACK) || card.kind == "tun")
        return fail(error, cardName + " is not an Ethernet card that can be intercepted");

    // Every step is repeatable: preparing a prepared card (or one whose
    // preparation stopped half-way) completes what is missing and puts the
    // pass programs back.
    const std::string twin = twinName(card.index);
    netlink::Link tap;
    std::string why;
    if (!netlink::findLink(twin, tap)) {
        if (!device::createPersistentTap(twin, &why))
            return fail(error, why);
        if (!netlink::findLink(twin, tap))
            return fail(error, "the twin " + twin + " vanished");
    }
    if (tap.kind != "tun")
        return fail(error, twin + " exists and is not a TAP twin");
    Saved saved;
    if (!parseAlias(tap.alias, saved)) {
        // First time: note what the card has before anything changes it.
        if (!device::getReceiveOffloads(cardName, saved.gro, saved.lro))
            saved.gro = saved.lro = false;
        device::getIpv6Disabled(cardName, saved.ipv6Disabled);
        saved.wasDown = !(card.flags & IFF_UP);
        // The card's clsact hook: undo removes it only when this made it.
        if (!device::ensureHook(card.index, saved.hookMade, error))
            return false;
        if (auto s = netlink::setLinkAlias(tap.index, aliasOf(saved)); !s)
            return fail(error, s.message);
    }
    raiseBacklog(saved);
    if (aliasOf(saved) != tap.alias)
        if (auto s = netlink::setLinkAlias(tap.index, aliasOf(saved)); !s)
            return fail(error, s.message);
    if (auto s = netlink::setLinkMac(tap.index, card.mac); !s)
        return fail(error, s.message);
    if (auto s = netlink::setLinkMtu(tap.index, card.mtu); !s)
        return fail(error, s.message);
    // Frames of the stack wait in the twin's queue while the engine's thread
    // is away: 16,384 of them, as many as the card's receive ring holds, are
    // over 100 ms of 64-byte frames at 150,000 a second (a TAP holds 500 by
    // itself).
    if (!device::setQueueLength(twin, kTwinQueueLength, error))
        return false;
    if (auto s = netlink::setLinkUp(tap.index, true); !s)
        return fail(error, s.message);
    if (!netlink::findLink(twin, tap))
        return fail(error, "the twin " + twin + " vanished");

    if (!setPassPrograms({card, tap}, error))
        return false;
    // What the engine writes to the twin is then forwarded or delivered on
    // the other cores, not in the engine's packet thread. A kernel without
    // steering still works, only slower.
    device::spreadReceiveWork(twin, nullptr);
    if (!moveAddressesAndRoutes(card.index, tap.index, error))
        return false;
    // GRO merges the wire's segments of a TCP stream: the engine decides one
    // head for each merged frame. LRO merges beyond what can be cut again.
    if (!device::setReceiveOffloads(cardName, true, false, error))
        return false;
    if (!device::setIpv6Disabled(cardName, true, error))
        return false;
    if (auto s = netlink::setLinkUp(card.index, true); !s)
        return fail(error, s.message);
    return true;
}

bool undo(const std::string& cardName, std::string* error)
{
    PreparedCard c;
    if (!findPrepared(cardName, c))
        return true;
    Saved saved;
    parseAlias(c.twin.alias, saved);
    // The kernel sees the card's frames again before its addresses return.
    device::detachProgram(c.card.index, device::Hook::CardIngress);
    device::detachProgram(c.twin.index, device::Hook::TwinEgress);
    if (saved.hookMade && !device::removeHook(c.card.index, error))
        return false;
    if (!moveAddressesAndRoutes(c.twin.index, c.card.index, error))
        return false;
    if (auto s = netlink::deleteLink(c.twin.index); !s)
        return fail(error, s.message);
    releaseBacklog(saved);
    if (!device::setIpv6Disabled(cardName, saved.ipv6Disabled, error))
        return false;
    if (!device::setReceiveOffloads(cardName, saved.gro, saved.lro, error))
        return false;
    // A card that was down before it was prepared goes down again.
    if (saved.wasDown)
        if (auto s = netlink::setLinkUp(c.card.index, false); !s)
            return fail(error, s.message);
    return true;
}

} // namespace quorlen::card
