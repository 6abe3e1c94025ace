// The calls the monitor makes into the local APIC of each VCPU: declared
// here, defined by the emulated local APIC (Emulation/Cpu-64/Apic*.cpp), so
// that the monitor's own subsystems name none of its headers.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Sets of allowed modes for APICSelectTprAccess.
constexpr u32 TPR_ACCESS_ALLOW_ALL = 0xF;
constexpr u32 TPR_ACCESS_ALLOW_NO_VTX_PAGE = 0xB;
constexpr u32 TPR_ACCESS_ALLOW_NO_SVM = 0x7;

// Protection modes of the APIC page: every access trapped, and the mode
// the VT-x back end switches to.
constexpr u32 APIC_MMIO_TRAPPED = 1;
constexpr u32 APIC_MMIO_VIRTUALIZED = 2;

u32 APICIsX2ApicMode(u32 vcpu);
// IA32_APIC_BASE as the guest last wrote it.
u64 APICGetBaseMsr(u32 vcpu);
// What the PIC's and the IOAPIC's deliveries read of a VCPU's local APIC:
// its software enable.
u32 APICIsSoftwareEnabled(u32 vcpu);
// Software-enabled with a request in IRR since the owner last looked: worth
// an APICPeekInterrupt.
u32 APICHasRequest(u32 vcpu);
// APIC_MMIO_TRAPPED or APIC_MMIO_VIRTUALIZED: whether the guest's own
// accesses to the page trap.
void APICSetMmioProtection(u32 vcpu, u32 mode);

i32 APICAcknowledgeInterrupt(u32 vcpu);
i32 APICPeekInterrupt(u32 vcpu);
i32 APICGetPendingVector(u32 vcpu);
void APICEoi(u32 vcpu);
// The Hyper-V implicit EOI: when the guest completed an assisted EOI
// through its assist page, the EOI steps run.
void APICCheckAssistEoi(u32 vcpu);
u32 APICGetTpr(u32 vcpu);
void APICSetTpr(u32 vcpu, u32 value);
// The TPR field of the register file itself: a back end that keeps the
// guest's TPR elsewhere (AMD-V's V_TPR) keeps its copy there.
u32 APICTprRegister(u32 vcpu);
void APICSetTprRegister(u32 vcpu, u32 value);
void APICSetTprThreshold(u32 vcpu, u32 priorityClass);
void APICSelectTprAccess(u32 vcpu, u32 allowedModes);

// Sends the IPI described by the VCPU's ICR.
void ProcessIPI(u32 vcpu);
u64 APICGetIcr(u32 vcpu);
void APICSetIcr(u32 vcpu, u64 value);
// A VCPU that found its STARTUP event starts at the STARTUP vector; returns
// the event bits before the STARTUP bit was cleared.
u32 APICStartupVcpu(u32 vcpu);

} // namespace Mon
