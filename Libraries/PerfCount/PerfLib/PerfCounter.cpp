// Least form of the counter storage: one static table of named counters;
// the statistics dump comes with the statistics subsystem.
#include "PerfCount/PerfLib/PerfCounter.h"
#include "SpinLock.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {

PerfCounter g_PerfCounters[PERF_COUNTER_CAPACITY];
u32 g_PerfCounterCount;
SpinLock g_PerfCounterLock = SPINLOCK_INITIALIZER;

} // namespace

PerfCounter* PerfCounterRegister(const char* name)
{
    if (strlen(name) > PERF_COUNTER_NAME_MAX)
        return nullptr;
    PerfCounter* found = nullptr;
    SpinLockAcquire(&g_PerfCounterLock, MON_LOCK_SITE("&g_PerfCounterLock", "PerfCount\\PerfLib\\PerfCounter"));
    for (u32 k = 0; k < g_PerfCounterCount && !found; k++)
        if (strcmp(g_PerfCounters[k].szName, name) == 0)
            found = &g_PerfCounters[k];
    if (!found && g_PerfCounterCount < PERF_COUNTER_CAPACITY) {
        found = &g_PerfCounters[g_PerfCounterCount++];
        found->uValue = 0;
        strcpy(found->szName, name);
    }
    SpinLockRelease(&g_PerfCounterLock, MON_LOCK_SITE("&g_PerfCounterLock", "PerfCount\\PerfLib\\PerfCounter"));
    return found;
}

} // namespace Mon
