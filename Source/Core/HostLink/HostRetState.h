// The types of HostRet.h, by value in monitor state: the prototypes stay
// in HostRet.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"

namespace Mon {

// VCPU run state in HypmonVcpu.
enum VcpuRunState : u32 {
    VCPU_RUN_AT_HOST = 1,
    VCPU_RUN_IN_MONITOR = 2,
    VCPU_RUN_IN_GUEST = 4,
};

struct HypmonVcpu {
    u64 uBaseTime;          // 0x00 microseconds
    u64 uBaseTsc;           // 0x08
    u64 uCorrection;        // 0x10
    u64 _rsv18;             // 0x18
    u64 uSecondCounter;     // 0x20
    u64 uPrevSecondCounter; // 0x28
    u32 uSequence;          // 0x30 odd while the host updates the time base
    u32 uHostCpuIndex;      // 0x34
    u32 uHostApicId;        // 0x38
    u32 uRunState;          // 0x3C VcpuRunState
    u32 uPendingIpiKinds;   // 0x40 MonIpiKind bits
    u32 _rsv44;             // 0x44
};
MON_CHECK_OFFSET(HypmonVcpu, uSequence, 0x30);
MON_CHECK_OFFSET(HypmonVcpu, uHostCpuIndex, 0x34);
MON_CHECK_OFFSET(HypmonVcpu, uRunState, 0x3C);
MON_CHECK_OFFSET(HypmonVcpu, uPendingIpiKinds, 0x40);
MON_CHECK_SIZE(HypmonVcpu, 72);

struct HypmonData {
    HypmonVcpu Vcpu[MAX_VCPUS]; // 0x000
    u64 uVirtTime;              // 0x900 microseconds
    u64 uTimeLimit;             // 0x908
    u32 uHaltedMask;            // 0x910 VCPUs halted at the host
    u32 uTimerPeriod;           // 0x914
    u32 uIpiVector;             // 0x918
    u32 uIpiShared;             // 0x91C
    u32 uAbortInProgress;       // 0x920
};
MON_CHECK_OFFSET(HypmonData, uVirtTime, 0x900);
MON_CHECK_OFFSET(HypmonData, uHaltedMask, 0x910);
MON_CHECK_OFFSET(HypmonData, uAbortInProgress, 0x920);

enum HostRetReason : u32 {
    HOST_RET_IRQ_REDIRECT = 1,
    HOST_RET_REQUEST = 3,           // log flush, API request, GUI message, freeze
    HOST_RET_SERVICE = 4,           // the other requests of the exchange area
    HOST_RET_ABORT = 5,
    HOST_RET_WAKE_HALTED = 6,
    HOST_RET_HALT = 7,              // the stay counts as host halt time
    HOST_RET_WAIT_LOCK = 9,
    HOST_RET_DISABLE_TIMER_THREAD = 10,
    HOST_RET_WAKE_TIMER_THREAD = 11,
    HOST_RET_LOCK_MEM = 12,
    HOST_RET_UNLOCK_MEM = 13,
    HOST_RET_GET_PHY_IDX = 14,
    HOST_RET_ALLOC_MEM = 15,
    HOST_RET_FREE_MEM = 16,
};

// The host's switch reads the reason from this u64 of the hyperswitch page.
constexpr u32 HYPERSWITCH_REASON_OFFSET = 0x8A;

// Per VCPU; the switcher page and entry are the ones init recorded
// (MonitorStructures.h).
struct HostSwitchVcpu {
    u64 uLastLeftTime;          // system time just before the last switch
    volatile u32 uBreakFlag;    // 1 from HostRet's break until the monitor debugger takes it
};

struct HostSwitchState {
    HostSwitchVcpu Vcpu[MAX_VCPUS];
    u32 uHostTimeoutUsec;       // "kernel.host_timeout": longer stays are logged
};

} // namespace Mon
