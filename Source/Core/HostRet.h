// The return to the host and the host-shared HypmonData record.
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
    u32 uRunState;          // 0x3C
    u32 uPendingIpiKinds;   // 0x40
    u32 _rsv44;             // 0x44
};
MON_CHECK_SIZE(HypmonVcpu, 72);
MON_CHECK_OFFSET(HypmonVcpu, uRunState, 0x3C);

struct HypmonData {
    HypmonVcpu Vcpu[MAX_VCPUS]; // 0x000
    u64 uVirtTime;              // 0x900
    u64 uTimeLimit;             // 0x908
    u32 uHaltedMask;            // 0x910
    u32 uTimerPeriod;           // 0x914
    u32 uIpiVector;             // 0x918
    u32 uIpiShared;             // 0x91C
    u32 uAbortInProgress;       // 0x920
};
MON_CHECK_OFFSET(HypmonData, uVirtTime, 0x900);
MON_CHECK_OFFSET(HypmonData, uAbortInProgress, 0x920);

} // namespace Mon
