// The LPC bridge of both chipsets: its configuration image, the power-
// management base it hands on, the PIRQ registers that tell the functions
// their line, and the root-complex window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/Vcpu/ExceptionEngine.h"
#include "Emulation/Mainboard/Pci/LpcBridge.h"
#include "Emulation/Mmio.h"
#include "mainboard/PciFixture.h"
#include "Emulation/Mainboard/Power/PowerManState.h"
#include "Emulation/Mainboard/Pci/LpcBridgeState.h"

using namespace Mon;

namespace {

constexpr uint32_t kLpc = PciBdf(0, 0x1F, 0);

// Functions on INTA and INTB that record the configuration writes their
// hook receives.
std::vector<std::pair<uint32_t, uint32_t>> g_hookWrites;
u32 RecordingWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    g_hookWrites.push_back({dev->Address, offset});
    return 0;
}
constexpr PciDeviceOps RECORDING_OPS = {nullptr, RecordingWrite, nullptr, nullptr};

class LpcBridge : public PciFixture {
protected:
    void StartWithFunctions(uint32_t chipset)
    {
        Board b;
        b.chipset = chipset;
        StartBoard(b);
        g_hookWrites.clear();
        for (uint32_t pin = 1; pin <= 2; pin++) {
            PCIDevice_t* dev = PCIeDeviceOn(&RECORDING_OPS, PciBdf(0, 0x10 + pin, 0), 0, nullptr);
            ASSERT_NE(dev, nullptr);
            dev->ConfSpace[PCI_INTERRUPT_PIN] = (uint8_t)pin;
            dev->ConfSpace[PCI_INTERRUPT_LINE] = 0xFF;
        }
    }
    static uint8_t Line(uint32_t pin) { return PciFindDevice(PciBdf(0, 0x10 + pin, 0))->ConfSpace[PCI_INTERRUPT_LINE]; }
    Saved<PowerManState> pm_{g_PowerManState};
};

struct ImageCase {
    uint32_t chipset, ids, classRev, command, pmbase, acpiCntl;
};

class LpcBridgeImage : public LpcBridge, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(LpcBridgeImage, HoldsItsIdentityAndHandsOnThePmBase)
{
    const ImageCase& c = GetParam();
    StartWithFunctions(c.chipset);
    EXPECT_EQ(ConfigRead(kLpc, 0x00), c.ids);
    EXPECT_EQ(ConfigRead(kLpc, 0x08), c.classRev);
    EXPECT_EQ(ConfigRead(kLpc, 0x0C) >> 16 & 0xFF, 0x80u) << "multi-function header";
    EXPECT_EQ(ConfigRead(kLpc, 0x04), c.command);
    EXPECT_EQ(ConfigRead(kLpc, 0x40), c.pmbase);
    EXPECT_EQ(ConfigRead(kLpc, 0x44, 1), c.acpiCntl);
    ConfigWrite(kLpc, 0x40, 0x0000ABCD);
    EXPECT_EQ(ConfigRead(kLpc, 0x40), 0x0000AB81u) << "masked with 0xFF80, bit 0 set";
    EXPECT_EQ(g_PowerManState.uiACPIBase, 0xAB80u);
    ConfigWrite(kLpc, 0x00, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kLpc, 0x00), c.ids) << "read-only";
}

INSTANTIATE_TEST_SUITE_P(BothClasses, LpcBridgeImage,
                         ::testing::Values(ImageCase{965, 0x28108086, 0x06010002, 0x02100007, 0x00004001, 0x80},
                                           ImageCase{815, 0x24408086, 0x06010005, 0x0280000F, 0x00004001, 0x10}));

TEST_F(LpcBridge, The965PirqRegistersInformTheFunctionsOfTheirPin)
{
    StartWithFunctions(965);
    ConfigWrite(kLpc, 0x60, 0x0B, 1);
    EXPECT_EQ(Line(1), 11);
    EXPECT_EQ(Line(2), 0xFF);
    ASSERT_EQ(g_hookWrites.size(), 1u);
    EXPECT_EQ(g_hookWrites[0].second, (uint32_t)PCI_INTERRUPT_LINE);
    ConfigWrite(kLpc, 0x61, 0x80, 1);
    EXPECT_EQ(Line(2), 0xFF) << "0x80 routes nothing";
    EXPECT_EQ(ConfigRead(kLpc, 0x61, 1), 0x80u);
    ConfigWrite(kLpc, 0x60, 0x0A0A0A0A);
    EXPECT_EQ(Line(1), 10);
    EXPECT_EQ(Line(2), 0xFF) << "a dword write counts for its first pin only";

    ConfigWrite(kLpc, 0xF0, 0xFED1C001);
    EXPECT_EQ(ConfigRead(kLpc, 0xF0), 0u);
    EXPECT_EQ(g_LpcState.LpcRcrbMappedBase, 0u) << "the window stays unmapped";
}

TEST_F(LpcBridge, The815PirqRegistersHonourTheirDisableBit)
{
    StartWithFunctions(815);
    ConfigWrite(kLpc, 0x61, 0x8B, 1);
    EXPECT_EQ(ConfigRead(kLpc, 0x61, 1), 0x8Bu);
    EXPECT_EQ(Line(2), 0xFF);
    ConfigWrite(kLpc, 0x61, 0x0A, 1);
    EXPECT_EQ(Line(2), 10);
    EXPECT_EQ(Line(1), 0xFF);
    ConfigWrite(kLpc, 0x58, 0xFFFFFFFF);
    EXPECT_EQ(ConfigRead(kLpc, 0x58), 0x0000FF81u) << "GPIO base";
}

// The window's registers take aligned dwords; the dispatcher answers a
// narrower or unaligned read from the dwords around it and drops a narrower
// write.
TEST_F(LpcBridge, TheRootComplexWindowServesDwordsThroughItsMask)
{
    StartWithFunctions(965);
    LpcState& lpc = g_LpcState;
    lpc.MSK[2] = 0xFFFF0000;
    lpc.RCR[2] = 0x12340000;
    lpc.RCR[3] = 0xCAFEF00D;
    PCIDevice_t* dev = PciFindDevice(kLpc);
    ASSERT_NE(dev, nullptr);
    PciConfSet(dev, 0xF0, 0xFED1C001, 4);
    LpcBridgeResourceChanged(dev, PCI_EVENT_MEMORY, 1);
    ASSERT_EQ(lpc.LpcRcrbMappedBase, 0xFED1C000u);
    constexpr uint64_t kBase = 0xFED1C000;

    PhysWrite(kBase + 8, 0x55, 1);
    EXPECT_EQ(lpc.RCR[2], 0x12340000u) << "a byte write is dropped";
    PhysWrite(kBase + 8, 0xFFFFFFFF);
    EXPECT_EQ(lpc.RCR[2], 0x1234FFFFu) << "through the read-only mask";
    EXPECT_EQ(PhysRead(kBase + 8), 0x1234FFFFu);
    EXPECT_EQ(PhysRead(kBase + 10, 2), 0x1234u) << "a word from its dword";
    EXPECT_EQ(PhysRead(kBase + 9), 0x0D1234FFu) << "an unaligned dword from both dwords";
    uint64_t wide = 0;
    PhyMemRead(kBase + 8, 8, &wide);
    EXPECT_EQ(wide, 0xCAFEF00D1234FFFFull) << "a qword as two dwords";

    PciConfSet(dev, 0xF0, 0, 4);
    LpcBridgeResourceChanged(dev, PCI_EVENT_MEMORY, 1);
    EXPECT_EQ(lpc.LpcRcrbMappedBase, 0u);
    EXPECT_EQ(MmioOwnerOf(kBase + 8), nullptr) << "the claim went with the window";
    std::memset(&lpc, 0, sizeof lpc);
}

} // namespace
