// The guest's TSC as the emulation hands it out.
//
// Least form: the offset the guest-entry timing loads; the readers over the
// emulated base come with the TSC emulation.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The VCPU's monotonic guest TSC minus the host TSC tsc: the guest TSC
// offset to use from now on.
u64 GetGuestTscSince(u32 vcpu, u64 tsc);

} // namespace Mon
