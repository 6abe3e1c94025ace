// The PCI bus for tests: guest-physical memory for the configuration window
// and the functions' MMIO, local APICs that receive MSI and MSI-X
// messages, the port table, the IRQ lines and the IOAPIC, then the chipset's
// start-up. Configuration accesses go through the port dispatch (0xCF8 and
// 0xCFC) or through guest-physical reads and writes of the window.
#pragma once

#include <cstdint>
#include <string>

#include "Core/MonitorState.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "phymem/PhyMemFixture.h"
#include "support/Saved.h"

class PciFixture : public PhyMemFixture {
protected:
    struct Board {
        uint32_t chipset = 965;
        // The open request's configuration-window switch. Mapping the
        // window takes a handler record for each of its 4096 pages, more
        // than the test pool holds: the window's handler is called with
        // the page it would be given.
        uint32_t window = 0;
        uint32_t passThrough = 0;
        uint32_t subsystemIds = 1;
        uint32_t videoPages = 0;       // video memory behind guest RAM
        const char* settings = "";
    };
    void StartBoard(const Board& board);
    void TearDown() override;

    // --- configuration space through the ports ---
    static uint32_t ConfigRead(uint32_t bdf, uint32_t offset, uint32_t size = 4);
    static void ConfigWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size = 4);
    // --- and through the memory-mapped window's handler ---
    static uint64_t WindowAddress(uint32_t bdf, uint32_t offset) { return Mon::PCI_WINDOW_BASE + (bdf << 4) + offset; }
    static uint32_t WindowRead(uint32_t bdf, uint32_t offset, uint32_t size = 4);
    static void WindowWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size = 4);

    // Guest-physical accesses (RAM, the windows and the BARs alike).
    static uint32_t PhysRead(uint64_t address, uint32_t size = 4);
    static void PhysWrite(uint64_t address, uint32_t value, uint32_t size = 4);
    static uint32_t In(uint16_t port, uint32_t size = 4);
    static void Out(uint16_t port, uint32_t value, uint32_t size = 4);

    // --- the local APICs ---
    static bool IrrHas(uint32_t vcpu, uint32_t vector);
    static void ClearIrr(uint32_t vcpu);

    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
};

// A message address and data that deliver `vector` to the local APIC with
// that id, fixed delivery, edge.
constexpr uint64_t MsiAddress(uint32_t apicId) { return 0xFEE00000u | apicId << 12; }
