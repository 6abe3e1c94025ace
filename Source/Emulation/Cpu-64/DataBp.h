// Emulated data breakpoints: guest breakpoints on data that the monitor's
// own accesses to guest memory can hit.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Turns pending hits into the VCPU's #DB request; non-zero when there were
// any.
u32 DataBpDeliverPending(u32 vcpu);
// Merges pending hits into the guest's DR6: 1 when there were any.
u32 DataBpMergeDr6(u32 vcpu);

} // namespace Mon
