// The Hyper-V interface in the state image: what the guest's synthetic
// MSRs set. The pages they name are guest memory and come with it.
#include <stddef.h>
#include "Core/Guest/HyperV.h"
#include "Core/Guest/GuestSare.h"
#include "Core/Sare/SareItem.h"

namespace Mon {

const SareItem g_HvState_Sys[] = {
    SARE_START(g_HvState_Sys, &g_HvState, fSubSysBase),
    SareClassField("HvState.bHypercallEnable", offsetof(HvState, bHypercallEnable), 4),
    SareClassField("HvState.uGuestOsId", offsetof(HvState, uGuestOsId), 8),
    SareClassField("HvState.uHypercallPagePhyIdx", offsetof(HvState, uHypercallPagePhyIdx), 8),
    // A constant of the hypercall code; its value is this monitor's.
    SarePlaceholder("HvState.uDefaultCodeSize", 4),
    SareClassField("HvState.uApicAssistPageMsr", offsetof(HvState, uApicAssistPageMsr),
                   sizeof(HvState::uApicAssistPageMsr)),
    SareClassField("HvState.bRefTscEnable", offsetof(HvState, bRefTscEnable), 4),
    SareClassField("HvState.uRefTscPagePhyIdx", offsetof(HvState, uRefTscPagePhyIdx), 8),
    SARE_END(g_HvState_Sys),
};
static_assert(SareRecordCount(g_HvState_Sys) == HV_SARE_RECORDS);

} // namespace Mon
