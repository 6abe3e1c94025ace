/*
 * Converts between TSC ticks and time with the rate that SetTscFrequency stores, so that call has
 * to come before any conversion or system time read. System time is extrapolated per VCPU: a
 * consistent copy of the host's base, plus the ticks since then turned into microseconds. The
 * guest TSC is built from a shared emulated base and per-VCPU offsets, or from the host TSC in
 * native mode.
 */
#include "Core/Time/Tsc.h"
#include "Core/HostLink/HostRet.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Core/Time/TscState.h"
#include "Core/HostLink/HostRetState.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Core/HostLink/Dpc.h"
#include "Diag.h"

namespace Mon {

void SetTscFrequency(u64 hz)
{
    TscRateInfo& r = MonState.TscRate;
    r.uFrequency = hz;
    // Rounds down: at 2,500,500,000 Hz this is 2500, so UsecToTsc(1000) gives 2,500,000 ticks, 500
    // short.
    r.uTicksPerUsec = hz / 1000000;
    // 2^64 * 10^6 / hz; a rate of 1 MHz or less would not fit and is no TSC.
    r.uReciprocal = hz > 1000000 ? Div128By64(0, 1000000, hz) : 0;
}

u64 GetTscFrequency() { return MonState.TscRate.uFrequency; }

// The high half of the product is ticks * 10^6 / hz without a division. Both roundings go down: at
// 3 GHz, 3000 ticks give 0 and 3001 give 1.
u64 TscToUsec(u64 ticks) { return MulHigh64(ticks, MonState.TscRate.uReciprocal); }

u64 UsecToTsc(u64 usec) { return usec * MonState.TscRate.uTicksPerUsec; }

u64 NsecToTsc(u64 nsec) { return MulDiv64(nsec, MonState.TscRate.uFrequency, 1000000000); }

u64 GetSystemTime(u64* tsc)
{
    u64 usec = 0;
    GetSystemTime(&usec, tsc);
    return usec;
}

bool GetSystemTime(u64* usec, u64* tsc)
{
    HypmonVcpu* h = &MonState.pHypmonData->Vcpu[GetCurrentVcpuNumber()];
    u32 seq = AtomicRead32(&h->uSequence);
    u64 baseTime, baseTsc, correction, now;
    for (;;) {
        // The host keeps the sequence odd while it rewrites the base.
        while (seq & 1) {
            HwPause();
            seq = AtomicRead32(&h->uSequence);
        }
        baseTime = AtomicRead64(&h->uBaseTime);
        baseTsc = AtomicRead64(&h->uBaseTsc);
        correction = AtomicRead64(&h->uCorrection);
        now = HwReadTsc();
        // Keeps the reads of the record ahead of the second sequence read, or a half-rewritten
        // base could pass the check.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        u32 again = AtomicRead32(&h->uSequence);
        if (again == seq)
            break;
        seq = again;
    }
    // Without this test the unsigned difference below would wrap into a huge elapsed time.
    if (now <= baseTsc) {
        OutputToLog(0, "[GetSystemTime] TSC is wrong!!! %I64x <= %I64x", now, baseTsc);
        return false;
    }
    if (tsc)
        *tsc = now;
    *usec = baseTime + TscToUsec(now - baseTsc + correction);
    return true;
}

void CheckHostTscJump(u64 after, u64 before)
{
    TscState& ts = MonState.Tsc;
    if (!AtomicRead32(&ts.bNativeRdtscEnabled))
        return;
    // The order of the tests matters: the subtraction is only reached when it cannot wrap.
    if (after <= before || after - before > ts.InvTscMaxDiffTicks)
        DpcEnqueueBlocking(&ts.TscRebaseDpc);
}

// A plain store would let a VCPU that read the old maximum overwrite a
// larger value stored meanwhile by another, and the guest TSC would go back.
u64 RaiseMaxGuestTsc(u64 guestTsc)
{
    volatile u64* max = &MonState.Tsc.u64MaxGuestTSC;
    u64 seen = AtomicRead64(max);
    // With 100 stored and 120 offered, another VCPU's 110 makes the exchange fail and the loop try
    // again; its 130 ends the loop and is returned.
    while (seen < guestTsc) {
        u64 found = AtomicCmpXchg64(max, seen, guestTsc);
        if (found == seen)
            return guestTsc;
        seen = found;
    }
    return seen;
}

u64 GetGuestTscRaw(u32 vcpu)
{
    return AtomicRead64(&MonState.Tsc.EmGuestTsc) + AtomicRead64(&MonState.Tsc.Vcpu[vcpu].EmTscOffset);
}

u64 GetGuestTsc(u32 vcpu)
{
    const TscState& ts = MonState.Tsc;
    u64 emulated = GetGuestTscRaw(vcpu);
    if (!AtomicRead32(&ts.bNativeRdtscEnabled))
        return emulated;
    u64 async = AtomicRead64(&ts.Vcpu[vcpu].u64AsyncGuestTSC);
    if (ts.bInvariantTsc)
        return async;
    return async > emulated ? async : emulated;
}

u64 GetGuestTscNow(u32 vcpu)
{
    const TscState& ts = MonState.Tsc;
    if (AtomicRead32(&ts.bNativeRdtscEnabled) && ts.bInvariantTsc)
        return HwReadTsc() + MonStateShare[vcpu].TscGuestOffset;
    return GetGuestTsc(vcpu);
}

u64 GetGuestTscSince(u32 vcpu, u64 tsc)
{
    u64 guest = GetGuestTsc(vcpu);
    u64 floor = AtomicRead64(&MonState.Tsc.u64MaxGuestTSC);
    // May wrap, which is intended: guest 500, floor 700 and tsc 1000 give -300 modulo 2^64, and a
    // host TSC of 1010 then reads as 710.
    return (guest > floor ? guest : floor) - tsc;
}

void SetGuestTsc(u32 vcpu, u64 value)
{
    AtomicWrite64(&MonState.Tsc.Vcpu[vcpu].EmTscOffset, value - AtomicRead64(&MonState.Tsc.EmGuestTsc));
    MonState.Tsc.aEmTsc[vcpu] = value;
}

void SetGuestTscAll(u64 value)
{
    for (u32 v = 0; v < MAX_VCPUS; v++)
        SetGuestTsc(v, value);
}

} // namespace Mon
