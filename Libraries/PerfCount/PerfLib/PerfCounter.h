// Named 64-bit counters the monitor publishes to the host application in
// one host-shared storage. A counter is found (or added) by name once and
// then updated through the pointer registration returned.
//
// Names begin "I@" for counts the monitor only adds to (events, or amounts
// such as pages or TSC ticks) and "A@" for levels it stores or moves up and
// down; the host's reader goes by that prefix.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

constexpr u32 PERF_STORAGE_MAGIC = 0xDEAD7770;
constexpr u32 PERF_COUNTER_MAX = 3197;
constexpr u32 PERF_COUNTER_NAME_MAX = 247;

// Registration results besides 0 (a new entry).
constexpr i32 PERF_REG_EXISTS = -18;
constexpr i32 PERF_REG_FULL = -19;
constexpr i32 PERF_REG_NAME_TOO_LONG = -20;

struct PerfCounter {
    char szName[PERF_COUNTER_NAME_MAX + 1];
    u64 uValue;           // read by the host at any time, one aligned word
};
MON_CHECK_SIZE(PerfCounter, 256);

// The whole of PERF_COUNTERS_BUFFER. The host writes the magic, a free lock
// and a zero count before the monitor's first start; the monitor only adds
// entries.
struct PerfCounterStorage {
    u32 uMagic;
    u32 _rsv0;
    SpinLock spinlock;
    u8 _rsv1[0x110 - 8 - sizeof(SpinLock)];
    volatile u64 uCount;
    PerfCounter Entries[PERF_COUNTER_MAX];
};
MON_CHECK_OFFSET(PerfCounterStorage, spinlock, 0x008);
MON_CHECK_OFFSET(PerfCounterStorage, uCount, 0x110);
MON_CHECK_OFFSET(PerfCounterStorage, Entries, 0x118);
MON_CHECK_SIZE(PerfCounterStorage, 0xC7E18);

// Finds the counter called name or adds it: 0 added, PERF_REG_EXISTS found
// (both with *counter set), PERF_REG_FULL (*counter null; also for a name
// already there), PERF_REG_NAME_TOO_LONG (nothing touched). A new entry's
// value is whatever the storage held there.
i32 PerfCounterRegister(PerfCounterStorage* storage, const char* name, PerfCounter** counter);

// Counting through a registration's pointer; a counter that was never
// registered (null) is skipped. Per-VCPU counters use the plain forms,
// counters several VCPUs change at once the atomic one.
inline void PerfCountAdd(PerfCounter* c, u64 n)
{
    if (c)
        c->uValue += n;
}
inline void PerfCountInc(PerfCounter* c) { PerfCountAdd(c, 1); }
inline void PerfCountAtomicInc(PerfCounter* c)
{
    if (c)
        __atomic_fetch_add(&c->uValue, 1, __ATOMIC_RELAXED);
}
inline void PerfCountSet(PerfCounter* c, u64 v)
{
    if (c)
        c->uValue = v;
}

} // namespace Mon
