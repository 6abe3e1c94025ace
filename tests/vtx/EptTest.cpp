// EPT tables as the simulated processor walks them: lazy mapping on
// violations (read-only until the swap page is dirty or the access writes),
// the memory types, the paging hooks, the full flush, and the per-VCPU
// switch between EPT and shadow paging.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Core/Hvt/Ept.h"
#include "Core/HostLink/MonBufHostFlags.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/Hvt/Hvt.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Emulation/Mainboard/Power/HotPlug.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "NestedWalk.h"
#include "Platform.h"
#include "Vanderpool/Vmcs.h"
#include "phymem/PhyMemFixture.h"
#include "support/NestedTableBuffer.h"
#include "support/Saved.h"
#include "support/VideoDirtyMap.h"
#include "vtx/VtxVcpu.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"

using namespace Mon;

namespace {

using Plat::NestedOutcome;
using Plat::NestedResult;

constexpr u32 R = Plat::NESTED_READ;
constexpr u32 W = Plat::NESTED_WRITE;
constexpr u32 X = Plat::NESTED_FETCH;

constexpr u64 QUAL_READ = 0x1;
constexpr u64 QUAL_WRITE = 0x2;

constexpr u32 kRamPage = 0x345;      // guest RAM (the middle range)

class EptT : public PhyMemFixture {
protected:
    virtual Guest Config() { return {}; }

    void SetUp() override
    {
        Start(Config());
        MonParamData& p = MonState.Param;
        p.bVtxUsed = 1;
        p.bNestedPagingAllowed = 1;
        p.uHvtCapabilityWord = 0x45;
        p.uVpidParam = 1;
        p.uVtdParam = 0;
        p.uEptParam = 0;
        g_Vtx.uEptVpidCap = Plat::kVmxProfileRecent.eptVpidCap;
        tables_ = std::make_unique<TestHost::NestedTableBuffer>(Config().growPages);
        Plat::NestedCacheReset();

        // A current VMCS for the exit fields the violation handler reads.
        Plat::VmxReset();
        Plat::CurrentCpu().cr[4] |= CR4_VMXE;
        vmxon_ = Region();
        vmcs_ = Region();
        ASSERT_EQ(Plat::VmxOn(vmxon_), Plat::VMX_SUCCEED);
        ASSERT_EQ(Plat::Vmptrld(vmcs_), Plat::VMX_SUCCEED);

        EptStartup();
        ASSERT_EQ(NestedPagingHooks, &VtxNestedPagingOps.Hooks);
        ASSERT_EQ(GuestTlbFlushOps, &VtxNestedPagingOps.Flush);
    }

    void TearDown() override
    {
        NestedPagingHooks = nullptr;
        GuestTlbFlushOps = nullptr;
        Plat::VmxReset();
        Plat::NestedCacheReset();
        for (u64 page : regions_)
            Plat::PhysMemFreePage(page);
        tables_.reset();
        PhyMemFixture::TearDown();
    }

    u64 Region()
    {
        const u64 page = Plat::PhysMemAllocPage();
        EXPECT_NE(page, Plat::PHYS_NO_PAGE);
        std::memset(Plat::PhysMemPtr(page), 0, 4096);
        const u32 revision = Plat::VMCS_REVISION_ID;
        std::memcpy(Plat::PhysMemPtr(page), &revision, sizeof revision);
        regions_.push_back(page);
        return page << 12;
    }

    NestedResult Walk(u32 page, u32 access)
    {
        return Plat::NestedWalk(Plat::NestedFormat::EPT, EptPointer(), (u64)page << 12 | 0x123, access);
    }

    // An EPT-violation exit at the page, handled.
    void Violation(u32 page, u64 qualification)
    {
        Plat::VmcsPoke(vmcs_, VMCS_GUEST_PHYSICAL_ADDR, (u64)page << 12 | 0x123);
        Plat::VmcsPoke(vmcs_, VMCS_EXIT_QUALIFICATION, qualification);
        EXPECT_EQ(EptMap(), 0u);
    }

    // The host page backing a guest RAM page, as the host locked it.
    u64 HostPageOf(u32 page)
    {
        const uint8_t* bytes = HostBytes(PhyMemGetSwapIdx(page, nullptr));
        return bytes ? (u64)(bytes - static_cast<const uint8_t*>(Plat::PhysMemPtr(0))) >> 12 : ~0ull;
    }

    u64 vmcs_ = 0, vmxon_ = 0;

private:
    Saved<MonParamData> param_{MonState.Param};
    Saved<VTX_STATE> vtx_{g_Vtx};
    std::unique_ptr<TestHost::NestedTableBuffer> tables_;
    std::vector<u64> regions_;
};

TEST_F(EptT, TheTablesStartEmptyAndAViolationMapsThePageItNames)
{
    EXPECT_EQ(EptPointer() & 0xFFF, 0x1Eu) << "write-back, four levels, no accessed and dirty flags";
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::VIOLATION);

    Violation(kRamPage, QUAL_READ);
    const NestedResult r = Walk(kRamPage, R);
    ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.hostPhys >> 12, HostPageOf(kRamPage));
    EXPECT_EQ(r.hostPhys & 0xFFF, 0x123u);
    EXPECT_EQ(Walk(kRamPage + 1, R).outcome, NestedOutcome::VIOLATION) << "one page per violation";
    EXPECT_EQ(g_HvtVcpuStatistics[0].uNestedFaults, 1u);
}

TEST_F(EptT, AReadMapsACleanPageReadOnlyAndTheWriteThatFollowsMakesItWritable)
{
    Violation(kRamPage, QUAL_READ);
    NestedResult r = Walk(kRamPage, W);
    ASSERT_EQ(r.outcome, NestedOutcome::VIOLATION);
    EXPECT_EQ(r.qualification, 0x2u | 0x5 << 3) << "readable and executable, not writable";

    Violation(kRamPage, QUAL_WRITE);
    r = Walk(kRamPage, W);
    ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.rights, R | W | X);

    // A page whose swap page is dirty already is writable from its first read.
    Violation(kRamPage + 1, QUAL_WRITE);
    EptPageDropped(kRamPage + 1);
    Violation(kRamPage + 1, QUAL_READ);
    EXPECT_EQ(Walk(kRamPage + 1, W).outcome, NestedOutcome::MAPPED);
}

TEST_F(EptT, WithA20OffAPageAboveOneMegabyteMapsItsAlias)
{
    Saved<u32> a20{MonState.System.bLineA20};
    Saved<u32> mask{MonState.System.uLineA20PhyPageIndexMask};
    MonState.System.bLineA20 = 0;
    MonState.System.uLineA20PhyPageIndexMask &= ~0x100u;
    Violation(0x145, QUAL_WRITE);
    const NestedResult r = Walk(0x145, W);
    ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.hostPhys >> 12, HostPageOf(0x45));
    EXPECT_EQ(Walk(0x45, R).outcome, NestedOutcome::VIOLATION) << "the alias itself gets its own entry";
}

// Guest RAM locked whole, as large nested entries need.
class EptLockedT : public EptT {
protected:
    Guest Config() override
    {
        Guest g;
        g.lockAll = true;
        return g;
    }
};

TEST_F(EptLockedT, RamBlocksMapAsLargeEntriesThatHooksBreakUp)
{
    constexpr u32 kBlockPage = 0x400;     // a 2-MB block of guest RAM
    PmmLargePages = 1;
    EptFlushAll(1, 0);

    // The test host's pages are not 2-MB blocks, so the walk refuses the
    // entry the monitor wrote (its frame is not aligned); the entry is
    // what counts here.
    Violation(kBlockPage + 0x12, QUAL_READ);
    NestedResult r = Walk(kBlockPage + 0x34, W);
    EXPECT_EQ(r.level, 2u);
    EXPECT_EQ(r.entry >> 12, HostPageOf(kBlockPage)) << "the block's first host page";
    EXPECT_EQ(r.entry & 0xFFF, 0x80u | 0x40 | 6 << 3 | 0x7);

    EptPageProtectionChanged(kBlockPage + 0x34, PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(Walk(kBlockPage + 0x35, R).outcome, NestedOutcome::VIOLATION) << "the 2-MB entry is gone";

    // A block with a protected page, and any block while A20 is off, maps
    // page by page.
    PageInfo(kBlockPage + 0x200 + 7).uFlags |= PHY_PAGE_WRITE_PROTECT;
    Violation(kBlockPage + 0x200, QUAL_READ);
    r = Walk(kBlockPage + 0x200, R);
    ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.pageShift, 12u);
    PageInfo(kBlockPage + 0x200 + 7).uFlags &= ~PHY_PAGE_WRITE_PROTECT;
    Saved<u32> a20{MonState.System.bLineA20};
    MonState.System.bLineA20 = 0;
    Violation(kBlockPage + 0x400, QUAL_READ);
    EXPECT_EQ(Walk(kBlockPage + 0x400, R).pageShift, 12u);
}

// A guest of 64 MB whose host adds memory up to 3 GB: the RAM above the
// PCI hole lies beyond the tables laid out at open.
class EptHotAddT : public EptT {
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

TEST_F(EptHotAddT, RamAddedByAMemoryChangeIsReachableBelowAndAboveTheHole)
{
    HostGrowsRam(kGrownRam);
    MemoryChangeHandler(kGrownRam);
    for (u32 page : {0x4000u, 0xAFFFFu, 0x100000u, 0x10FFFFu}) {
        Violation(page, QUAL_WRITE);
        const NestedResult r = Walk(page, W);
        ASSERT_EQ(r.outcome, NestedOutcome::MAPPED) << std::hex << page;
        EXPECT_EQ(r.hostPhys >> 12, HostPageOf(page)) << std::hex << page;
    }
    EXPECT_EQ(PhyMemGetSwapIdx(0x100000, nullptr), 0xB0000u) << "RAM above 4 GB follows RAM below the hole";
    EXPECT_EQ(g_PowerManState.ACPIState.GPE0_STS & GPE0_MEMORY_MAP, GPE0_MEMORY_MAP);
    EXPECT_EQ(g_PowerManState.ACPIState.GPE0_EN & GPE0_MEMORY_MAP, GPE0_MEMORY_MAP);
}

TEST_F(EptT, HooksReduceEntriesAndNeverGrantRights)
{
    Violation(kRamPage, QUAL_WRITE);
    ASSERT_EQ(Walk(kRamPage, W).outcome, NestedOutcome::MAPPED);

    EptPageProtectionChanged(kRamPage, PHY_PAGE_WRITE_PROTECT);
    NestedResult r = Walk(kRamPage, R);
    EXPECT_EQ(r.outcome, NestedOutcome::MAPPED);
    EXPECT_EQ(r.rights, R | X);
    EptPageProtectionChanged(kRamPage, 0);
    EXPECT_EQ(Walk(kRamPage, W).outcome, NestedOutcome::VIOLATION) << "lifting waits for the next write fault";
    EptPageProtectionChanged(kRamPage, PHY_PAGE_NO_ACCESS | PHY_PAGE_WRITE_PROTECT);
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::MAPPED) << "no access goes through PageDropped";

    const u64 before = Walk(kRamPage, R).entry;
    EptDropLargePage(kRamPage, 0x777);
    r = Walk(kRamPage, R);
    EXPECT_EQ(r.hostPhys >> 12, 0x777u);
    EXPECT_EQ(r.entry & 0x7F, before & 0x7F) << "rights and memory type kept";
    EptDropLargePage(kRamPage + 5, 0x778);
    EXPECT_EQ(Walk(kRamPage + 5, R).outcome, NestedOutcome::VIOLATION) << "an unmapped page stays unmapped";

    EptPageDropped(kRamPage);
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::VIOLATION);
}

// Pages the VGA tracks map read-only; a write fault opens a batch of them
// and marks each written, and the scan's collection makes them read-only
// again, marking only what was written since.
TEST_F(EptT, WritesToTrackedVideoPagesOpenABatchThatTheScanCollects)
{
    VideoDirtyMap video(kRamPage, 64, 4);
    constexpr u32 kPages = 6;
    for (u32 i = 0; i < kPages; i++) {
        const u32 page = kRamPage + i;
        PhyRangePageInfo(PhyMemFindRange(page), page)->uFlags |= 0x40;
        Violation(page, QUAL_READ);
        ASSERT_EQ(Walk(page, W).outcome, NestedOutcome::VIOLATION) << i;
    }

    Violation(kRamPage + 1, QUAL_WRITE);
    for (u32 i = 0; i < kPages; i++) {
        const bool inBatch = i >= 1 && i <= 4;
        EXPECT_EQ(Walk(kRamPage + i, W).outcome == NestedOutcome::MAPPED, inBatch) << i;
        EXPECT_EQ(video.Marked(i), inBatch) << i;
    }

    for (u32 i = 0; i < kPages; i++)
        video.Clear(i);
    EXPECT_EQ(EptCollectDirtyBits(kRamPage + 2, 2, 4), 1u);
    for (u32 i = 0; i < kPages; i++) {
        EXPECT_EQ(video.Marked(i), i >= 2 && i <= 4) << i;
        EXPECT_EQ(Walk(kRamPage + i, W).outcome == NestedOutcome::MAPPED, i == 1) << "outside the span: " << i;
    }
    EXPECT_EQ(EptCollectDirtyBits(kRamPage + 2, 2, 4), 0u) << "nothing written since";

    // A page still marked keeps its write right until the host takes the mark.
    EXPECT_EQ(EptCollectDirtyBits(kRamPage + 1, 1, 1), 1u);
    Violation(kRamPage + 1, QUAL_WRITE);
    EXPECT_EQ(EptCollectDirtyBits(kRamPage + 1, 1, 1), 0u);
    EXPECT_EQ(Walk(kRamPage + 1, W).outcome, NestedOutcome::MAPPED);

    // Without a batch every page of the span counts as written and no entry changes.
    video.SetBatch(0);
    video.Clear(5);
    EXPECT_EQ(EptCollectDirtyBits(kRamPage + 5, 5, 1), 1u);
    EXPECT_TRUE(video.Marked(5));
    EXPECT_EQ(EptCollectDirtyBits(0x7FFFFFFF, 0, 1), 0u) << "past the tables";
}

TEST_F(EptT, FlushAllEmptiesTheTablesAndInvalidatesTheVcpusContext)
{
    Violation(kRamPage, QUAL_WRITE);
    Violation(kRamPage + 1, QUAL_READ);
    AtomicOr32(&VcpuExecFlags[0].uFlags, VCPU_EXEC_EPT);
    const u32 before = g_HvtVcpuStatistics[0].uEptInvalidations;
    Plat::VmxClearTrace();
    EptFlushAll(0, 0);
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::VIOLATION);
    EXPECT_EQ(Walk(kRamPage + 1, R).outcome, NestedOutcome::VIOLATION);
    EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Invept, VMX_INV_SINGLE_CONTEXT), 1u);
    EXPECT_EQ(g_HvtVcpuStatistics[0].uEptInvalidations, before + 1);

    const u64 eptp = EptPointer();
    Violation(kRamPage, QUAL_READ);
    EptFlushAll(1, 0);
    EXPECT_EQ(EptPointer(), eptp) << "rebuilt in place";
    EXPECT_EQ(Walk(kRamPage, R).outcome, NestedOutcome::VIOLATION);
    AtomicAnd32(&VcpuExecFlags[0].uFlags, ~(u32)VCPU_EXEC_EPT);
}

// RAM over more than 64 PT pages, so that mapped pages fall in PT pages
// far apart.
class EptWideT : public EptT {
protected:
    Guest Config() override
    {
        Guest g;
        g.ramPages = 0x9000;
        return g;
    }
};

// A flush clears the PT pages that were written since the last one, each
// time, wherever they lie; pages the guest never touched stay clear.
TEST_F(EptWideT, EachFlushEmptiesEveryPtPageWrittenSinceTheLastOne)
{
    const u32 pages[] = {kRamPage, 0x3FFF, 0x4000, 0x8A00};   // PT pages 1, 31, 32, 69
    for (int round = 0; round < 2; round++) {
        for (u32 page : pages)
            Violation(page, QUAL_WRITE);
        for (u32 page : pages)
            ASSERT_EQ(Walk(page, R).outcome, NestedOutcome::MAPPED) << std::hex << page;
        EptFlushAll(0, 0);
        for (u32 page : pages)
            EXPECT_EQ(Walk(page, R).outcome, NestedOutcome::VIOLATION) << "round " << round << std::hex << " page " << page;
    }
}

// A build skips clearing the PT pages only when the host gave the buffer
// zero-filled, and only once: a later build finds the entries of the first.
TEST_F(EptWideT, OnlyTheFirstBuildTrustsTheHostsZeroFilledBuffer)
{
    const u32 pages[] = {kRamPage, 0x4000, 0x8A00};
    for (bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "the host gave it zero-filled" : "unknown contents");
        EptFlushAll(1, 0);   // clear, whatever the flag says
        if (zeroed)
            MonBufFindEntry(NPT_PAGETABLE, 0)->uFlags |= MONBUF_HOST_ZEROED;
        EptFlushAll(1, 0);
        EXPECT_EQ(MonBufFindEntry(NPT_PAGETABLE, 0)->uFlags & MONBUF_HOST_ZEROED, 0u);
        for (u32 page : pages)
            Violation(page, QUAL_WRITE);
        for (u32 page : pages)
            ASSERT_EQ(Walk(page, R).outcome, NestedOutcome::MAPPED) << std::hex << page;
        EptFlushAll(1, 0);
        for (u32 page : pages)
            EXPECT_EQ(Walk(page, R).outcome, NestedOutcome::VIOLATION) << std::hex << page;
    }
}

TEST_F(EptT, TheMemoryTypeFollowsPassThroughThePageFlagsAndTheGuestMtrrs)
{
    constexpr u64 WB_IPAT = 6 << 3 | 0x40, WB = 6 << 3, UC = 0;
    const struct {
        const char* what;
        u32 vtd, forcedWb, flags;
        u64 bits;
    } cases[] = {
        {"no pass-through", 0, 0, 0x80, WB_IPAT},
        {"forced write-back page", 1, 0, 0x100 | 0x80, WB_IPAT},
        {"uncached page", 1, 1, 0x80, UC},
        {"write-back forced by the host", 1, 1, 0, WB_IPAT},
        {"guest RAM while the guest MTRRs are off", 1, 0, 0, WB},
    };
    u32 page = kRamPage;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonState.Param.uVtdParam = c.vtd;
        MonState.Param.uEptParam = c.forcedWb;
        PageInfo(page).uFlags = (PageInfo(page).uFlags & ~0x180u) | c.flags;
        Violation(page, QUAL_READ);
        const NestedResult r = Walk(page, R);
        ASSERT_EQ(r.outcome, NestedOutcome::MAPPED);
        EXPECT_EQ(r.entry & 0x78, c.bits);
        PageInfo(page).uFlags &= ~0x180u;
        page++;
    }
}

TEST_F(EptT, PaePdptesComeFromTheGuestsPdpt)
{
    Saved<RegsVTable*> regs{g_pRegsVTable};
    Saved<VMCS_REG_CACHE> cache{VmcsRegCache[0]};
    g_pRegsVTable = &RegsVTableIntel;
    RegsVTableIntel.SetCr3(0, 0x5008);
    const u64 pdptes[4] = {0x1001, 0x2001, 0x3001, 0x4001};
    PhyMemWrite(0x5000, sizeof pdptes, pdptes);
    EptLoadPdptes(0);
    EXPECT_EQ(Plat::VmcsPeek(vmcs_, VMCS_GUEST_PDPTE0), 0x1001u);
    EXPECT_EQ(Plat::VmcsPeek(vmcs_, VMCS_GUEST_PDPTE1), 0x2001u);
    EXPECT_EQ(Plat::VmcsPeek(vmcs_, VMCS_GUEST_PDPTE2), 0x3001u);
    EXPECT_EQ(Plat::VmcsPeek(vmcs_, VMCS_GUEST_PDPTE3), 0x4001u);
}

} // namespace

namespace VtxTest {

using namespace Mon;

class EptActivation : public VtxVcpu {};

TEST_F(EptActivation, AVcpuSwitchesBetweenEptAndShadowPaging)
{
    ActivateVtx({.capability = kCapVtx | kCapNested, .taggedTlbSlot = 2});
    Plat::VmxClearTrace();
    ASSERT_EQ(EptActivateVcpu(VCPU), 0);
    RegsCacheFlushVmcs(VCPU);    // as the next entry does
    EXPECT_TRUE(VcpuExecFlags[VCPU].uFlags & VCPU_EXEC_EPT);
    EXPECT_TRUE(NestedPagingVcpuMask & (1u << VCPU));
    EXPECT_TRUE(Field(VMCS_PROC_BASED_CONTROLS2) & VMX_PROC2_EPT);
    EXPECT_EQ(Field(VMCS_PROC_BASED_CONTROLS) & (VMX_PROC_INVLPG | VMX_PROC_CR3_LOAD | VMX_PROC_CR3_STORE), 0u);
    EXPECT_EQ(Field(VMCS_EXCEPTION_BITMAP) & (1u << 14), 0u) << "no #PF exits";
    EXPECT_EQ(Field(VMCS_EPT_POINTER), EptPointer());
    EXPECT_EQ(Field(VMCS_CR4_GUEST_HOST_MASK), ~0x92ull) << "PVI, PSE and PGE are the guest's";
    EXPECT_EQ(Field(VMCS_GUEST_CR3), 0x5000u) << "the guest's own CR3, no shadow root";
    EXPECT_EQ(Plat::VmxCount(Plat::VmxOp::Invept), 1u);

    EptDeactivateVcpu(VCPU);
    EXPECT_FALSE(VcpuExecFlags[VCPU].uFlags & VCPU_EXEC_EPT);
    EXPECT_FALSE(NestedPagingVcpuMask & (1u << VCPU));
    EXPECT_FALSE(Field(VMCS_PROC_BASED_CONTROLS2) & (VMX_PROC2_EPT | VMX_PROC2_UNRESTRICTED_GUEST));
    EXPECT_EQ(Field(VMCS_PROC_BASED_CONTROLS) & (VMX_PROC_INVLPG | VMX_PROC_CR3_LOAD | VMX_PROC_CR3_STORE),
              u32(VMX_PROC_INVLPG | VMX_PROC_CR3_LOAD | VMX_PROC_CR3_STORE));
    EXPECT_TRUE(Field(VMCS_EXCEPTION_BITMAP) & (1u << 14));
    EXPECT_EQ(Field(VMCS_CR4_GUEST_HOST_MASK), ~0ull);
    RegsCacheFlushVmcs(VCPU);
    EXPECT_EQ(g_pRegsVTable->GetCr3(VCPU), 0x5000u) << "the guest's CR3 survives both switches";
}

} // namespace VtxTest
