// EPT nested paging of the VT-x back end: its start-up, the per-VCPU
// activation, and the nested-paging hooks it fills.
#pragma once

#include "MonTypes.h"

namespace Mon {

// At VT-x start-up: installs the EPT hooks and the VT-x tagged-TLB flushes
// as the host's capability word and tagged-TLB slot allow.
void EptStartup();
// The VCPU starts or stops using EPT; -1 when it cannot use it.
i32 EptActivateVcpu(u32 vcpu);
void EptDeactivateVcpu(u32 vcpu);
// A PAE guest without long mode: its four PDPTEs into the VMCS.
void EptLoadPdptes(u32 vcpu);
// The EPT pointer the VMCSs use, for INVEPT.
u64 EptPointer();
// Invalidates the current VCPU's EPT mappings on this processor (when it
// uses EPT), and the same without the test.
void EptFlushCurrentCpu();
void EptInvalidate();
// Lays out and clears the tables (and pre-maps guest RAM when asked).
void EptBuildTables();
// The EPT-violation exit of the current VCPU: maps the page, or emulates
// the access to a page that stays trapped. Returns 0.
u32 EptMap();
// Event-trace formatter of a violation (guest page number).
void EptViolationTrace(u64 page, u64);

// The NestedPagingHooks of EPT.
void EptPageProtectionChanged(u32 page, u32 pageInfoFlags);
void EptPageDropped(u32 page);
u32 EptCollectDirtyBits(u32 firstPage, u32 firstBit, u32 pageCount);
void EptDropLargePage(u32 page, u64 hostPage);
void EptFlushAll(u32 rebuild, u32 preMap);

} // namespace Mon
