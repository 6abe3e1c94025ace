// Least form: the workarounds come with guest paravirtualisation.
#include "Core/GuestHacks.h"

namespace Mon {

u32 GuestHacksInit() { return 1; }

} // namespace Mon
