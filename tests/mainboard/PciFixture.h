// The PCI bus for tests: guest-physical memory for the configuration window
// and the functions' MMIO, local APICs that receive MSI and MSI-X
// messages, the port table, the IRQ lines and the IOAPIC, then the chipset's
// start-up. Configuration accesses go through the port dispatch (0xCF8 and
// 0xCFC) or through guest-physical reads and writes of the window.
#pragma once

#include <cstdint>
#include <string>

#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/PciMsix.h"
#include "mainboard/PciBoard.h"
#include "phymem/PhyMemFixture.h"
#include "support/Saved.h"

class PciFixture : public PhyMemFixture {
protected:
    // Mapping the window takes a handler record for each of its 4096
    // pages, more than this fixture's pool holds: the window's handler is
    // called with the page it would be given.
    using Board = PciBoard;
    void StartBoard(const Board& board);
    void TearDown() override;

    // --- configuration space through the ports ---
    static uint32_t ConfigRead(uint32_t bdf, uint32_t offset, uint32_t size = 4)
    {
        return PciConfigRead(bdf, offset, size);
    }
    static void ConfigWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size = 4)
    {
        PciConfigWrite(bdf, offset, value, size);
    }
    // --- and through the memory-mapped window's handler ---
    static uint64_t WindowAddress(uint32_t bdf, uint32_t offset) { return Mon::PCI_WINDOW_BASE + (bdf << 4) + offset; }
    static uint32_t WindowRead(uint32_t bdf, uint32_t offset, uint32_t size = 4);
    static void WindowWrite(uint32_t bdf, uint32_t offset, uint32_t value, uint32_t size = 4);

    static uint32_t In(uint16_t port, uint32_t size = 4) { return PortIn(port, size); }
    static void Out(uint16_t port, uint32_t value, uint32_t size = 4) { PortOut(port, value, size); }

    Saved<Mon::MonParamData> param_{Mon::MonState.Param};
};
