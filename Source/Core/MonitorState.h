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
    u32 uReRingComp;             // "kernel.re.ringcomp"
    u32 bSvmUsed;                // the AMD-V back end was chosen at open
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
