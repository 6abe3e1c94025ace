// The bus-scan guest program (tests/guest/PciScan.s) on both chipsets, run
// by emulation alone: it enumerates buses 0-3 through 0xCF8/0xCFC and
// through the configuration window with plain guest loads, sizes and moves
// the virtio function's I/O and MSI-X BARs, takes MSI-X messages through
// mask, pending bits and unmask, and MSI from the root port. The test plays
// the halted processor and, at the program's cue, the signalling device.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonitorMisc.h"
#include "Emulation/Cpu-64/Emulate.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "mainboard/PciTestDevice.h"
#include "support/DebugPort.h"
#include "virtio/VirtioMachine.h"

extern "C" const uint8_t GuestPciScan[], GuestPciScanEnd[];

using namespace Mon;

namespace {

using Stream = std::vector<std::pair<uint32_t, uint32_t>>;

struct Function {
    uint32_t bdf, ids, linePin;
};

class PciScanGuest : public VirtioMachine, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        board_.chipset = GetParam();
        board_.window = 1;
        // The window's 4096 pages take a handler record each.
        poolPages_ = 1024;
        VirtioMachine::SetUp();
        StartAtResetVector(GuestPciScan, GuestPciScanEnd, 0x7000);
        DebugPort::Claim();
        // A function with MSI: one 32-bit message.
        ASSERT_TRUE(msiDevice_.Register(PciBdf(0, 8, 0)));
        const uint16_t control = 0;
        pci_add_msi_cap(msiDevice_.dev, 0x50, &control);
    }

    Stream Run(const std::map<uint32_t, std::function<void()>>& cues)
    {
        Stream stream;
        RunProgram(400000, [&](uint32_t step, uint32_t ebx) {
            stream.push_back({step, ebx});
            auto cue = cues.find(step);
            if (cue != cues.end())
                cue->second();
        });
        return stream;
    }

    static Stream Scan(const std::vector<Function>& functions, uint32_t step)
    {
        Stream s;
        for (const Function& f : functions) {
            s.push_back({step, f.bdf});
            s.push_back({step + 1, f.ids});
            s.push_back({step + 2, f.linePin});
        }
        return s;
    }

    TestPciDevice msiDevice_;
};

TEST_P(PciScanGuest, ScansMovesBarsAndTakesMessages)
{
    const bool i965 = GetParam() == 965;
    const Function msi = {PciBdf(0, 8, 0), 0x56781234, 0};
    const Function virtio = {TestVirtioDevice::kBdf, 0x10091AF4, 0x0105};      // INTA, IRQ 5
    const std::vector<Function> functions =
        i965 ? std::vector<Function>{{PciBdf(0, 0, 0), 0x29A08086, 0},
                                     {PciBdf(0, 1, 0), 0x29818086, 0},
                                     msi,
                                     virtio,
                                     {PciBdf(0, 10, 0), 0x00221011, 0x0100},     // INTA, not routed
                                     {PciBdf(0, 30, 0), 0x244E8086, 0},
                                     {PciBdf(0, 31, 0), 0x28108086, 0}}
             : std::vector<Function>{{PciBdf(0, 0, 0), 0x11308086, 0},
                                     {PciBdf(0, 1, 0), 0x11318086, 0},
                                     msi,
                                     virtio,
                                     {PciBdf(0, 30, 0), 0x244E8086, 0},
                                     {PciBdf(0, 31, 0), 0x24408086, 0}};
    const std::map<uint32_t, std::function<void()>> cues = {
        {0x40, [&] { PciVirtIONotifyConfig(&device_.vdev); }},
        {0x45, [&] { PciVirtIONotifyConfig(&device_.vdev); }},
        {0x51, [&] { pci_send_msi(msiDevice_.dev, 0); }},
    };

    Stream expected = Scan(functions, 0x10);
    const Stream window = Scan(functions, 0x20);
    expected.insert(expected.end(), window.begin(), window.end());
    const Stream rest = {
        {0x23, i965 ? 0x14010002u : 0u},          // extended space, through the window only
        {0x30, 0xFFFFFFE1},                       // BAR 0 sized: 32 ports
        {0x31, TestVirtioDevice::kQueueSize},     // the registers at 0xD000
        {0x32, 0xFFFF},                           // moved away: unbound
        {0x33, TestVirtioDevice::kQueueSize},     // bound at 0xE000
        {0x34, 0x1234},                           // the MSI-X page at 0xFEB00000
        {0x35, 0xFFFFFFFF},                       // moved away: nothing there
        {0x36, 0x1234},                           // the same page at 0xFEA00000
        {0x40, 0x1234},                           // cue only (EBX as step 0x36 left it)
        {0x41, 1},                                // masked: pending
        {0x42, 0},                                // and not delivered
        {0x43, 1},                                // unmasked: delivered once
        {0x44, 0},                                // pending bit gone
        {0x45, 0},                                // cue only
        {0x46, 1},                                // function mask: pending
        {0x47, 2},                                // cleared: delivered
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    const Stream message = {{0x50, 0x50}, {0x51, 0x00010005}, {0x52, 1}};      // enabled, delivered
    expected.insert(expected.end(), message.begin(), message.end());
    const Stream seen = Run(cues);
    const size_t scanned = 6 * functions.size();
    ASSERT_GE(seen.size(), scanned);
    EXPECT_EQ(Stream(seen.begin(), seen.begin() + scanned), Stream(expected.begin(), expected.begin() + scanned));
    EXPECT_EQ(Stream(seen.begin() + scanned, seen.end()), Stream(expected.begin() + scanned, expected.end()));
    EXPECT_TRUE(AtHlt());
}

INSTANTIATE_TEST_SUITE_P(BothChipsets, PciScanGuest, ::testing::Values(965u, 815u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Appended: GCC 12 sees an overlapping copy in
                             // "i" + std::string (-Wrestrict).
                             return std::string("i").append(std::to_string(info.param));
                         });

} // namespace
