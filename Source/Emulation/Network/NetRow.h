// The network cards' rows: the cards from the configuration's card table
// at their place in the start-up, and their PCI functions once the
// chipset's bus is up.
#pragma once

#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Network/NetCards.h"

namespace Mon {

inline constexpr DeviceDesc NET_ROW = {
    .pszName = "net",
    .pfnInit = NetCardsInit,
    .pSareItems = SARE_NO_STATE,
};

inline constexpr DeviceDesc NET_PCI_ROW = {
    .pszName = "netpci",
    .pfnInit = NetCardsPciInit,
    .pSareItems = SARE_NO_STATE,
};

} // namespace Mon
