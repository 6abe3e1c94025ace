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
    // The monitor's placement, from the open request.
    u64 uMonBase;                // 4 MB aligned
    u64 uMonAreaPages;           // pages of the monitor image
    u64 uMonAreaLockDesc;        // host address of the image
    u64 uMmShAddr;               // monitor address of the shared area
    u64 uMmShLockDesc;           // host address of the shared area

    // Guest memory, in pages.
    u32 uGuestMemPages;          // guest RAM
    u32 uGuestMem2Pages;         // swap-backed pages that are not RAM
    u32 uGuestMemTotalPages;

    i32 iOsType;                 // guest OS type code
    u32 uVtdParam;               // device pass-through configured
    u16 uVpidParam;              // VT-x VPID slots; their flushes reach guest code too
    u32 uMemHotPlug;             // guest memory may be added later
    // Hardware-assisted execution, decided at open (HvtDetectSupport).
    u32 bHvtSupport;
    u32 bVtxUsed;
    u32 bSvmUsed;                // the AMD-V back end was chosen at open
    u32 bNestedPagingAllowed;    // capability word bit 2
    u32 bReDisabledByHost;       // capability word bit 11

    u32 bReEnable;               // "kernel.re.enable"
    u32 uReRingComp;             // "kernel.re.ringcomp"
    u32 uMutexLoop;              // "kernel.mutexloop"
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
    EventTraceRing EventTrace[MAX_VCPUS];
};

extern MonStateRecord MonState;

// Copy of MonState.SmpData.uVcpuCount that the lock code reads on every
// acquisition.
extern u32 VcpuCountHot;

} // namespace Mon
