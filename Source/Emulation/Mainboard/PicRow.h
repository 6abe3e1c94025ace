// The PIC's row: its state, its ports (bytes only) and its start-up.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Mainboard/Pic.h"

namespace Mon {

constexpr u16 PIC_MASTER_COMMAND = 0x20;
constexpr u16 PIC_MASTER_DATA = 0x21;
constexpr u16 PIC_SLAVE_COMMAND = 0xA0;
constexpr u16 PIC_SLAVE_DATA = 0xA1;
constexpr u16 PIC_MASTER_ELCR = 0x4D0;
constexpr u16 PIC_SLAVE_ELCR = 0x4D1;

constexpr char PIC_OWNER[] = "pic";

inline constexpr IoPortClaim PIC_CLAIMS[] = {
    PortRange(PIC_MASTER_COMMAND, 2, IOPORT_SIZE_1, PicPortRead, PicPortWrite),
    PortRange(PIC_SLAVE_COMMAND, 2, IOPORT_SIZE_1, PicPortRead, PicPortWrite),
    PortRange(PIC_MASTER_ELCR, 2, IOPORT_SIZE_1, PicPortRead, PicPortWrite),
};

// Its state-descriptor table.
constexpr u32 PIC_SARE_RECORDS = 2;
extern const SareItem g_Emulate_PicState[PIC_SARE_RECORDS + 2];

inline constexpr DeviceDesc PIC_ROW = {
    .pszName = PIC_OWNER,
    .pState = &g_PicState,
    .uStateSize = sizeof(PicStateRecord),
    .pPorts = PIC_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(PIC_CLAIMS),
    .pfnInit = PicInit,
    .pfnMachineReset = PicPowerOn,
    .pSareItems = g_Emulate_PicState,
    .uSareItemCount = PIC_SARE_RECORDS,
};

} // namespace Mon
