// The paravirtual card vnt_eth: the model a card switches to from its
// emulated one when the guest's own driver asks for it. It keeps the
// function, window and interrupt of the model it came from, serves a small
// register window of its own there, and moves whole frames between the
// guest and the network buffer's rings (through two data ports, or with
// the driver reading and writing the rings through BAR 1 itself).
#pragma once

#include "Emulation/Network/NetCardsState.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

// Command values of the window's offset 0.
enum OemCommand : u32 {
    OEM_CMD_RX_OFF = 0x0000,
    OEM_CMD_RX_ON = 0x0001,
    OEM_CMD_READ_MAC = 0x0100,
    OEM_CMD_DISCARD_WRITE = 0x0200,
    OEM_CMD_PROMISC_OFF = 0x0220,
    OEM_CMD_PROMISC_ON = 0x0221,
    OEM_CMD_WAIT_SPACE = 0x0222,
    OEM_CMD_READ_VERSION = 0x0223,
    OEM_CMD_SWITCH_BACK = 0x10EC8029,
    OEM_CMD_KICK = 0x86034575,
};
constexpr u32 OEM_WINDOW_PORTS = 0x14;
constexpr u32 OEM_STATUS_RX = 0x1, OEM_STATUS_TX_SPACE = 0x2, OEM_STATUS_LINK_CHANGE = 0x4, OEM_STATUS_LINK = 0x100;

// The window's handlers on uBaseAddress; the caller gave its ports the
// default handlers before.
void oem_attach(NETCARDS_STATE* card);
// Status and mask cleared, the line lowered, receiving off; the caller
// replaces the window's handlers afterwards.
void oem_detach(NETCARDS_STATE* card);
void oem_notify(NETCARDS_STATE* card);
void oem_dump(NETCARDS_STATE* card);
// After a state image was loaded, for an NE2000 card saved in this mode.
void oem_resume_attach(NETCARDS_STATE* card);
// The window's handlers alone off its ports.
void oem_unregister_ports(NETCARDS_STATE* card);
// The switch to this model's common end: hooks, poll bit and timer, type.
void oem_enter(NETCARDS_STATE* card);

IoPortStatus oem_port_read(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus oem_port_write(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
