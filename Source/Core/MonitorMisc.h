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
// line with the guest-physical wrap masks it sets.
struct MonSystemState {
    SYSTEM_VCPU Vcpu[MAX_VCPUS];
    u32 bLineA20;                       // 1 enabled
    u64 uLineA20PhyPageAddrMask;        // 0xFFFFFFFFFF, or 0xFFFFEFFFFF with A20 off
    u32 uLineA20PhyPageIndexMask;       // the address mask >> 12
};

// The INIT sequence on VCPU vcpu.
void VcpuInitReset(u32 vcpu);
// The vector VCPU vcpu would take now, without acknowledging it; -1 when none.
i32 PeekPendingInterrupt(u32 vcpu);

} // namespace Mon
