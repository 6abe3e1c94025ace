// The VGA's row: its register ports. The sequencer's data port takes any
// size (the paravirtual registers are dwords); the others take bytes.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Video/Vga.h"
#include "Emulation/Video/VideoState.h"

namespace Mon {

constexpr u16 VGA_SEQ_DATA = 0x3C5;

inline constexpr IoPortClaim VGA_CLAIMS[] = {
    PortRange(0x3B4, 2, IOPORT_SIZE_1, VgaPortRead, VgaPortWrite),
    PortRange(0x3BA, 1, IOPORT_SIZE_1, VgaPortRead, VgaPortWrite),
    PortRange(0x3C0, VGA_SEQ_DATA - 0x3C0, IOPORT_SIZE_1, VgaPortRead, VgaPortWrite),
    PortRange(VGA_SEQ_DATA, 1, IOPORT_SIZES_ALL, VgaPortRead, VgaPortWrite),
    PortRange(VGA_SEQ_DATA + 1, 0x3CF - VGA_SEQ_DATA, IOPORT_SIZE_1, VgaPortRead, VgaPortWrite),
    PortRange(0x3D4, 2, IOPORT_SIZE_1, VgaPortRead, VgaPortWrite),
    PortRange(0x3DA, 1, IOPORT_SIZE_1, VgaPortRead, VgaPortWrite),
};

// Its state-descriptor table.
constexpr u32 VGA_SARE_RECORDS = 11;
extern const SareItem g_Emulate_VideoState[VGA_SARE_RECORDS + 2];

inline constexpr DeviceDesc VGA_ROW = {
    .pszName = VGA_OWNER,
    .pState = &g_VideoState,
    .uStateSize = sizeof(MonVideoState),
    .pPorts = VGA_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(VGA_CLAIMS),
    .pfnInit = VgaInit,
    .pfnMachineReset = VgaMachineReset,
    .pfnClose = VgaClose,
    .pSareItems = g_Emulate_VideoState,
    .uSareItemCount = VGA_SARE_RECORDS,
};

} // namespace Mon
