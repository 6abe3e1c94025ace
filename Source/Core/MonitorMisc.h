// VCPU reset and the VCPU control services.
#pragma once

#include "Core/MonitorMiscState.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/RegsVTable.h"

namespace Mon {

// The architectural reset state at the firmware entry point, and a fresh
// FPU and SSE state.
void GuestResetRegs(u32 vcpu);
// The record-building half of GuestResetRegs.
void BuildResetRecord(VcpuRegisterRecord* record);
// Loads a register record into a VCPU; its mode is to be compared.
void ApplyRegisterRecord(const VcpuRegisterRecord* record, u32 vcpu);

// The INIT sequence on VCPU vcpu.
void VcpuInitReset(u32 vcpu);
// A pending INIT: VCPU 0 resets and restarts its run loop (no return);
// another VCPU waits at the host for a STARTUP IPI.
void HandleInitRequest(u32 vcpu);
// The INIT sequence on the current VCPU; VCPU 0 then continues at the
// firmware's waking vector.
void VcpuResetToWakingVector();
// The rendezvous of every VCPU for a host pause, an ACPI sleep state or a
// machine reset; flags bit 28 skips the page-cache flush.
void VcpuPauseRendezvous(u32 flags);
// A VCPU asked for a reset of the machine: the next pause rendezvous
// restarts the machine instead of pausing it. VCPU 0 ends the mark once the
// machine is reset.
void MachineResetMark();
bool MachineResetMarked();
void MachineResetEnd();

// The A20 line: 1 on, 0 off.
void SetLineA20(u32 on);
// Variable-range MTRRs offered to the guest; the host's physical-address
// width.
u8 GetMtrrVarCount();
u8 GetPhysAddrWidth();

// Takes the interrupt VCPU vcpu is to be given now: the local APIC's, else
// on VCPU 0 the PIC's; -1 when none.
i32 AckPendingInterrupt(u32 vcpu);
// The vector VCPU vcpu would take now, without acknowledging it; -1 when none.
i32 PeekPendingInterrupt(u32 vcpu);
// The highest pending vector (TPR not considered) in the low 16 bits and
// its source in the high 16 bits; PENDING_VECTOR_NONE when none.
u32 PeekPendingVectorSource(u32 vcpu);
// Interrupt-request bits: producers OR them in after a store fence; the
// owner clears them (then a full fence) before it looks for interrupts.
void SetVcpuPendingBits(u32 bits, u32 vcpu);
void ClearVcpuPendingBits(u32 vcpu);

u64 GetGuestRflags(u32 vcpu);
// Replaces the RFLAGS bits selected by the low 32 bits of mask with those
// of value; a VCPU left with TF set looks at its requests before it
// re-enters the guest.
void SetGuestRflagsMasked(u64 value, u64 mask, u32 vcpu);
// The same from RFLAGS as the caller read it (and nothing changed since);
// in line for the emulator's arithmetic, which ends with it.
inline void SetGuestRflagsMaskedFrom(u64 current, u64 value, u64 mask, u32 vcpu)
{
    mask = (u32)mask;
    const u64 flags = (current & ~mask) | (value & mask);
    if (flags & RFLAGS_TF)
        MonState.System.Vcpu[vcpu].bAsyncFlag = 1;
    RegsSetRflags(vcpu, flags);
}

} // namespace Mon
