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

// Least form of MonState.System: the per-VCPU request records and the A20
// line with the guest-physical wrap masks it implies.
struct MonSystemState {
    SYSTEM_VCPU Vcpu[MAX_VCPUS];
    u32 bLineA20 = 1;
    u64 uLineA20PhyPageAddrMask = 0xFFFFFFFFFF;     // bit 20 clear while A20 is off
    u32 uLineA20PhyPageIndexMask = 0x0FFFFFFF;      // the address mask shifted right by 12
};

// Sources of PeekPendingVectorSource, in its high 16 bits.
enum PendingVectorSource : u32 {
    PENDING_SOURCE_PIC = 0,
    PENDING_SOURCE_APIC = 1,
};
constexpr u32 PENDING_VECTOR_NONE = 0xFFFFFFFF;

// The INIT sequence on VCPU vcpu.
void VcpuInitReset(u32 vcpu);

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

} // namespace Mon
