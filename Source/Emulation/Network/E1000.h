// The 8254x-family gigabit cards: the 82545EM and the 82574L. Page 0 of
// BAR0 is the monitor's register table; pages 1-15 are the register image
// the card shares with the host's network worker, which walks the transmit
// descriptors itself; the monitor turns TCTL/RCTL into the host's flags,
// copies received frames into the guest's descriptors and raises the
// interrupts (INTx, MSI, or MSI-X through IVAR on the 82574L).
#pragma once

#include "Emulation/Network/NetCardsState.h"
#include "Core/Sare/SareItem.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

inline bool e1000_is_82574(const E1000State* s) { return s->card->cConfiguredType == NET_MODEL_E1000E; }

// --- the PCI function, BARs and windows ---
void e1000_module_init();
void e1000_card_init(NETCARDS_STATE* card);
void e1000_pci_init(NETCARDS_STATE* card);
void e1000_reassign_to_e1000(NETCARDS_STATE* card);
// Takes BAR0 out of guest memory, and IOADDR/IODATA back to the defaults.
void e1000_unreg_other_memio(NETCARDS_STATE* card);
// IOADDR at +0 and IODATA at +4 of BAR3.
IoPortStatus e1000_ioaddr_read(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus e1000_ioaddr_write(u16 port, u32 size, u64 count, void* data, void* context);
// The IOADDR/IODATA handlers at uBaseAddress (after ne2k_unregister_ports).
void e1000_install_ports(NETCARDS_STATE* card);
void e1000_release_ports(NETCARDS_STATE* card);
// A BAR0 offset from IODATA or a window: the register table, a window or
// the shared image.
u32 e1000_bar_read(E1000State* s, u32 offset);
void e1000_bar_write(E1000State* s, u32 offset, u32 value);

// --- register file, reset and shared area ---
void e1000_reg_table_init();
u32 e1000_reg_read(E1000State* s, u32 offset);
void e1000_reg_write(E1000State* s, u32 offset, u32 value);
const char* e1000_reg_name(u32 offset);
void e1000_reset(E1000State* s);
void e1000_ctrl_reset(E1000State* s);
void e1000_dump(NETCARDS_STATE* card);
void e1000_ring(const char* label, E1000State* s, u64 address, u32 count);
u32 e1000_shared_read(E1000State* s, u32 offset);
void e1000_shared_write(E1000State* s, u32 offset, u32 value);
void e1000_pba_write(E1000State* s, u32 offset, u32 value);

// --- interrupts and timers ---
void e1000_raise_irq(E1000State* s);
void e1000_lower_irq(E1000State* s);
void e1000_block_irq(E1000State* s);
void e1000_start_lsc(E1000State* s);
void e1000_timers_init(E1000State* s);
void e1000_check_for_hang(u64 argument);
void e1000_link_step(E1000State* s);
u32 e1000_icr_read(E1000State* s);
void e1000_icr_write(E1000State* s, u32 value);
void e1000_ics_write(E1000State* s, u32 value);
void e1000_ims_write(E1000State* s, u32 value);
void e1000_imc_write(E1000State* s, u32 value);
// Sets cause bits that ICR lacks and raises (card lock held).
void e1000_post_cause(E1000State* s, u32 cause);
bool e1000_msix_enabled(const E1000State* s);

// --- transmit ---
void e1000_tctl_write(E1000State* s, u32 value);
void e1000_tx_window_write(E1000State* s, u32 offset, u32 value);
void e1000_ack_tx(E1000State* s, u32 queue);
void e1000_arm_txdw(E1000State* s, u32 queue);
void e1000_stop_tx(E1000State* s, bool post);
void e1000_tx_complete_step(E1000State* s);

// --- receive ---
void e1000_notify(NETCARDS_STATE* card);
void e1000_rctl_write(E1000State* s, u32 value);
void e1000_rx_window_write(E1000State* s, u32 offset, u32 value);
void e1000_rxaddr_window_write(E1000State* s, u32 offset, u32 value);
void e1000_start_rx(E1000State* s);
void e1000_stop_rx(E1000State* s);
void e1000_init_rcv_ring_attr(E1000State* s);
// The receive-start test, run by RCTL and TCTL writes.
void e1000_try_start_rx(E1000State* s);

// --- EEPROM, PHY and statistics ---
void e1000_eecd_write(E1000State* s, u32 value);
void e1000_eerd_write(E1000State* s, u32 value);
void e1000_mdic_write(E1000State* s, u32 value);
u16 e1000_phy_read(E1000State* s, u32 reg);
void e1000_phy_write(E1000State* s, u32 reg, u16 value);
void e1000_phy_reset(E1000State* s);
void e1000_phy_set_link(E1000State* s, u32 up);
void e1000_eeprom_build(E1000State* s);
u32 e1000_eeprom_clock(E1000State* s, u32 v);
void e1000_phy_ops_init();
void e1000_stat_map();
u32 e1000_stat_read(E1000State* s, u32 offset);

// The model-wide "devices.net.allow_no_cksum", read at every reset.
extern u32 g_E1000AllowNoCksum;

// --- the state image ---
extern const SareItem g_Emulate_e1000State_Single_array_element[];
// Copies the receive attributes aside for the save.
void e1000_before_suspend(NETCARDS_STATE* card);
// The custom pair "e1000_shared_suspend": the cards' register images.
u32 e1000_shared_suspend();
u32 e1000_shared_resume();
// After the load: ports, hooks, receive attributes and timers, or the
// paravirtual card for a card saved in that mode.
void e1000_resume_attach(NETCARDS_STATE* card);

// --- helpers shared by the parts ---
NETCARDS_STATE* e1000_card(E1000State* s);
void e1000_lock(E1000State* s);
void e1000_unlock(E1000State* s);
// The card lock must be held (with more than one VCPU).
void e1000_check_locked(E1000State* s);
u8 e1000_sh8(E1000State* s, u32 offset);
void e1000_set_sh8(E1000State* s, u32 offset, u8 value);
u16 e1000_sh16(E1000State* s, u32 offset);
void e1000_set_sh16(E1000State* s, u32 offset, u16 value);
u64 e1000_sh64(E1000State* s, u32 offset);
void e1000_set_sh64(E1000State* s, u32 offset, u64 value);

} // namespace Mon
