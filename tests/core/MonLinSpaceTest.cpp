#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Diag/Log.h"
#include "Core/MonLinSpace.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Pool/Dmm.h"
#include "Hw.h"
#include "Core/Pool/Lookaside.h"
#include "support/BufferHost.h"
#include "support/LogCapture.h"
#include "support/MonFormat.h"
#include "support/Saved.h"
#include "support/SmpFixture.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

// The layout at open over an empty registry, from a clean slate of the
// settings and the open request's values.
class LayoutT : public ::testing::Test {
protected:
    void SetUp() override
    {
        MonState.SmpData.uVcpuCount = 1;
        MonState.Param = {};
        MonState.Param.bReEnable = 1;
        MonState.Param.iOsType = 0xB05;
        g_SystemFlags = {};
        MonState.Param.uMonBase = 0x7F0000000000;
        MonState.Param.uMonAreaPages = 1000;
        MonState.Param.uMmShAddr = MonState.Param.uMonBase + 1000 * PAGE_SIZE;
    }
    void Settings(const char* text) { SystemFlagsSet(text, (u32)std::strlen(text)); }
    i32 Layout()
    {
        LogCapture cap;
        i32 r = InitMonitorStructure();
        log_ = cap.Text();
        return r;
    }

    Saved<MonSmpData> smp_{MonState.SmpData};
    Saved<MonParamData> param_{MonState.Param};
    Saved<SystemFlagsStore> flags_{g_SystemFlags};
    Saved<MonLayoutRecord> layout_{MonLayout};
    Saved<MonBufPointers> pointers_{g_MonBufPtrs};
    Saved<HypmonData*> hypmon_{MonState.pHypmonData};
    TestHost::BufferRegistry registry_;
    std::string log_;
};

TEST_F(LayoutT, ImageAndSharedAreaChecks)
{
    EXPECT_EQ(Layout(), 0);
    MonParamData& p = MonState.Param;
    p.uMonAreaPages = 9000;
    p.uMmShAddr = p.uMonBase + 9000 * PAGE_SIZE;
    EXPECT_EQ(Layout(), 0) << "9000 pages, shared area right behind the image";

    p.uMmShAddr--;
    EXPECT_EQ(Layout(), -1);
    EXPECT_EQ(log_, TestHost::MonFormat("[InitMonitorStructures] crossing of MmSh with MonBin (%llx+%x) vs %llx\n",
                                        p.uMonBase, 9000u * PAGE_SIZE, p.uMmShAddr));

    p.uMonAreaPages = 9001;
    EXPECT_EQ(Layout(), -1);
    EXPECT_EQ(log_, "Increase SELF_MONITOR_PAGES (9001,9000)\n");

    p.uMonBase += 0x200000;
    EXPECT_EQ(Layout(), -1);
    EXPECT_EQ(log_, TestHost::MonFormat("[InitMonitorStructure] Misaligned Monitor base 0x%llx\n", p.uMonBase));
}

TEST_F(LayoutT, TheMonitorAreaEndsAtTheNextFourMegabytesPastTheBuffers)
{
    MonBufRegister(DEBUGGER_BUFFER, 1, 0x3FF000, 0, MONBUF_LAID_OUT | MONBUF_GUARD_PAGE, nullptr, 0);
    ASSERT_EQ(Layout(), 0);
    u64 buffers = MonLayout.uMmShAddr + 0x20000;
    EXPECT_EQ(MonBufGetAddr(DEBUGGER_BUFFER, 0), (void*)buffers);
    u64 end = buffers + 0x400000 - MonLayout.Zone[0].uBase;
    EXPECT_EQ(MonLayout.Zone[0].uSize, (end + 0x3FFFFF) & ~0x3FFFFFull);
    EXPECT_EQ(MonLayout.Zone[0].uVcpuMask, ~0ull);
    EXPECT_EQ(MonLayout.Zone[1].uVcpuMask, ~0ull);
}

// Every address space gives the monitor area one directory-pointer table
// and at most two page directories: a layout touching three gigabytes is
// refused at open.
TEST_F(LayoutT, AMonitorAreaTouchingThreeGigabytesIsRefused)
{
    MonState.Param.uMonBase = 0x7F003FC00000;
    MonState.Param.uMmShAddr = MonState.Param.uMonBase + 1000 * PAGE_SIZE;
    MonBufRegister(DEBUGGER_BUFFER, 1, 0x1000, 0x3FC00000, MONBUF_LAID_OUT, nullptr, 0);
    EXPECT_EQ(Layout(), 0) << "two gigabytes";
    MonBufRegister(DECODE_TABLE_MEMORY, 1, 0x1000, 0x400000, MONBUF_LAID_OUT, nullptr, 0);
    EXPECT_EQ(Layout(), -6);
    EXPECT_NE(log_.find("touches more than two 1 GB slots"), std::string::npos) << log_;
}

TEST_F(LayoutT, TheFramesBaseFollowsTheGuestOsType)
{
    struct Case {
        i32 osType;
        u32 protect;
        u64 frames;
    } cases[] = {
        {0xB05, 0, 0x70000000}, {0x705, 1, 0xFFC00000}, {0x900, 1, 0xFFC00000}, {0xA00, 1, 0xFFC00000},
    };
    for (const Case& c : cases) {
        MonState.Param.iOsType = c.osType;
        ASSERT_EQ(Layout(), 0) << c.osType;
        EXPECT_EQ(g_uProtectLowMad, c.protect) << c.osType;
        EXPECT_EQ(MonLayout.uFramesBase, c.frames) << c.osType;
    }
    Settings("kernel.protect_low_mad=0");
    struct Default {
        i32 osType;
        u64 frames;
    } defaults[] = {{0x700, 0x80000000}, {0x801, 0x90000000}, {0x804, 0xE8000000}, {0x805, 0xB0000000},
                    {0x807, 0xA1000000}, {0x809, 0xE4000000}, {0x80A, 0xF8000000}, {0x80B, 0xD1000000},
                    {0x80F, 0xEE000000}, {0x810, 0x90000000}, {0x9FF, 0x72000000}, {0xE00, 0x70000000},
                    {0xC00, 0x90000000}};
    for (const Default& d : defaults) {
        MonState.Param.iOsType = d.osType;
        ASSERT_EQ(Layout(), 0) << d.osType;
        EXPECT_EQ(MonLayout.uFramesBase, d.frames) << d.osType;
    }
    Settings("kernel.protect_low_mad=1,vm.frames_base=0x50000000");
    ASSERT_EQ(Layout(), 0);
    EXPECT_EQ(MonLayout.uFramesBase, 0xFFC00000u) << "protected whatever vm.frames_base says";
}

TEST_F(LayoutT, TheLowZoneHoldsTheFramesAndTheTranslator)
{
    // Protected: 8 KB per VCPU, 0x81000 and the cache fill 4 MB up to 4 GB exactly.
    for (u32 vcpus : {1u, 4u, 32u}) {
        MonState.SmpData.uVcpuCount = vcpus;
        MonState.Param.iOsType = 0x705;
        ASSERT_EQ(Layout(), 0) << vcpus;
        EXPECT_EQ(MonLayout.Zone[1].uBase, 0xFFC00000u);
        EXPECT_EQ(MonLayout.uLowMadSize, 0x400000u) << vcpus;
        EXPECT_EQ(MonLayout.uFramesEnd, 0xFFC00000u + 8192 * vcpus);
        EXPECT_EQ(MonLayout.uReAreaBase, MonLayout.uFramesEnd + 0x81000);
    }
    MonState.Param.bReEnable = 0;
    ASSERT_EQ(Layout(), 0);
    EXPECT_EQ(MonLayout.uLowMadSize, 8192u * 32) << "frames only";
}

TEST_F(LayoutT, LowZoneFailures)
{
    MonState.Param.bReEnable = 0;
    MonState.SmpData.uVcpuCount = 2;
    struct Case {
        const char* settings;
        i32 result;
        std::string message;
    } cases[] = {
        {"kernel.protect_low_mad=0,vm.frames_base=0xFFFFE000", -2,
         "[InitMonitorStructure] Monitor low mem part is too big (0xffffe000, 0x4000)\n"},
        // Ending exactly at a 1 GB boundary passes; one page further crosses it.
        {"kernel.protect_low_mad=0,vm.frames_base=0x3FFFC000", 0, ""},
        {"kernel.protect_low_mad=0,vm.frames_base=0x3FFFD000", -5,
         TestHost::MonFormat("[Init] Frames cross PDPT limit %p..%p\n", (void*)0x3FFFD000, (void*)0x40001000)},
    };
    for (const Case& c : cases) {
        Settings(c.settings);
        EXPECT_EQ(Layout(), c.result) << c.settings;
        EXPECT_NE(log_.find(c.message), std::string::npos) << c.settings;
    }
    // Frames inside the monitor area.
    MonState.Param.uMonBase = 0x40000000;
    MonState.Param.uMmShAddr = 0x40000000 + 1000 * PAGE_SIZE;
    Settings("kernel.protect_low_mad=0,vm.frames_base=0x40100000");
    EXPECT_EQ(Layout(), -4);
    EXPECT_NE(log_.find(TestHost::MonFormat("[Init] Monitor and frames Xing %p..%p vs %p..%p\n", (void*)0x40000000,
                                            (void*)0x40800000, (void*)0x40100000, (void*)0x40104000)),
              std::string::npos);
}

// MAD page operations over a fresh pool.
class MadT : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::InstallPagePool(1024);
        MonLinSpaceInit();
        mad_ = MadCreate(0, "TestMad", 0);
    }
    void TearDown() override
    {
        HwIrqEnable();   // an abort leaves with interrupts off
        MadDestroy(mad_);
        LookasideDestroy(&MonLayout.MadList);
    }
    u32 FreePages() const { return DMM.uFreeCount[DMM_POOL_GENERAL]; }

    Saved<MonLayoutRecord> layout_{MonLayout};
    MAD* mad_ = nullptr;
};

TEST_F(MadT, MappingAppendsGrowsAndWritesGlobalEntries)
{
    u32 free0 = FreePages();
    u64 frames[] = {0x1234, 0xFFFFFFFFFF};
    EXPECT_EQ(MadMapPages(mad_, MAD_APPEND, frames, 2, MAD_MAP_WRITABLE), 0u);
    EXPECT_EQ(MadMapPages(mad_, MAD_APPEND, frames, 1, MAD_MAP_USER), 0x2000u) << "appends at the old size";
    EXPECT_EQ(mad_->uSize, 0x3000u);
    EXPECT_EQ(mad_->uPageTableCount, 1u);
    EXPECT_EQ(FreePages(), free0 - 2) << "a directory page and a page table";
    EXPECT_EQ(*MadGetPte(mad_, 0), 0x1234000ull | 0x103);
    EXPECT_EQ(*MadGetPte(mad_, 0x1000), 0xFFFFFFFFFF000ull | 0x103);
    EXPECT_EQ(*MadGetPte(mad_, 0x2000), 0x1234000ull | 0x105);

    // Growing across a gigabyte gives both gigabytes their tables.
    EXPECT_EQ(MadReserve(mad_, 0x3FFFF000, 2), 0x3FFFF000u);
    EXPECT_EQ(mad_->uSize, 0x40001000u);
    EXPECT_EQ(mad_->uPageTableCount, 513u);
    EXPECT_EQ(FreePages(), free0 - 2 - 511 - 1 - 1);
    ASSERT_NE(MadGetPte(mad_, 0x40000000), nullptr);
    EXPECT_EQ(*MadGetPte(mad_, 0x3FFFF000), 0u) << "reserved, not mapped";
}

TEST_F(MadT, UnmapClearsAndChecksTheSize)
{
    u64 frames[] = {5, 6, 7};
    MadMapPages(mad_, 0, frames, 3, MAD_MAP_WRITABLE);
    MadUnmapPages(mad_, 0x1000, 2);
    EXPECT_NE(*MadGetPte(mad_, 0), 0u);
    EXPECT_EQ(*MadGetPte(mad_, 0x1000), 0u);
    EXPECT_EQ(*MadGetPte(mad_, 0x2000), 0u);
    MadUnmapPages(mad_, 0x3000, 0);   // nothing to clear, still flushes

    char text[128];
    Mon::snprintf(text, sizeof text, "MAD %p=[ %s sz=%p map=%p,%u,%u ]", mad_, "TestMad", (void*)0x3000, nullptr, 0u, 0u);
    auto r = TestHost::RunCatchingAbort([&] { MadUnmapPages(mad_, 0x2000, 3); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@34.100(%#llx, %#x, %s)", 0x4000ull, 0x3000u, text));
}

TEST_F(MadT, LookupNeedsAnInstalledMadAndAPresentPage)
{
    u64 frames[] = {5};
    MadMapPages(mad_, 0x1000, frames, 1, MAD_MAP_WRITABLE);
    LogCapture cap;
    cap.State()->iLevel = 2;
    LogUpdateLevel();
    EXPECT_EQ(MadLookupBuffer(mad_, 0x1000), 0u);
    EXPECT_TRUE(cap.Contains("[MAD] MAD ") && cap.Contains(" ys not mapped\n"));
    mad_->uMappedAddr = 0x7F0000000000;
    mad_->uModeMask = 6;
    EXPECT_EQ(MadLookupBuffer(mad_, 0x7F0000001000), 1u);
    EXPECT_EQ(MadLookupBuffer(mad_, 0x7F0000001FFF), 1u);
    EXPECT_EQ(MadLookupBuffer(mad_, 0x7F0000000000), 0u);
    EXPECT_EQ(MadLookupBuffer(mad_, 0x7EFFFFFFF000), 0u);
    EXPECT_TRUE(cap.Contains(TestHost::MonFormat("[MAD] lin(%p) is outside mapped interval (%p..%p)\n",
                                                 (void*)0x7EFFFFFFF000, (void*)0x7F0000000000, (void*)0x7F0000002000)));
    MadUnmapPages(mad_, 0x1000, 1);
    EXPECT_EQ(MadLookupBuffer(mad_, 0x7F0000001000), 0u);
    cap.State()->iLevel = 0;
    LogUpdateLevel();
}

TEST_F(MadT, LowMappingsAreWholeContiguousChunks)
{
    std::vector<u64> frames(1024);
    for (u32 i = 0; i < 1024; i++)
        frames[i] = 0x40000 + i;
    MadMapPagesLow(mad_, 0x200000, frames.data(), 1024, MAD_MAP_WRITABLE);
    EXPECT_EQ(mad_->LargeChunks[0], 0x6u);
    EXPECT_EQ(*MadGetPte(mad_, 0x5FF000), (0x40000ull + 1023) << 12 | 0x103);

    auto r = TestHost::RunCatchingAbort([&] { MadMapPagesLow(mad_, 0, frames.data(), 511, 1); });
    EXPECT_EQ(r.message, "PANIC@304.102 511");
    frames[700] = 0x99999;
    r = TestHost::RunCatchingAbort([&] { MadMapPagesLow(mad_, 0, frames.data(), 1024, 1); });
    EXPECT_EQ(r.message, "PANIC@304.103 { 0x40200, 0x99999 }");
    r = TestHost::RunCatchingAbort([&] { MadMapPagesLow(mad_, 0x1000, frames.data(), 512, 1); });
    EXPECT_EQ(r.message, "PANIC@304.100(0x1000)");
    r = TestHost::RunCatchingAbort([&] { MadMapPagesLow(mad_, 0x7FE00000, frames.data(), 1024, 1); });
    EXPECT_EQ(r.message, "PANIC@304.100(0x7fe00000)") << "past what a MAD covers";
}

// Buffers past the image lie far beyond 2 MB: their chunks map there, and
// a chunk whose first frame is not 2 MB-aligned keeps its page entries.
TEST_F(MadT, LowMappingsGoWhereverTheMadReaches)
{
    std::vector<u64> frames(1024);
    for (u32 i = 0; i < 1024; i++)
        frames[i] = 0x40000 + i;
    MadMapPagesLow(mad_, 0x40200000, frames.data(), 1024, MAD_MAP_WRITABLE);
    u32 chunk = 0x40200000 >> 21;
    EXPECT_EQ((mad_->LargeChunks[chunk / 64] >> (chunk % 64)) & 3, 3u);
    EXPECT_EQ(MadPdeValue(mad_, chunk), 0x40000000ull | 0x187);
    for (u32 i = 0; i < 512; i++)
        frames[i] = 0x40001 + i;
    MadMapPagesLow(mad_, 0x200000, frames.data(), 512, MAD_MAP_WRITABLE);
    EXPECT_EQ(mad_->LargeChunks[0] & 2, 0u) << "not 2 MB-aligned";
    EXPECT_EQ(*MadGetPte(mad_, 0x201000), 0x40002000ull | 0x103);
}

TEST_F(MadT, ACopyHasTablesOfItsOwn)
{
    u64 frames[] = {5, 6};
    MadMapPages(mad_, 0x200000, frames, 2, MAD_MAP_WRITABLE);
    MAD* copy = MadCreate(0, "Copy", 0);
    EXPECT_EQ(MadCopy(mad_, copy), mad_->uSize);
    EXPECT_EQ(copy->uPageTableCount, mad_->uPageTableCount);
    EXPECT_EQ(*MadGetPte(copy, 0x201000), *MadGetPte(mad_, 0x201000));
    EXPECT_NE(MadGetPte(copy, 0x201000), MadGetPte(mad_, 0x201000));
    MadSetWritable(copy, 0x200000, 0x2000, 0);
    EXPECT_EQ(*MadGetPte(copy, 0x200000) & MON_PTE_RW, 0u);
    EXPECT_NE(*MadGetPte(mad_, 0x200000) & MON_PTE_RW, 0u);
    auto r = TestHost::RunCatchingAbort([&] { MadCopy(mad_, copy); });
    EXPECT_EQ(r.message, "PANIC#304.111");
    MadDestroy(copy);
}

TEST_F(MadT, AMadCoversAtMostTwoGigabytes)
{
    auto r = TestHost::RunCatchingAbort([&] { MadCreate(0x80000000, "Big", 0); });
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@304.13(%u,%u)", 0x200000u, 0x200000u));
    r = TestHost::RunCatchingAbort([&] { MadReserve(mad_, 0x7FFFF000, 2); });
    EXPECT_EQ(r.message, TestHost::MonFormat("PANIC@304.13(%u,%u)", 0x200004u, 0x200000u));
}

// VCPUs that map pages past a MAD's size at once, as the page cache maps
// through the one monitor MAD from every VCPU, grow it together.
class MadSmpT : public SmpFixture {
protected:
    static constexpr u32 kVcpus = 4;

    void SetUp() override
    {
        StartVcpus(kVcpus);
        TestHost::InstallPagePool(2048);
        MonLinSpaceInit();
    }
    void TearDown() override
    {
        SmpFixture::TearDown();
        LookasideDestroy(&MonLayout.MadList);
    }

    Saved<MonLayoutRecord> layout_{MonLayout};
};

// Each page lands in the one table of its 2 MB chunk, the size ends at the
// farthest page and every chunk got exactly one table.
TEST_F(MadSmpT, VcpusGrowingOneMadAtOnceLoseNoPage)
{
    constexpr u32 kRounds = 150, kPagesPerVcpu = 48, kStride = 37;
    auto offsetOf = [](u32 k, u32 v) { return (u64(k) * kVcpus + v) * kStride * PAGE_SIZE; };
    const u64 end = offsetOf(kPagesPerVcpu - 1, kVcpus - 1) + PAGE_SIZE;
    const u32 tables = u32((end + 0x1FFFFF) >> 21);
    for (u32 round = 0; round < kRounds; round++) {
        MAD* mad = MadCreate(0, "Shared", 0);
        const u32 free0 = DMM.uFreeCount[DMM_POOL_GENERAL];
        std::atomic<u32> ready{0};
        auto work = [&](u32 v) {
            ready++;
            while (ready.load() < kVcpus)
                std::this_thread::yield();
            for (u32 k = 0; k < kPagesPerVcpu; k++) {
                u64 frame = 0x10000 + k * kVcpus + v;
                MadMapPages(mad, offsetOf(k, v), &frame, 1, MAD_MAP_WRITABLE);
            }
        };
        for (u32 v = 1; v < kVcpus; v++)
            SpawnVcpu(v, [&, v] { work(v); });
        work(0);
        JoinVcpus();

        ASSERT_EQ(mad->uSize, end) << "round " << round;
        ASSERT_EQ(mad->uPageTableCount, tables) << "round " << round;
        ASSERT_EQ(free0 - DMM.uFreeCount[DMM_POOL_GENERAL], 1 + tables) << "a directory and one table a chunk";
        for (u32 v = 0; v < kVcpus; v++)
            for (u32 k = 0; k < kPagesPerVcpu; k++) {
                u64* pte = MadGetPte(mad, offsetOf(k, v));
                ASSERT_NE(pte, nullptr);
                ASSERT_EQ(*pte, (0x10000ull + k * kVcpus + v) << PAGE_SHIFT | 0x103)
                    << "round " << round << " VCPU " << v << " page " << k;
            }
        MadDestroy(mad);
    }
}

} // namespace
