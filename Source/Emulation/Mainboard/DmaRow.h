// The ISA DMA controllers' row: their state and their byte ports (the
// first controller, the page registers, the second controller).
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Dma.h"

namespace Mon {

constexpr u16 DMA_CHIP0_LAST_PORT = 0x0F;
constexpr u16 DMA_CHIP1_FIRST_PORT = 0xC0;
constexpr u16 DMA_CHIP1_LAST_PORT = 0xDE;
constexpr u16 DMA_PAGE_FIRST_PORT = 0x81;
constexpr u16 DMA_PAGE_LAST_PORT = 0x8F;

inline constexpr IoPortClaim DMA_CLAIMS[] = {
    PortRange(0, DMA_CHIP0_LAST_PORT + 1, IOPORT_SIZE_1, DmaPortRead, DmaPortWrite),
    PortRange(DMA_PAGE_FIRST_PORT, DMA_PAGE_LAST_PORT - DMA_PAGE_FIRST_PORT + 1, IOPORT_SIZE_1, DmaPortRead,
              DmaPortWrite),
    PortRange(DMA_CHIP1_FIRST_PORT, DMA_CHIP1_LAST_PORT - DMA_CHIP1_FIRST_PORT + 1, IOPORT_SIZE_1, DmaPortRead,
              DmaPortWrite),
};

// Its state-descriptor table.
constexpr u32 DMA_SARE_RECORDS = 5;
extern const SareItem g_Emulate_DmaState[DMA_SARE_RECORDS + 2];

inline constexpr DeviceDesc DMA_ROW = {
    .pszName = "dma",
    .pState = &g_DmaState,
    .uStateSize = sizeof(DMA_STATE),
    .pPorts = DMA_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(DMA_CLAIMS),
    .pfnInit = DmaInit,
    .pfnMachineReset = DmaPowerOn,
    .pSareItems = g_Emulate_DmaState,
    .uSareItemCount = DMA_SARE_RECORDS,
};

} // namespace Mon
