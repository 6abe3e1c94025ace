// MonState: the one global record of monitor state. Each subsystem owns its
// member; the types live with the subsystems.
#pragma once

#include "MonTypes.h"
#include "Core/AppCall.h"
#include "Core/ExceptionEngine.h"
#include "Core/HostCpu.h"
#include "Core/HostRet.h"
#include "Core/Log.h"
#include "Core/MonitorMisc.h"
#include "Core/Tsc.h"
#include "Core/VcpuState.h"
#include "Core/VirtTime.h"

namespace Mon {

enum MonitorStateValue : u32 {
    MON_STATE_CLOSED = 0,
    MON_STATE_OPEN = 1,
    MON_STATE_INITIALISED = 3,
    MON_STATE_ABORTED = 4,
};

struct MonSmpData {
    volatile u32 uMonitorState;
    volatile u32 uRunningMask;   // bit n while VCPU n is inside the monitor
    u32 uVcpuCount;
    u32 uOnlineVcpus;
};

struct MonParamData {
    u32 uMutexLoop;              // "kernel.mutexloop"
    i32 iOsType;                 // guest OS type of the open request
    u32 uVtdParam;               // device pass-through configured
    u32 uMemHotPlug;             // guest memory may be added later
    u32 uVpidParam;              // VT-x VPID slots; their flushes reach guest code too
    u32 uGuestRamPages;          // first guest memory part, in pages
    u32 uGuestExtraPages;        // second part: swap-backed pages that are not RAM
    u32 uGuestTotalPages;
    u32 uReEnable;               // "kernel.re.enable"
    // Hardware-assisted execution, decided at open from the host's
    // capability word and the processor.
    u32 bHvtSupport;
    u32 bVtxUsed;
    u32 bSvmUsed;                // the AMD-V back end was chosen at open
    u32 bNestedPagingAllowed;    // capability word bit 2
    u32 bReDisabledByHost;       // capability word bit 11
    u32 uReRingComp;             // "kernel.re.ringcomp"
};

struct MonStateRecord {
    MonSmpData SmpData;
    MonParamData Param;
    CPU_FEATURES_INFO CpuFeatures;
    TscRateInfo TscRate;
    TscState Tsc;
    LogModuleState Log;
    HypmonData* pHypmonData;     // host-shared, null until init maps it
    AppCallState AppCall;
    HostSwitchState HostSwitch;
    MonSystemState System;
    SystemTimersState SystemTimers;
    MonEmulateState Emulate;
    VCPU_MONITOR_STATE Vcpu[MAX_VCPUS];
};

extern MonStateRecord MonState;

// Copy of MonState.SmpData.uVcpuCount that the lock code reads on every
// acquisition.
extern u32 VcpuCountHot;

} // namespace Mon
