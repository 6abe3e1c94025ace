// The stand-in's descriptor model: segment and LDTR loads fault as a
// processor at CPL 0 in 64-bit mode would, and fill the hidden parts.
#include <gtest/gtest.h>

#include <vector>

#include "Core/Diag/Abort.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/MonStateShare.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/VcpuState.h"
#include "Hw.h"
#include "Platform.h"
#include "support/TestHost.h"

using namespace Mon;

namespace {

constexpr u32 NONE = 0, UD = 6, NP = 11, SS = 12, GP = 13;

// Packs an 8-byte descriptor, whose base and limit are split around the access byte and the flags.
// For base 0x12345678, limit 0xFFFFF, access 0x92 and flags 0xC the result is 0x12CF92345678FFFF.
// A limit above 20 bits loses its upper part here.
u64 Descr(u32 base, u32 limit, u8 access, u8 flags = 0)
{
    return (limit & 0xFFFFull) | ((u64)(base & 0xFFFFFF) << 16) | ((u64)access << 40) |
           ((u64)((limit >> 16) & 0xF) << 48) | ((u64)(flags & 0xF) << 52) | ((u64)(base >> 24) << 56);
}

// GDT indexes of the fixture's descriptors.
enum : u16 {
    DATA0 = 1,        // read/write data, DPL 0
    DATA3 = 2,        // read/write data, DPL 3
    RODATA0 = 3,      // read-only data, DPL 0
    CODE_RX0 = 4,     // readable code, DPL 0
    CODE_X0 = 5,      // execute-only code, DPL 0
    CONFORM0 = 6,     // readable conforming code, DPL 0
    ABSENT0 = 7,      // read/write data, DPL 0, not present
    ABSENT3 = 8,      // read/write data, DPL 3, not present
    TSS = 9,          // system descriptor
    // Takes slots 10 and 11, because a system descriptor in 64-bit mode carries the upper half of
    // its base in the following eight bytes.
    LDT = 10,         // LDT, 16 bytes
    LDT_ABSENT = 12,
    CODE64_0 = 14,    // 64-bit code, DPL 0
    GDT_ENTRIES = 16,
};

// Gives each test a fresh simulated processor with a GDT and an LDT held in vectors. The processor
// refers to these tables by address, so the vectors must keep their size while a test runs, and
// TearDown resets the processor before they are destroyed.
class Segments : public ::testing::Test {
protected:
    void SetUp() override
    {
        Plat::ResetCurrentCpu();
        gdt_.assign(GDT_ENTRIES, 0);
        ldt_.assign(4, 0);
        gdt_[DATA0] = Descr(0x12345678, 0xFFFFF, 0x92, 0xC);
        gdt_[DATA3] = Descr(0, 0xFFFF, 0xF2);
        gdt_[RODATA0] = Descr(0, 0xFFFF, 0x90);
        gdt_[CODE_RX0] = Descr(0, 0xFFFF, 0x9A);
        gdt_[CODE_X0] = Descr(0, 0xFFFF, 0x98);
        gdt_[CONFORM0] = Descr(0, 0xFFFF, 0x9E);
        gdt_[ABSENT0] = Descr(0, 0xFFFF, 0x12);
        gdt_[ABSENT3] = Descr(0, 0xFFFF, 0x72);
        gdt_[TSS] = Descr(0, 0x67, 0x89);
        // The LDT's base is the real address of ldt_, so its low 32 bits go into the descriptor
        // and the rest into the next slot. The limit 4 * 8 - 1 = 31 covers the four entries.
        u64 ldtBase = (u64)ldt_.data();
        gdt_[LDT] = Descr((u32)ldtBase, 4 * 8 - 1, 0x82);
        gdt_[LDT + 1] = ldtBase >> 32;
        gdt_[LDT_ABSENT] = Descr(0, 0xFF, 0x02);
        gdt_[CODE64_0] = Descr(0, 0xFFFFF, 0x9A, 0xA);
        ldt_[1] = Descr(0xABC000, 0xFFFF, 0xF2);
        // A table limit is the offset of the last valid byte: 16 * 8 - 1 = 127. Index 16, selector
        // 0x80, is therefore the first one beyond it.
        DescTableReg gdtr = {(u16)(GDT_ENTRIES * 8 - 1), (u64)gdt_.data()};
        HwLoadGdt(&gdtr);
    }
    void TearDown() override { Plat::ResetCurrentCpu(); }

    std::vector<u64> gdt_, ldt_;
};

// Builds a selector from index, table bit and RPL: Sel(1, 3, true) is 8 | 4 | 3 = 0xF. The error
// code of a fault drops the RPL but keeps the table bit, so the cases expect 0xC for it.
u16 Sel(u16 index, u16 rpl = 0, bool ldt = false) { return (u16)(index << 3 | (ldt ? 4 : 0) | rpl); }

// One load and its expected outcome. With vector NONE the load must succeed and error is not
// compared.
struct LoadCase {
    const char* what;
    HwSegReg reg;
    u16 sel;
    u32 vector;
    u32 error;
};

TEST_F(Segments, LoadsFaultAsTheProcessorWould)
{
    // A selector that breaks two rules shows their order: ABSENT0 at RPL 3 must give #GP for the
    // privilege, not #NP. A missing stack segment reports #SS where a data segment reports #NP,
    // and a null SS with an RPL faults with error code 0.
    const LoadCase cases[] = {
        {"null data selector", HW_DS, 0, NONE, 0},
        {"null data selector with RPL", HW_FS, 3, NONE, 0},
        {"null SS at RPL 0", HW_SS, 0, NONE, 0},
        {"null SS with RPL", HW_SS, 2, GP, 0},
        {"beyond the GDT limit", HW_DS, Sel(GDT_ENTRIES), GP, Sel(GDT_ENTRIES)},
        {"LDT selector without an LDT", HW_ES, Sel(1, 3, true), GP, Sel(1, 0, true)},
        {"system descriptor", HW_DS, Sel(TSS), GP, Sel(TSS)},
        {"execute-only code", HW_DS, Sel(CODE_X0), GP, Sel(CODE_X0)},
        {"readable code", HW_DS, Sel(CODE_RX0), NONE, 0},
        {"readable code below RPL", HW_GS, Sel(CODE_RX0, 1), GP, Sel(CODE_RX0)},
        {"conforming code below RPL", HW_GS, Sel(CONFORM0, 3), NONE, 0},
        {"data DPL below RPL", HW_ES, Sel(DATA0, 3), GP, Sel(DATA0)},
        {"data DPL 3 at RPL 3", HW_ES, Sel(DATA3, 3), NONE, 0},
        {"not present", HW_DS, Sel(ABSENT3, 3), NP, Sel(ABSENT3)},
        {"privilege before presence", HW_DS, Sel(ABSENT0, 3), GP, Sel(ABSENT0)},
        {"SS writable DPL 0", HW_SS, Sel(DATA0), NONE, 0},
        {"SS read-only", HW_SS, Sel(RODATA0), GP, Sel(RODATA0)},
        {"SS code", HW_SS, Sel(CODE_RX0), GP, Sel(CODE_RX0)},
        {"SS DPL 3", HW_SS, Sel(DATA3, 0), GP, Sel(DATA3)},
        {"SS RPL 3", HW_SS, Sel(DATA0, 3), GP, Sel(DATA0)},
        {"SS not present", HW_SS, Sel(ABSENT0), SS, Sel(ABSENT0)},
        {"CS by MOV", HW_CS, Sel(CODE_RX0), UD, 0},
    };
    for (const LoadCase& c : cases) {
        Plat::SegLoadResult r = Plat::CheckSegmentLoad(c.reg, c.sel);
        EXPECT_EQ(r.fault, c.vector != NONE) << c.what;
        if (c.vector != NONE) {
            EXPECT_EQ(r.vector, c.vector) << c.what;
            EXPECT_EQ(r.errorCode, c.error) << c.what;
        }
    }
}

TEST_F(Segments, LoadFillsTheHiddenPartAndSetsTheAccessedBit)
{
    HwLoadSeg(HW_DS, Sel(DATA0));
    const Plat::SegmentState& ds = Plat::CurrentCpu().seg[HW_DS];
    EXPECT_EQ(ds.selector, Sel(DATA0));
    EXPECT_EQ(ds.base, 0x12345678u);
    EXPECT_EQ(ds.limit, 0xFFFFFFFFu);       // 4 KB granular
    // The access byte sits in bits 0-7 and the flags in bits 12-15. The descriptor was built with
    // access 0x92; the load set the accessed bit, which makes 0x93.
    EXPECT_EQ(ds.attributes, 0xC093);
    EXPECT_TRUE(ds.usable);
    // The accessed bit must also be written back to the table in memory, with the other fields
    // unchanged.
    EXPECT_EQ(gdt_[DATA0], Descr(0x12345678, 0xFFFFF, 0x93, 0xC));

    // Selector 3 is still a null selector. The load succeeds and keeps the RPL in the visible
    // part, while the hidden part becomes unusable with base 0.
    HwLoadSeg(HW_DS, 3);
    EXPECT_EQ(HwReadSeg(HW_DS), 3);
    EXPECT_FALSE(Plat::CurrentCpu().seg[HW_DS].usable);
    EXPECT_EQ(Plat::CurrentCpu().seg[HW_DS].base, 0u);
}

TEST_F(Segments, LdtLoads)
{
    // The last GDT slot passes the limit for 8 bytes but not for the 16 an LDT descriptor needs:
    // it starts at 120 and would end at 135, past 127.
    const LoadCase cases[] = {
        {"TI set", HW_DS, Sel(LDT, 0, true), GP, Sel(LDT, 0, true)},
        {"not an LDT", HW_DS, Sel(DATA0), GP, Sel(DATA0)},
        {"upper half beyond the limit", HW_DS, Sel(GDT_ENTRIES - 1), GP, Sel(GDT_ENTRIES - 1)},
        {"not present", HW_DS, Sel(LDT_ABSENT), NP, Sel(LDT_ABSENT)},
    };
    for (const LoadCase& c : cases) {
        Plat::SegLoadResult r = Plat::CheckLdtLoad(c.sel);
        EXPECT_TRUE(r.fault) << c.what;
        EXPECT_EQ(r.vector, c.vector) << c.what;
        EXPECT_EQ(r.errorCode, c.error) << c.what;
    }

    HwLoadLdt(Sel(LDT));
    EXPECT_EQ(HwStoreLdt(), Sel(LDT));
    EXPECT_EQ(Plat::CurrentCpu().ldtr.base, (u64)ldt_.data());
    HwLoadSeg(HW_FS, Sel(1, 3, true));
    EXPECT_EQ(Plat::CurrentCpu().seg[HW_FS].base, 0xABC000u);
    EXPECT_EQ(Plat::CheckSegmentLoad(HW_FS, Sel(4, 3, true)).vector, GP);   // beyond the LDT limit

    // A null selector loads without a fault and leaves no LDT, so the selector that worked above
    // now faults.
    HwLoadLdt(0);
    EXPECT_FALSE(Plat::CurrentCpu().ldtr.usable);
    EXPECT_TRUE(Plat::CheckSegmentLoad(HW_FS, Sel(1, 3, true)).fault);
}

TEST_F(Segments, PerVcpuSelectorKeepsTheGsBaseWithoutADescriptor)
{
    static MON_STATE_SHARE record;
    record.uVcpuNumber = 9;
    // A distance, not an address: added to the address of MonStateShare[0] it gives record.
    // Reading the VCPU number through GS then finds record's 9, and with a GS base of 0 it finds
    // the real entry 0.
    u64 base = (u64)&record - (u64)&MonStateShare[0];
    Plat::SetPerVcpuGs(base);
    EXPECT_EQ(HwReadMsr(Plat::MSR_GS_BASE), base);

    HwLoadSeg(HW_GS, 0);
    EXPECT_EQ(GetCurrentVcpuNumber(), 0u);
    // The null load has just dropped the base, and the base given to SetPerVcpuGs must come back
    // although no descriptor can be read for this selector. The same holds below for an empty
    // slot; a present descriptor takes precedence and supplies its own base.
    HwLoadSeg(HW_GS, MON_PER_VCPU_SELECTOR);       // beyond this GDT's limit
    EXPECT_EQ(GetCurrentVcpuNumber(), 9u);

    // A GDT that covers the slot, empty there, then with a descriptor.
    std::vector<u64> big(8192, 0);
    DescTableReg gdtr = {0xFFFF, (u64)big.data()};
    HwLoadGdt(&gdtr);
    HwLoadSeg(HW_GS, MON_PER_VCPU_SELECTOR);
    EXPECT_EQ(GetCurrentVcpuNumber(), 9u);
    big[MON_PER_VCPU_SELECTOR >> 3] = Descr(0x7000, 0xFFFF, 0x92);
    HwLoadSeg(HW_GS, MON_PER_VCPU_SELECTOR);
    EXPECT_EQ(Plat::CurrentCpu().seg[HW_GS].base, 0x7000u);
    EXPECT_EQ(HwReadMsr(Plat::MSR_GS_BASE), 0x7000u);
}

// What a space switcher loads on its way into the monitor: all of it, or
// nothing when one part would fault or is not what the monitor runs on.
TEST_F(Segments, TheSwitchContextLoadsWholeOrNotAtAll)
{
    const Plat::SwitchContext good = {{(u16)(GDT_ENTRIES * 8 - 1), (u64)gdt_.data()},
                                      {0xFFF, 0x123000},
                                      Sel(LDT, 3),
                                      Sel(TSS),
                                      Sel(CODE64_0),
                                      Sel(DATA0),
                                      Sel(DATA3),
                                      0x80010033,
                                      0x200,
                                      0x4000,
                                      0};
    // The pointer to member lets each case replace one selector of an otherwise loadable context,
    // so the refusal can come from that selector alone.
    struct Case {
        const char* what;
        u16 Plat::SwitchContext::*field;
        u16 value;
    } bad[] = {
        {"CS not 64-bit", &Plat::SwitchContext::cs, Sel(CODE_RX0)},
        {"TR not a TSS", &Plat::SwitchContext::tr, Sel(DATA0)},
        {"SS of DPL 3", &Plat::SwitchContext::ss, Sel(DATA3)},
        {"LDT not present", &Plat::SwitchContext::ldtr, Sel(LDT_ABSENT)},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        Plat::ResetCurrentCpu();
        Plat::SwitchContext ctx = good;
        ctx.*c.field = c.value;
        EXPECT_FALSE(Plat::LoadSwitchContext(ctx));
        // The GDT register in the context is valid by itself, so a base still 0 shows that the
        // parts are checked before the first one is committed.
        EXPECT_EQ(Plat::CurrentCpu().gdtr.base, 0u);
        EXPECT_TRUE(Plat::CurrentCpu().interruptsEnabled);
    }

    Plat::ResetCurrentCpu();
    ASSERT_TRUE(Plat::LoadSwitchContext(good));
    const Plat::SimCpu& cpu = Plat::CurrentCpu();
    EXPECT_EQ(cpu.gdtr.base, (u64)gdt_.data());
    EXPECT_EQ(cpu.idtr.base, 0x123000u);
    EXPECT_EQ(cpu.ldtr.base, (u64)ldt_.data());
    EXPECT_EQ(cpu.tr, Sel(TSS));
    EXPECT_EQ(cpu.seg[HW_CS].selector, Sel(CODE64_0));
    EXPECT_EQ(cpu.seg[HW_SS].base, 0x12345678u);
    EXPECT_EQ(cpu.seg[HW_GS].selector, Sel(DATA3));
    EXPECT_EQ(cpu.seg[HW_GS].base, 0x4000u);   // the MSR after the descriptor
    EXPECT_EQ(cpu.cr[0], 0x80010033u);
    EXPECT_EQ(cpu.cr[4], 0x200u);
    EXPECT_FALSE(cpu.interruptsEnabled);
}

// The fault reaches the monitor's exception path, which aborts with the
// vector and the error code.
TEST_F(Segments, AFailedLoadStopsTheMonitorWithAReport)
{
    HandleException_Init();
    // Saved and put back at the end, since this global outlives the test.
    const u32 firstAborter = g_uFirstAborter;
    g_uFirstAborter = 1;   // the report itself is the abort tests' subject
    auto gp = TestHost::RunCatchingAbort([] { HwLoadSeg(HW_DS, Sel(DATA0, 3)); });
    // Compares the prefix up to the first argument, the error code: Sel(DATA0) is 8 with its RPL
    // dropped. The second message below has the vector 12 first and then Sel(ABSENT0), 7 * 8 =
    // 0x38.
    EXPECT_EQ(gp.message.substr(0, 31), "PANIC@25.12(0x0000000000000008,");
    auto ss = TestHost::RunCatchingAbort([] { HwLoadSeg(HW_SS, Sel(ABSENT0)); });
    EXPECT_EQ(ss.message.substr(0, 34), "PANIC@25.10(12,0x0000000000000038,");
    g_uFirstAborter = firstAborter;
    // Both aborts were caught outside the exception path, so the depth is set back to 0 for
    // whatever runs next.
    MonState.Vcpu[0].uMonExceptionDepth = 0;
}

} // namespace
