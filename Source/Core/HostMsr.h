// Switching the MSRs the monitor and the host use differently.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Saves the host's values of the switched MSRs and loads the monitor's.
void SaveHostMsrs(u32 vcpu);
// Puts the host's values back before the VCPU leaves for the host.
void RestoreHostMsrs(u32 vcpu);
// Loads STAR, LSTAR, CSTAR and FMASK for the way the VCPU runs now.
void LoadSyscallMsrs(u32 vcpu);

} // namespace Mon
