// The HPET's row: its state; its register page is placed by the chipset's
// HPTC register, and the HPET claims it there.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Hpet.h"

namespace Mon {

constexpr char HPET_OWNER[] = "hpet";

// Its state-descriptor table.
constexpr u32 HPET_SARE_RECORDS = 8;
extern const SareItem g_Emulate_HpetState[HPET_SARE_RECORDS + 2];

inline constexpr DeviceDesc HPET_ROW = {
    .pszName = HPET_OWNER,
    .pState = &g_HpetState,
    .uStateSize = sizeof(HpetState),
    .pfnInit = HpetStart,
    .pfnMachineReset = HpetMachineReset,
    .pSareItems = g_Emulate_HpetState,
    .uSareItemCount = HPET_SARE_RECORDS,
};

} // namespace Mon
