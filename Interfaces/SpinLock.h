// Spin locks of the monitor. Provisional: the full lock (owner tracking,
// yielding to the host, deadlock detection, statistics) replaces this.
#pragma once

#include "MonTypes.h"
#include "AtomicOps.h"
#include "Hw.h"

namespace Mon {

struct SpinLockStat;

struct SpinLock {
    volatile i32 iValue;      // > 0 free, 0 held
    volatile u32 uOwner;      // holder's VCPU, 0xFFFF when none
    SpinLockStat* pStat;
};

// Lock-site text: lock expression, " @ ", source, ":", line.
#define MON_LOCK_SITE(expr, file) expr " @ " file ":" MON_STRINGIFY(__LINE__)

void SpinLockInit(SpinLock* lock, const char* site);
void SpinLockAcquire(SpinLock* lock, const char* site);
void SpinLockRelease(SpinLock* lock, const char* site);

} // namespace Mon
