// The network cards' rows: the cards from the configuration's card table
// at their place in the start-up with the cards' state-descriptor table,
// and their PCI functions once the chipset's bus is up (their state is the
// first row's).
#pragma once

#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Network/NetCards.h"

namespace Mon {

constexpr u32 NET_SARE_RECORDS = 14;
extern const SareItem g_Emulate_NetCardsState[NET_SARE_RECORDS + 2];

inline constexpr DeviceDesc NET_ROW = {
    .pszName = "net",
    .pfnInit = NetCardsInit,
    .pfnMachineReset = NetCardsMachineReset,
    .pSareItems = g_Emulate_NetCardsState,
    .uSareItemCount = NET_SARE_RECORDS,
};

inline constexpr DeviceDesc NET_PCI_ROW = {
    .pszName = "netpci",
    .pfnInit = NetCardsPciInit,
    .pSareItems = SARE_NO_STATE,
};

} // namespace Mon
