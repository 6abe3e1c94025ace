// MonState: the one global record of monitor state. Each subsystem owns its
// member; the types live with the subsystems.
#pragma once

#include "MonTypes.h"
#include "Core/HostCpu.h"
#include "Core/EventInject.h"
#include "Core/Log.h"
#include "Core/Tsc.h"
#include "Core/VcpuState.h"

namespace Mon {

struct HypmonData;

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
    u16 iOsType;                 // guest OS type of the open request; high byte the family
};

// The emulated processor and devices, one member each.
struct MonEmulateState {
    EMULATED_CPU_STATE Cpu[MAX_VCPUS];
};

struct MonStateRecord {
    MonSmpData SmpData;
    MonParamData Param;
    CPU_FEATURES_INFO CpuFeatures;
    TscRateInfo TscRate;
    LogModuleState Log;
    HypmonData* pHypmonData;     // host-shared, null until init maps it
    VCPU_MONITOR_STATE Vcpu[MAX_VCPUS];
    MonEmulateState Emulate;
    EventTraceRing EventTrace[MAX_VCPUS];
};

extern MonStateRecord MonState;

// Copy of MonState.SmpData.uVcpuCount that the lock code reads on every
// acquisition.
extern u32 VcpuCountHot;

} // namespace Mon
