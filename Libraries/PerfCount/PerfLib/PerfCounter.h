// Named performance counters: a code path registers a counter by name once
// and then changes its value directly; the statistics read them by name.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 PERF_COUNTER_NAME_MAX = 247;
constexpr u32 PERF_COUNTER_CAPACITY = 3197;

struct PerfCounter {
    volatile u64 uValue;
    char szName[PERF_COUNTER_NAME_MAX + 1];
};

// The counter of that name, added when it is new; null for a name longer
// than 247 characters or when the storage is full.
PerfCounter* PerfCounterRegister(const char* name);

// Counters that were not registered (null) are skipped.
inline void PerfCounterAdd(PerfCounter* c, i64 delta)
{
    if (c)
        c->uValue = c->uValue + (u64)delta;
}
inline void PerfCounterSet(PerfCounter* c, u64 value)
{
    if (c)
        c->uValue = value;
}

} // namespace Mon
