// The PIT in the state image: each channel's counter state and timer, the
// control word, port 0x61 and counter 0's late ticks.
#include "Emulation/Mainboard/PitRow.h"
#include "Core/Sare/SareTimer.h"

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
    SARE_END(g_Emulate_PitState_aPitChannel_0),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_PitState_aPitChannel_0);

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
    SARE_END(g_Emulate_PitState),
};
static_assert(SareRecordCount(g_Emulate_PitState) == PIT_SARE_RECORDS);

} // namespace Mon
