// The parallel ports in the state image: each port's registers and whether
// its wait timer ran; the host's slots are the new host's.
#include "Emulation/Comm/ParPortRow.h"
#include "Core/Sare/SareItem.h"
#include "Core/Sare/SareTimer.h"

namespace Mon {

namespace {

const SareItem g_Emulate_ParPortState_aLpt[] = {
    SARE_START(g_Emulate_ParPortState_aLpt, nullptr, 0),
    SARE_MEMBER(LPT_DESCRIPTOR, cData),
    SARE_MEMBER(LPT_DESCRIPTOR, StatusReg),
    SARE_MEMBER(LPT_DESCRIPTOR, ControlReg),
    SARE_MEMBER(LPT_DESCRIPTOR, bInitMode),
    // A byte handed to the printer still waits for its acknowledge.
    SARE_RTIMER(LPT_DESCRIPTOR, WaitTimer),
    SARE_END(g_Emulate_ParPortState_aLpt),
};
SARE_ARRAY_ELEMENT_TABLE(g_Emulate_ParPortState_aLpt);

} // namespace

const SareItem g_Emulate_ParPortState[] = {
    SARE_START(g_Emulate_ParPortState, &g_ParPortState, fSubSysBase),
    SareArray("g_Emulate_ParPortState_aLpt", g_Emulate_ParPortState_aLpt_array_element, LPT_COUNT,
              sizeof(LPT_DESCRIPTOR), fArrEmbedded, offsetof(ParPortStateRecord, aLpt)),
    SARE_END(g_Emulate_ParPortState),
};
static_assert(SareRecordCount(g_Emulate_ParPortState) == PARPORT_SARE_RECORDS);

} // namespace Mon
