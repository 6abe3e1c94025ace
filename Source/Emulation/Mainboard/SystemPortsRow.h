// The rows of the small system ports: the POST code port (first in the
// start-up), and the system control and coprocessor ports (after the APICs).
#pragma once

#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/Devices.h"

namespace Mon {

constexpr u16 POST_CODE_PORT = 0x80;
constexpr u16 SYSTEM_CONTROL_PORT = 0x92;
constexpr u16 COPROCESSOR_CLEAR_BUSY_PORT = 0xF0;
constexpr u16 COPROCESSOR_RESET_PORT = 0xF1;
constexpr u16 COPROCESSOR_FIRST_SPARE = 0xF8;
constexpr u16 COPROCESSOR_LAST_SPARE = 0xFE;

constexpr char SYSTEM_PORTS_OWNER[] = "system";

inline constexpr IoPortClaim POST_CODE_CLAIMS[] = {
    {.uFirst = POST_CODE_PORT, .uCount = 1, .uReadSizes = IOPORT_SIZES_ALL,
     .uWriteSizes = IOPORT_SIZE_1 | IOPORT_SIZE_2, .uFlags = 0, .pfnRead = nullptr, .pfnWrite = PostCodeWrite,
     .pContext = nullptr},
};

// The coprocessor ports take any size; 0xFF is not one of them.
inline constexpr IoPortClaim SYSTEM_PORT_CLAIMS[] = {
    PortRange(SYSTEM_CONTROL_PORT, 1, IOPORT_SIZE_1, SystemControlPortRead, SystemControlPortWrite),
    PortRange(COPROCESSOR_CLEAR_BUSY_PORT, 2, IOPORT_SIZES_ALL, CoprocessorPortRead, CoprocessorPortWrite),
    PortRange(COPROCESSOR_FIRST_SPARE, COPROCESSOR_LAST_SPARE - COPROCESSOR_FIRST_SPARE + 1, IOPORT_SIZES_ALL,
              CoprocessorPortRead, CoprocessorPortWrite),
};

inline constexpr DeviceDesc SYSTEM_ROW = {
    .pszName = SYSTEM_PORTS_OWNER,
    .pPorts = POST_CODE_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(POST_CODE_CLAIMS),
    .pfnMachineReset = SystemPortsMachineReset,
    .pfnClose = HostSpeakerOff,
    .pSareItems = SARE_NO_STATE,
};

// The A20 line behind port 0x92 is the monitor's state and in its table.
inline constexpr DeviceDesc SYSTEM_PORTS_ROW = {
    .pszName = "sysports",
    .pPorts = SYSTEM_PORT_CLAIMS,
    .uPortCount = MON_ARRAY_SIZE(SYSTEM_PORT_CLAIMS),
    .pSareItems = SARE_NO_STATE,
};

} // namespace Mon
