// Interrupts-off regions and their accounting. A region opened with
// interrupts already off does nothing, so regions nest. The TSCs of two
// host processors are not compared: a VCPU that moved during its region
// records it with 0 ticks.
#include "Core/Diag/IrqOff.h"
#include "Diag.h"
#include "Core/HostLink/HostCall.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonitorStructures.h"
#include "Core/Time/Tsc.h"
#include "Hw.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Core\\TestStatistics"

namespace Mon {

PreemptionStats StatsPreemption[PREEMPTION_ENTRIES];

namespace {

// Inside a host call the monitor's own buffers are not mapped: a region
// there only turns interrupts off and on.
bool Accounted() { return !HpcIsActive(); }

// The shared host data is mapped only once the monitor is initialised;
// before that the pointer may already name its place in the monitor's
// linear area.
u32 HostCpuOf(u32 vcpu)
{
    if (AtomicRead32(&MonState.SmpData.uMonitorState) != MON_STATE_INITIALISED)
        return 0;
    const HypmonData* h = MonState.pHypmonData;
    return h && vcpu < MAX_VCPUS ? AtomicRead32(&h->Vcpu[vcpu].uHostCpuIndex) : 0;
}

// The marker the host reads: the line (negated once left) and the name,
// cut to 64 bytes without a terminator when it is longer.
void Mark(i32 line, const char* name)
{
    if (!Accounted())
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    if (vcpu >= MAX_VCPUS || !g_apSpaceSwitcher[vcpu])
        return;
    auto* h = reinterpret_cast<HyperswitchHeader*>(g_apSpaceSwitcher[vcpu]);
    h->iIrqOffLine = line;
    u32 i = 0;
    for (; i < sizeof h->szIrqOffName && name && name[i]; i++)
        h->szIrqOffName[i] = name[i];
    if (i < sizeof h->szIrqOffName)
        h->szIrqOffName[i] = 0;
}

void Merge(PreemptionStats* e, const char* name, i32 line, u64 ticks, u64 count, u64 maxTicks)
{
    const u64 flags = HwIrqSave();
    SpinLockAcquireAlways(&e->Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:221");
    bool recorded = false;
    for (PreemptionSlot& s : e->aSlots) {
        if (!s.pszName) {
            s = {name, line, count, ticks, maxTicks};
            recorded = true;
            break;
        }
        if (s.iLine == line && s.pszName == name) {
            s.uCount += count;
            s.uTotalTicks += ticks;
            if (maxTicks > s.uMaxTicks)
                s.uMaxTicks = maxTicks;
            recorded = true;
            break;
        }
    }
    SpinLockReleaseAlways(&e->Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:247");
    HwIrqRestore(flags);
    if (!recorded && !e->bLoggingOverflow) {
        e->bLoggingOverflow = 1;
        OutputToLog(0, "[TestStatPreemption] Out of array (%zu elements)", (size_t)PREEMPTION_SLOTS);
        e->bLoggingOverflow = 0;
    }
}

} // namespace

void IrqOffRegionBegin(IrqOffRegion* r, const char* name, u32 line)
{
    if (!HwIrqEnabled()) {
        r->ifWasOn = 0;
        return;
    }
    r->ifWasOn = (u32)RFLAGS_IF;
    HwIrqDisable();
    const u32 vcpu = GetCurrentVcpuNumber();
    r->pszName = name;
    r->iLine = (i32)line;
    r->uHostCpu = Accounted() ? HostCpuOf(vcpu) : 0;
    r->uStartTsc = HwReadTsc();
    Mark((i32)line, name);
}

void IrqOffRegionEnd(IrqOffRegion* r)
{
    if (!r->ifWasOn)
        return;
    const u32 vcpu = GetCurrentVcpuNumber();
    const bool accounted = Accounted();
    const u64 now = HwReadTsc();
    const u64 ticks = accounted && HostCpuOf(vcpu) == r->uHostCpu && now > r->uStartTsc ? now - r->uStartTsc : 0;
    HwIrqEnable();
    Mark(-r->iLine, r->pszName);
    if (accounted && vcpu < MAX_VCPUS)
        TestStatPreemption(vcpu, r->pszName, r->iLine, ticks, 1, ticks);
}

void IrqDisableTagged(const char* name, u32 line)
{
    Mark((i32)line, name);
    HwIrqDisable();
}

void IrqEnableTagged(const char* name, u32 line)
{
    HwIrqEnable();
    Mark(-(i32)line, name);
}

void TestStatPreemption(u32 vcpu, const char* name, i32 line, u64 ticks, u64 count, u64 maxTicks)
{
    if (vcpu < PREEMPTION_ENTRIES)
        Merge(&StatsPreemption[vcpu], name, line, ticks, count, maxTicks);
}

void PreemptionStatsInit()
{
    for (PreemptionStats& e : StatsPreemption) {
        memset(e.aSlots, 0, sizeof e.aSlots);
        SpinLockInit(&e.Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:2711");
        SpinLockCheckAlign(&e.Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:2711");
    }
}

void PreemptionStatsPrint()
{
    const u32 n = MonState.SmpData.uVcpuCount;
    for (u32 v = 0; v < n && v < MAX_VCPUS; v++) {
        OutputToLog(0, "\n==== VCPU %u ====\n", v);
        OutputToLog(0, " > %-25s %5s %10s %10s %10s %10s", "Function", "Line", "Count", "Total ticks", "Max ticks",
                    "Max us");
        PreemptionSlot snapshot[PREEMPTION_SLOTS];
        PreemptionStats& e = StatsPreemption[v];
        const u64 flags = HwIrqSave();
        SpinLockAcquireAlways(&e.Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:2365");
        memcpy(snapshot, e.aSlots, sizeof snapshot);
        SpinLockReleaseAlways(&e.Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:2367");
        HwIrqRestore(flags);
        for (const PreemptionSlot& s : snapshot) {
            if (!s.pszName)
                continue;
            OutputToLog(0, "   %-25s %5d %10llu %10llu %10llu %10llu", s.pszName, s.iLine,
                        (unsigned long long)s.uCount, (unsigned long long)s.uTotalTicks,
                        (unsigned long long)s.uMaxTicks, (unsigned long long)TscToUsec(s.uMaxTicks));
            if (n > 1)
                TestStatPreemption(PREEMPTION_ALL, s.pszName, s.iLine, s.uTotalTicks, s.uCount, s.uMaxTicks);
        }
    }
}

void PreemptionStatsReset()
{
    for (PreemptionStats& e : StatsPreemption) {
        const u64 flags = HwIrqSave();
        SpinLockAcquireAlways(&e.Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:2720");
        memset(e.aSlots, 0, sizeof e.aSlots);
        SpinLockReleaseAlways(&e.Lock, "&StatsPreemption[cpu].Lock @ Core\\TestStatistics:2722");
        HwIrqRestore(flags);
    }
}

} // namespace Mon
