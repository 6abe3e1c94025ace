// The HPET's row: its state; its register page is placed by the chipset's
// HPTC register and taken through the physical-memory handlers.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Hpet.h"

namespace Mon {

inline constexpr DeviceDesc HPET_ROW = {
    .pszName = "hpet",
    .pState = &g_HpetState,
    .uStateSize = sizeof(HpetState),
    .pfnInit = HpetStart,
};

} // namespace Mon
