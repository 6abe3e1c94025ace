// The types of InterVcpuSignal.h, by value in monitor state: the prototypes stay
// in InterVcpuSignal.h, so that a change to them rebuilds only their users.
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

} // namespace Mon
