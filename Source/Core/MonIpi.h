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
    // The sender waits until the targets have handled these.
    MON_IPI_SYNCHRONOUS = MON_IPI_TLB_FLUSH | MON_IPI_GLOBAL_TLB_FLUSH | MON_IPI_EPT_FLUSH,
};

// Accepted run states: bits over the VcpuRunState values.
constexpr u32 RUN_STATES_ALL = 7;
constexpr u32 RUN_STATES_MONITOR_OR_GUEST = 6;

// How the monitor reaches the host local APIC.
struct MonIpiState {
    u32 bX2Apic;
    u32 bFastGuestIpi;             // "kernel.fast_guest_ipi"
    u64 uXApicBasePage;            // 0 when unknown; the buffer declarations map it
    volatile u8* pXApicPage;       // HOST_APIC_MEM, mapped uncached
};

u32 SendMonIPI(u32 vcpuMask, u32 kinds, u32 acceptedRunStates);
void SendMonIPIEptFlushAll();
void SendMonIPIDebuggerStopAll();
void KickVcpu(u32 vcpu, u32 reason);
void SendMonIPIAbortAll();
void ClearMonIPIAbort();
// context 0: from HostRet, whose world switch already flushed the TLB.
void ProcessMonIPIOnSwitch(u32 context);
// The handler of the monitor IPI vector.
void ProcessMonIPI(u32 context);
u32 IpiInit(u32 defaultVector, u32 defaultShared);
void IpiDetectHostApic();
void IpiMapHostApic();

// One kind's flush on the current processor, when doFlush is non-zero.
void IpiFlushGlobalTlb(u32 doFlush);
void IpiFlushTlb(u32 doFlush);
void IpiFlushEpt(u32 doFlush);

} // namespace Mon
