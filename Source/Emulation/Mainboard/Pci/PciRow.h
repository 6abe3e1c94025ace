// The PCI bus's row: its state, the configuration mechanism's ports and
// the reset control register. The handlers take every size.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pci/Pci.h"

namespace Mon {

constexpr u16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr u16 PCI_RESET_CONTROL_PORT = 0xCF9;
constexpr u16 PCI_CONFIG_DATA_PORT = 0xCFC;

inline constexpr IoPortClaim PCI_CLAIMS[] = {
    PortRange(PCI_CONFIG_ADDRESS_PORT, 1, IOPORT_SIZES_ALL, PCIeRead, PCIeWrite),
    PortRange(PCI_RESET_CONTROL_PORT, 1, IOPORT_SIZES_ALL, PCIeRstCntlRead, PCIeRstCntlWrite),
    PortRange(PCI_CONFIG_DATA_PORT, 4, IOPORT_SIZES_ALL, PCIeRead, PCIeWrite),
};

// Its state-descriptor table.
constexpr u32 PCI_SARE_RECORDS = 8;
extern const SareItem g_Emulate_PCI[PCI_SARE_RECORDS + 2];

inline constexpr DeviceDesc PCI_ROW = {
    .pszName = PCI_OWNER,
    .pState = &g_PciBus,
    .uStateSize = sizeof(PciBusState),
    .pPorts = PCI_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(PCI_CLAIMS),
    .pfnInit = PciChipsetInit,
    .pfnMachineReset = PciMachineReset,
    .pSareItems = g_Emulate_PCI,
    .uSareItemCount = PCI_SARE_RECORDS,
};

} // namespace Mon
