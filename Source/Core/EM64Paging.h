// The monitor's address-space contexts: complete sets of 4-level page
// tables the processor runs on.
#pragma once

#include "MonTypes.h"

namespace Mon {

struct MonitorContext;

// Installs the 64-bit monitor paging operations (monitor initialisation).
void MonPagingInit();

// The context the VCPU starts on (its home root's); null until shadow
// paging creates it.
MonitorContext* MonitorContextOfVcpu(u32 vcpu);
// Makes the context's root the VCPU's monitor CR3 for the world switch.
void MonitorContextSetupVcpu(MonitorContext* context, u32 vcpu);

// With "kernel.re.ringcomp" each VCPU has a kernel-view and a user-view
// root: loads the chosen one into CR3 and the VCPU's monitor context.
void RingCompLoadRoot(u32 vcpu, u32 userView);

} // namespace Mon
