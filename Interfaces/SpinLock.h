// Spin locks of the monitor.
//
// VCPU threads may be taken to the host at any moment, also while they hold
// a lock, so a lock is held with the caller's interrupt state (interrupts are
// off only around the exchange and the owner write). A waiter whose holder
// cannot be running (at the host, or between its two release stores) leaves
// for the host itself after a full spin so that the holder's thread gets the
// processor. Ten seconds of spinning on one acquisition end in an abort.
//
// Every operation names its site ("expr @ file:line", MON_LOCK_SITE); the
// site names the lock in warnings and deadlock reports, and its address keys
// the contention statistics.
#pragma once

#include "MonTypes.h"
#include "Hw.h"

namespace Mon {

constexpr i32 SPINLOCK_FREE = 1;
constexpr i32 SPINLOCK_HELD = 0;
constexpr u32 SPINLOCK_NO_OWNER = 0xFFFF;
constexpr u32 SPINLOCK_DEADLOCK_ROUNDS = 4096;
constexpr u32 SPINLOCK_STAT_RECORDS = 4096;

// Contention of one lock site.
struct SpinLockStat {
    const char* pszSite;
    u64 uSpinTime;       // TSC ticks spent waiting
    u64 uWaitCount;      // contended acquisitions
    u32 uVcpuPlusOne;    // last contended acquirer + 1
};

struct SpinLock {
    volatile i32 iValue;     // > 0 free, 0 held
    volatile u32 uOwner;     // holder's VCPU, SPINLOCK_NO_OWNER when none
    SpinLockStat* pStat;     // record of the last contended acquisition
};

#define SPINLOCK_INITIALIZER { Mon::SPINLOCK_FREE, Mon::SPINLOCK_NO_OWNER, nullptr }

// Lock-site text: lock expression, " @ ", the file's MON_SOURCE_FILE (the
// name its abort sites print, Include/Diag.h), ":", the site's line or a fixed
// one.
#define MON_LOCK_SITE(expr) expr " @ " MON_SOURCE_FILE ":" MON_STRINGIFY(__LINE__)
#define MON_LOCK_SITE_AT(expr, line) expr " @ " MON_SOURCE_FILE ":" #line

// Live statistics (guarded by the statistics lock) and the snapshot that the
// dump sorts.
extern SpinLockStat g_SpinLockStats[SPINLOCK_STAT_RECORDS];
extern u32 g_SpinLockStatCount;
extern SpinLockStat g_SpinLockStatSnapshot[SPINLOCK_STAT_RECORDS];
// Site of the last lock initialised at an address not aligned to 4.
extern const char* volatile g_pszMisalignedLockSite;

// The VCPU that takes a lock (GetCurrentVcpuNumber, kept out of this layer).
u32 LockCurrentVcpu();

// Configured VCPU count; with one VCPU no lock is ever taken.
extern u32 VcpuCountHot;

// Pause-spins between two looks at the owner ("kernel.mutexloop").
u32 SpinLockMutexLoop();

void DetectDeadlock(SpinLock* lock, const char* site, u64 startTsc, u64 nowTsc);
void SpinLockStatRecord(SpinLock* lock, const char* site, u64 startTsc, u64 endTsc);
void SpinLockStatDump();
void SpinLockCheckAlign(void* lock, const char* site);
void SpinLockWarnDoubleUnlock(const char* site);
// The wait for a held lock.
void SpinLockAcquireContended(SpinLock* lock, const char* site);

inline i32 SpinLockValue(const SpinLock* lock) { return __atomic_load_n(&lock->iValue, __ATOMIC_RELAXED); }
inline u32 SpinLockOwner(const SpinLock* lock) { return __atomic_load_n(&lock->uOwner, __ATOMIC_RELAXED); }

inline void SpinLockInit(SpinLock* lock, const char* site)
{
    lock->iValue = SPINLOCK_FREE;
    lock->uOwner = SPINLOCK_NO_OWNER;
    lock->pStat = nullptr;
    SpinLockCheckAlign(lock, site);
}

// One attempt with interrupts off, so that a lock is never taken without its
// owner being recorded.
inline bool SpinLockTryTake(SpinLock* lock)
{
    u64 flags = HwIrqSave();
    bool taken = __atomic_exchange_n(&lock->iValue, SPINLOCK_HELD, __ATOMIC_SEQ_CST) > 0;
    if (taken)
        __atomic_store_n(&lock->uOwner, LockCurrentVcpu(), __ATOMIC_RELAXED);
    HwIrqRestore(flags);
    return taken;
}

// The forms that ignore the VCPU count (the DPC queue locks).
inline void SpinLockAcquireAlways(SpinLock* lock, const char* site)
{
    if (MON_LIKELY(SpinLockTryTake(lock)))
        return;
    SpinLockAcquireContended(lock, site);
}

inline void SpinLockReleaseAlways(SpinLock* lock, const char* site)
{
    if (MON_UNLIKELY(SpinLockValue(lock) > 0))
        SpinLockWarnDoubleUnlock(site);
    __atomic_store_n(&lock->uOwner, SPINLOCK_NO_OWNER, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->iValue, SPINLOCK_FREE, __ATOMIC_RELEASE);
}

inline bool SpinLocksActive() { return VcpuCountHot > 1; }

inline void SpinLockAcquire(SpinLock* lock, const char* site)
{
    if (SpinLocksActive())
        SpinLockAcquireAlways(lock, site);
}

inline void SpinLockRelease(SpinLock* lock, const char* site)
{
    if (SpinLocksActive())
        SpinLockReleaseAlways(lock, site);
}

} // namespace Mon
