// MonState.SmpData: the monitor's state and its VCPUs; MonState.MonPendingWork.
#pragma once

#include "MonTypes.h"

namespace Mon {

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
// One bit for each VCPU of a machine of count VCPUs (up to MAX_VCPUS).
inline u32 VcpuCountMask(u32 count) { return count >= MAX_VCPUS ? 0xFFFFFFFF : (1u << count) - 1; }

// Copy of MonState.SmpData.uVcpuCount that the lock code reads on every
// acquisition.
extern u32 VcpuCountHot;

} // namespace Mon
