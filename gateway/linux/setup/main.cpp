// quorlen-setup: prepares a LAN card for the gateway engine, or undoes it.
// Run as root once per boot (the twin and the tc programs do not survive a
// restart); afterwards the engine's host needs only CAP_NET_RAW,
// CAP_NET_ADMIN and CAP_BPF.
//
//   quorlen-setup prepare CARD   twin TAP with the card's MAC, the card's IPv4
//                                addresses and routes moved to it, IPv6 and
//                                GRO/LRO off on the card, pass programs on
//   quorlen-setup undo CARD      everything back as it was
//   quorlen-setup status         the prepared cards and their twins

#include "kv/program_info.h"
#include "card.h"
#include "device.h"

#include <cstdio>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: quorlen-setup prepare CARD | undo CARD | status\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen-setup",
                                  "usage: quorlen-setup prepare CARD | undo CARD | status\n"
    "Prepares a network card for the gateway engine (its twin and programs), undoes\n"
    "that, or lists the prepared cards.\n"))
        return 0;
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "status" && argc == 2) {
        for (const auto& c : quorlen::card::preparedCards()) {
            const bool intercepted = quorlen::device::hasProgram(c.card.index, quorlen::device::Hook::CardIngress);
            std::printf("%s twin %s%s\n", c.card.name.c_str(), c.twin.name.c_str(),
                        intercepted ? "" : " (no program on the card)");
        }
        return 0;
    }
    if (argc != 3 || (command != "prepare" && command != "undo"))
        return usage();
    const std::string cardName = argv[2];
    std::string error;
    const bool ok = command == "prepare" ? quorlen::card::prepare(cardName, &error)
                                         : quorlen::card::undo(cardName, &error);
    if (!ok) {
        std::fprintf(stderr, "quorlen-setup: %s %s: %s\n", command.c_str(), cardName.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
