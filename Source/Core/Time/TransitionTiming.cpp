/*
 * Splits each VCPU's TSC ticks between guest and monitor at every switch between the two. Entry
 * charges the ticks since the last accounting point to the monitor and leaves a start stamp; exit
 * measures guest work from that stamp, so the two must alternate on a VCPU. Both also publish the
 * run state and, with native RDTSC enabled, keep the guest's TSC value current. A separate reader
 * gives a timer's time left, consistent with concurrent changes to the timers.
 */
#include "Core/Time/TransitionTiming.h"
#include "Ca/Ziva.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonParam.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Time/VirtTime.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/Time/Tsc.h"

namespace Mon {

u32 g_bOuterHvSameKind;

namespace {

// The guest paravirtualisation driver asked for the VCPU's guest TSC.
void ZivaPublishGuestTsc(u32 vcpu, u64 guestTsc)
{
    if (g_ZivaState.uState != ZIVA_STATE_REGISTERED)
        return;
    u8* area = g_ZivaState.pSharedArea;
    auto* requests = reinterpret_cast<volatile u32*>(area + ZIVA_SHARED_TSC_REQUEST_MASK);
    // One bit per VCPU in a 32-bit mask, so the index must stay below 32.
    u32 bit = 1u << vcpu;
    if (!(AtomicRead32(requests) & bit))
        return;
    auto* slot = reinterpret_cast<volatile u64*>(area + ZIVA_SHARED_TSC_SLOT + ZIVA_SHARED_VCPU_STRIDE * vcpu);
    AtomicWrite64(slot, guestTsc);
    // Cleared only after the value is stored, so whoever sees the bit drop finds the answer in the
    // slot. The AND is atomic because other VCPUs' bits share the word.
    AtomicAnd32(requests, ~bit);
}

// Ticks since the VCPU's last accounting point, in 32 bits so that the
// stamp's wrap costs nothing.
u32 TimingStep(MON_STATE_SHARE& share, u64 tsc)
{
    // With a stamp of 0xFFFFFF00 and low TSC bits of 0x100 this gives 0x200. It holds only while
    // fewer than 2^32 ticks pass between two points.
    u32 ticks = (u32)tsc - share.TscLastStamp;
    share.TscLastStamp = (u32)tsc;
    return ticks;
}

} // namespace

// The guest-entry count comes with the test statistics.
void TimingGuestEnter(u32 vcpu)
{
    u64 tsc = HwReadTsc();
    MON_STATE_SHARE& share = MonStateShare[vcpu];
    TscState& ts = MonState.Tsc;
    ts.Vcpu[vcpu].u64SwitchGuestSysTimeTicks = tsc;
    if (ts.bNativeRdtscEnabled) {
        if (!ts.bInvariantTsc) {
            // Stored before the call below, which receives only the VCPU index. With an invariant
            // TSC the existing offset stays in force.
            share.TscGuestOffset = GetGuestTscSince(vcpu, tsc);
            HvtSetTscOffset(vcpu);
        }
        ZivaPublishGuestTsc(vcpu, tsc + share.TscGuestOffset);
    }
    u32 bit = 1u << vcpu;
    volatile u32* disabled = &MonState.SystemTimers.DisableTimeUpdate;
    // The plain read spares the locked write on entries where the bit is already clear. While any
    // bit is set, the deadline code treats virtual time as held back.
    if ((VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_HW_ASSIST) && (AtomicRead32(disabled) & bit))
        AtomicAnd32(disabled, ~bit);
    u32 monitorTicks = TimingStep(share, tsc);
    AtomicAdd64(&share.TscMonitor, monitorTicks);
    PerfCountAdd(PerfVcpu(vcpu).pTscMon, monitorTicks);
    AtomicWrite32(&MonState.pHypmonData->Vcpu[vcpu].uRunState, VCPU_RUN_IN_GUEST);
    if (g_bOuterHvSameKind)
        NotifyOuterHvState(VCPU_RUN_IN_GUEST);
}

void TimingGuestExit(u32 vcpu)
{
    // Read before anything else, so that the work of this function counts as monitor time.
    u64 tsc = HwReadTsc();
    AtomicWrite32(&MonState.pHypmonData->Vcpu[vcpu].uRunState, VCPU_RUN_IN_MONITOR);
    if (g_bOuterHvSameKind)
        NotifyOuterHvState(VCPU_RUN_IN_MONITOR);
    MON_STATE_SHARE& share = MonStateShare[vcpu];
    TscState& ts = MonState.Tsc;
    TSC_VCPU& tv = ts.Vcpu[vcpu];
    if (ts.bNativeRdtscEnabled) {
        u64 guestTsc = tsc + share.TscGuestOffset;
        if (!ts.bInvariantTsc && MonState.Param.bSyncTsc)
            guestTsc = RaiseMaxGuestTsc(guestTsc);
        tv.u64AsyncGuestTSC = guestTsc;
    }
    TscAddGuestWork(&tv, tsc - tv.u64SwitchGuestSysTimeTicks);
    u32 guestTicks = TimingStep(share, tsc);
    AtomicAdd64(&share.TscGuest, guestTicks);
    PerfCountAdd(PerfVcpu(vcpu).pTscGuest, guestTicks);
}

// Formats a count as the statistics print it and throws the text away;
// nothing calls it.
void FormatCountField(const u32* object)
{
    char text[200];
    snprintf(text, sizeof text, " %u ", *object);
}

// For a queued timer the result is the time left, otherwise the stored expiration as it is. It
// retries without bound, so a caller must not be in the middle of a timer change itself, or it
// would spin forever.
u64 TimerGetExpiry(const SysTimer* timer)
{
    volatile u32* seqWord = &MonState.SystemTimers.uTimerSeq;
    for (;;) {
        u32 seq = AtomicRead32(seqWord);
        while (seq & 1) {
            HwPause();
            seq = AtomicRead32(seqWord);
        }
        u64 value = TimerExpiration(timer);
        if (timer->Flags & SYSTIMER_QUEUED)
            value -= GetVirtTime();
        // Keeps the reads above from slipping past the second look at the sequence word, which
        // would let a half-changed timer through.
        LoadFence();
        if (AtomicRead32(seqWord) == seq)
            return value;
    }
}

} // namespace Mon
