// Spin lock that its holder VCPU may take again: only the outermost acquire
// and release touch the lock itself.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

// Each VCPU's count sits in its own cache line, so that nesting on one VCPU
// does not bounce the line of another.
struct MON_ALIGNED(64) RSpinLockNesting {
    volatile u32 uCount;
};
static_assert(sizeof(RSpinLockNesting) == 64, "one nesting count per cache line");

struct RSpinLock {
    SpinLock slock;
    RSpinLockNesting Nesting[MAX_VCPUS];
};

inline void RSpinLockInit(RSpinLock* lock)
{
    SpinLockInit(&lock->slock, "&lock->slock @ Interfaces/RSpinLock:52");
    for (u32 i = 0; i < MAX_VCPUS; i++)
        lock->Nesting[i].uCount = 0;
}

inline void RSpinLockAcquire(RSpinLock* lock, const char* site)
{
    if (!SpinLocksActive())
        return;
    volatile u32& nesting = lock->Nesting[LockCurrentVcpu()].uCount;
    if (nesting == 0)
        SpinLockAcquireAlways(&lock->slock, site);
    nesting = nesting + 1;
}

inline void RSpinLockRelease(RSpinLock* lock, const char* site)
{
    if (!SpinLocksActive())
        return;
    volatile u32& nesting = lock->Nesting[LockCurrentVcpu()].uCount;
    nesting = nesting - 1;
    if ((i32)nesting <= 0)
        SpinLockReleaseAlways(&lock->slock, site);
}

} // namespace Mon
