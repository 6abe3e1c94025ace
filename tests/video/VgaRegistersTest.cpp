// The VGA register file through the port table: reset values, the I/O
// address mode, the DAC, the attribute flip-flop, the retrace beam, the
// paravirtual mode list and switch, guest-chosen indices that stay inside
// their arrays, and a seeded random sequence over every port.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Core/HostLink/Dpc.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Mmio.h"
#include "support/LogCapture.h"
#include "video/VgaFixture.h"
#include "Emulation/Video/VideoState.h"
#include "Emulation/Mainboard/CmosState.h"

using namespace Mon;

namespace {

using VgaRegisters = VgaMachine;

bool WindowTrapped(uint32_t page)
{
    return MmioOwnerOf((uint64_t)page * PAGE_SIZE) != nullptr;
}

TEST_F(VgaRegisters, StartUpLeavesColourIoAndTheResetValues)
{
    EXPECT_EQ(In(0x3CC), 0xC3u);
    EXPECT_EQ(InIndexed(0x3C4, 4), 0x06u);
    EXPECT_EQ(S().cColorPlaneEnable, 0x0F);
    EXPECT_EQ(S().cMemoryMap, 2);
    EXPECT_EQ(In(0x3C0), 0x20u) << "palette address source set, index 0";
    EXPECT_EQ(g_VideoState.uScanPeriod, 1000000u / VGA_DEFAULT_REFRESH_RATE);
    EXPECT_EQ(g_CmosState.aRegisters[CMOS_EQUIPMENT] & 0x30, 0);
}

// Byte accesses to the block of the other address mode fail (all ones);
// wider accesses split into bytes, except at the sequencer's data port.
TEST_F(VgaRegisters, TheIoAddressModeChoosesTheCrtcBlock)
{
    OutIndexed(0x3D4, 0x0C, 0x12);
    EXPECT_EQ(In(0x3B5), 0xFFu);
    EXPECT_EQ(InIndexed(0x3D4, 0x0C), 0x12u);
    EXPECT_EQ(In(0x3D4, 2), 0x120Cu) << "index then data";

    Out(0x3C2, 0xC2);   // monochrome addresses
    EXPECT_EQ(In(0x3D5), 0xFFu);
    EXPECT_EQ(InIndexed(0x3B4, 0x0C), 0x12u);
    EXPECT_EQ(In(0x3B4), 0u) << "the monochrome index reads 0";
}

TEST_F(VgaRegisters, TheDacStoresShiftedComponentsAndReadsThemBack)
{
    Out(0x3C8, 5);
    for (uint32_t v : {0x3F, 0x00, 0x20})
        Out(0x3C9, v);
    EXPECT_EQ(S().aDac[5].cRed, 0xFC);
    EXPECT_EQ(S().aDac[5].cGreen, 0x00);
    EXPECT_EQ(S().aDac[5].cBlue, 0x80);
    EXPECT_EQ(S().cDacWriteIndex, 6) << "the index advances after blue";
    EXPECT_EQ(S().bDisplayChanged, 1u);

    Out(0x3C7, 5);
    EXPECT_EQ(In(0x3C9), 0x3Fu);
    EXPECT_EQ(In(0x3C9), 0x00u);
    EXPECT_EQ(In(0x3C9), 0x20u);
    EXPECT_EQ(S().cDacReadIndex, 6);

    // Index 255 wraps to 0.
    Out(0x3C8, 255);
    for (int i = 0; i < 3; i++)
        Out(0x3C9, 1);
    EXPECT_EQ(S().cDacWriteIndex, 0);
}

TEST_F(VgaRegisters, TheAttributeFlipFlopAlternatesAndTheStatusReadResetsIt)
{
    In(0x3DA);
    Out(0x3C0, 0x03);
    Out(0x3C0, 0x3A);
    EXPECT_EQ(S().aAttrPalette[3], 0x3A);
    EXPECT_EQ(S().bAttrPas, 0u);
    Out(0x3C0, 0x12);   // index: colour plane enable
    In(0x3DA);          // back to the index state
    Out(0x3C0, 0x12);
    Out(0x3C0, 0xFF);
    EXPECT_EQ(S().cColorPlaneEnable, 0x0F);
    Out(0x3C0, 0x30);   // index 0x10 with the palette address source
    Out(0x3C0, 0x41);
    EXPECT_EQ(S().bAttr8BitColor, 1u);
    EXPECT_EQ(S().bAttrGraphics, 1u);
    Out(0x3C0, 0x30);
    EXPECT_EQ(In(0x3C1), 0x41u);
}

TEST_F(VgaRegisters, SeventyStatusReadsSeeTheRetraceElevenTimes)
{
    uint32_t retrace = 0;
    for (int i = 0; i < 70; i++)
        retrace += In(0x3DA) == 9;
    EXPECT_EQ(retrace, 11u);
}

TEST_F(VgaRegisters, GraphicsAndSequencerFieldsReadAsWritten)
{
    struct Case {
        uint16_t port;
        uint8_t index;
        uint8_t written;
        uint8_t read;
    };
    const Case cases[] = {
        {0x3CE, 0, 0xF5, 0x05}, {0x3CE, 1, 0x1F, 0x0F}, {0x3CE, 2, 0x0A, 0x0A}, {0x3CE, 3, 0xFF, 0x1F},
        {0x3CE, 4, 0x03, 0x03}, {0x3CE, 5, 0x7B, 0x7B}, {0x3CE, 7, 0x3C, 0x0C}, {0x3CE, 8, 0x5A, 0x5A},
        {0x3CE, 9, 0x00, 0xFF}, {0x3C4, 1, 0xFF, 0x3F}, {0x3C4, 2, 0x1A, 0x0A}, {0x3C4, 3, 0x05, 0x05},
        {0x3C4, 0, 0x03, 0x03}, {0x3C4, 0x55, 0x12, 0x00},
    };
    for (const Case& c : cases) {
        OutIndexed(c.port, c.index, c.written);
        EXPECT_EQ(InIndexed(c.port, c.index), c.read) << std::hex << c.port << " index " << int(c.index);
    }
    EXPECT_EQ(S().uSetResetMask, 0x00FF00FFu);
    EXPECT_EQ(S().uBitMask, 0x5A5A5A5Au);
    EXPECT_EQ(S().bPlaneEnable[1] + S().bPlaneEnable[3], 2u);
}

// Leaving sequencer reset, a new character map or the read map leaving
// plane 2 may change the font.
TEST_F(VgaRegisters, FontChangesAreMarked)
{
    struct Case {
        uint16_t port;
        uint8_t index;
        uint8_t first, second;
        uint32_t changed;
    };
    const Case cases[] = {
        {0x3C4, 0, 0x03, 0x02, 1}, {0x3C4, 0, 0x02, 0x03, 0}, {0x3CE, 4, 0x02, 0x00, 1}, {0x3CE, 4, 0x01, 0x00, 0},
    };
    for (const Case& c : cases) {
        OutIndexed(c.port, c.index, c.first);
        S().bFontChanged = 0;
        OutIndexed(c.port, c.index, c.second);
        EXPECT_EQ(S().bFontChanged, c.changed) << std::hex << c.port << " index " << int(c.index);
    }
}

// Guest-chosen indices beyond an array read the register's absent value
// and change nothing around it; a step counter the host corrupted is put
// back instead of indexing past a palette entry.
TEST_F(VgaRegisters, IndicesStayInsideTheirArrays)
{
    S().cPad5 = 0x77;
    S().bAttrFlipFlop = 0;
    Out(0x3D4, 25);
    EXPECT_EQ(In(0x3D5), 0xFFu);
    Out(0x3D5, 0x55);
    EXPECT_EQ(S().cPad5, 0x77);
    Out(0x3D4, 0xFF);
    EXPECT_EQ(In(0x3D5), 0xFFu);

    LogCapture log;
    Out(0x3C2, 0xC2);   // monochrome addresses
    Out(0x3B4, 30);
    EXPECT_TRUE(log.Contains("PANIC@104.2(30)"));
    Out(0x3C2, 0xC3);

    S().uAttrIndex = 0xFFFFFFFF;
    EXPECT_EQ(In(0x3C1), 0xFFu);

    S().cDacReadStep = 7;
    EXPECT_EQ(In(0x3C9), 0u);
    EXPECT_TRUE(log.Contains("PANIC@104.1(0x7)"));
    EXPECT_EQ(S().cDacReadStep, 0);
    S().cDacWriteStep = 9;
    const VgaDacEntry before = S().aDac[S().cDacWriteIndex];
    Out(0x3C9, 0x3F);
    EXPECT_TRUE(log.Contains("PANIC@104.3(0x9)"));
    EXPECT_EQ(std::memcmp(&before, &S().aDac[S().cDacWriteIndex], sizeof before), 0);
}

TEST_F(VgaRegisters, TheModeListIsWalkedThroughIndexA1)
{
    const VgaMode modes[] = {{0x101, 640, 480, 8, 640, 0}, {0x111, 800, 600, 16, 1600, 0}, {0x112, 1024, 768, 32, 4096, 0}};
    std::memcpy(S().aModes, modes, sizeof modes);
    OutIndexed(0x3C4, 0xA1, 0);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; i++)
        ids.push_back(In(0x3C5, 2));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x101, 0x111, 0x112, 0}));

    // A selected id reads its entry's parameters, the index walking on.
    OutIndexed(0x3C4, 0xA8, 0x111, 2);
    const uint32_t expected[] = {0x111, 16, 800, 600, 1600, 60, 0};
    for (uint32_t want : expected)
        EXPECT_EQ(In(0x3C5, 2), want);
    EXPECT_EQ(S().cSeqIndex, 0xAF);

    // A missing id reads 0.
    OutIndexed(0x3C4, 0xA8, 0x999, 2);
    Out(0x3C4, 0xAA);
    EXPECT_EQ(In(0x3C5, 2), 0u);
}

TEST_F(VgaRegisters, TheParametersAndTheSwitchGoThroughTheSequencer)
{
    // Each parameter write walks the index on to the next.
    OutIndexed(0x3C4, 0xA9, 32);
    Out(0x3C5, 1280, 2);
    Out(0x3C5, 1024, 4);
    Out(0x3C5, 5120, 2);
    EXPECT_EQ(S().cModeDepth, 32);
    EXPECT_EQ(S().uModeWidth, 1280);
    EXPECT_EQ(S().uModeLines, 1024);
    EXPECT_EQ(S().uLineBytes, 5120);
    EXPECT_EQ(S().cSeqIndex, 0xAD);
    Out(0x3C5, 0);
    Out(0x3C5, 0x1, 4);   // switch into the linear mode
    EXPECT_EQ(S().bVesaMode, 1u);
    EXPECT_EQ(S().bBanked, 0u);
    EXPECT_EQ(switches_, std::vector<uint32_t>{1});
    EXPECT_TRUE(DpcIsQueued(&g_VideoState.ModeSwitchDpc));
    Out(0x3C5, 0x4000, 4);
    EXPECT_EQ(S().uDisplayStart, 0x4000u);
    Out(0x3C4, 0xAE);
    EXPECT_EQ(In(0x3C5), 1u);
    EXPECT_EQ(InIndexed(0x3CE, 6), 0x05u) << "graphics, 0xA0000, in the paravirtual mode";

    // A standard-mode attribute write leaves the mode; the switch word
    // without bit 0 is sent as 0.
    In(0x3DA);
    Out(0x3C0, 0x10);
    Out(0x3C0, 0x01);
    EXPECT_EQ(S().bVesaMode, 0u);
    EXPECT_EQ(switches_, (std::vector<uint32_t>{1, 0}));
}

// A banked switch makes the window a 64 KB bank onto video memory, moved
// by index 0xA4 within video memory only.
TEST_F(VgaRegisters, TheBankWindowShowsVideoMemory)
{
    EXPECT_EQ(InIndexed(0x3C4, 0xA0), 0u) << "video memory in MB: under one";
    OutIndexed(0x3C4, 0xAE, 0x5, 4);
    EXPECT_EQ(S().bBanked, 1u);
    DpcRecord& dpc = g_VideoState.ModeSwitchDpc;
    ASSERT_TRUE(DpcIsQueued(&dpc));
    DpcInitQueues();
    DpcInit(&dpc, VgaModeSwitchDpc, 0);
    VgaModeSwitchDpc(0);

    OutIndexed(0x3C4, 0xA4, 2, 4);
    EXPECT_EQ(S().uBank, 2u);
    OutIndexed(0x3C4, 0xA4, kVideoPages - VGA_BANK_PAGES + 1, 4);
    EXPECT_EQ(S().uBank, 2u) << "past the end of video memory";
    const uint8_t byte = 0x5C;
    ASSERT_NE(PhyMemWrite(0xA1000, 1, &byte), 0u);
    uint8_t* page = HostBytes(PhyMemRamPages() + 3);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page[0], 0x5C) << "window page 1 is video page 3";
}

// Planar graphics modes trap the window of the memory map; text modes,
// chain 4 and the paravirtual mode leave it plain memory.
TEST_F(VgaRegisters, TheWindowIsTrappedInPlanarGraphicsModesOnly)
{
    EXPECT_FALSE(WindowTrapped(0xA0));
    OutIndexed(0x3CE, 6, 0x05);   // graphics at 0xA0000
    EXPECT_TRUE(WindowTrapped(0xA0));
    EXPECT_TRUE(WindowTrapped(0xAF));
    EXPECT_FALSE(WindowTrapped(0xB0));
    OutIndexed(0x3C4, 4, 0x0E);   // chain 4
    EXPECT_FALSE(WindowTrapped(0xA0));
    OutIndexed(0x3C4, 4, 0x06);
    EXPECT_TRUE(WindowTrapped(0xA0));
    OutIndexed(0x3CE, 6, 0x0D);   // graphics at 0xB8000
    EXPECT_FALSE(WindowTrapped(0xA0));
    EXPECT_TRUE(WindowTrapped(0xB8));
    EXPECT_TRUE(WindowTrapped(0xBF));
    OutIndexed(0x3CE, 6, 0x0C);   // text at 0xB8000
    EXPECT_FALSE(WindowTrapped(0xB8));
}

// Any sequence of accesses to every port, of every width, with the host's
// mode list filled, stays inside the monitor's and the host's memory, with
// video memory for banks and without (a banked switch then keeps the
// window memory instead of mapping a bank that is not there).
class VgaRandom : public VgaRegisters {
protected:
    void RunSequence(uint32_t seed)
    {
        const uint16_t ports[] = {0x3B4, 0x3B5, 0x3BA, 0x3C0, 0x3C1, 0x3C2, 0x3C3, 0x3C4, 0x3C5, 0x3C6, 0x3C7,
                                  0x3C8, 0x3C9, 0x3CA, 0x3CB, 0x3CC, 0x3CD, 0x3CE, 0x3CF, 0x3D4, 0x3D5, 0x3DA};
        for (uint32_t i = 0; i < VGA_MODES; i++)
            S().aModes[i] = {uint16_t(i + 1), 640, 480, 8, 640, 0};
        std::mt19937 rng(seed);
        for (int n = 0; n < 200000; n++) {
            const uint16_t port = ports[rng() % (sizeof ports / sizeof ports[0])];
            const uint32_t size = 1u << (rng() % 3);
            // Indices are drawn mostly from the registers that exist.
            uint32_t value = rng();
            if (rng() % 2)
                value &= 0xFF;
            if ((port == 0x3C4 || port == 0x3CE || port == 0x3D4 || port == 0x3B4) && rng() % 4)
                value = rng() % 4 ? value % 26 : 0xA0 + value % 16;
            if (rng() % 2)
                In(port, size);
            else
                Out(port, value, size);
            // The mode switch's re-mapping, as the blocking queue would run it.
            DpcRecord& dpc = g_VideoState.ModeSwitchDpc;
            if (DpcIsQueued(&dpc)) {
                DpcInitQueues();
                DpcInit(&dpc, VgaModeSwitchDpc, 0);
                VgaModeSwitchDpc(0);
            }
        }
    }
};

class VgaRandomWithoutVideoMemory : public VgaRandom {
protected:
    VgaRandomWithoutVideoMemory() { videoPages_ = 0; }
};

TEST_F(VgaRandom, ASeededRandomSequenceOverEveryPortRunsClean)
{
    RunSequence(20261215);
    SUCCEED();
}

TEST_F(VgaRandomWithoutVideoMemory, ASeededRandomSequenceOverEveryPortRunsClean)
{
    RunSequence(1215);
    EXPECT_EQ(S().bBanked, 0u) << "no bank without video memory";
}

} // namespace
