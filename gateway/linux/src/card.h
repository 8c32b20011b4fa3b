#pragma once
// Preparing a card for interception, and undoing it. A prepared card has a
// TAP twin named "qt<card index>" with the card's MAC and MTU that carries
// the card's IPv4 addresses and routes; the card itself keeps no address,
// no IPv6 and no LRO (GRO is on), and two tc programs pass
// its frames to the twin and the twin's frames out of the card, so the LAN
// works with no process running. The twin's alias records what the card had
// before, so that undoing restores it. While cards are prepared, the
// machine's per-core backlog (net.core.netdev_max_backlog) holds 16,384
// frames; undoing the last prepared card puts back what it was.

#include "rtnetlink.h"

#include <string>
#include <vector>

namespace quorlen::card {

/// The twin's name for the card with link index @p cardIndex.
std::string twinName(int cardIndex);

struct PreparedCard {
    netlink::Link card;
    netlink::Link twin;
};

/// Cards of this namespace that have their twin, in link order.
std::vector<PreparedCard> preparedCards();
/// The prepared card named @p name; false when it is not prepared.
bool findPrepared(const std::string& name, PreparedCard& out);

/// Prepares the card; preparing it again completes whatever an earlier run
/// left undone and puts the pass programs back. False with the reason in
/// @p error.
bool prepare(const std::string& cardName, std::string* error);
/// Gives the card its addresses, routes, IPv6 and offloads back and removes
/// its twin and programs. Undoing a card that is not prepared succeeds.
bool undo(const std::string& cardName, std::string* error);

/// Puts the programs of @p mode on a prepared card: pass (frames flow
/// between card and twin in the kernel) or intercept (the card's ingress is
/// dropped after raw sockets saw it; the twin's frames go to its reader).
bool setPassPrograms(const PreparedCard& c, std::string* error);
bool setInterceptPrograms(const PreparedCard& c, std::string* error);

} // namespace quorlen::card
