// Interrupts-off regions: opened and closed with the caller's name and line,
// published in the VCPU's space-switcher page for the host, and their time
// with interrupts off accounted per VCPU and per site for the statistics
// dump.
#pragma once

#include "MonTypes.h"
#include "SpinLock.h"

namespace Mon {

struct IrqOffRegion {
    u32 ifWasOn;        // RFLAGS.IF at the start; 0: the region did nothing
    i32 iLine;
    const char* pszName;
    u32 uHostCpu;       // the host processor at the start
    u64 uStartTsc;
};

void IrqOffRegionBegin(IrqOffRegion* r, const char* name, u32 line);
void IrqOffRegionEnd(IrqOffRegion* r);
// Only the marker and the interrupt flag, for a disable whose enable is in
// another function.
void IrqEnableTagged(const char* name, u32 line);
void IrqDisableTagged(const char* name, u32 line);

constexpr u32 PREEMPTION_SLOTS = 50;
constexpr u32 PREEMPTION_ENTRIES = MAX_VCPUS + 1;   // the last one sums all VCPUs
constexpr u32 PREEMPTION_ALL = MAX_VCPUS;

struct PreemptionSlot {
    const char* pszName;    // null: free
    i32 iLine;
    u64 uCount;
    u64 uTotalTicks;
    u64 uMaxTicks;
};

struct PreemptionStats {
    PreemptionSlot aSlots[PREEMPTION_SLOTS] = {};
    SpinLock Lock = SPINLOCK_INITIALIZER;
    // Set while the entry's overflow is being logged: the log's own region
    // ends inside that message and must not log it again.
    u32 bLoggingOverflow = 0;
};
extern PreemptionStats StatsPreemption[PREEMPTION_ENTRIES];

void PreemptionStatsInit();
// Adds regions of one site to the entry of VCPU (or PREEMPTION_ALL); a
// site is its name pointer and line.
void TestStatPreemption(u32 vcpu, const char* name, i32 line, u64 ticks, u64 count, u64 maxTicks);
// The "Preemption" section of the statistics dump, and the clearing after it.
void PreemptionStatsPrint();
void PreemptionStatsReset();

} // namespace Mon
