// Least form: no data breakpoint is emulated yet, so none is ever hit.
#include "Emulation/Cpu-64/DataBp.h"

namespace Mon {

u32 DataBpDeliverPending(u32) { return 0; }
u32 DataBpMergeDr6(u32) { return 0; }

} // namespace Mon
