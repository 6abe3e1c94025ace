// The parallel ports' row: their state and, for each configured port, its
// three registers; a port on an 8-aligned base has the other five and the
// ECP registers 0x400 above too.
#pragma once

#include "Emulation/Comm/ParPort.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

constexpr char PARPORT_OWNER[] = "parport";
constexpr u32 LPT_PORTS = 8;
constexpr u32 LPT_BASIC_PORTS = 3;
constexpr u32 LPT_ECP_PORTS = 3;

// Whether a port has the whole register block and the ECP registers.
constexpr bool LptWide(u32 i) { return LPT_PORT_BASES[i] % LPT_PORTS == 0; }

// A port's claims: its registers, then its ECP registers when wide. Its
// handlers take any size: a passed-through port moves the size the guest
// used, an emulated one asks for bytes.
constexpr IoPortClaim LptClaim(u32 i, u16 offset, u32 count)
{
    return PortRange(LPT_PORT_BASES[i] + offset, count, IOPORT_SIZES_ALL, ParPortRead, ParPortWrite,
                     &g_ParPortState.aLpt[i]);
}

inline constexpr IoPortClaim PARPORT_CLAIMS[] = {
    LptClaim(0, 0, LptWide(0) ? LPT_PORTS : LPT_BASIC_PORTS),
    LptClaim(1, 0, LptWide(1) ? LPT_PORTS : LPT_BASIC_PORTS),
    LptClaim(2, 0, LptWide(2) ? LPT_PORTS : LPT_BASIC_PORTS),
    LptClaim(0, LPT_ECP_OFFSET, LPT_ECP_PORTS),
    LptClaim(2, LPT_ECP_OFFSET, LPT_ECP_PORTS),
};
static_assert(LPT_COUNT == 3 && LptWide(0) && !LptWide(1) && LptWide(2), "the ECP claims follow the bases");

// Its state-descriptor table.
constexpr u32 PARPORT_SARE_RECORDS = 1;
extern const SareItem g_Emulate_ParPortState[PARPORT_SARE_RECORDS + 2];

inline constexpr DeviceDesc PARPORT_ROW = {
    .pszName = PARPORT_OWNER,
    .pState = &g_ParPortState,
    .uStateSize = sizeof(ParPortStateRecord),
    .pConfigPorts = PARPORT_CLAIMS,
    .uConfigPortCount = MON_ARRAY_SIZE(PARPORT_CLAIMS),
    .pfnInit = ParPortInit,
    .pfnMachineReset = ParPortMachineReset,
    .pSareItems = g_Emulate_ParPortState,
    .uSareItemCount = PARPORT_SARE_RECORDS,
};

} // namespace Mon
