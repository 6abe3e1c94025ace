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

// XGETBV and XSETBV of the processor.
u64 ReadXcr(u32 index);
void WriteXcr(u32 index, u64 value);

// The name of an MSR for traces and statistics; null when it has none.
const char* GetMsrName(u32 msr);

} // namespace Mon
