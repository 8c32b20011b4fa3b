// Stages of the decision that translate addresses towards the uplink. Until
// they are built on top of the decision they leave every frame as it is:
// uplink frames are not translated. (HTTP inspection and name-query answers
// are in inspect.cpp.)

#include "engine.h"

namespace quorlen {

void translateNat(Engine&, PacketBuffer&) {}

void expireNatTables(Engine&) {}

} // namespace quorlen
