// The PIT in the state image: each channel's counter state and timer, the
// control word, port 0x61 and counter 0's late ticks.
#include "Emulation/Mainboard/PitRow.h"
#include "Core/Sare/SareObsolete.h"
#include "Core/Sare/SareTables.h"
#include "Core/Sare/SareTimer.h"
#include "Diag.h"
#include "Core/Time/VirtTime.h"

namespace Mon {

namespace {

// Counts above 0x10000 or a mode above 5 are beyond what the guest can
// write; the period arithmetic takes them as they are. (A count of 0 is
// the first byte of a two-byte write.)
u32 ChannelLoaded(u32, void* base, u32)
{
    const PIT_CHANNEL& c = *(const PIT_CHANNEL*)base;
    return c.Mode <= 5 && c.cModeLatch <= 3 && c.InCounter <= 0x10000 && c.CurCounter <= 0x10000;
}

const SareItem g_Emulate_PitState_aPitChannel_0[] = {
    SARE_START_CHECKED(g_Emulate_PitState_aPitChannel_0, nullptr, 0, ChannelLoaded),
    SARE_MEMBER(PIT_CHANNEL, Mode),
    SARE_MEMBER(PIT_CHANNEL, cModeLatch),
    SARE_MEMBER(PIT_CHANNEL, InCounter),
    SARE_MEMBER(PIT_CHANNEL, CurCounter),
    SARE_MEMBER(PIT_CHANNEL, LatchedCounter),
    SARE_MEMBER(PIT_CHANNEL, uOutRegCounterLatchStatus),
    SARE_MEMBER(PIT_CHANNEL, uSavedCounter),
    SARE_MEMBER(PIT_CHANNEL, CntTimeStamp),
    SARE_MEMBER(PIT_CHANNEL, Flags),
    SARE_MEMBER(PIT_CHANNEL, iPitReads),
    SARE_TIMER(PIT_CHANNEL, PitTimer),
    // The channel as older images saved it.
    SareDynField("PIT_CHANNEL::ObsoletePeriod", GetObsoletePitTimerPeriodPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteCounter", GetObsoletePitTimerCounterPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteInWait", GetObsoletePitTimerInWaitPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteOutWait", GetObsoletePitTimerOutWaitPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteChLatched", GetObsoletePitTimerChLatchedPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteStLatched", GetObsoletePitTimerStLatchedPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteModeBdc", GetObsoletePitTimerModeBdcPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteGate", GetObsoletePitTimerGatePtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteOut", GetObsoletePitTimerOutPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteActiveTimer", GetObsoletePitTimerActiveTimerPtr, 4),
    SareDynField("PIT_CHANNEL::ObsoleteCntZeroed", GetObsoletePitTimerCntZeroedPtr, 4),
    SARE_END(g_Emulate_PitState_aPitChannel_0),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PitState_aPitChannel_0);

// An older image's channel: the timer takes the saved period and counter
// (its time left, or its expiry from now when it ran); before the state
// word existed the nine words are that word, the timer one-shot; before a
// stopped channel kept its count, the count is the timer's time left.
u32 PitConvertAfterResume()
{
    const u32 version = g_Snapshot.m_iSavFileVersionSoft;
    for (u32 i = 0; i < PIT_CHANNELS; i++) {
        PIT_CHANNEL& c = g_PitState.aPitChannel[i];
        const SareObsoletePit& o = SaReObsoleteStuff.Pit[i];
        SysTimer& t = c.PitTimer;
        const bool queued = TimerIsQueued(&t);
        if (!o.uPeriod && !o.uCounter && version >= SARE_SOFT_PIT_STATE_WORD)
            continue;
        StopTimer(&t);
        u32 flags = queued ? SYSTIMER_QUEUED : 0;
        if (o.uPeriod) {
            t.InitCounter = o.uPeriod;
            flags |= SYSTIMER_PERIODIC;
        } else {
            flags |= t.Flags & SYSTIMER_PERIODIC;
        }
        if (o.uCounter)
            t.ExpirationTime = o.uCounter;
        if (version < SARE_SOFT_PIT_INPUT_COUNT && !queued) {
            u64 count = t.ExpirationTime * PIT_CLOCK_HZ / 1000000;
            if (c.Mode == 3)
                count *= 2;
            if (count > 0x10000) {
                OutputToLog(0, "PIT channel %u: a count of 0x%llx in the state image", i, count);
                return 1;
            }
            c.InCounter = (u32)count;
        }
        if (version < SARE_SOFT_PIT_STATE_WORD) {
            const u32 words[] = {o.uInWait, o.uOutWait, o.uChLatched, o.uStLatched, o.uModeBcd,
                                 o.uGate,   o.uOut,     o.uActiveTimer, o.uCntZeroed};
            u32 state = PIT_COUNT_WRITTEN;
            for (u32 b = 0; b < MON_ARRAY_SIZE(words); b++)
                state |= words[b] ? 1u << b : 0;
            c.Flags = state;
            flags &= ~SYSTIMER_PERIODIC;
        }
        t.Flags = flags;
        if (queued) {
            t.ExpirationTime = t.ExpirationTime + GetVirtTime();
            if (!SareTimerExpiryLoaded(i, (void*)&t.ExpirationTime, sizeof t.ExpirationTime))
                return 1;
        }
    }
    return 0;
}

} // namespace

const SareItem g_Emulate_PitState[] = {
    SARE_START(g_Emulate_PitState, &g_PitState, fSubSysBase),
    SareArray("MonState.Emulate.PitState.aPitChannel", g_Emulate_PitState_aPitChannel_0_array_element, PIT_CHANNELS,
              sizeof(PIT_CHANNEL), fArrEmbedded, offsetof(PitStateRecord, aPitChannel)),
    SARE_MEMBER(PitStateRecord, ucControlWord),
    SARE_MEMBER(PitStateRecord, Port61h),
    SARE_MEMBER(PitStateRecord, uDramRefreshCounter),
    SARE_MEMBER(PitStateRecord, iMode0ForOS2),
    SARE_MEMBER(PitStateRecord, uLateTicks),
    SareCallbackItem("PitConvertAfterResume", PitConvertAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_PitState),
};
static_assert(SareRecordCount(g_Emulate_PitState) == PIT_SARE_RECORDS);

} // namespace Mon
