// Inter-VCPU signals: one VCPU makes every other running VCPU save its
// context and stop or wait, with a bounded wait for their answers; and the
// pause rendezvous' record of paused VCPUs.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

enum InterVcpuSignalCode : u32 {
    VCPU_SIGNAL_STOP = 1,
    VCPU_SIGNAL_WAIT_REPORT = 2,
    VCPU_SIGNAL_SAVE_CONTEXT = 3,
};

struct MonInterVcpuSignal {
    SpinLock PauseLock = SPINLOCK_INITIALIZER;
    volatile u32 uPausedMask;   // VCPUs inside the pause rendezvous
    SpinLock Lock = SPINLOCK_INITIALIZER;   // serialises senders
    volatile u32 uCode;
    volatile u32 uPendingMask;  // VCPUs that have not acknowledged yet
    volatile u32 uReportFlag;   // non-zero while the sender writes its report
};

// 0 when every other running VCPU acknowledged, 1 when some did not.
u32 InterVcpuSignalAll(u32 code);
// The receiving side, for a VCPU that finds MON_WORK_VCPU_SIGNAL set.
void InterVcpuSignalProcess();

} // namespace Mon
