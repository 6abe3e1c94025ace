// Guest segment loads through the VCPU's monitor descriptor tables, and the
// descriptor-table loads.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Core/LowLevel.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/DescrTab/DescrTab.h"
#include "Platform.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

constexpr u32 VCPU = 2;
constexpr u16 LDT_SEL = 0x50;

// Packs base and limit into the split fields of a descriptor. Descr(0x1000, 0xFFFF, 0xB3) gives
// 0x0000B3001000FFFF; limit bits 16-19 go to bits 48-51 and base bits 24-31 to the top byte.
u64 Descr(u32 base, u32 limit, u8 access, u8 flags = 0)
{
    return (limit & 0xFFFFull) | ((u64)(base & 0xFFFFFF) << 16) | ((u64)access << 40) |
           ((u64)((limit >> 16) & 0xF) << 48) | ((u64)(flags & 0xF) << 52) | ((u64)(base >> 24) << 56);
}

// Access bytes: present data, read/write, accessed, with a DPL.
constexpr u8 DataDpl(u32 dpl) { return (u8)(0x93 | (dpl << 5)); }
constexpr u64 EMPTY_ENTRY = 0x0000730000000000;   // not present, DPL 3, read/write data
constexpr u64 NOT_PRESENT_DPL1 = 0x0000330000000000;

// Reads the DPL the processor cached at load time, which can differ from what the table entry says
// now.
u32 HiddenDpl(HwSegReg reg) { return (Plat::CurrentCpu().seg[reg].attributes >> 5) & 3; }

// The VCPU's monitor tables (one pair, 64 KB each), loaded as GDT and LDT,
// and its descriptor mirror.
class GuestSegs : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestHost::BecomeVcpu(VCPU);
        dts_ = std::make_unique<DESCR_TAB_STATE>();
        gdt_.assign(DESCR_TAB_ENTRIES, 0);
        ldt_.assign(DESCR_TAB_ENTRIES, 0);
        // The vectors must have their final size by now, since the tables and later GDTR keep raw
        // pointers into them.
        dts_->aMonTables[0] = {gdt_.data(), ldt_.data()};
        dts_->pCurMonTables = &dts_->aMonTables[0];
        g_apDescrTabState[VCPU] = dts_.get();
        MonState.Vcpu[VCPU].uNullRplSegMask = 0;

        u64 ldtBase = (u64)ldt_.data();
        // In long mode an LDT descriptor takes two GDT entries; the second holds the upper half of
        // the base. GDT entries 10 and 11 are therefore taken.
        gdt_[LDT_SEL >> 3] = Descr((u32)ldtBase, 0xFFFF, 0x82);
        gdt_[(LDT_SEL >> 3) + 1] = ldtBase >> 32;
        Shadow(0, 0);   // the null shadow record

        DescTableReg gdtr = {0xFFFF, (u64)gdt_.data()};
        // The GDT has to be loaded first, because loading the LDT looks its selector up there.
        LoadGdt(&gdtr);
        LoadLdt(LDT_SEL);
    }
    void TearDown() override
    {
        // The state object and both tables die with the fixture, so the global pointer and the
        // processor's table registers must let go of them.
        g_apDescrTabState[VCPU] = nullptr;
        Plat::ResetCurrentCpu();
    }

    // The second index is 0 for the GDT and 1 for the LDT. The entry points at a plain int, so it
    // serves only as a non-null mark that a shadow exists.
    void Shadow(u32 index, u32 ldt) { dts_->aShadow[index][ldt] = (ShadowDescr*)&marker_; }

    std::unique_ptr<DESCR_TAB_STATE> dts_;
    std::vector<u64> gdt_, ldt_;
    int marker_ = 0;
};

TEST_F(GuestSegs, ReversibleDescriptorsLoadWithDplThreeAndAreRestored)
{
    gdt_[5] = Descr(0x1000, 0xFFFF, DataDpl(1));
    ldt_[2] = Descr(0x2000, 0xFFFF, DataDpl(2));
    Shadow(5, 0);
    Shadow(2, 1);
    const u64 gdt5 = gdt_[5], ldt2 = ldt_[2];

    // As the tables stand, an RPL-3 load would fault.
    EXPECT_TRUE(Plat::CheckSegmentLoad(HW_ES, 0x2B).fault);

    // 0x2B is GDT entry 5 with RPL 3, 0x29 the same entry with RPL 1, and 0x17 is LDT entry 2 with
    // RPL 3.
    GuestSegFrame f = {0, 0x17, 0x29, 0x2B};   // GS, FS (LDT 2), DS, ES
    LoadGuestSegments(VCPU, &f, LOAD_SEG_FS);
    EXPECT_EQ(HwReadSeg(HW_ES), 0x2B);
    EXPECT_EQ(HwReadSeg(HW_DS), 0x29);
    EXPECT_EQ(HwReadSeg(HW_FS), 0x17);
    // The load saw DPL 3, while the table entry is back at DPL 1 afterwards.
    EXPECT_EQ(HiddenDpl(HW_ES), 3u);
    EXPECT_EQ(Plat::CurrentCpu().seg[HW_FS].base, 0x2000u);
    EXPECT_EQ(gdt_[5], gdt5);
    EXPECT_EQ(ldt_[2], ldt2);
    EXPECT_EQ(MonState.Vcpu[VCPU].uNullRplSegMask, 0u);
}

TEST_F(GuestSegs, NonReversibleDescriptorsAreMadePresentForTheLoadOnly)
{
    for (u64 entry : {EMPTY_ENTRY, NOT_PRESENT_DPL1}) {
        SCOPED_TRACE(entry);
        // Entry 6 gets no shadow mark, which is what separates it from the reversible case.
        gdt_[6] = entry;
        ldt_[6] = entry;
        GuestSegFrame f = {0x37, 0, 0x37, 0x33};   // GS (LDT 6), DS (LDT 6), ES (GDT 6)
        LoadGuestSegmentsPlain(VCPU, &f, LOAD_SEG_GS);
        EXPECT_EQ(HwReadSeg(HW_ES), 0x33);
        EXPECT_EQ(HwReadSeg(HW_DS), 0x37);
        EXPECT_EQ(HwReadSeg(HW_GS), 0x37);
        EXPECT_EQ(gdt_[6], entry);
        EXPECT_EQ(ldt_[6], entry);
    }
}

TEST_F(GuestSegs, NullSelectorsWithRplAreNotedByLoadGuestSegmentsOnly)
{
    GuestSegFrame f = {2, 1, 0, 3};   // GS, FS, DS, ES
    LoadGuestSegmentsPlain(VCPU, &f, LOAD_SEG_FS | LOAD_SEG_GS);
    EXPECT_EQ(MonState.Vcpu[VCPU].uNullRplSegMask, 0u);
    EXPECT_EQ(HwReadSeg(HW_GS), 2);

    LoadGuestSegments(VCPU, &f, LOAD_SEG_FS);
    // ES is bit 0, FS bit 2 and GS bit 3. DS holds a plain zero without RPL, so it is not noted,
    // and neither is GS, which this call does not load.
    EXPECT_EQ(MonState.Vcpu[VCPU].uNullRplSegMask, 0x5u);   // ES, FS

    LoadGuestSegments(VCPU, &f, LOAD_SEG_GS);
    // The FS bit survives from the previous call because FS is not loaded this time: 0x5 | 0x8 =
    // 0xD.
    EXPECT_EQ(MonState.Vcpu[VCPU].uNullRplSegMask, 0xDu);   // and GS

    MonState.Vcpu[VCPU].uNullRplSegMask = 0;
    u64 gs = 3;
    LoadGuestGs(VCPU, &gs);
    EXPECT_EQ(HwReadSeg(HW_GS), 3);
    EXPECT_EQ(MonState.Vcpu[VCPU].uNullRplSegMask, 0u);
}

TEST_F(GuestSegs, OnlyTheMaskedRegistersBesideEsAndDsAreLoaded)
{
    gdt_[4] = Descr(0, 0xFFFFF, DataDpl(3), 0xC);
    Shadow(4, 0);
    GuestSegFrame f = {0x23, 0x23, 0x23, 0x23};
    // Taken before the call, since the frame offers a loadable selector for FS and GS too and only
    // the zero mask keeps them unchanged.
    u16 fs = HwReadSeg(HW_FS), gs = HwReadSeg(HW_GS);
    LoadGuestSegments(VCPU, &f, 0);
    EXPECT_EQ(HwReadSeg(HW_ES), 0x23);
    EXPECT_EQ(HwReadSeg(HW_DS), 0x23);
    EXPECT_EQ(HwReadSeg(HW_FS), fs);
    EXPECT_EQ(HwReadSeg(HW_GS), gs);
}

TEST_F(GuestSegs, LoadGdtAndSegmentsReloadsFromTheNewTable)
{
    gdt_[2] = Descr(0x1000, 0xFFFF, DataDpl(0));
    HwLoadSeg(HW_SS, 0x10);
    std::vector<u64> other(gdt_);
    // The copy keeps the LDT descriptor and differs only in the base of entry 2, so a base of
    // 0x5000 proves a reload although the selector stays 0x10.
    other[2] = Descr(0x5000, 0xFFFF, DataDpl(0));

    DescTableReg gdtr = {0xFFFF, (u64)other.data()};
    LoadGdtAndSegments(&gdtr, LDT_SEL);
    DescTableReg now;
    HwStoreGdt(&now);
    EXPECT_EQ(now.uBase, (u64)other.data());
    for (HwSegReg r : {HW_SS, HW_DS, HW_ES}) {
        EXPECT_EQ(HwReadSeg(r), 0x10) << r;
        EXPECT_EQ(Plat::CurrentCpu().seg[r].base, 0x5000u) << r;
    }
    // Reloading the tables must leave GS on the per-VCPU segment, or the current VCPU number could
    // no longer be found.
    EXPECT_EQ(HwReadSeg(HW_GS), MON_PER_VCPU_SELECTOR);
    EXPECT_EQ(GetCurrentVcpuNumber(), VCPU);
    EXPECT_EQ(HwStoreLdt(), LDT_SEL);
}

} // namespace
