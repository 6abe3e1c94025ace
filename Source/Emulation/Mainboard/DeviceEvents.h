// The devices' bits of the asynchronous event word, under the names both
// the monitor's device rows and the host's device back ends use. The
// host's own requests in the word belong to the event processing.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u32 ASYNC_EVENT_IDE_DEVICES = 4;
constexpr u64 ASYNC_EVENT_IDE = 0xF;                 // bit n: IDE device n; one completion step serves them
constexpr u64 ASYNC_EVENT_KBD_MOUSE = 0x30;
constexpr u64 ASYNC_EVENT_AC97 = 1ull << 6;
constexpr u64 ASYNC_EVENT_FDC = 1ull << 7;
constexpr u64 ASYNC_EVENT_UHCI = 1ull << 8;
constexpr u32 ASYNC_EVENT_SERIAL_SHIFT = 10;         // bits 10 to 13, serial ports 0 to 3
constexpr u32 ASYNC_EVENT_SERIAL_PORTS = 4;
constexpr u64 ASYNC_EVENT_TOOLS_GATE_PCI = 1ull << 17;
constexpr u64 ASYNC_EVENT_AHCI_COMPLETIONS = 1ull << 18;
constexpr u64 ASYNC_EVENT_BUSLOGIC = 1ull << 19;
constexpr u64 ASYNC_EVENT_HOT_PLUG = 1ull << 22;
constexpr u64 ASYNC_EVENT_EHCI = 1ull << 23;
constexpr u64 ASYNC_EVENT_PCI_VIDEO = 1ull << 24;
constexpr u64 ASYNC_EVENT_AHCI_PORTS = 1ull << 25;
constexpr u64 ASYNC_EVENT_XHCI = 1ull << 35;
constexpr u64 ASYNC_EVENT_BALLOON = 1ull << 37;
constexpr u64 ASYNC_EVENT_LSI = 1ull << 41;

constexpr u64 AsyncEventSerial(u32 port) { return 1ull << (ASYNC_EVENT_SERIAL_SHIFT + port); }
constexpr u64 AsyncEventIde(u32 device) { return (1ull << device) & ASYNC_EVENT_IDE; }
static_assert(ASYNC_EVENT_IDE == (1ull << ASYNC_EVENT_IDE_DEVICES) - 1);

} // namespace Mon
