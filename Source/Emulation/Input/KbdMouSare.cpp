// The PS/2 controller, keyboard and mouse in the state image: the
// controller's registers and FIFO, the devices' modes and whether the
// pacing timer was running. The host's queues are the new host's.
#include "Emulation/Input/KbdMouRow.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareTimer.h"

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
    // A byte of the host's queue waits for the pacing timer.
    SARE_MEMBER(KbdMouStateRecord, bKbdTimerPending),
    SARE_RTIMER(KbdMouStateRecord, kbd_timer),
    SARE_END(g_Emulate_KbdMouState),
};
#undef CTL
static_assert(SareRecordCount(g_Emulate_KbdMouState) == KBDMOU_SARE_RECORDS);

} // namespace Mon
