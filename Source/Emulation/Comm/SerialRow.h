// The serial ports' row: eight byte ports a UART, claimed for the UARTs
// the machine is configured with.
#pragma once

#include "Emulation/Comm/Serial.h"
#include "Emulation/Mainboard/DeviceRow.h"

namespace Mon {

constexpr char SERIAL_OWNER[] = "serial";
constexpr u32 UART_PORTS = 8;

inline constexpr IoPortClaim SERIAL_CLAIMS[UART_COUNT] = {
    PortRange(UART_PORT_BASES[0], UART_PORTS, IOPORT_SIZE_1, SerialPortRead, SerialPortWrite, &g_Uart[0]),
    PortRange(UART_PORT_BASES[1], UART_PORTS, IOPORT_SIZE_1, SerialPortRead, SerialPortWrite, &g_Uart[1]),
    PortRange(UART_PORT_BASES[2], UART_PORTS, IOPORT_SIZE_1, SerialPortRead, SerialPortWrite, &g_Uart[2]),
    PortRange(UART_PORT_BASES[3], UART_PORTS, IOPORT_SIZE_1, SerialPortRead, SerialPortWrite, &g_Uart[3]),
};

inline constexpr DeviceEvent SERIAL_EVENTS[] = {
    {AsyncEventSerial(0), [](u64) { SerialProcessHostEvent(0); }},
    {AsyncEventSerial(1), [](u64) { SerialProcessHostEvent(1); }},
    {AsyncEventSerial(2), [](u64) { SerialProcessHostEvent(2); }},
    {AsyncEventSerial(3), [](u64) { SerialProcessHostEvent(3); }},
};
static_assert(MON_ARRAY_SIZE(SERIAL_EVENTS) == ASYNC_EVENT_SERIAL_PORTS);

inline constexpr DeviceDesc SERIAL_ROW = {
    .pszName = SERIAL_OWNER,
    .pState = g_Uart,
    .uStateSize = sizeof g_Uart,
    .pConfigPorts = SERIAL_CLAIMS,
    .uConfigPortCount = UART_COUNT,
    .pfnInit = SerialInit,
    .pfnMachineReset = SerialMachineReset,
    .Events = EventsOf(SERIAL_EVENTS),
    .pSareItems = g_Emulate_SerialState,
    .uSareItemCount = SERIAL_SARE_RECORDS,
};

} // namespace Mon
