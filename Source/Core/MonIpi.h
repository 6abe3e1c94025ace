// Monitor IPIs: requests to other VCPUs, carried as kind bits in the
// target's pending word and an interrupt to its host CPU.
#pragma once

#include "MonTypes.h"

namespace Mon {

enum MonIpiKind : u32 {
    MON_IPI_TLB_FLUSH = 0x01,
    MON_IPI_GLOBAL_TLB_FLUSH = 0x02,
    MON_IPI_KICK = 0x08,
    MON_IPI_ABORT_PARK = 0x10,
    MON_IPI_DEBUGGER_STOP = 0x20,
    MON_IPI_EPT_FLUSH = 0x40,
};

// The host local APIC's page number when it runs in xAPIC mode, 0 when
// unknown (IpiDetectHostApic); the buffer declarations map it.
extern u64 g_uHostApicBasePage;

u32 SendMonIPI(u32 vcpuMask, u32 kinds, u32 acceptedRunStates);
void SendMonIPIEptFlushAll();
void KickVcpu(u32 vcpu, u32 reason);
void SendMonIPIAbortAll();
void ClearMonIPIAbort();
void ProcessMonIPIOnSwitch(u32 context);
void ProcessMonIPI(u32 context);
u32 IpiInit(u32 defaultVector, u32 defaultShared);
void IpiDetectHostApic();
void IpiMapHostApic();

} // namespace Mon
