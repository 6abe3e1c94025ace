// The Hyper-V interface offered to guests.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Non-zero while the interface is offered ("kernel.hyperv").
extern u32 g_bHvEnabled;

// The configured feature words of CPUID leaves 0x40000004 and 0x40000006
// ("kernel.hyperv.features.leaf4", "kernel.hyperv.features.leaf6").
extern u32 g_uHvLeaf4Features;
extern u32 g_uHvLeaf6Features;

// The interface's state as the guest's synthetic MSRs set it.
struct HvState {
    u32 bHypercallEnable;
    u64 uGuestOsId;
    u64 uHypercallPagePhyIdx;   // guest page number
    u64 uApicAssistPageMsr[MAX_VCPUS];
    u32 bRefTscEnable;
    u64 uRefTscPagePhyIdx;
};
extern HvState g_HvState;

// The interface state and its flag (first start).
void HvInit();
// The guest's synthetic MSRs back to their power-on values (a machine
// reset); the interface stays as the settings chose it.
void HvMachineReset();
// The synthetic MSRs 0x40000000-0x40000002, 0x40000020-0x40000021 and
// 0x40000070-0x40000073 of the VCPU.
u64 HvReadMsr(u32 vcpu, u32 msr);
void HvWriteMsr(u32 vcpu, u32 msr, u64 value);
// A Hyper-V hypercall by VMCALL number 4 or 8.
void HvHypercall(u32 vmcallNumber);
// Each VCPU's APIC-assist word: both low bits set while the assist page is
// enabled and an EOI is pending.
extern volatile u32 g_auHvApicAssist[MAX_VCPUS];
// 1 when the guest cleared its APIC-assist word: an implicit EOI is due.
u32 HvApicAssistCheckEoi(u32 vcpu);
// After the acknowledge emptied IRR: with the assist page enabled, tells
// the guest no EOI is needed for the vector and records an assisted EOI as
// outstanding.
void HvApicAssistSetNoEoi(u32 vcpu, u32 vector);

} // namespace Mon
