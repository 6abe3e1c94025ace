// The guest TSC modes. The guest starts with RDTSC intercepted and its TSC
// emulated over virtual time; once every running VCPU has run at CPL 3 it
// reads the host TSC plus a per-VCPU offset instead. The global steps of
// each switch run as blocking DPCs (every other VCPU waits at the host);
// the hardware offsets and RDTSC exiting change on each VCPU itself.
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Time/Tsc.h"
#include "Ca/Ziva.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Guest/Kvm.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/Time/TscState.h"
#include "Core/Time/PmTimer.h"
#include "Core/Time/TimeAdvance.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/HostLink/Dpc.h"

#define MON_SOURCE_FILE "Core\\VirtTime"

namespace Mon {

namespace {

u32 VcpuCount() { return MonState.SmpData.uVcpuCount; }

bool VcpuUsesHvt(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) != 0; }

// The largest guest TSC over all VCPUs.
u64 MaxGuestTsc()
{
    u64 max = 0;
    for (u32 v = 0; v < VcpuCount(); v++) {
        u64 tsc = GetGuestTsc(v);
        if (tsc > max)
            max = tsc;
    }
    return max;
}

// The highest guest TSC emulated RDTSC handed out to the VCPU: reads at
// one virtual time step past the emulated base; in synchronised mode every
// VCPU's through the one value they share.
u64 EmulatedTscFloor(u32 vcpu)
{
    const TscState& ts = MonState.Tsc;
    return MonState.Param.bSyncTsc ? AtomicRead64(&ts.u64LastRdtsc) : ts.aEmTsc[vcpu];
}

// Where the VCPU's native TSC starts: the emulated one plus ahead, past
// every value handed out, or a read after the switch could go back below
// one from before it (on another VCPU too, when synchronised).
u64 NativeTscStart(u32 vcpu, u64 ahead)
{
    const u64 from = GetGuestTscRaw(vcpu) + ahead, floor = EmulatedTscFloor(vcpu) + 1;
    return from > floor ? from : floor;
}

void EnqueueOnEveryVcpu(DpcRecord* records)
{
    for (u32 v = 0; v < VcpuCount(); v++)
        DpcEnqueueToVcpu(&records[v], v);
}

} // namespace

bool GuestOsNeedsSmallTimeSteps()
{
    u32 family = (u32)MonState.Param.iOsType >> 8 & 0xFF;
    return family == 9 || family == 15;
}

u32 NativeRdtscGuardApplies()
{
    if (!GuestOsNeedsSmallTimeSteps())
        return 0;
    if (!(MonState.Emulate.Cpu[GetCurrentVcpuNumber()].Efer & EFER_LMA))
        return 0;
    bool paravirtClock = (AtomicRead32(&g_Kvm.uFlags) & KVM_FLAG_DETECTED) &&
                         AtomicRead32(&MonState.SystemTimers.ParavirtGuestClock);
    return paravirtClock ? 0 : 1;
}

void NoteVcpuInRing3(u32 vcpu)
{
    u32 bit = 1u << vcpu;
    if ((AtomicRead32(&MonState.FirstSwitchToRing3) & bit) || GetGuestCpl(vcpu) != 3)
        return;
    u32 before = AtomicOr32(&MonState.FirstSwitchToRing3, bit);
    if (before == 0) {
        CaWin64EndPatchWindow();
        AtomicWrite32(&MonState.SystemTimers.bLimitTimePeriod, 0);
    }
    u32 running = AtomicRead32(&MonState.SmpData.uRunningMask);
    TscState& ts = MonState.Tsc;
    if ((running & ~(before | bit)) == 0 && !AtomicRead32(&ts.bNativeRdtscEnabled) && ts.uRdtscMode)
        DpcEnqueueBlocking(&ts.NativeRdtscOnDpc);
}

void ResetRing3Tracking()
{
    if (!GuestOsNeedsSmallTimeSteps() || GetCurrentVcpuNumber() != 0 || !(AtomicRead32(&MonState.FirstSwitchToRing3) & 1))
        return;
    TscState& ts = MonState.Tsc;
    if (AtomicRead32(&ts.bNativeRdtscEnabled))
        DpcEnqueueBlocking(&ts.NativeRdtscOffDpc);
    AtomicWrite32(&MonState.SystemTimers.bLimitTimePeriod, 1);
    AtomicWrite32(&MonState.FirstSwitchToRing3, 0);
    AtomicWrite32(&MonState.SystemTimers.ParavirtGuestClock, 0);
}

void TscFoldNativeBeforeSuspend()
{
    if (!AtomicRead32(&MonState.Tsc.bNativeRdtscEnabled))
        return;
    for (u32 v = 0; v < VcpuCount(); v++) {
        const u64 tsc = GetGuestTsc(v);
        if (tsc > GetGuestTscRaw(v))
            SetGuestTsc(v, tsc);
    }
}

void NativeRdtscOn(u64)
{
    TscState& ts = MonState.Tsc;
    u32 n = VcpuCount();
    // These guests' virtual time is held back on a slow processor (the
    // progress gate, the backlog's bounded catch-up): a native TSC, at the
    // host's pace, would drift from their PIT and local APIC timers, and
    // they would take it for unstable. With one VCPU as with more, the TSC
    // stays on virtual time.
    if (NativeRdtscGuardApplies())
        return;
    if (!ts.bInvariantTsc) {
        for (u32 v = 0; v < n; v++)
            AtomicWrite64(&ts.Vcpu[v].u64AsyncGuestTSC, NativeTscStart(v, 0));
    } else {
        // The guest TSC goes on from where the emulated one stands, plus
        // the system time the next update gives virtual time; the backlog
        // is given up below.
        SystemTimersState& st = MonState.SystemTimers;
        u64 now = 0, tsc;
        if (!GetSystemTime(&now, &tsc))
            tsc = HwReadTsc();
        const u64 last = AtomicRead64(&st.LastSysTime);
        u64 behind = now > last ? now - last : 0;
        u64 owed = behind * MonState.TscRate.uTicksPerUsec;
        const u64 common = NativeTscStart(GetCurrentVcpuNumber(), owed) - tsc;
        for (u32 v = 0; v < n; v++) {
            u64 offset = MonState.Param.bSyncTsc ? common : NativeTscStart(v, owed) - tsc;
            MonStateShare[v].TscGuestOffset = offset;
            AtomicWrite64(&ts.Vcpu[v].u64AsyncGuestTSC, tsc + offset);
        }
    }
    EnqueueOnEveryVcpu(ts.VcpuRdtscOffDpc);
    AtomicWrite32(&ts.bNativeRdtscEnabled, 1);

    SpinLock* lock = &MonState.SystemTimers.TimersLock;
    SpinLockAcquire(lock, TIMERS_LOCK_SITE(1377));
    PmTimerEnterAsyncIfAllowed();
    // The native TSC runs at the host's pace from here: virtual time, and
    // the PIT and local APIC timers with it, must neither lag it by the
    // backlog nor catch up past it (the TSC and the timers of a PC run from
    // one clock). An update in its callbacks keeps the backlog it accounts.
    if (ts.bInvariantTsc && !(AtomicRead32(&MonState.SystemTimers.uUpdateSeq) & 1))
        AtomicWrite32(&MonState.SystemTimers.RemainingTime, 0);
    SpinLockRelease(lock, TIMERS_LOCK_SITE(1379));
}

void NativeRdtscOff(u64)
{
    TscState& ts = MonState.Tsc;
    SpinLock* lock = &MonState.SystemTimers.TimersLock;
    SpinLockAcquire(lock, TIMERS_LOCK_SITE(1384));
    PmTimerLeaveAsync();
    SpinLockRelease(lock, TIMERS_LOCK_SITE(1386));

    // The emulated TSC goes on from the native one.
    if (MonState.Param.bSyncTsc) {
        SetGuestTscAll(MaxGuestTsc());
    } else {
        for (u32 v = 0; v < VcpuCount(); v++)
            SetGuestTsc(v, GetGuestTsc(v));
    }
    AtomicWrite32(&ts.bNativeRdtscEnabled, 0);
    EnqueueOnEveryVcpu(ts.VcpuRdtscOnDpc);
}

void VcpuRdtscExitingOff(u64 vcpu)
{
    u32 v = (u32)vcpu;
    if (!VcpuUsesHvt(v))
        return;
    g_HvtOps->SetRdtscExiting(v, 0);
    if (MonState.Tsc.bInvariantTsc)
        g_HvtOps->SetTscOffset(v, MonStateShare[v].TscGuestOffset);
}

void VcpuRdtscExitingOn(u64 vcpu)
{
    u32 v = (u32)vcpu;
    if (VcpuUsesHvt(v))
        g_HvtOps->SetRdtscExiting(v, 1);
}

void HvtSetTscOffset(u32 vcpu)
{
    if (VcpuUsesHvt(vcpu))
        g_HvtOps->SetTscOffset(vcpu, MonStateShare[vcpu].TscGuestOffset);
}

void VcpuApplyTscOffset(u64 vcpu) { HvtSetTscOffset((u32)vcpu); }

// The system time that passed before is not owed to virtual time; the
// backlog keeps its value. A failed read leaves LastSysTime alone.
void RebaseTscOffsets(u64)
{
    ResyncLastSysTime();
    TscState& ts = MonState.Tsc;
    if (!ts.bInvariantTsc || !AtomicRead32(&ts.bNativeRdtscEnabled))
        return;
    u64 tsc = HwReadTsc();
    u64 max = MonState.Param.bSyncTsc ? MaxGuestTsc() : 0;
    for (u32 v = 0; v < VcpuCount(); v++)
        MonStateShare[v].TscGuestOffset = (MonState.Param.bSyncTsc ? max : GetGuestTsc(v)) - tsc;
    EnqueueOnEveryVcpu(ts.VcpuTscOffsetDpc);
}

void ApplyGuestTscWrite(u64)
{
    TscState& ts = MonState.Tsc;
    ApplyGuestTsc(ts.TscWriteValue, ts.uTscWriteVcpu);
}

// The RESET line sets every processor's TSC to 0: nothing handed out before
// holds the new values up.
void TscMachineReset()
{
    TscState& ts = MonState.Tsc;
    AtomicWrite64(&ts.u64MaxGuestTSC, 0);
    AtomicWrite64(&ts.u64LastRdtsc, 0);
    ApplyGuestTsc(0, 0);
}

void ApplyGuestTsc(u64 value, u32 writer)
{
    TscState& ts = MonState.Tsc;
    // A write from any VCPU but 0 never moves a TSC backwards.
    if (writer != 0) {
        u64 max = MaxGuestTsc();
        if (max > value)
            value = max;
    }
    if (g_Kvm.bEnabled)
        KvmClockUpdateAll(value);
    SetGuestTscAll(value);
    // VCPU 0's write may move the TSC back: synchronised reads go on from
    // the written value, not from the last one handed out before it.
    if (writer == 0)
        AtomicWrite64(&ts.u64LastRdtsc, value);
    if (!AtomicRead32(&ts.bNativeRdtscEnabled))
        return;
    for (u32 v = 0; v < VcpuCount(); v++)
        AtomicWrite64(&ts.Vcpu[v].u64AsyncGuestTSC, value);
    MonState.u64AsyncPmTime = value;
    if (!ts.bInvariantTsc) {
        AtomicWrite64(&ts.u64MaxGuestTSC, value);
        return;
    }
    u64 offset = value - HwReadTsc();
    for (u32 v = 0; v < VcpuCount(); v++)
        MonStateShare[v].TscGuestOffset = offset;
    EnqueueOnEveryVcpu(ts.VcpuTscOffsetDpc);
}

} // namespace Mon
