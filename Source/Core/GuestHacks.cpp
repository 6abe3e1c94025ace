// Least forms: no guest workaround is built yet; init succeeds and each
// check declines.
#include "Core/GuestHacks.h"

namespace Mon {

u32 GuestHacksInit() { return 1; }
void GuestHacksOnInjectException(u32) {}
u32 GuestHacksTebDescriptorWrite(u64) { return 0; }
u32 GuestHacksZptPageFault(u64*, u32) { return 0; }
u32 GuestHacksFixDsSegment(u32) { return 0; }

} // namespace Mon
