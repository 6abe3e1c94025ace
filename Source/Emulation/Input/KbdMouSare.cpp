// The PS/2 controller, keyboard and mouse in the state image: the
// controller's registers and FIFO, the devices' modes and whether the
// pacing timer was running. The host's queues are the new host's.
#include "Emulation/Input/KbdMouRow.h"
#include "Core/Sare/SareItem.h"
#include "Core/Time/RealTime.h"

namespace Mon {

namespace {

#define CTL(f) SareClassField("MonState.Emulate.KbdMouState.Controller." #f, offsetof(KbdMouStateRecord, Controller) + offsetof(KbdControllerState, f), sizeof(KbdControllerState::f))

// The FIFO positions index the buffer.
u32 KbdMouLoaded(u32, void*, u32)
{
    const KbdControllerState& c = g_KbdMouState.Controller;
    if (c.cHead >= KBD_FIFO_ENTRIES || c.cTail >= KBD_FIFO_ENTRIES)
        return 0;
    return 1;
}

// The pacing timer runs on host time: one pending at the save starts again,
// so that a byte waiting in the host's queue still follows.
u32 KbdMouBeforeResume()
{
    RTimerStop(&g_KbdMouState.kbd_timer);
    return 0;
}

u32 KbdMouAfterResume()
{
    if (g_KbdMouState.bKbdTimerPending)
        RTimerStart(&g_KbdMouState.kbd_timer, g_KbdMouState.uKbdDelay ? g_KbdMouState.uKbdDelay : 1);
    return 0;
}

} // namespace

const SareItem g_Emulate_KbdMouState[] = {
    SARE_START_CHECKED(g_Emulate_KbdMouState, &g_KbdMouState, fSubSysBase, KbdMouLoaded),
    CTL(Status),
    CTL(bEnableKeyboard),
    CTL(bEnableAux_IbmMode),
    CTL(bConvertIbmScanCode),
    CTL(bKbdIrqEnable),
    CTL(bMouIrqEnable),
    CTL(bFollowByteTo60h),
    CTL(bFollowMouByte),
    CTL(cKbdOutBuf),
    CTL(cMouOutBuf),
    CTL(cMouCommandValue),
    CTL(cCommandValue),
    CTL(aBuffer),
    CTL(cHead),
    CTL(cTail),
    SARE_MEMBER(KbdMouStateRecord, MouseState),
    SARE_MEMBER(KbdMouStateRecord, bFollowTypematic),
    SARE_MEMBER(KbdMouStateRecord, bFollowLedStatus),
    SARE_MEMBER(KbdMouStateRecord, aSRates),
    SARE_MEMBER(KbdMouStateRecord, bIsInitialized),
    SARE_MEMBER(KbdMouStateRecord, bFollowScanSet),
    SareCallbackItem("KbdMouBeforeResume", KbdMouBeforeResume, SARE_PHASE_BEFORE_RESUME),
    SARE_MEMBER(KbdMouStateRecord, bKbdTimerPending),
    SareCallbackItem("KbdMouAfterResume", KbdMouAfterResume, SARE_PHASE_AFTER_RESUME),
    SARE_END(g_Emulate_KbdMouState),
};
#undef CTL
static_assert(SareRecordCount(g_Emulate_KbdMouState) == KBDMOU_SARE_RECORDS);

} // namespace Mon
