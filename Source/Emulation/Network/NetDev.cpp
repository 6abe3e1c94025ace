// Least forms: the network cards come with their subsystem; no card ever
// has entries for the host, and there is no poll timer to stop.
#include "Emulation/Network/NetDev.h"

namespace Mon {

NetLayerState g_NetLayer;

void NetStopPollTimer() {}
void NetStartPollTimer(u32) {}

} // namespace Mon
