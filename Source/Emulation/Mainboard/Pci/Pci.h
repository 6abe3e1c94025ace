// The PCI bus: the registry of the functions the guest sees, their
// configuration spaces behind the ports 0xCF8/0xCFC and the memory-mapped
// configuration window, the common rules for command, status, BARs and
// capabilities, MSI, and the helpers with which a function moves its ports
// and MMIO windows. Every device model joins the bus through PCIeDeviceOn.
#pragma once

#include "Emulation/Mainboard/Pci/PciState.h"
#include "Emulation/MmioState.h"

namespace Mon {

// The bus's row, owner of the configuration window.
constexpr char PCI_OWNER[] = "pci";
// Owners of the chipset's guest-placed windows.
constexpr char PCI_RCRB_OWNER[] = "rcrb";
constexpr char PCI_HOST_WINDOW_OWNER[] = "hostwindow";
// The functions' MSI-X tables.
constexpr char PCI_MSIX_OWNER[] = "msix";

// --- configuration space bytes ---
u32 PciConfRead(const PCIDevice_t* dev, u32 offset, u32 size);
void PciConfSet(PCIDevice_t* dev, u32 offset, u32 value, u32 size);
void PciMaskSet(PCIDevice_t* dev, u32 offset, u32 mask, u32 size);
// Value and read-only mask (the complement of the guest-writable bits).
inline void PciConfInit(PCIDevice_t* dev, u32 offset, u32 value, u32 size, u32 writable)
{
    PciConfSet(dev, offset, value, size);
    PciMaskSet(dev, offset, ~writable, size);
}
inline u16 PciCommandOf(const PCIDevice_t* dev) { return (u16)PciConfRead(dev, PCI_COMMAND, 2); }

// --- the registry ---
// Registers a function; pin 0 none, 1-4 INTA-INTD. Null when the bus is
// full, the pin has no routing row, or another function has the BDF.
PCIDevice_t* PCIeDeviceOn(const PciDeviceOps* ops, u32 bdf, u32 pin, DevIrqInfo* irq);
PCIDevice_t* PciFindDevice(u32 bdf);
PCIDevice_t* PciDeviceAt(u32 index);
// The read and write rules of one function.
u32 pci_config_read(PCIDevice_t* dev, u32 offset, u32 size);
void pci_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
void pci_set_irq_info(PCIDevice_t* dev, DevIrqInfo* irq);
u32 pci_write_masked(PCIDevice_t* dev, u32 offset, const void* data, u32 length);
void pci_handle_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
// The one mover of every function's I/O BAR: the owner's claims (their
// first ports are offsets in the BAR) leave *currentBase and, when enable
// is set and newBase is not 0, are made at newBase, which becomes
// *currentBase. False, with nothing claimed and *currentBase 0, when a port
// of the new place is another owner's or beyond the port space.
bool pci_relocate_ports(const char* owner, u32 enable, u32* currentBase, u32 newBase, const IoPortClaim* claims,
                        u32 claimCount);
// A submit or cancel port of a function whose requests the host serves:
// the value written with the staged high half (which goes back to 0), or
// the first two elements of a string output, sent as an 8-byte address.
void pci_send_address_request(u32 api, u32* high, u64 count, const u32* values);
// Moves a function's MMIO window the same way: the owner's claim (its base
// ignored) leaves *currentBase and is made at newBase over a new range of
// rangeType, whose pages pageToHost maps. Nothing is placed, and
// *currentBase stays 0, when the place meets memory, a window or a claim.
void pci_relocate_mmio(const char* owner, u32 enable, u64* currentBase, u64 newBase, const MmioClaim& claim,
                       u32 rangeType, PhyPageInfo* pageInfo, PhyMemMapPageFn pageToHost);
// Whether a guest-placed MMIO window of `pages` pages may be created at
// base: it meets no guest memory and no other window (logged when not).
bool PciWindowPlaceable(u64 base, u32 pages);
void pci_bridge_forward_event(PCIDevice_t* bridge, u32 event, u32 value);
void pci_bridge_set_secondary_bus(u32 treeCode, u32 bus);
void pci_get_vector_irq(PCIDevice_t* dev, u32 vector, u16* irq);
void pci_dump_devices();

// --- the access paths ---
void PCIeMemAssign(u64 base);
void PCIeMemUnassign(u64 base);
// The configuration window's registers, through the MMIO dispatcher.
void PCIeMemRead(u64 address, u32 size, void* data, void* context);
void PCIeMemWrite(u64 address, u32 size, void* data, void* context);
// Start-up, after the row claimed the configuration ports.
void PciChipsetInit();
// The configuration address and data ports (0xCF8, 0xCFC-0xCFF) and the
// reset control register (0xCF9).
IoPortStatus PCIeRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PCIeWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PCIeRstCntlRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PCIeRstCntlWrite(u16 port, u32 size, u64 count, void* data, void* context);
// A machine reset: every function's header and the chipset's registers
// back to their power-on values (the device table's machine-reset hook).
void PciMachineReset();
// Around the reading of a state image.
void PciBeforeResume();
void PciAfterResume();

// --- BARs and capabilities ---
void pci_handle_bars_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
void pci_add_msi_cap(PCIDevice_t* dev, u32 offset, const u16* control);
u32 pci_in_msi_cap(const PCIDevice_t* dev, u32 offset);
void pci_load_msi_cap(PCIDevice_t* dev);
// Handles a write inside the MSI capability; false when outside it.
bool pci_msi_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);
void pci_send_msi(PCIDevice_t* dev, u32 vector);
void pci_add_pcie_cap(PCIDevice_t* dev, u32 offset);
void pci_add_pm_cap(PCIDevice_t* dev, u32 offset, u16 pmc, u16 pmcsr);
// Writes a capability's id and links it in front of the list.
void pci_link_cap(PCIDevice_t* dev, u32 offset, u8 id);
void pci_enable_irq_affinity(PCIDevice_t* dev, u16 devType, u16 instance, u32 count, u32* table, u16** firstIrq);
void pci_dump_msi(const PCIDevice_t* dev);

// --- the chipset ---
// Configured identifiers by kind (1 subsystem vendor, 2 video, 3 tools,
// 4 subsystem id, 5 balloon); 0 for other kinds.
u32 PciGetConfiguredId(u32 kind);
const PciIrqRoute* pci_find_irq_route(u32 bus, u32 device, u32 pin);
void pci_init_config_header(PCIDevice_t* dev, u16 vendor, u16 device, u8 primaryBus, u8 secondaryBus);
void PciChipsetFunctionsInit();
// The chipset functions' own registers back to their power-on rows.
void PciChipsetMachineReset();
// The PCI bridges' configuration-write rule (also the LPC bridges' front).
u32 pci_bridge_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size);

} // namespace Mon
