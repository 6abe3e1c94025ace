#include "Emulation/Cpu-64/DescrTab.h"

namespace Mon {

DESCR_TAB_STATE* g_apDescrTabState[MAX_VCPUS];

// Least form: guest descriptor tables are not shadowed yet, so no selector
// can be mapped and the faulting instruction is emulated instead.
u32 MapGuestDescriptor(u16, u32) { return 0; }

} // namespace Mon
