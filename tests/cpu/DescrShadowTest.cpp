// The monitor's shadow descriptor tables for direct execution: whole-table
// and lazy shadowing of a guest GDT and LDT in guest RAM, the release of a
// shadow when the guest rewrites its descriptor through the physical write
// path (segments loaded earlier keep their descriptor), GDT indexes that
// the monitor's own descriptors occupy, the clipping below the monitor
// area, the segment models and the fast system-call switch.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/MonLinSpace.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonitorStructures.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "Core/Pool/Lookaside.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"

using namespace Mon;

namespace {

constexpr u64 kGdt = 0x10000;
constexpr u64 kLdt = 0x12000;
constexpr u16 kLdtSel = 0x40;
constexpr u32 FLAGS_4G = 0xC0;         // G and D/B
constexpr u64 FLAT_CODE0 = 0x00CF9B000000FFFFull;
constexpr u64 FLAT_DATA0 = 0x00CF93000000FFFFull;
constexpr u64 FLAT_DATA3 = 0x00CFF3000000FFFFull;

u32 Dpl(u64 d) { return (u32)(d >> 45) & 3; }
bool Present(u64 d) { return (d & DESCR_PRESENT) != 0; }
u32 LimitField(u64 d) { return (u32)(d & 0xFFFF) | (u32)((d >> 48) & 0xF) << 16; }
u32 BaseOf(u64 d) { return (u32)((d >> 16) & 0xFFFFFF) | (u32)(d >> 56) << 24; }

class DescrShadow : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        ASSERT_EQ(DescrModelsInit(), 1u);
        dts_.reset(new DESCR_TAB_STATE);
        tables_.assign(MON_DESCR_TABLE_PAIRS * MON_DESCR_TABLE_STRIDE / 8, 0);
        DescrTabInitVcpu(VCPU, dts_.get(), (u8*)tables_.data());
        // Protected mode at CPL 0 with flat segments; the selectors sit in
        // the frame slots the segment models use.
        for (u32 s = 0; s < SEG_COUNT; s++)
            env.SetSegment(s, s == SEG_CS ? 0x08 : 0x10, 0);
        MonStateShare[VCPU].aSegRegDescrs[SEG_SS].Descr64[0] = FLAT_DATA0;
        for (u32 s = 0; s < SEG_COUNT; s++)
            *MonState.Vcpu[VCPU].SregMod.apSelectorSlot[s] = MonStateShare[VCPU].aSegRegSels[s];
        SetGdt(kGdt, 0x7F);
        PutDescriptor(kGdt, 0x08, FLAT_CODE0);
        PutDescriptor(kGdt, 0x10, FLAT_DATA0);
        PutDescriptor(kGdt, 0x18, FLAT_DATA3);
        PutDescriptor(kGdt, 0x20, Descriptor(0x5000, 0xFFFF, 0xF3));          // 64 KB data, DPL 3
        PutDescriptor(kGdt, 0x28, Descriptor(0x7000, 0x67, 0x89));            // TSS
        PutDescriptor(kGdt, 0x30, Descriptor(0x6000, 0xFFFF, 0x13));          // not present
        PutDescriptor(kGdt, 0x38, 0x0000EC0000081000ull | (0x08ull << 16));   // call gate to 0x08
        PutDescriptor(kGdt, kLdtSel, Descriptor((u32)kLdt, 0x1F, 0x82));
        SetLdt(kLdtSel, kLdt, 0x1F);
        PutDescriptor(kLdt, 0x04, Descriptor(0x3000, 0xFFFF, 0xF3));
        PutDescriptor(kLdt, 0x0C, Descriptor(0x4000, 0xFFFF, 0xFB));
    }
    void TearDown() override
    {
        if (dts_)
            Forget();
        g_apDescrTabState[VCPU] = nullptr;
        MonState.Vcpu[VCPU].SregMod = {};
        GuestMachine::TearDown();
    }

    void Forget()
    {
        DescrPageInfoReleaseAll();
        LookasideDestroy(&dts_->ShadowDescrPool);
        LookasideDestroy(&dts_->DescrPageInfoPool);
        LookasideDestroy(&dts_->DescrPageCtxPool);
    }
    u64* Gdt(u32 pair) { return dts_->aMonTables[pair].pGdt; }
    u64* Ldt(u32 pair) { return dts_->aMonTables[pair].pLdt; }
    ShadowDescr* Shadow(u16 sel) { return dts_->aShadow[sel >> 3][(sel >> 2) & 1]; }
    bool Watched(u64 phys) { return PhyMemGetPageHandlerContext((u32)(phys >> 12), IOMEM_TYPE_DESCR_TABLE, 0, 0) != 0; }
    // A native segment register holding a selector whose cache is stale, as
    // after guest code loaded it directly.
    void NativeStale(u32 seg, u16 sel)
    {
        VCPU_MONITOR_STATE& vs = MonState.Vcpu[VCPU];
        vs.SregMod.uFlags = SEG_MODEL_MAP_NATIVE;
        vs.SregMod.uNativeMask |= 1u << seg;
        vs.SregMod.uEmulateMask &= ~(1u << seg);
        vs.uMonGdtIndex = 1;
        *vs.SregMod.apSelectorSlot[seg] = sel;
        Cpu().uSegSelLoadedMask &= ~(1u << seg);
        Cpu().uSegDescrLoadedMask &= ~(1u << seg);
        Cpu().uSegModifiedMask &= ~(1u << seg);
    }

    Saved<u32> protect_{g_uProtectLowMad};
    Saved<u32> reOpt_{g_uReOpt};
    Saved<MonParamData> param_{MonState.Param};
    Saved<VCPU_MONITOR_STATE> vcpuState_{MonState.Vcpu[VCPU]};
    std::unique_ptr<DESCR_TAB_STATE> dts_;
    std::vector<u64> tables_;
};

TEST_F(DescrShadow, StartUpPutsTheSlotSelectorsInTheFrameAndFillsTheTablePairs)
{
    for (u32 ringComp : {0u, 1u}) {
        SCOPED_TRACE(ringComp);
        MonState.Param.uReRingComp = ringComp;
        Forget();
        DescrTabInitVcpu(VCPU, dts_.get(), (u8*)tables_.data());
        const u64 rpl = ringComp ? 3 : 1;
        static const u64 kSlots[SEG_COUNT] = {0xFFD0, 0xFFD8, 0xFFE0, 0xFFE8, 0xFFF0, 0xFFF8};
        for (u32 s = 0; s < SEG_COUNT; s++)
            EXPECT_EQ(*MonState.Vcpu[VCPU].SregMod.apSelectorSlot[s], kSlots[s] | rpl);
        EXPECT_EQ(MonState.Vcpu[VCPU].SregMod.uModelNo, 0u);
        EXPECT_EQ(MonState.Vcpu[VCPU].SregMod.uEmulateMask, 0x3Fu);
        for (u32 pair = 1; pair <= 3; pair++) {
            EXPECT_EQ(Gdt(pair)[1], MON_EMPTY_DESCR);
            EXPECT_EQ(Gdt(pair)[MON_DESCR_FIRST_INDEX - 1], MON_EMPTY_DESCR);
            EXPECT_EQ(Gdt(pair)[MON_DESCR_FIRST_INDEX], 0u);   // the monitor's own
            EXPECT_EQ(Ldt(pair)[DESCR_TAB_ENTRIES - 1], MON_EMPTY_DESCR);
        }
        EXPECT_EQ(Gdt(4)[1], 0u);
    }
    // The emulate masks are the complements of the native ones.
    EXPECT_EQ(SegModelTable[3].uEmulateMask, 0x06u);
    EXPECT_EQ(SegModelTable[4].uEmulateMask, 0x26u);
    EXPECT_EQ(SegModelTable[5].uEmulateMask, 0x3Fu);

    LogCapture log;
    SegModelTable[2].uModelNo = 7;
    EXPECT_EQ(DescrModelsInit(), 0u);
    SegModelTable[2].uModelNo = 2;
    EXPECT_TRUE(log.Contains("[InitDescriptorsInfo]\tInvalid model number (7) for index (2)"));
}

TEST_F(DescrShadow, TablePairsCompressPrivilegeByTheRingTheyAreMadeFor)
{
    g_uProtectLowMad = 0;
    g_uReOpt = 0;
    ASSERT_EQ(MonGdtCreate(3), 1u);     // shadows both guest tables
    ASSERT_EQ(MonGdtCreate(0), 2u);     // copies the records
    EXPECT_EQ(MonState.Vcpu[VCPU].auMonGdtNumber[3], 1u);
    EXPECT_EQ(MonState.Vcpu[VCPU].auMonGdtNumber[0], 2u);

    struct Case {
        u16 sel;
        u32 dplForCpl3, dplForCpl0;
    };
    // A DPL below the table's ring gives 0; DPL 0 compresses to 1.
    for (Case c : {Case{0x08, 0, 1}, Case{0x10, 0, 1}, Case{0x18, 3, 3}, Case{0x20, 3, 3}, Case{0x04 | 4, 3, 3},
                   Case{0x0C | 4, 3, 3}}) {
        SCOPED_TRACE(c.sel);
        ASSERT_NE(Shadow(c.sel), nullptr);
        const u64* t1 = (c.sel & 4) ? Ldt(1) : Gdt(1);
        const u64* t2 = (c.sel & 4) ? Ldt(2) : Gdt(2);
        EXPECT_TRUE(Present(t1[c.sel >> 3]));
        EXPECT_EQ(Dpl(t1[c.sel >> 3]), c.dplForCpl3);
        EXPECT_EQ(Dpl(t2[c.sel >> 3]), c.dplForCpl0);
        EXPECT_EQ(Shadow(c.sel)->uGuestCopy, Peek<u64>(((c.sel & 4) ? kLdt : kGdt) + (c.sel & 0xFFF8)));
    }
    // System and absent descriptors have no record; in the table for CPL 3
    // a gate loses its target and a TSS its present bit.
    for (u16 sel : {(u16)0x28, (u16)0x30, (u16)0x38, kLdtSel})
        EXPECT_EQ(Shadow(sel), nullptr) << sel;
    EXPECT_FALSE(Present(Gdt(1)[0x28 >> 3]));
    EXPECT_TRUE(Present(Gdt(1)[0x38 >> 3]));
    EXPECT_EQ((Gdt(1)[0x38 >> 3] >> 16) & 0xFFFF, 0u);
    EXPECT_EQ(Gdt(2)[0x38 >> 3], MON_EMPTY_DESCR);
    // The descriptor pages are watched.
    EXPECT_TRUE(Watched(kGdt));
    EXPECT_TRUE(Watched(kLdt));

    // With "kernel.re.opt" every entry takes the compressed DPL.
    g_uReOpt = 1;
    MapSegRegDescriptor(SEG_DS);
    EXPECT_EQ(Dpl(Gdt(1)[0x10 >> 3]), 1u);
}

TEST_F(DescrShadow, GuestWritesReleaseChangedShadowsWhileLoadedSegmentsKeepTheirDescriptor)
{
    ASSERT_EQ(MonGdtCreate(0), 1u);
    ASSERT_NE(Shadow(0x20), nullptr);
    NativeStale(SEG_FS, 0x23);
    const u64 before = Peek<u64>(kGdt + 0x20);

    // Only the accessed bit: the shadow stays.
    Poke<u64>(kGdt + 0x20, before | DESCR_ACCESSED);
    EXPECT_NE(Shadow(0x20), nullptr);
    EXPECT_FALSE(Cpu().uSegDescrLoadedMask & (1u << SEG_FS));

    // A new base: the record goes, FS is saved with what it was loaded
    // with, and the entry faults for the next direct load.
    Poke<u64>(kGdt + 0x20, Descriptor(0x9000, 0xFFFF, 0xF3));
    EXPECT_EQ(Shadow(0x20), nullptr);
    EXPECT_FALSE(Present(Gdt(1)[0x20 >> 3]));
    EXPECT_TRUE(Cpu().uSegDescrLoadedMask & (1u << SEG_FS));
    EXPECT_EQ(MonStateShare[VCPU].aSegRegDescrs[SEG_FS].uBase, 0x5000u);
    EXPECT_NE(Shadow(0x18), nullptr);   // its neighbours stay

    // The fault of the next load shadows it again from the guest table.
    ShadowDescr* s = MapGuestDescriptor(0x23, VEC_NP);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(BaseOf(s->uGuestCopy), 0x9000u);
    EXPECT_EQ(BaseOf(Gdt(1)[0x20 >> 3]), 0x9000u);

    // LGDT of another table drops every GDT shadow and the page watch;
    // shadowing starts again from the new table.
    ReleaseDescrTableShadows(DESCR_KIND_GDT);
    EXPECT_EQ(Shadow(0x08), nullptr);
    EXPECT_EQ(Shadow(0x23), nullptr);
    EXPECT_FALSE(Watched(kGdt));
    EXPECT_NE(Shadow(0x04 | 4), nullptr);
    const u64 newGdt = 0x20000;
    SetGdt(newGdt, 0x17);
    PutDescriptor(newGdt, 0x08, FLAT_CODE0);
    PutDescriptor(newGdt, 0x10, Descriptor(0x1234000, 0xFFFF, 0x93));
    ShadowDescriptorTable(DESCR_KIND_GDT);
    ASSERT_NE(Shadow(0x10), nullptr);
    EXPECT_EQ(BaseOf(Gdt(1)[2]), 0x1234000u);
    EXPECT_EQ(Shadow(0x18), nullptr);
    EXPECT_TRUE(Watched(newGdt));
}

TEST_F(DescrShadow, LdtWritesAreReshadowedWhenTheWholeLdtIsMapped)
{
    MonState.Param.bFullLdtMap = 1;
    ASSERT_EQ(MonGdtCreate(3), 1u);
    ASSERT_NE(Shadow(0x04 | 4), nullptr);
    // A new descriptor in an entry that had none, and a changed one.
    Poke<u64>(kLdt + 0x10, Descriptor(0x8000, 0xFFF, 0xF3));
    Poke<u64>(kLdt + 0x00, Descriptor(0xA000, 0xFFF, 0xF3));
    ASSERT_NE(Shadow(0x14), nullptr);
    EXPECT_EQ(BaseOf(Ldt(1)[2]), 0x8000u);
    ASSERT_NE(Shadow(0x04), nullptr);
    EXPECT_EQ(BaseOf(Shadow(0x04)->uGuestCopy), 0xA000u);
    // A write past the LDT limit shadows nothing.
    Poke<u64>(kLdt + 0x40, Descriptor(0xB000, 0xFFF, 0xF3));
    EXPECT_EQ(Shadow(0x44), nullptr);
}

TEST_F(DescrShadow, GdtIndexesOfTheMonitorsOwnDescriptorsAreNeverShadowed)
{
    SetGdt(kGdt, 0xFFFF);
    const u16 high = 0xFFA0;                // index 8180
    PutDescriptor(kGdt, high, Descriptor(0x2000, 0xFFFF, 0xF3));
    PutDescriptor(kGdt, (MON_DESCR_FIRST_INDEX - 1) * 8, Descriptor(0x3000, 0xFFFF, 0xF3));
    ASSERT_EQ(MonGdtCreate(0), 1u);
    EXPECT_NE(Shadow((MON_DESCR_FIRST_INDEX - 1) * 8), nullptr);
    for (u32 i = MON_DESCR_FIRST_INDEX; i < DESCR_TAB_ENTRIES; i++) {
        EXPECT_EQ(dts_->aShadow[i][0], nullptr);
        EXPECT_EQ(Gdt(1)[i], 0u);
    }

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    ShadowDescr* mapped = &g_NullShadowDescr;
    u32 remapped = 1;
    const std::vector<Step> steps = {
        {"fault of a direct load", [&] { mapped = MapGuestDescriptor(high | 3, VEC_NP); }},
        {"segment mapped from the cache",
         [&] {
             env.SetSegment(SEG_DS, high | 3, 0x2000);
             mapped = MapSegRegDescriptor(SEG_DS);
         }},
        {"segment remapped", [&] { remapped = RemapSegRegDescriptor(SEG_DS); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto abort = TestHost::RunCatchingAbort(step.run);
        EXPECT_FALSE(abort.aborted) << abort.message;
    }
    EXPECT_EQ(mapped, nullptr);
    EXPECT_EQ(remapped, 0u);

    // A native GS holding such a selector at a fast system call, and a
    // native DS the emulator loaded with one, go to emulation: their
    // monitor slot carries the guest's descriptor.
    NativeStale(SEG_GS, high | 3);
    MonStateShare[VCPU].aSegRegSels[SEG_GS] = high | 3;
    auto abort = TestHost::RunCatchingAbort([] { SetFastSyscallSegs(3, 1); });
    ASSERT_FALSE(abort.aborted) << abort.message;
    const VCPU_MONITOR_STATE& vs = MonState.Vcpu[VCPU];
    EXPECT_TRUE(vs.SregMod.uEmulateMask & (1u << SEG_GS));
    EXPECT_EQ(*vs.SregMod.apSelectorSlot[SEG_GS] & 0xFFF8, SHADOW_SELECTOR_FIRST + 8u * SEG_GS);
    EXPECT_EQ(BaseOf(Gdt(1)[SHADOW_SLOT_FIRST + SEG_GS]), 0x2000u);

    env.SetSegment(SEG_DS, high | 3, 0x2000);
    MonStateShare[VCPU].aSegRegDescrs[SEG_DS].Descr64[0] = Descriptor(0x2000, 0xFFFF, 0xF3);
    Cpu().uSegModifiedMask = 1u << SEG_DS;
    abort = TestHost::RunCatchingAbort([] { SyncGuestSegsToMonGdt(); });
    ASSERT_FALSE(abort.aborted) << abort.message;
    EXPECT_TRUE(vs.SregMod.uEmulateMask & (1u << SEG_DS));
    EXPECT_EQ(BaseOf(Gdt(1)[SHADOW_SLOT_FIRST + SEG_DS]), 0x2000u);
}

TEST_F(DescrShadow, ClippingKeepsSegmentsBelowTheMonitorArea)
{
    g_uProtectLowMad = 1;
    struct Case {
        u64 descr;
        u64 expected;
    };
    const u64 nullModel = NullSegmentModel.Descr64[0];
    for (Case c : {
             Case{FLAT_DATA0, 0x00CF93000000FBFFull},                                                // ends at 0xFFBFFFFF
             Case{Descriptor(0, 0xFFFFF, 0x93), Descriptor(0, 0xFFFFF, 0x93)},                       // 1 MB byte-granular
             Case{Descriptor(0xFFC00000, 0xFFF, 0x93), nullModel},
             Case{Descriptor(0x1000, 0xFFF, 0x97), nullModel},                                       // expand-down
             Case{Descriptor(0xFFB00000, 0xFFFFF, 0x93, FLAGS_4G), Descriptor(0xFFB00000, 0xFF, 0x93, FLAGS_4G)},
         }) {
        SCOPED_TRACE(c.descr);
        u64 d = c.descr;
        ClipDescriptorBelowMonitor(&d);
        EXPECT_EQ(d, c.expected);
    }
    g_uProtectLowMad = 0;
    u64 d = FLAT_DATA0;
    ClipDescriptorBelowMonitor(&d);
    EXPECT_EQ(d, FLAT_DATA0);
}

TEST_F(DescrShadow, FastSystemCallsSwitchSegmentModels)
{
    g_uProtectLowMad = 1;
    ASSERT_EQ(MonGdtCreate(0), 1u);
    MonState.Vcpu[VCPU].uMonGdtIndex = 1;
    dts_->pCurMonTables = &dts_->aMonTables[1];
    R().sysenterCs = 0x10;
    // A null GS: the switch refreshes no other segment.
    env.SetSegment(SEG_GS, 0, 0);
    *MonState.Vcpu[VCPU].SregMod.apSelectorSlot[SEG_GS] = 0;

    // Entry through SYSENTER: CS and SS from the MSR with flat ring-0
    // descriptors; CS, SS and GS emulated.
    MonState.Vcpu[VCPU].SregMod.uModelNo = 2;
    EXPECT_EQ(SetFastSyscallSegs(0, 1), 2u);
    const MON_STATE_SHARE& share = MonStateShare[VCPU];
    const VCPU_MONITOR_STATE& vs = MonState.Vcpu[VCPU];
    EXPECT_EQ(share.aSegRegSels[SEG_CS], 0x10);
    EXPECT_EQ(share.aSegRegSels[SEG_SS], 0x18);
    EXPECT_EQ(share.aSegRegDescrs[SEG_CS].Descr64[0], 0x00CF9B000000FFFFull);
    EXPECT_EQ(share.aSegRegDescrs[SEG_SS].Descr64[0], 0x00CF93000000FFFFull);
    EXPECT_EQ(vs.SregMod.uModelNo, 4u);
    EXPECT_EQ(vs.SregMod.uEmulateMask, 0x26u);
    EXPECT_EQ(Cpu().uSegDescrLoadedMask, 0x26u);
    EXPECT_EQ(Cpu().uSegModifiedMask, 0u);

    // Return to user from the MSR: flat ring-3 descriptors, every segment
    // native.
    EXPECT_EQ(SetFastSyscallSegs(3, 1), 4u);
    EXPECT_EQ(share.aSegRegDescrs[SEG_CS].Descr64[0], 0x00CFFB000000FFFFull);
    EXPECT_EQ(share.aSegRegDescrs[SEG_SS].Descr64[0], 0x00CFF3000000FFFFull);
    EXPECT_EQ(vs.SregMod.uModelNo, 2u);

    // Return to user from the shadow records of the current selectors; a
    // record the guest's write has released is read from its table.
    MonStateShare[VCPU].aSegRegSels[SEG_CS] = 0x08;
    MonStateShare[VCPU].aSegRegSels[SEG_SS] = 0x23;
    Poke<u64>(kGdt + 0x20, Descriptor(0x9000, 0xFFFF, 0xF3));
    ASSERT_EQ(Shadow(0x20), nullptr);
    auto abort = TestHost::RunCatchingAbort([] { SetFastSyscallSegs(3, 0); });
    ASSERT_FALSE(abort.aborted) << abort.message;
    EXPECT_EQ(share.aSegRegDescrs[SEG_CS].Descr64[0], FLAT_CODE0);
    EXPECT_EQ(share.aSegRegDescrs[SEG_SS].uBase, 0x9000u);

    // Without ring compression the switch touches only the DPL of the
    // translator's data descriptor and the clip-listed limits; the loaded
    // pair stays.
    ASSERT_NE(Shadow(0x18), nullptr);
    ASSERT_FALSE(ListIsEmpty(&dts_->ClipList));
    const std::vector<u64> pairBefore(Gdt(1), Gdt(1) + DESCR_TAB_ENTRIES);
    const u64 flat3Clipped = Gdt(1)[3];
    EXPECT_EQ(LimitField(flat3Clipped), 0xFFBFFu);
    FastSwitchSegModel(3, 2);
    EXPECT_EQ(vs.uGuestCodeExecMode, 3u);
    EXPECT_EQ(vs.bReActive, 0u);
    EXPECT_EQ(vs.uMonGdtIndex, 1u);
    EXPECT_EQ(LimitField(Gdt(1)[3]), 0xFFFFFu);
    EXPECT_EQ(Dpl(Gdt(1)[RE_DATA_SELECTOR / 8]), 0u);
    for (u32 i = 0; i < DESCR_TAB_ENTRIES; i++) {
        if (i != 3 && i != RE_DATA_SELECTOR / 8) {
            EXPECT_EQ(Gdt(1)[i], pairBefore[i]) << i;
        }
    }
    FastSwitchSegModel(0, 2);
    EXPECT_EQ(vs.bReActive, 1u);
    EXPECT_EQ(Gdt(1)[3], flat3Clipped);
    EXPECT_EQ(Dpl(Gdt(1)[RE_DATA_SELECTOR / 8]), 1u);
}

TEST_F(DescrShadow, PrivilegeAndPresenceFaultsOfLazyShadowingAreTheGuests)
{
    ASSERT_EQ(MonGdtCreate(3), 1u);
    // CPL 3: a DPL-0 data selector is a #GP with the selector.
    MonStateShare[VCPU].aSegRegDescrs[SEG_SS].Descr64[0] = FLAT_DATA3;
    ReleaseDescrTableShadows(DESCR_KIND_GDT);
    LogCapture log;
    Raised r = Catch([] { MapGuestDescriptor(0x13, VEC_NP); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(r.errorCode, 0x10u);
    EXPECT_TRUE(log.Contains("PANIC@45.11(0x13,3,3,0)"));
    // Not present: the caller's vector.
    PutDescriptor(kGdt, 0x30, Descriptor(0x6000, 0xFFFF, 0x73));
    r = Catch([] { MapGuestDescriptor(0x33, VEC_SS); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_SS);
    EXPECT_EQ(r.errorCode, 0x30u);
    // Past the GDT limit: #GP.
    r = Catch([] { MapGuestDescriptor(0x1003, VEC_NP); });
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(r.errorCode, 0x1000u);
}

} // namespace
