// The VGA's memory side through guest-physical memory: the planar write
// and read modes with their latches behind the trapped window, the plain
// windows of text and chain-4 modes, the dirty-page scan of the
// high-resolution framebuffer, and a seeded random sequence of window
// accesses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>
#include <random>

#include "Core/HostLink/Dpc.h"
#include "Core/Hvt/Hvt.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "video/VgaFixture.h"
#include "Emulation/Video/VideoState.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"

using namespace Mon;

namespace {

class VgaMemory : public VgaMachine {
protected:
    // 640x480 in 16 colours: graphics at 0xA0000, chain 4 off, all planes.
    void Planar()
    {
        OutIndexed(0x3C4, 4, 0x06);
        OutIndexed(0x3C4, 2, 0x0F);
        OutIndexed(0x3CE, 6, 0x05);
        OutIndexed(0x3CE, 8, 0xFF);
    }
    void SetPlanes(uint32_t offset, uint32_t bytes)
    {
        for (uint32_t p = 0; p < VGA_PLANES; p++)
            Plane(p)[offset] = uint8_t(bytes >> (8 * p));
    }
    uint32_t PlanesAt(uint32_t offset)
    {
        uint32_t v = 0;
        for (uint32_t p = 0; p < VGA_PLANES; p++)
            v |= uint32_t(Plane(p)[offset]) << (8 * p);
        return v;
    }
    void Write(uint64_t address, uint8_t v) { ASSERT_NE(PhyMemWrite(address, 1, &v), 0u); }
    uint8_t Read(uint64_t address)
    {
        uint8_t v = 0;
        PhyMemRead(address, 1, &v);
        return v;
    }
};

TEST_F(VgaMemory, WriteModeZeroWithSetResetFillsPlanesByColour)
{
    Planar();
    OutIndexed(0x3CE, 1, 0x0F);
    OutIndexed(0x3CE, 0, 0x05);
    Write(0xA0000, 0x3C);
    EXPECT_EQ(PlanesAt(0), 0x00FF00FFu);
    EXPECT_EQ(S().aDirtyText[0], 1);
    EXPECT_EQ(S().aDirtyText[1], 0);
}

// Each write mode and logical function against latches loaded by a read.
TEST_F(VgaMemory, TheWriteModesCombineTheDataTheLatchesAndTheBitMask)
{
    struct Case {
        const char* what;
        uint8_t mode, function, rotate, enableSetReset, setReset, bitMask;
        uint8_t data;
        uint32_t latches;
        uint32_t expected;
    };
    const Case cases[] = {
        {"mode 0 plain", 0, 0, 0, 0x0, 0x0, 0xFF, 0xA5, 0x11223344, 0xA5A5A5A5},
        {"mode 0 rotated", 0, 0, 4, 0x0, 0x0, 0xFF, 0x1E, 0, 0xE1E1E1E1},
        {"mode 0 set/reset on planes 1 and 2", 0, 0, 0, 0x6, 0x2, 0xFF, 0x81, 0, 0x8100FF81},
        {"mode 0 AND", 0, 1, 0, 0x0, 0x0, 0xFF, 0x0F, 0x11223344, 0x01020304},
        {"mode 0 OR", 0, 2, 0, 0x0, 0x0, 0xFF, 0x0F, 0x11223344, 0x1F2F3F4F},
        {"mode 0 XOR", 0, 3, 0, 0x0, 0x0, 0xFF, 0xFF, 0x11223344, 0xEEDDCCBB},
        {"mode 0 bit mask", 0, 0, 0, 0x0, 0x0, 0xF0, 0xFF, 0x11223344, 0xF1F2F3F4},
        {"mode 1 copies the latches", 1, 3, 0, 0xF, 0xF, 0x0F, 0x00, 0x11223344, 0x11223344},
        {"mode 2 colour", 2, 0, 0, 0x0, 0x0, 0xFF, 0x09, 0, 0xFF0000FF},
        {"mode 2 bit mask", 2, 0, 0, 0x0, 0x0, 0x3C, 0x0F, 0x00000000, 0x3C3C3C3C},
        {"mode 3 data as mask", 3, 0, 0, 0x0, 0xA, 0xFF, 0xF0, 0x0F0F0F0F, 0xFF0FFF0F},
        {"mode 3 bit mask and data", 3, 0, 0, 0x0, 0xF, 0x0F, 0x3C, 0, 0x0C0C0C0C},
    };
    Planar();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetPlanes(0x100, c.latches);
        OutIndexed(0x3CE, 5, c.mode);
        OutIndexed(0x3CE, 3, uint8_t(c.function << 3 | c.rotate));
        OutIndexed(0x3CE, 1, c.enableSetReset);
        OutIndexed(0x3CE, 0, c.setReset);
        OutIndexed(0x3CE, 8, c.bitMask);
        Read(0xA0100);
        EXPECT_EQ(S().uLatches, c.latches);
        Write(0xA0100, c.data);
        EXPECT_EQ(PlanesAt(0x100), c.expected);
    }
}

TEST_F(VgaMemory, ReadModeZeroReturnsTheReadMapAndWriteModeOneCopiesTheLatches)
{
    Planar();
    SetPlanes(0x20, 0x44332211);
    OutIndexed(0x3CE, 4, 2);
    EXPECT_EQ(Read(0xA0020), 0x33);
    EXPECT_EQ(S().uLatches, 0x44332211u);
    OutIndexed(0x3CE, 5, 0x01);
    OutIndexed(0x3C4, 2, 0x0B);   // every plane but 2
    Write(0xA0400, 0);
    EXPECT_EQ(PlanesAt(0x400), 0x44002211u);
}

TEST_F(VgaMemory, ReadModeOneComparesTheCaredForPlanes)
{
    Planar();
    SetPlanes(0x30, 0x0F00FF55);   // plane 0 0x55, 1 0xFF, 2 0x00, 3 0x0F
    OutIndexed(0x3CE, 5, 0x08);
    OutIndexed(0x3CE, 2, 0x01);
    OutIndexed(0x3CE, 7, 0x0F);
    EXPECT_EQ(Read(0xA0030), 0x00) << "plane 1 is 1 wherever plane 0 is";
    OutIndexed(0x3CE, 7, 0x0D);   // plane 1 not cared for
    EXPECT_EQ(Read(0xA0030), 0x50) << "plane 0 set, planes 2 and 3 clear";
    OutIndexed(0x3CE, 7, 0x00);
    EXPECT_EQ(Read(0xA0030), 0xFF);
}

// Text and chain-4 modes leave the window plain memory over the planes;
// the odd graphics map at 0xB8000 writes plane 0; the paravirtual mode
// reads all ones through the trap.
TEST_F(VgaMemory, WindowsByModeAndMemoryMap)
{
    // Text at 0xB8000 (the start-up's map 2 moved to 3): plain memory.
    OutIndexed(0x3CE, 6, 0x0C);
    Write(0xB8002, 'A');
    EXPECT_EQ(Planes()[0x18002], 'A');
    // Chain 4 at 0xA0000: plain memory as well.
    OutIndexed(0x3C4, 4, 0x0E);
    OutIndexed(0x3CE, 6, 0x05);
    Write(0xA1234, 0x77);
    EXPECT_EQ(Planes()[0x1234], 0x77);
    EXPECT_EQ(S().aDirtyText[0x1234 / 64], 0) << "no trap, no mark";
    // Planar graphics at 0xB8000.
    OutIndexed(0x3C4, 4, 0x06);
    OutIndexed(0x3CE, 6, 0x0D);
    Write(0xB8010, 0x5A);
    EXPECT_EQ(Plane(0)[0x10], 0x5A);
    EXPECT_EQ(Read(0xB8010), 0x5A);
    EXPECT_EQ(S().aDirtyText[0], 1);
    // Outside the 32 KB window nothing lands.
    uint8_t b = 0x66;
    VgaPlanarAccess(0xB0000, 1, 1, &b);
    EXPECT_EQ(Plane(0)[0], 0);

    // The paravirtual mode: the trap reads all ones and drops writes.
    Planar();
    S().bVesaMode = 1;
    Plane(0)[0x40] = 0x12;
    EXPECT_EQ(Read(0xA0040), 0xFF);
    Write(0xA0040, 0x34);
    EXPECT_EQ(Plane(0)[0x40], 0x12);
}

std::vector<std::array<uint32_t, 3>> g_collected;
uint32_t g_collectResult;

uint32_t RecordCollect(uint32_t firstPage, uint32_t firstBit, uint32_t count)
{
    g_collected.push_back({firstPage, firstBit, count});
    return g_collectResult;
}

const NESTED_PAGING_HOOKS kRecordingHooks = {nullptr, nullptr, RecordCollect, nullptr, nullptr};

class VgaScan : public VgaMemory {
protected:
    void SetUp() override
    {
        VgaMemory::SetUp();
        g_collected.clear();
        g_collectResult = 0;
        S().bVesaMode = 1;
        S().uLineBytes = 4096;
        S().uModeLines = 4;
    }
    Saved<const NESTED_PAGING_HOOKS*> hooks_{NestedPagingHooks};
    Saved<uint32_t> nested_{const_cast<uint32_t&>(NestedPagingVcpuMask)};
};

// Under nested paging the framebuffer's pages are asked of the hook; a
// change halves the next period; in banked mode only the bank's part of
// the range is asked, through the window pages.
TEST_F(VgaScan, NestedPagingCollectsThroughTheHook)
{
    NestedPagingHooks = &kRecordingHooks;
    NestedPagingVcpuMask = (1u << MonState.SmpData.uVcpuCount) - 1;
    g_VideoState.uiLFBMemory = 0xE0000000;
    S().uDisplayStart = 0x3000;
    VgaScanTimerCallback(0);
    ASSERT_EQ(g_collected.size(), 1u);
    EXPECT_EQ(g_collected[0], (std::array<uint32_t, 3>{0xE0003, 3, 4}));
    EXPECT_EQ(g_VideoScanTimer.uPeriod, g_VideoState.uScanPeriod);

    g_collected.clear();
    g_collectResult = 1;
    S().bBanked = 1;
    S().uBank = 5;
    VgaScanTimerCallback(0);
    ASSERT_EQ(g_collected.size(), 1u);
    EXPECT_EQ(g_collected[0], (std::array<uint32_t, 3>{0xA0, 5, 2})) << "pages 5 and 6 of 3 to 6";
    EXPECT_EQ(g_VideoScanTimer.uPeriod, g_VideoState.uScanPeriod / 2);
    RTimerStop(&g_VideoScanTimer);
}

// Regions and the display image past the 64 K-entry table of page-table
// locations read no entry beyond it (the entries after it hold offsets
// that lead nowhere), and past the dirty bitmap ask nothing.
TEST_F(VgaScan, ARangeBeyondTheTablesIsClamped)
{
    MonVideoState& v = g_VideoState;
    for (uint32_t i = 0; i < 16; i++)
        v.aVesaBarPages[i] = 0x7FFFF000;
    S().uDisplayStart = 0xFFF0u * PAGE_SIZE;
    S().uModeLines = 64;
    auto* region = reinterpret_cast<VgaRegion*>(S().aRegions + 3 * VGA_REGION_BYTES);
    *region = {0xFFFF, 0xFFFF, 0xFFFFF000};
    VgaScanTimerCallback(0);
    EXPECT_EQ(g_VideoScanTimer.uPeriod, v.uScanPeriod);

    NestedPagingHooks = &kRecordingHooks;
    NestedPagingVcpuMask = 1;
    v.uiLFBMemory = 0xE0000000;
    S().uDisplayStart = 0x3FFF0000;
    VgaScanTimerCallback(0);
    ASSERT_EQ(g_collected.size(), 1u) << "the region past the bitmap asks nothing";
    EXPECT_EQ(g_collected[0], (std::array<uint32_t, 3>{0xE0000 + 0x3FFF0, 0x3FFF0, 0x10}));
    RTimerStop(&g_VideoScanTimer);
}

// Any sequence of register changes and window accesses of every size,
// through guest-physical memory, stays inside the planes and the state.
TEST_F(VgaMemory, ASeededRandomSequenceOverTheWindowRunsClean)
{
    std::mt19937 rng(1215);
    const uint16_t indexPorts[] = {0x3C4, 0x3CE};
    for (int n = 0; n < 40000; n++) {
        const uint32_t r = rng() % 8;
        if (r == 0) {
            const uint16_t port = indexPorts[rng() % 2];
            OutIndexed(port, uint8_t(rng() % 9), rng() & 0xFF);
        } else {
            const uint64_t address = 0x9F000 + rng() % 0x22000;
            const uint32_t size = 1u << (rng() % 4);
            uint64_t data = (uint64_t(rng()) << 32) | rng();
            if (r < 5)
                PhyMemWrite(address, size, &data);
            else
                PhyMemRead(address, size, &data);
        }
        DpcRecord& dpc = g_VideoState.ModeSwitchDpc;
        if (DpcIsQueued(&dpc)) {
            DpcInitQueues();
            DpcInit(&dpc, VgaModeSwitchDpc, 0);
            VgaModeSwitchDpc(0);
        }
    }
    SUCCEED();
}

} // namespace
