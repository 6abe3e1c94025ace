// A PCI function for tests: it records its hooks' calls, answers BAR sizes
// from a table, and moves its I/O ports (BAR 4) and its MMIO page (BAR 0)
// with the registry's helpers when the decode or a BAR changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/Pci/Pci.h"

struct TestPciDevice {
    static constexpr uint32_t kPorts = 16;
    static constexpr uint32_t kMmioRangeType = 40;
    static constexpr uint16_t kMmioOwnerKey = 0x30;

    // Registers at bdf with INTA when pin is set; the BARs: 0 memory of
    // 0x1000 bytes, 1 memory of size 0, 2 I/O of 32 bytes, 3 I/O of size 0,
    // 4 I/O of 16 bytes (the moved ports), 5 no BAR, ROM 0xC000 bytes.
    bool Register(uint32_t bdf, uint32_t pin = 0, bool hooks = true);

    Mon::PCIDevice_t* dev = nullptr;
    Mon::DevIrqInfo irq{};
    // "event:enabled" for each ResourceChanged, "write:offset:size" for each
    // ConfigWrite.
    std::vector<std::string> calls;
    bool mapMmio = true;        // BAR 0 is the function's own page
    uint32_t ioBase = 0;
    uint64_t mmioBase = 0;
    Mon::PhyPageInfo pageInfo{};
    uint32_t portAccesses = 0;
    uint32_t mmioAccesses = 0;
};
