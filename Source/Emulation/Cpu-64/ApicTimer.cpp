// The local APIC timer on virtual time: the LVT Timer, initial-count,
// current-count and divide-configuration registers, one-shot and periodic
// counts from the bus clock through the divisor, TSC-deadline mode through
// IA32_TSC_DEADLINE, and the expiry.
//
// The registers are written by the owning VCPU; the expiry runs on the VCPU
// that serves the virtual-time timers and touches only IRR and TMR
// (atomically), bIrrPending, bZeroRead, the event bits and, in TSC-deadline
// mode, the disarm under TimerLock.
#include "Core/Time/VirtTime.h"
#include "Emulation/Cpu-64/Apic.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/Diag/TestStat.h"
#include "Core/Time/TimeAdvance.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Time/Tsc.h"
#include "Emulation/Cpu-64/GuestTsc.h"
#include "AtomicOps.h"

#define MON_SOURCE_FILE "Emulation\\Cpu-64\\LocalAPIC"

#define APIC_TIMER_LOCK_SITE(line) MON_LOCK_SITE_AT("&MonState.Emulate.Lapic[uiDevice].TimerLock", line)

namespace Mon {

namespace {

constexpr u32 APIC_DCR_WRITABLE = 0xB;

// By DCR bits 0, 1 and 3 (bit 3 moved down to bit 2).
constexpr u32 DIVISORS[8] = {2, 4, 8, 16, 32, 64, 128, 1};

u32 Divisor(u32 dcr) { return DIVISORS[(dcr & 3) | ((dcr >> 1) & 4)]; }

bool TscDeadlineMode(u32 lvt) { return (lvt & APIC_LVT_TIMER_MODE_MASK) == APIC_LVT_TIMER_TSC_DEADLINE; }

} // namespace

void APICTimerWriteDcr(u32 vcpu, u32 value)
{
    // A running timer keeps its period; the current count scales at once.
    g_Lapic[vcpu].Registers.DCR = value & APIC_DCR_WRITABLE;
}

void APICTimerWriteLvt(u32 vcpu, u32 value)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    // A change of mode stops the timer and disarms a deadline; masking
    // neither starts nor stops it.
    if ((apic->Registers.Timer ^ value) & APIC_LVT_TIMER_MODE_MASK) {
        StopTimer(&apic->Timer);
        apic->TscDeadline = 0;
    }
    apic->Registers.Timer = value;
    APICCheckLvtVector(vcpu, value);
    GuestHacksOnApicWrite(vcpu, value);
}

void APICTimerWriteInitialCount(u32 vcpu, u32 value)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    // In TSC-deadline mode the count is not used and writes are ignored.
    if (TscDeadlineMode(apic->Registers.Timer))
        return;
    SpinLockAcquireAlways(&apic->TimerLock, APIC_TIMER_LOCK_SITE(1038));
    apic->Registers.InitialCount = value;
    if (value == 0) {
        StopTimer(&apic->Timer);
        SpinLockReleaseAlways(&apic->TimerLock, APIC_TIMER_LOCK_SITE(1046));
        return;
    }
    // count × divisor / bus MHz: no quotient of the bus speed by the
    // divisor, which is 0 for a bus slower than the divisor; and a period
    // below a microsecond is one.
    u64 period = (u64)value * Divisor(apic->Registers.DCR) / MonState.Param.uBusSpeed;
    if (period == 0)
        period = 1;
    apic->bZeroRead = 1;
    StartTimer(&apic->Timer, period, (apic->Registers.Timer & APIC_LVT_TIMER_PERIODIC) ? SYSTIMER_PERIODIC : 0);
    SpinLockReleaseAlways(&apic->TimerLock, APIC_TIMER_LOCK_SITE(1061));
}

u32 APICTimerReadCurrentCount(u32 vcpu)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    if (TscDeadlineMode(apic->Registers.Timer))
        return 0;
    GetTimeUsec(TIME_UPDATE_FORCED);
    u64 remaining = TimerGetExpiry(&apic->Timer);
    // A timer that is due but whose expiry has not run yet has nothing left.
    if ((i64)remaining < 0)
        remaining = 0;
    const u32 count = (u32)(remaining * MonState.Param.uBusSpeed / Divisor(apic->Registers.DCR));
    if (!apic->bZeroRead) {
        apic->bZeroRead = 1;
        return 0;
    }
    return count;
}

u32 APICTimerHandler(u64, u64 argument)
{
    const u32 vcpu = (u32)argument;
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    const u32 lvt = apic->Registers.Timer;
    const u32 vector = ApicVectorOf(lvt);
    u32 mask = 0;
    if (!(lvt & APIC_LVT_MASKED)) {
        switch (ApicDeliveryModeOf(lvt)) {
        case APIC_DELIVERY_FIXED:
            if (vector < APIC_FIRST_VALID_VECTOR) {
                APICSetErrorAndRaise(vcpu, APIC_ERROR_ILLEGAL_VECTOR);
            } else {
                const u32 word = vector / 32, bit = 1u << (vector % 32);
                AtomicAnd32(&apic->Registers.TMR[word], ~bit);
                AtomicOr32(&apic->Registers.IRR[word], bit);
                AtomicWrite32(&apic->bIrrPending, 1);
                TestStatExceptionRaised(vcpu, vector, APIC_SOURCE_TIMER);
            }
            APICSignalVcpu(vcpu, vector);
            mask = 1u << vcpu;
            break;
        case APIC_DELIVERY_NMI:
            AtomicOr32(&MonState.System.Vcpu[vcpu].uReqFlags, VCPU_REQ_NMI);
            mask = 1u << vcpu;
            break;
        default:
            // The other delivery modes raise nothing.
            break;
        }
    }
    if (TscDeadlineMode(lvt)) {
        // The deadline fired and reads 0, unless the guest armed it anew
        // meanwhile.
        SpinLockAcquireAlways(&apic->TimerLock, MON_LOCK_SITE("&MonState.Emulate.Lapic[uiDevice].TimerLock"));
        if (!TimerIsQueued(&apic->Timer))
            apic->TscDeadline = 0;
        SpinLockReleaseAlways(&apic->TimerLock, MON_LOCK_SITE("&MonState.Emulate.Lapic[uiDevice].TimerLock"));
    }
    apic->bZeroRead = 0;
    WakeFromHlt(mask);
    return mask;
}

u64 APICReadTscDeadline(u32 vcpu)
{
    const LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    return TscDeadlineMode(apic->Registers.Timer) ? apic->TscDeadline : 0;
}

void APICWriteTscDeadline(u32 vcpu, u64 deadline)
{
    LOCALAPIC_STATE* apic = &g_Lapic[vcpu];
    // Outside TSC-deadline mode the MSR ignores writes.
    if (!TscDeadlineMode(apic->Registers.Timer))
        return;
    SpinLockAcquireAlways(&apic->TimerLock, MON_LOCK_SITE("&MonState.Emulate.Lapic[uiDevice].TimerLock"));
    apic->TscDeadline = deadline;
    if (deadline == 0) {
        StopTimer(&apic->Timer);
    } else {
        // The guest TSC moves with virtual time: the expiry comes when it
        // has reached the deadline, and at once for a deadline passed.
        const u64 now = GetGuestTsc(vcpu);
        const u64 period = deadline > now ? TscToUsec(deadline - now) + 1 : 1;
        StartTimer(&apic->Timer, period, 0);
    }
    SpinLockReleaseAlways(&apic->TimerLock, MON_LOCK_SITE("&MonState.Emulate.Lapic[uiDevice].TimerLock"));
}

} // namespace Mon
