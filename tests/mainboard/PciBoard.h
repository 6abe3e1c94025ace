// The PCI bus of a test machine: the IRQ lines, the port table, the PIC,
// the IOAPIC and the chipset's start-up over a machine whose guest memory
// and local APICs the fixture has set up; and configuration, port and
// guest-physical accesses as the guest would make them.
#pragma once

#include <cstdint>

#include "Emulation/Mainboard/Pci/Pci.h"

struct PciBoard {
    uint32_t chipset = 965;
    // The open request's configuration-window switch.
    uint32_t window = 0;
    uint32_t passThrough = 0;
    uint32_t subsystemIds = 1;
    uint32_t videoPages = 0;           // video memory behind guest RAM (the fixture places it)
    const char* settings = "";
};

// The open request's words, then the devices' start-ups.
void PciBoardStart(const PciBoard& board);
// Everything PciBoardStart started, gone again.
void PciBoardStop();

// Configuration space through the ports 0xCF8/0xCFC.
uint32_t PciConfigRead(uint32_t bdf, uint32_t offset, uint32_t size = 4);
void PciConfigWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size = 4);
uint32_t PortIn(uint16_t port, uint32_t size = 4);
void PortOut(uint16_t port, uint32_t value, uint32_t size = 4);
// Guest-physical accesses (RAM, the windows and the BARs alike).
uint32_t PhysRead(uint64_t address, uint32_t size = 4);
void PhysWrite(uint64_t address, uint32_t value, uint32_t size = 4);
// The local APICs' request registers.
bool IrrHas(uint32_t vcpu, uint32_t vector);
void ClearIrr(uint32_t vcpu);

// A message address and data that deliver `vector` to the local APIC with
// that id, fixed delivery, edge.
constexpr uint64_t MsiAddress(uint32_t apicId) { return 0xFEE00000u | apicId << 12; }
