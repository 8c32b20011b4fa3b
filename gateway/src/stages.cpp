// Stages of the decision that look into payloads (HTTP requests, name
// queries) and translate addresses towards the uplink. Until they are built
// on top of the decision they leave every frame as it is: requests are not
// inspected, name queries not answered and uplink frames not translated.

#include "engine.h"

namespace quorlen {

int inspectHttpRequest(Engine&, PacketBuffer&, FrameView&, uint32_t, const uint8_t*, uint32_t)
{
    return 1;
}

bool answerNetBiosQuery(Engine&, PacketBuffer&, FrameView&)
{
    return false;
}

void translateNat(Engine&, PacketBuffer&) {}

void expireNatTables(Engine&) {}

} // namespace quorlen
