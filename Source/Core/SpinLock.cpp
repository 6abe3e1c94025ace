// The out-of-line parts of the spin locks: the wait for a held lock,
// deadlock detection, contention statistics, and the checks on misaligned
// locks and double unlocks.
#include "SpinLock.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Diag/IrqOff.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonStateShare.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Std/Runtime.h"

// Waits for a held lock by alternating bounded spinning with requests to the host, then charges
// the wait to a record found by call site. A long wait ends in a deadlock report, which reads the
// record the lock points to. The record table is shared under its own lock; the dump copies and
// clears it, then sorts and prints the copy. A misaligned lock is only noted when seen, and the
// dump aborts on it at its end.
#define MON_SOURCE_FILE "Core\\SpinLock"

namespace Mon {

SpinLockStat g_SpinLockStats[SPINLOCK_STAT_RECORDS];
u32 g_SpinLockStatCount;
SpinLockStat g_SpinLockStatSnapshot[SPINLOCK_STAT_RECORDS];
const char* volatile g_pszMisalignedLockSite;

namespace {

constexpr const char* STAT_LOCK_SITE = "slock @ Interfaces/SpinLock:335";
constexpr u32 DEADLOCK_SECONDS = 10;
constexpr u32 DUMP_MAX_ROWS = 20;

constinit SpinLock g_SpinLockStatLock = SPINLOCK_INITIALIZER;

// The statistics lock is the innermost lock: it never waits for the host
// and never reports deadlocks, it only spins.
void StatLockTake()
{
    while (!SpinLockTryTake(&g_SpinLockStatLock)) {
        // Waits by reading alone and retries the take once the value is above 0, which means free.
        while (SpinLockValue(&g_SpinLockStatLock) <= 0)
            HwPause();
    }
}

void StatLockRelease() { SpinLockReleaseAlways(&g_SpinLockStatLock, STAT_LOCK_SITE); }

// Bubble sort, longest spin time first. The strict comparison matters: swapping equal neighbours
// would keep the outer loop running for ever.
void SortBySpinTime(SpinLockStat* stats, u32 count)
{
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (u32 i = 1; i < count; i++) {
            if (stats[i - 1].uSpinTime < stats[i].uSpinTime) {
                SpinLockStat t = stats[i - 1];
                stats[i - 1] = stats[i];
                stats[i] = t;
                swapped = true;
            }
        }
    }
}

} // namespace

u32 SpinLockMutexLoop() { return MonState.Param.uMutexLoop; }

u32 LockCurrentVcpu() { return GetCurrentVcpuNumber(); }

void SpinLockAcquireContended(SpinLock* lock, const char* site)
{
    u64 start = HwReadTsc();
    u32 rounds = 0;
    u32 spinLimit = SpinLockMutexLoop();
    for (;;) {
        // The take can still fail after the read if another VCPU gets in first; the loop then goes
        // on waiting.
        if (SpinLockValue(lock) > 0 && SpinLockTryTake(lock))
            break;
        if (++rounds % SPINLOCK_DEADLOCK_ROUNDS == 0)
            DetectDeadlock(lock, site, start, HwReadTsc());

        u32 spins = 0;
        while (spins < spinLimit && SpinLockValue(lock) <= 0) {
            HwPause();
            spins++;
        }
        // With a spin limit of 0 this is true at once, so the wait can go to the host without
        // spinning.
        bool fullSpin = spins == spinLimit;

        u64 flags = HwIrqSave();
        // Freed since the spin: retry now, before an owner is looked up that may no longer hold
        // it.
        if (SpinLockValue(lock) > 0) {
            HwIrqRestore(flags);
            continue;
        }
        u32 owner = SpinLockOwner(lock);
        bool holderAway = owner == SPINLOCK_NO_OWNER || GetVcpuRunState(owner) == VCPU_RUN_AT_HOST;
        HwIrqRestore(flags);
        // Spinning cannot help while the holder is at the host or unknown, so the wait goes there,
        // but only after a full spin. A running holder should release soon.
        if (holderAway && fullSpin)
            SendWaitLock();
        else
            HwPause();
    }
    // Recorded with the lock already held, so the new holder is the one that writes lock->pStat.
    // The time covers the whole wait, host requests included.
    SpinLockStatRecord(lock, site, start, HwReadTsc());
}

void DetectDeadlock(SpinLock* lock, const char* site, u64 startTsc, u64 nowTsc)
{
    if (nowTsc > startTsc && nowTsc - startTsc < DEADLOCK_SECONDS * GetTscFrequency())
        return;
    const char* here = site ? site : "<null>";
    int vcpu = (int)GetCurrentVcpuNumber();
    SpinLockStat* stat = lock->pStat;
    // The dump zeroes records that locks may still point to; such a record prints an empty site
    // and vcpu -1.
    if (stat)
        OutputToLog(0, "[FATAL] DEADLOCK detected at %s vcpu %d, lock taken at %s vcpu %d", here, vcpu,
                    stat->pszSite ? stat->pszSite : "", (int)stat->uVcpuPlusOne - 1);
    else
        OutputToLog(0, "[FATAL] DEADLOCK detected at %s vcpu %d", here, vcpu);
    IrqEnableTagged("DetectDeadlock", __LINE__);
    MON_ABORT("PANIC@49.1");
}

void SpinLockStatRecord(SpinLock* lock, const char* site, u64 startTsc, u64 endTsc)
{
    StatLockTake();
    SpinLockStat* stat = nullptr;
    for (u32 i = 0; i < g_SpinLockStatCount; i++) {
        // Sites match by pointer, not by text: equal strings at two addresses get two records.
        if (g_SpinLockStats[i].pszSite == site) {
            stat = &g_SpinLockStats[i];
            break;
        }
    }
    // When the table is full, a new site is dropped and lock->pStat keeps its earlier value.
    if (!stat && g_SpinLockStatCount < SPINLOCK_STAT_RECORDS)
        stat = &g_SpinLockStats[g_SpinLockStatCount++];
    if (stat) {
        lock->pStat = stat;
        stat->uWaitCount++;
        stat->uVcpuPlusOne = GetCurrentVcpuNumber() + 1;
        stat->pszSite = site;
        stat->uSpinTime += endTsc - startTsc;
    }
    StatLockRelease();
}

void SpinLockStatDump()
{
    // The lock covers only the copy and the reset; sorting and logging run without it.
    StatLockTake();
    u32 count = g_SpinLockStatCount;
    memcpy(g_SpinLockStatSnapshot, g_SpinLockStats, count * sizeof(SpinLockStat));
    memset(g_SpinLockStats, 0, sizeof g_SpinLockStats);
    g_SpinLockStatCount = 0;
    StatLockRelease();

    // Ticks per millisecond: 3,000,000 for a 3 GHz TSC.
    u32 msecDivisor = (u32)(GetTscFrequency() / 1000);
    OutputToLogNoFlags("%s", "");
    OutputToLogNoFlags("--------------------------------------------------");
    OutputToLogNoFlags("               SMP spinlock statistics            ");
    OutputToLogNoFlags("--------------------------------------------------");
    OutputToLogNoFlags("MSecDivisor=%u", msecDivisor);
    // Without a known TSC rate the times print as raw ticks.
    if (msecDivisor == 0)
        msecDivisor = 1;

    SpinLockStat* stats = g_SpinLockStatSnapshot;
    SortBySpinTime(stats, count);

    u64 totalTime = 0, totalCount = 0;
    for (u32 i = 0; i < count; i++) {
        totalTime += stats[i].uSpinTime;
        totalCount += stats[i].uWaitCount;
    }
    // Keeps the percentage divisions below from dividing by zero.
    if (totalTime == 0)
        totalTime = 1;
    if (totalCount == 0)
        totalCount = 1;

    OutputToLogNoFlags("%18s %14s %s", "spin_time", "waited_times", "CODE");
    // Only the first rows print, but the percentages and the total cover every record.
    for (u32 i = 0; i < count && i < DUMP_MAX_ROWS; i++) {
        OutputToLogNoFlags("%10lldms (%2u%%) %10lld (%2u%%) %s", (long long)(stats[i].uSpinTime / msecDivisor),
                           (u32)(stats[i].uSpinTime * 100 / totalTime), (long long)stats[i].uWaitCount,
                           (u32)(stats[i].uWaitCount * 100 / totalCount), stats[i].pszSite);
    }
    OutputToLogNoFlags("%s %4lldms     (%d total infos)", "TOTAL", (long long)(totalTime / msecDivisor), (int)count);
    OutputToLogNoFlags("%s", "");

    if (const char* misaligned = g_pszMisalignedLockSite)
        MON_ABORT("PANIC@49.2 (%s)", misaligned);
}

void SpinLockCheckAlign(void* lock, const char* site)
{
    // Locks need 4-byte alignment: an address ending in 6 leaves 2 and is noted. A later site
    // overwrites an earlier one.
    if ((uptr)lock & 3)
        g_pszMisalignedLockSite = site;
}

void SpinLockWarnDoubleUnlock(const char* site) { OutputToLog(0, "Warning!!! Double unlock for spinlock %s", site); }

} // namespace Mon
