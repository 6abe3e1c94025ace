// RVI nested tables as the simulated processor walks them: nested page
// faults map guest RAM (read-only until the swap page is dirty or the
// access writes, writable leaves already dirty), the paging hooks reduce
// entries, the full flush empties the tables, and a VCPU's VMCB switches
// between RVI and shadow paging.
#include <gtest/gtest.h>

#include <memory>

#include "Core/Hvt/Hvt.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Rvi.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Svm/Vmcb.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "NestedWalk.h"
#include "Platform.h"
#include "phymem/PhyMemFixture.h"
#include "support/NestedTableBuffer.h"
#include "support/Saved.h"
#include "support/VideoDirtyMap.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"

using namespace Mon;

namespace {

using Plat::NestedOutcome;
using Plat::NestedResult;

constexpr u32 R = Plat::NESTED_READ;
constexpr u32 W = Plat::NESTED_WRITE;
constexpr u32 X = Plat::NESTED_FETCH;

// Nested #PF error codes: a read and a write of the final address.
constexpr u64 NPF_READ = 1ull << 32 | 0x4;
constexpr u64 NPF_WRITE = 1ull << 32 | 0x6;

constexpr u32 kRamPage = 0x345;

class RviT : public PhyMemFixture {
protected:
    virtual Guest Config() { return {}; }

    void SetUp() override
    {
        Start(Config());
        MonParamData& p = MonState.Param;
        p.bSvmUsed = 1;
        p.bNestedPagingAllowed = 1;
        tables_ = std::make_unique<TestHost::NestedTableBuffer>(Config().growPages);
        Plat::NestedCacheReset();
        RviStartup();
        ASSERT_EQ(NestedPagingHooks, &RviNestedPagingHooks);
    }

    void TearDown() override
    {
        NestedPagingHooks = nullptr;
        tables_.reset();
        PhyMemFixture::TearDown();
    }

    NestedResult Walk(u32 page, u32 access)
    {
        return Plat::NestedWalk(Plat::NestedFormat::NPT, RviNestedCr3(), (u64)page << 12 | 0x321, access);
    }
    u64 HostPageOf(u32 page)
    {
        const uint8_t* bytes = HostBytes(PhyMemGetSwapIdx(page, nullptr));
        return bytes ? (u64)(bytes - static_cast<const uint8_t*>(Plat::PhysMemPtr(0))) >> 12 : ~0ull;
    }

private:
    Saved<MonParamData> param_{MonState.Param};
    std::unique_ptr<TestHost::NestedTableBuffer> tables_;
};

TEST_F(RviT, NestedFaultsMapGuestRamReadOnlyUntilAWrite)
{
    EXPECT_EQ(Walk(kRamPage, R).qualification, NPF_READ) << "the tables start empty";

    const u32 faults = g_HvtVcpuStatistics[0].uNestedFaults;
    EXPECT_EQ(RviMap(NPF_READ, kRamPage), 0u);
    NestedResult r = Walk(kRamPage, R);
    ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.hostPhys, HostPageOf(kRamPage) << 12 | 0x321);
    EXPECT_EQ(r.entry & 0xFFF, 0x25u) << "present, user, accessed; no cache-control bits";
    r = Walk(kRamPage, W);
    EXPECT_EQ(r.qualification, NPF_WRITE | 0x1) << "a protection fault";

    EXPECT_EQ(RviMap(NPF_WRITE, kRamPage), 0u);
    r = Walk(kRamPage, W);
    ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.entry & 0xFFF, 0x67u) << "writable leaves start dirty";
    EXPECT_EQ(r.rights, R | W | X);
    EXPECT_EQ(g_HvtVcpuStatistics[0].uNestedFaults, faults + 2);
}

// The scan's collection takes the processor's dirty bit of each leaf not yet
// marked, and leaves a marked page's dirty bit for the next collection.
TEST_F(RviT, TheScanMovesDirtyBitsIntoTheVideoBitmap)
{
    VideoDirtyMap video(kRamPage, 64, 8);
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(RviMap(NPF_WRITE, kRamPage + i), 0u);
    ASSERT_EQ(RviMap(NPF_READ, kRamPage + 3), 0u);

    EXPECT_EQ(NestedPagingHooks->CollectDirtyBits(kRamPage, 10, 4), 1u);
    Plat::NestedCacheReset();          // the run loop's TLB control, before the guest runs again
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(video.Marked(10 + i), i < 3) << i;
        EXPECT_EQ(Walk(kRamPage + i, R).entry & 0x40, 0u) << i;
    }
    EXPECT_EQ(NestedPagingHooks->CollectDirtyBits(kRamPage, 10, 4), 0u);

    ASSERT_EQ(Walk(kRamPage, W).outcome, NestedOutcome::MAPPED);
    ASSERT_EQ(Walk(kRamPage + 1, W).outcome, NestedOutcome::MAPPED);
    video.Clear(10);
    EXPECT_EQ(NestedPagingHooks->CollectDirtyBits(kRamPage, 10, 2), 1u);
    EXPECT_TRUE(video.Marked(10));
    EXPECT_EQ(Walk(kRamPage + 1, R).entry & 0x40, 0x40u) << "still marked: its dirty bit waits";
    EXPECT_EQ(NestedPagingHooks->CollectDirtyBits(0x7FFFFFFF, 0, 1), 0u) << "past the tables";
}

TEST_F(RviT, HooksReduceEntriesAndFlushAllEmptiesTheTables)
{
    EXPECT_EQ(RviMap(NPF_WRITE, kRamPage), 0u);
    RviNestedPagingHooks.PageProtectionChanged(kRamPage, PHY_PAGE_WRITE_PROTECT);
    NestedResult r = Walk(kRamPage, R);
    EXPECT_EQ(r.entry & 0xFFF, 0x25u) << "read-only and clean";
    RviNestedPagingHooks.PageProtectionChanged(kRamPage, 0);
    EXPECT_EQ(Walk(kRamPage, W).outcome, NestedOutcome::VIOLATION) << "lifting waits for the next write fault";

    RviNestedPagingHooks.DropLargePage(kRamPage, 0x777);
    r = Walk(kRamPage, R);
    EXPECT_EQ(r.hostPhys >> 12, 0x777u);
    EXPECT_EQ(r.entry & 0x2, 0u) << "still read-only";
    EXPECT_EQ(RviMap(NPF_WRITE, kRamPage + 1), 0u);
    RviNestedPagingHooks.DropLargePage(kRamPage + 1, 0x778);
    r = Walk(kRamPage + 1, W);
    EXPECT_EQ(r.hostPhys >> 12, 0x778u);
    EXPECT_EQ(r.outcome, NestedOutcome::MAPPED) << "still writable";

    RviNestedPagingHooks.PageDropped(kRamPage);
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::VIOLATION);

    const u64 ncr3 = RviNestedCr3();
    RviNestedPagingHooks.FlushAll(0, 1);
    EXPECT_EQ(Walk(kRamPage + 1, R).outcome, NestedOutcome::VIOLATION) << "the pre-map flag maps nothing";
    EXPECT_EQ(RviMap(NPF_READ, kRamPage), 0u);
    RviNestedPagingHooks.FlushAll(1, 0);
    EXPECT_EQ(RviNestedCr3(), ncr3);
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::VIOLATION);
}

// A guest of 64 MB whose host adds memory up to 3 GB: the RAM above the
// PCI hole lies beyond the tables laid out at open.
class RviHotAddT : public RviT {
protected:
    static constexpr u32 kGrownRam = 0xC0000;
    Guest Config() override
    {
        Guest g;
        g.growPages = kGrownRam;
        return g;
    }
    Saved<ACPI_STATE> acpi_{g_PowerManState.ACPIState};
};

TEST_F(RviHotAddT, RamAddedByAMemoryChangeIsReachableBelowAndAboveTheHole)
{
    HostGrowsRam(kGrownRam);
    MemoryChangeHandler(kGrownRam);
    for (u32 page : {0x4000u, 0xAFFFFu, 0x100000u, 0x10FFFFu}) {
        EXPECT_EQ(RviMap(NPF_WRITE, page), 0u);
        const NestedResult r = Walk(page, W);
        ASSERT_EQ(r.outcome, NestedOutcome::MAPPED) << std::hex << page;
        EXPECT_EQ(r.hostPhys >> 12, HostPageOf(page)) << std::hex << page;
    }
    EXPECT_EQ(g_PowerManState.ACPIState.GPE0_STS & GPE0_MEMORY_MAP, GPE0_MEMORY_MAP);
}

TEST_F(RviT, AVcpusVmcbSwitchesBetweenNestedAndShadowPaging)
{
    constexpr u32 V = 0;
    VMCB vmcb{};
    Saved<VMCB*> vmcbPointer{g_apVmcb[V]};
    Saved<RegsVTable*> regs{g_pRegsVTable};
    Saved<VCPU_EXEC_FLAGS> flags{VcpuExecFlags[V]};
    g_apVmcb[V] = &vmcb;
    g_pRegsVTable = &RegsVTableAmd;
    vmcb.Ctrl.uInterceptExceptions = 1u << 14;
    vmcb.Ctrl.uInterceptMisc1 = 1u << 25 | 1u << 29;
    vmcb.Ctrl.uInterceptCrRead = vmcb.Ctrl.uInterceptCrWrite = 0x19;
    g_pRegsVTable->SetCr3(V, 0x7000);

    RviActivateVcpu(V);
    EXPECT_EQ(vmcb.Ctrl.uNestedPagingEnable, 1u);
    EXPECT_EQ(vmcb.Ctrl.uNCr3, RviNestedCr3());
    EXPECT_EQ(vmcb.Ctrl.uInterceptExceptions, 0u);
    EXPECT_EQ(vmcb.Ctrl.uInterceptMisc1, 0u);
    EXPECT_EQ(vmcb.Ctrl.uInterceptCrRead, 0x11u);
    EXPECT_EQ(vmcb.Ctrl.uInterceptCrWrite, 0x11u);
    EXPECT_EQ(vmcb.Save.uGPat, 0x0007040600070406ull);
    EXPECT_TRUE(VcpuExecFlags[V].uFlags & VCPU_EXEC_RVI);
    EXPECT_TRUE(NestedPagingVcpuMask & 1u);
    EXPECT_EQ(g_pRegsVTable->GetCr3(V), 0x7000u);

    RviDeactivateVcpu(V);
    EXPECT_EQ(vmcb.Ctrl.uNestedPagingEnable, 0u);
    EXPECT_EQ(vmcb.Ctrl.uInterceptExceptions, 1u << 14);
    EXPECT_EQ(vmcb.Ctrl.uInterceptMisc1, 1u << 25 | 1u << 29);
    EXPECT_EQ(vmcb.Ctrl.uInterceptCrRead, 0x19u);
    EXPECT_EQ(vmcb.Ctrl.uInterceptCrWrite, 0x19u);
    EXPECT_FALSE(VcpuExecFlags[V].uFlags & VCPU_EXEC_RVI);
    EXPECT_FALSE(NestedPagingVcpuMask & 1u);
    EXPECT_EQ(g_pRegsVTable->GetCr3(V), 0x7000u);
}

} // namespace
