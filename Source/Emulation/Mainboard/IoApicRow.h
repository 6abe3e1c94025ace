// The IOAPIC's row: its state and its register page, which it claims when
// the platform has its APICs.
#pragma once

#include "Core/PhysMem/PhyMemTypes.h"
#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/IoApic.h"

namespace Mon {

constexpr char IOAPIC_OWNER[] = "ioapic";

inline constexpr MmioClaim IOAPIC_MMIO[] = {
    {.uBase = (u64)IOAPIC_PAGE * PAGE_SIZE, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZE_1 | MMIO_SIZE_2 | MMIO_SIZE_4,
     .uWriteSizes = MMIO_SIZE_1 | MMIO_SIZE_2 | MMIO_SIZE_4, .uKey = IOMEM_TYPE_IOAPIC, .pfnRead = IoApicMmioRead,
     .pfnWrite = IoApicMmioWrite, .pContext = nullptr},
};

// Its state-descriptor table.
constexpr u32 IOAPIC_SARE_RECORDS = 7;
extern const SareItem g_Emulate_IOAPIC[IOAPIC_SARE_RECORDS + 2];

inline constexpr DeviceDesc IOAPIC_ROW = {
    .pszName = IOAPIC_OWNER,
    .pState = &g_IoApicState,
    .uStateSize = sizeof(IOAPIC_STATE),
    .pMmio = IOAPIC_MMIO,
    .uMmioCount = MON_ARRAY_SIZE(IOAPIC_MMIO),
    .pfnInit = IOAPICInit,
    .pfnMachineReset = IOAPICPowerOn,
    .pSareItems = g_Emulate_IOAPIC,
    .uSareItemCount = IOAPIC_SARE_RECORDS,
};

} // namespace Mon
