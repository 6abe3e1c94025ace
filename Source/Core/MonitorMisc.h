// VCPU reset and the VCPU control services.
#pragma once

#include "MonTypes.h"

namespace Mon {

// uReqFlags of SYSTEM_VCPU; changed only by locked operations.
constexpr u32 VCPU_REQ_NMI = 0x02;
constexpr u32 VCPU_REQ_INIT = 0x04;
constexpr u32 VCPU_REQ_STARTUP = 0x08;
constexpr u32 VCPU_REQ_MONITOR_WAKE = 0x10;

struct SYSTEM_VCPU {
    volatile u32 uReqFlags;
    volatile u32 bInterruptRequest;
    volatile u32 bAsyncFlag;        // look at uDebugFlags before re-entering the guest
    u32 StartupVector;              // vector of the last STARTUP IPI
};
MON_CHECK_SIZE(SYSTEM_VCPU, 16);

// MonState.System: the per-VCPU request records, the A20 line with the
// guest-physical wrap masks it implies, and the word the pause rendezvous
// waits on after the host resumes the VCPUs.
struct MonSystemState {
    SYSTEM_VCPU Vcpu[MAX_VCPUS];
    u32 bLineA20 = 1;
    u64 uLineA20PhyPageAddrMask = 0xFFFFFFFFFF;     // bit 20 clear while A20 is off
    u32 uLineA20PhyPageIndexMask = 0x0FFFFFFF;      // the address mask shifted right by 12
    // At least 1 while the machine may run; a state save holds it at 0.
    volatile u32 uResumeWord = 1;
    // The guest's last APM CPU call: 2 idle, 1 busy.
    u32 CpuSpeed = 0;
};

// A full register set, as the reset loads it.
struct VcpuSegRecord {
    u32 bValid;
    u16 uSelector;
    u64 uDescriptor;            // the raw 8-byte descriptor
};

struct VcpuRegisterRecord {
    VcpuSegRecord Seg[6];       // ES, CS, SS, DS, FS, GS
    u64 uRax, uRbx, uRcx, uRdx, uRsi, uRdi, uRbp, uRsp;
    u64 uRflags, uRip;
    u64 uDr0, uDr1, uDr2, uDr3, uDr6, uDr7;
    u64 uCr0, uCr2, uCr3, uCr4;
    u64 uGdtrBase, uIdtrBase;
    u32 uGdtrLimit, uIdtrLimit;
    u16 uLdtr, uTr;
    u64 uEfer;
};

// Sources of PeekPendingVectorSource, in its high 16 bits.
enum PendingVectorSource : u32 {
    PENDING_SOURCE_PIC = 0,
    PENDING_SOURCE_APIC = 1,
};
constexpr u32 PENDING_VECTOR_NONE = 0xFFFFFFFF;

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
// The rendezvous of every VCPU for a host pause or an ACPI sleep state;
// flags bit 28 skips the page-cache flush.
void VcpuPauseRendezvous(u32 flags);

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

// Flag bit of VcpuPauseRendezvous: skip the page-cache flush.
constexpr u32 PAUSE_NO_PAGE_CACHE_FLUSH = 1u << 28;

} // namespace Mon
