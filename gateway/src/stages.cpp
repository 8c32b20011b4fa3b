// Stages of the decision that look into payloads (HTTP requests, name
// queries). Until they are built on top of the decision they leave every
// frame as it is: requests are not inspected, name queries not answered.
// Address translation is in nat_control.cpp.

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

} // namespace quorlen
