// RVI nested paging of the AMD-V back end: its start-up, the per-VCPU
// switch, the nested-page-fault handler and the nested-paging hooks it
// fills.
#pragma once

#include "MonTypes.h"
#include "Core/Hvt/Hvt.h"

namespace Mon {

// At AMD-V start-up: builds the tables and installs the RVI hooks when
// AMD-V is used and nested paging is allowed.
void RviStartup();
// Lays out and clears the tables.
void RviBuildTables();
// N_CR3 of every VCPU on RVI.
u64 RviNestedCr3();
// A VCPU with a VMCB starts or stops translating through the tables.
void RviActivateVcpu(u32 vcpu);
void RviDeactivateVcpu(u32 vcpu);
// The nested page fault (exit code 0x400) of the current VCPU: EXITINFO1
// and the guest page of EXITINFO2. Returns 0.
u32 RviMap(u64 errorCode, u32 page);

extern const NESTED_PAGING_HOOKS RviNestedPagingHooks;

} // namespace Mon
