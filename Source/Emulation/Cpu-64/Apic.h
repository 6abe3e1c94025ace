// The local APIC of each VCPU: its register file at the guest-physical APIC
// page and through the x2APIC MSRs, interrupt acceptance, priorities,
// acknowledge and EOI, where the TPR lives, the IPIs and the timer.
#pragma once

#include "Emulation/Cpu-64/ApicState.h"

namespace Mon {

// STARTUP IPIs a VCPU sent whose targets the host has still to start.
extern u32 StartupSignalMask[MAX_VCPUS];
extern DpcRecord StartupSignalDpc[MAX_VCPUS];

// --- registers and access paths ---

// The register file's page access: operation 1 read, 2 write.
u32 APICReadWriteFunc(u32 page, u32 offset, void* data, u32 size, u32 operation, void* handlerData);
// The page's claim on the MMIO dispatcher.
void ApicMmioRead(u64 address, u32 size, void* data, void* context);
void ApicMmioWrite(u64 address, u32 size, void* data, void* context);
// One register of the VCPU's own local APIC; offset dword aligned. Status
// APIC_STATUS_OK or APIC_STATUS_FAILED.
u32 APICRead(u32 vcpu, u32 offset, u32* value, u32 size, void* data);
u32 APICWrite(u32 vcpu, u32 offset, const u32* value, u32 size, void* data);
// The x2APIC register MSRs of the current VCPU, index = MSR - 0x800: 1
// handled, 0 refused.
u32 X2APICReadMsr(u32 index, u64* value);
u32 X2APICWriteMsr(u32 index, u64 value);
// WRMSR of IA32_APIC_BASE: 1 handled, 0 refused.
u32 APICWriteBaseMsr(u32 vcpu, u64 value);
// What the PIC's and the IOAPIC's deliveries read of a VCPU's local APIC
// besides its software enable: the LINT0 entry and the arbitration
// priority byte as last computed.
u32 APICGetLint0(u32 vcpu);
u32 APICGetArbitrationPriority(u32 vcpu);
// Start-up of every local APIC (platform start-up).
void APICInit();
// INIT reset of one local APIC; the caller has stopped its timer.
void APICReset(u32 vcpu);
// The device row's reset of a VCPU: the timer stops, then the INIT reset.
void APICVcpuReset(u32 vcpu);
// Every VCPU's APIC back to its power-on values (a machine reset).
void APICMachineReset();
// The error step: records the error and raises the Error LVT's vector when
// that entry allows.
void APICSetErrorAndRaise(u32 vcpu, u32 code);
// The vector check of an LVT entry write: a Fixed entry below vector 16 is
// an illegal-vector error.
void APICCheckLvtVector(u32 vcpu, u32 entry);
// The problem-report lines of every local APIC.
void APICDump();

// --- acceptance, priorities, acknowledge, EOI and the TPR ---

// Whether the vector was already requested: an edge that merges into it.
bool APICAcceptInterrupt(u32 vcpu, u32 vector, u32 trigger, u32 sourceKind);
// Makes the VCPU look at its interrupts again; reason is the vector
// concerned or -1.
void APICSignalVcpu(u32 vcpu, u32 reason);
i32 APICFindHighestVector(const volatile u32* bits);
void APICRefreshPriorities(u32 vcpu);
void APICReselectTprAccess(u64 unused);

// --- inter-processor interrupts ---

// An NMI or INIT message (from an MSI) to one VCPU, as an IPI of that
// delivery mode would bring it.
void APICDeliverSystemMessage(u32 target, u32 mode);
// The first VCPU with that APIC ID, or -1.
u32 APICFindVcpuById(u32 id);
// 1 when the VCPU is addressed by the xAPIC logical destination.
u32 APICFindVcpusByLogical(u32 vcpu, u32 destination, u32 deliveryMode);
void APICSignalStartedVcpus(u64 vcpu);

// --- the timer ---

u32 APICTimerHandler(u64 now, u64 vcpu);
// The timer registers' writes and the current-count read, for the register
// paths of the owning VCPU.
void APICTimerWriteLvt(u32 vcpu, u32 value);
void APICTimerWriteInitialCount(u32 vcpu, u32 value);
void APICTimerWriteDcr(u32 vcpu, u32 value);
u32 APICTimerReadCurrentCount(u32 vcpu);
// The IA32_TSC_DEADLINE MSR of the VCPU.
u64 APICReadTscDeadline(u32 vcpu);
void APICWriteTscDeadline(u32 vcpu, u64 deadline);

} // namespace Mon
