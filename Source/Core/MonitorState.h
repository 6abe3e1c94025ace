// MonState: the one global record of monitor state. Each subsystem owns its
// member; the types live with the subsystems.
#pragma once

#include "MonTypes.h"
#include "Core/HostCpu.h"
#include "Core/InterVcpuSignal.h"
#include "Core/Log.h"
#include "Core/MonIpi.h"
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

// Bits of MonState.MonPendingWork (changed only by locked operations).
enum MonPendingWorkBit : u32 {
    MON_WORK_BLOCKING_DPC = 0x1,
    MON_WORK_LOOP_EMULATION = 0x4,
    MON_WORK_VCPU_SIGNAL = 0x8,
};

struct MonSmpData {
    volatile u32 uMonitorState;
    volatile u32 uRunningMask;   // bit n while VCPU n is inside the monitor
    u32 uVcpuCount;
    u32 uOnlineVcpus;
};

struct MonParamData {
    u32 uMutexLoop;              // "kernel.mutexloop"
};

struct MonStateRecord {
    MonSmpData SmpData;
    MonParamData Param;
    CPU_FEATURES_INFO CpuFeatures;
    TscRateInfo TscRate;
    LogModuleState Log;
    HypmonData* pHypmonData;     // host-shared, null until init maps it
    volatile u32 MonPendingWork; // MonPendingWorkBit
    MonInterVcpuSignal InterVcpuSignal;
    MonIpiState Ipi;
    VCPU_MONITOR_STATE Vcpu[MAX_VCPUS];
};

extern MonStateRecord MonState;

// Copy of MonState.SmpData.uVcpuCount that the lock code reads on every
// acquisition.
extern u32 VcpuCountHot;

} // namespace Mon
