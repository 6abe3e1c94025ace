// Guest register access, and the debug registers around a stay at the host.
#pragma once

#include "MonTypes.h"

namespace Mon {

// DR0-DR3, DR6, DR7 of a VCPU's processor while the host runs.
struct HostDrSaveArea {
    u64 uDr[6];
};
extern HostDrSaveArea HostDrSave[MAX_VCPUS];

// On the current VCPU: save its debug registers and turn every breakpoint
// off before the host runs; load them all back afterwards.
void HostRetSaveDebugRegs();
void HostRetRestoreDebugRegs();

} // namespace Mon
