#pragma once
// The long frame last read in one direction of a card, and how its head
// goes to the engine and comes back.

#include "card_socket.h"
#include "segmenter.h"

namespace quorlen {

/// The long frame last read in one direction. When the receiving side can
/// cut it (its checksum left to the receiver, cut at the sender's size), the
/// engine gets its head and the frame leaves whole with the head's headers;
/// else, or when the engine asks, its segments go to the engine one by one.
struct Whole {
    Segmenter segments;
    bool ok = false;      ///< the frame can leave whole
    /// Not IPv4: the engine passes such frames without a decision, so it
    /// gets the frame's first bytes as its head and the frame leaves as it
    /// came.
    bool opaque = false;
    bool headOut = false; ///< its head was read and has not come back
    uint32_t headSegments = 0;
    VnetHeader vnet{};
    /// The receive ring's slot the frame lies in (taken in place), held
    /// from the kernel until the frame is done with; null otherwise.
    tpacket2_hdr* slot = nullptr;
};

/// Takes a long frame into @p w; false when it cannot be cut soundly. With
/// @p slot the frame stays in that slot of the receive ring, which @p w then
/// holds until giveBack; a slot held before must have been given back.
bool startWhole(Whole& w, const uint8_t* frame, size_t length, const VnetHeader& vnet, uint32_t direction,
                tpacket2_hdr* slot = nullptr);
/// Gives the slot the long frame lies in back to the kernel; the frame is
/// gone unless it was moved out first (Segmenter::own).
void giveBack(Whole& w);
/// The first frame the engine gets for a long frame just taken: its head, or
/// its first segment when it cannot leave whole.
bool firstOf(Whole& w, PacketBuffer& buffer);
/// The head of a long frame came back from the engine: the whole frame
/// takes its headers. False when @p head is not the head of @p w.
bool takeHeaders(Whole& w, const PacketBuffer& head);

} // namespace quorlen
