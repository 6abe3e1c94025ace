// The IDE channels' row: for each channel the machine has, its data port
// (whole strings at once), its task-file ports and its device control port,
// each with its channel as context; and the disk worker's completion event.
// The handlers take every size: a register answers with its own width.
#pragma once

#include "Emulation/Mainboard/DeviceRow.h"
#include "Emulation/Storage/Ide.h"

namespace Mon {

constexpr char IDE_OWNER[] = "ide";
constexpr u16 IDE_PRIMARY_BASE = 0x1F0;
constexpr u16 IDE_SECONDARY_BASE = 0x170;
constexpr u16 IDE_CONTROL_OFFSET = 0x206;
constexpr u32 IDE_CHANNEL_CLAIMS = 4;

constexpr IoPortClaim IdeClaim(u16 base, u32 count, IoPortHandler read, IoPortHandler write, u32 channel,
                               u32 flags = 0)
{
    return PortRange(base, count, IOPORT_SIZES_ALL, read, write, &g_PciIde.Channel[channel], flags);
}

// IDE_CHANNEL_CLAIMS a channel, the primary's first.
inline constexpr IoPortClaim IDE_CLAIMS[] = {
    IdeClaim(IDE_PRIMARY_BASE, 1, IdeInPortData, IdeOutPortData, 0, IOPORT_BLOCK_TRANSFER),
    IdeClaim(IDE_PRIMARY_BASE + 1, 6, IdeInPortFunc, IdeOutPortFunc, 0),
    IdeClaim(IDE_PRIMARY_BASE + 7, 1, IdeInPortFunc, IdeCommandHandler, 0),
    IdeClaim(IDE_PRIMARY_BASE + IDE_CONTROL_OFFSET, 1, IdeInPortFunc, IdeOutPortFunc, 0),
    IdeClaim(IDE_SECONDARY_BASE, 1, IdeInPortData, IdeOutPortData, 1, IOPORT_BLOCK_TRANSFER),
    IdeClaim(IDE_SECONDARY_BASE + 1, 6, IdeInPortFunc, IdeOutPortFunc, 1),
    IdeClaim(IDE_SECONDARY_BASE + 7, 1, IdeInPortFunc, IdeCommandHandler, 1),
    IdeClaim(IDE_SECONDARY_BASE + IDE_CONTROL_OFFSET, 1, IdeInPortFunc, IdeOutPortFunc, 1),
};
static_assert(MON_ARRAY_SIZE(IDE_CLAIMS) == IDE_CHANNEL_CLAIMS * IDE_CHANNELS);

inline constexpr DeviceEvent IDE_EVENTS[] = {{ASYNC_EVENT_IDE, [](u64) { IdeProcessCompletion(); }}};

// Its state-descriptor table.
constexpr u32 IDE_SARE_RECORDS = 5;
extern const SareItem g_Emulate_PciIde[IDE_SARE_RECORDS + 2];

inline constexpr DeviceDesc IDE_ROW = {
    .pszName = IDE_OWNER,
    .pState = &g_PciIde,
    .uStateSize = sizeof(PciIdeState),
    .pConfigPorts = IDE_CLAIMS,
    .uConfigPortCount = MON_ARRAY_SIZE(IDE_CLAIMS),
    .pfnInit = IdeInit,
    .pfnMachineReset = IdeMachineReset,
    .pfnClose = IdeClose,
    .Events = EventsOf(IDE_EVENTS),
    .pSareItems = g_Emulate_PciIde,
    .uSareItemCount = IDE_SARE_RECORDS,
};

} // namespace Mon
