// The NE2000-compatible card with the RTL8029 extensions (PCI 10EC:8029):
// the DP8390 register pages 0-3 in a 32-port window, remote DMA through
// the data port into the card's PROM and 16 KB buffer memory, transmission
// into the host's ring, the receive ring in card memory, the loopback FIFO
// and the 93C46 EEPROM interface.
#pragma once

#include "Emulation/Network/NetCardsState.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

// The kick value of a 4-byte write at offset 0: the transmit ring is handed
// to the host, no register changes.
constexpr u32 NE2K_KICK_VALUE = 0x86034575;

// The PCI address of card n, or 0 beyond the table (logged).
u32 netcard_pci_addr(u32 n);

void ne2k_pci_init(NETCARDS_STATE* card);
void ne2k_reset(NETCARDS_STATE* card);
void ne2k_machine_reset(NETCARDS_STATE* card);
void ne2k_notify(NETCARDS_STATE* card);
void ne2k_dump(NETCARDS_STATE* card);
void ne2k_unregister_ports(NETCARDS_STATE* card);
// An OEM NIC card back in NE2000 mode, its registers as they were.
void net_reassign_to_ne2k(NETCARDS_STATE* card);
// After a state image was loaded: the ports at the loaded base (not
// claimed in this machine yet) and the NE2000 hooks.
void ne2k_resume_attach(NETCARDS_STATE* card);
IoPortStatus ne2k_port_read(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ne2k_port_write(u16 port, u32 size, u64 count, void* data, void* context);
// The DP8390's CRC as the card feeds it (least significant bit first, no
// final inversion), over length bytes from crc.
u32 Ne2kCrc(u32 crc, const u8* bytes, u32 length);

} // namespace Mon
