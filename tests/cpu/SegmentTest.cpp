// Guest segment registers and descriptor loading: the lazy segment cache,
// the descriptor fetch and decoding, the descriptor checks with their
// faults, and the loads of each mode. Loads at CPL 0 are checked against
// the CPU emulator library running MOV to the segment register on the same
// GDT; it reports vectors without error codes, and it applies privilege
// rules only after an IRET to an outer ring, so the error codes and the
// CPL 3 rules follow the processor manual.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <string>

#include "Core/Diag/Abort.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/DescrTab/DescrTab.h"
#include "Emulation/Cpu-64/SegmentOps.h"
#include "support/GuestMachine.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"

using namespace Mon;

namespace {

// The tests put descriptors into a guest GDT at kGdt, run a segment load or check inside Catch,
// and compare the raised vector and error code with expected values. When nothing is raised, they
// read the result from the per-VCPU cache in MonStateShare, through Cached and Selector, and from
// the guest's table, through AccessOf. The same cache is reached in two ways: SetSegReg,
// CommitSegReg and the CS/SS installers write it directly, while SegCacheGet refills an entry
// whose loaded bits Stale has cleared. Mode, CPL and paging have to be set before the call under
// test, because the outcome of a load depends on them.
constexpr u64 kGdt = 0x10000;
constexpr u64 kLdt = 0x11000;
// Lies outside the range of vectors, so "nothing raised" and "vector n raised" can be compared in
// a single expectation.
constexpr u32 NO_EXCEPTION = ~0u;
constexpr u32 FLAGS_4G = 0xC0;      // G and D/B

class GuestSegments : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        // The limit is the offset of the last valid byte, so 0x7F gives sixteen 8-byte slots.
        // Selector 0x78 names the last one, and 0x80 is the first selector out of range.
        SetGdt(kGdt, 0x7F);
        PutDescriptor(kGdt, 0x08, Descriptor(0, 0xFFFFF, 0x9B, FLAGS_4G));   // flat code
        PutDescriptor(kGdt, 0x10, Descriptor(0, 0xFFFFF, 0x93, FLAGS_4G));   // flat data
    }

    const DESCRIPTOR_INFO& Cached(u32 seg) { return MonStateShare[VCPU].aSegRegDescrs[seg]; }
    u16 Selector(u32 seg) { return MonStateShare[VCPU].aSegRegSels[seg]; }
    // The access byte is bits 40 to 47 of the descriptor. Masking with 0xFFF8 drops RPL and TI, so
    // the lookup goes to the GDT even for a selector that names the LDT.
    u32 AccessOf(u16 selector) { return (u32)(Peek<u64>(kGdt + (selector & 0xFFF8)) >> 40) & 0xFF; }
    // Long mode with paging, CS a 64-bit or a compatibility-mode segment.
    void LongMode(bool code64)
    {
        env.SetMode(code64 ? DcTest::Mode::Long64 : DcTest::Mode::Compat32);
        UsePaging(Paging::Long);
    }
    // Clears both loaded bits but leaves the cached record in place, so the next SegCacheGet has
    // to fetch the selector and the descriptor again from their source.
    void Stale(u32 seg)
    {
        Cpu().uSegSelLoadedMask &= ~(1u << seg);
        Cpu().uSegDescrLoadedMask &= ~(1u << seg);
    }

    // MOV to the segment register at CPL 0 in 32-bit protected mode, on
    // the reference: the vector it raises (NO_EXCEPTION when none) and the
    // access byte the descriptor has afterwards.
    struct Ref {
        u32 vector;
        u32 access;
    };
    // Works on a private copy of the first 0x80 bytes of the GDT, so an accessed bit set by the
    // emulator does not reach the guest's table. Call it before the load under test, which may
    // itself change the descriptor.
    Ref Reference(u32 seg, u16 selector)
    {
        uc_engine* uc = nullptr;
        EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), UC_ERR_OK);
        uc_mem_map(uc, 0, 0x100000, UC_PROT_ALL);
        uc_mem_write(uc, kGdt, Peek(kGdt, 0x80).data(), 0x80);
        uc_x86_mmr gdtr{0, kGdt, 0x7F, 0};
        uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr);
        // The shift binds tighter than the OR: mod 3 selects a register operand, the segment goes
        // into bits 3 to 5, and rm 0 is AX. Segment number 3 gives 0xD8, which is MOV DS, AX. This
        // needs the SEG_ constants to follow the processor's encoding.
        const u8 modrm = (u8)(0xC0 | seg << 3);     // mov sreg, ax
        const u8 code[] = {0x8E, modrm, 0x90};
        uc_mem_write(uc, 0x1000, code, sizeof code);
        u64 ax = selector;
        uc_reg_write(uc, UC_X86_REG_EAX, &ax);
        Ref out{NO_EXCEPTION, 0};
        uc_hook hook;
        // The unary plus turns the captureless lambda into a plain function pointer, as the C
        // interface requires; the vector therefore travels through the user-data pointer. A begin
        // address above the end address makes the hook apply everywhere. Stopping here keeps the
        // emulator from trying to deliver the exception.
        uc_hook_add(uc, &hook, UC_HOOK_INTR, (void*)+[](uc_engine* u, u32 v, void* self) {
            *static_cast<u32*>(self) = v;
            uc_emu_stop(u);
        }, &out.vector, 1, 0);
        // The instruction count of 1 and the end address 0x1002 both stop the run after the
        // two-byte MOV, so the trailing NOP is not executed.
        uc_emu_start(uc, 0x1000, 0x1002, 0, 1);
        u64 d = 0;
        // Selector 0x80 reads just past the copied table. That is still mapped memory, so the read
        // works for the out-of-range case too.
        uc_mem_read(uc, kGdt + (selector & 0xFFF8), &d, 8);
        out.access = (u32)(d >> 40) & 0xFF;
        uc_close(uc);
        return out;
    }
};

// The error code has no counterpart in Ref, so it is compared with the monitor's result alone, and
// just for the cases that raise.
struct LoadCase {
    const char* what;
    u32 seg;
    u64 descriptor;       // at GDT selector 0x18
    u16 selector;
    u32 vector;           // NO_EXCEPTION when the load succeeds
    u32 error;
};

// The access byte decides most rows. 0x92 is present, DPL 0, writable data; 0x12 is the same
// without the present bit; 0xD2 raises the DPL to 2; 0x98 is code without read permission; 0x89
// has the S bit clear and so is a system descriptor. Error codes drop the RPL: selector 0x1A
// reports 0x18.
const LoadCase kLoads[] = {
    {"DS writable data", SEG_DS, GuestMachine::Descriptor(0x1000, 0xFFFF, 0x92), 0x18, NO_EXCEPTION, 0},
    {"DS already accessed", SEG_DS, GuestMachine::Descriptor(0x1000, 0xFFFF, 0x93), 0x18, NO_EXCEPTION, 0},
    {"DS readable code", SEG_DS, GuestMachine::Descriptor(0, 0xFFFF, 0x9A), 0x18, NO_EXCEPTION, 0},
    {"DS execute-only code", SEG_DS, GuestMachine::Descriptor(0, 0xFFFF, 0x98), 0x18, VEC_GP, 0x18},
    {"DS system descriptor", SEG_DS, GuestMachine::Descriptor(0, 0xFFFF, 0x89), 0x18, VEC_GP, 0x18},
    {"DS not present", SEG_DS, GuestMachine::Descriptor(0, 0xFFFF, 0x12), 0x18, VEC_NP, 0x18},
    {"ES beyond the GDT limit", SEG_ES, GuestMachine::Descriptor(0, 0xFFFF, 0x92), 0x80, VEC_GP, 0x80},
    {"FS null", SEG_FS, 0, 0x0003, NO_EXCEPTION, 0},
    {"SS writable data", SEG_SS, GuestMachine::Descriptor(0, 0xFFFF, 0x92, 0x40), 0x18, NO_EXCEPTION, 0},
    {"SS read-only data", SEG_SS, GuestMachine::Descriptor(0, 0xFFFF, 0x90), 0x18, VEC_GP, 0x18},
    {"SS not present", SEG_SS, GuestMachine::Descriptor(0, 0xFFFF, 0x12), 0x18, VEC_SS, 0x18},
    {"SS DPL above CPL", SEG_SS, GuestMachine::Descriptor(0, 0xFFFF, 0xD2), 0x18, VEC_GP, 0x18},
    {"SS RPL above CPL", SEG_SS, GuestMachine::Descriptor(0, 0xFFFF, 0x92), 0x1A, VEC_GP, 0x18},
    {"SS null in protected mode", SEG_SS, 0, 0x0000, VEC_GP, 0},
};

TEST_F(GuestSegments, LoadsAgreeWithTheReferenceAtCpl0)
{
    for (const LoadCase& c : kLoads) {
        SCOPED_TRACE(c.what);
        // Rewritten for every case because a successful load sets the accessed bit in the table,
        // which would otherwise carry over into the next case.
        PutDescriptor(kGdt, 0x18, c.descriptor);
        const Ref ref = Reference(c.seg, c.selector);
        const Raised r = Catch([&] { SetSegReg(c.seg, c.selector); });
        EXPECT_EQ(r.raised ? r.vector : NO_EXCEPTION, c.vector);
        // Together with the line above, this ties three sources to each other: the table, the
        // monitor and the emulator. A wrong expectation in the table shows up as a disagreement
        // with the emulator.
        EXPECT_EQ(r.raised ? r.vector : NO_EXCEPTION, ref.vector);
        if (r.raised) {
            EXPECT_EQ(r.errorCode, c.error);
        } else {
            EXPECT_EQ(Selector(c.seg), c.selector);
            // Selectors 0 to 3 are null. FS loaded with 3 keeps the value 3 as its selector, RPL
            // bits included, while its cached record is not valid.
            EXPECT_EQ(Cached(c.seg).bValid, (c.selector & 0xFFFC) ? 1u : 0u);
            EXPECT_EQ(Cpu().uSegModifiedMask & (1u << c.seg), 1u << c.seg);
        }
        // A null selector would address slot 0, which the load does not use. For the others the
        // comparison also covers failed loads, where the access byte must match the emulator's as
        // well.
        if (c.selector & 0xFFFC) {
            EXPECT_EQ(AccessOf(c.selector), ref.access) << "the guest's accessed bit";
        }
    }
}


TEST_F(GuestSegments, PrivilegeRulesAtCpl3)
{
    env.SetCpl(3);
    const Raised low = Catch([&] {
        PutDescriptor(kGdt, 0x18, Descriptor(0, 0xFFFF, 0x92));   // data, DPL 0
        // 0x1B is slot 0x18 with RPL 3. Both CPL and RPL are above the descriptor's DPL of 0, so
        // the load faults, and the error code carries the selector without its RPL.
        SetSegReg(SEG_DS, 0x1B);
    });
    EXPECT_TRUE(low.raised);
    EXPECT_EQ(low.vector, VEC_GP);
    EXPECT_EQ(low.errorCode, 0x18u);
    // Conforming readable code of DPL 0 loads at CPL 3.
    PutDescriptor(kGdt, 0x20, Descriptor(0, 0xFFFF, 0x9E));
    // For conforming code the DPL comparison is skipped. Access 0x9E differs from an ordinary
    // readable code segment, 0x9A, by the conforming bit.
    EXPECT_FALSE(Catch([&] { SetSegReg(SEG_DS, 0x23); }).raised);
    // Data of DPL 3 with RPL 3.
    PutDescriptor(kGdt, 0x28, Descriptor(0, 0xFFFF, 0xF2));
    EXPECT_FALSE(Catch([&] { SetSegReg(SEG_ES, 0x2B); }).raised);
    EXPECT_EQ(Selector(SEG_ES), 0x2B);
}

TEST_F(GuestSegments, DescriptorTableLimitIsExact)
{
    LogCapture log;
    PutDescriptor(kGdt, 0x38, Descriptor(0, 0xFFFF, 0x93));
    // The descriptor at 0x38 covers offsets 0x38 to 0x3F. A limit of 0x3E, the 62 in the log line,
    // cuts off its last byte and must reject it; 0x3F further down is the smallest limit that
    // admits it.
    SetGdt(kGdt, 0x38 + 6);
    u64 raw[2] = {};
    // With a last argument of 1, a failed lookup is logged and returns 0. With 0, as in the later
    // call, the same failure raises the vector passed in.
    EXPECT_EQ(LoadDescriptor(0x38, raw, VEC_GP, 1), 0u);
    EXPECT_TRUE(log.Contains("[LoadDescriptor]\tSelector index 7 is not in descriptor table. TI = 0 RPL = 0"));
    EXPECT_TRUE(log.Contains("[LoadDescriptor]\tGDT.limit = 62"));
    EXPECT_TRUE(log.Contains("[LoadDescriptor] Fails instr=NO"));
    const Raised r = Catch([&] { LoadDescriptor(0x3B, raw, VEC_TS, 0); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_TS);
    EXPECT_EQ(r.errorCode, 0x38u);
    SetGdt(kGdt, 0x38 + 7);
    EXPECT_EQ(LoadDescriptor(0x38, raw, VEC_GP, 1), 1u);
    EXPECT_EQ(raw[0], Descriptor(0, 0xFFFF, 0x93));

    // The LDT, and an LDT that is not usable.
    SetLdt(0x40, kLdt, 0x0F);
    Poke<u64>(kLdt + 8, Descriptor(0x5000, 0xFF, 0xF3));
    // Selector 0x0F is index 1 with TI set and RPL 3. Its descriptor occupies bytes 8 to 15 of the
    // LDT, which the limit of 0x0F just covers.
    EXPECT_EQ(LoadDescriptor(0x0F, raw, VEC_GP, 1), 1u);
    EXPECT_EQ(raw[0], Descriptor(0x5000, 0xFF, 0xF3));
    // The limit still covers the descriptor, so the validity flag alone makes the next lookup
    // fail.
    R().ldtrValid = 0;
    EXPECT_EQ(LoadDescriptor(0x0F, raw, VEC_GP, 1), 0u);
    EXPECT_TRUE(log.Contains("[LoadDescriptor]\tLDT.valid = 0, LDT.limit = 15"));
}

TEST_F(GuestSegments, NullDataSelectorLoadsAnUnusableSegment)
{
    ASSERT_FALSE(Catch([&] { SetSegReg(SEG_DS, 0x0002); }).raised);
    EXPECT_EQ(Cached(SEG_DS).bValid, 0u);
    // The shift is done first: 0x95 | 0x40 is 0xD5. The null record's DPL field takes the
    // selector's RPL, here 2.
    EXPECT_EQ(DescrAccess(Cached(SEG_DS).Descr64[0]), 0x95u | 2 << 5);
    u8 byte;
    // Loading the null selector succeeds; the fault comes on the first memory access through the
    // segment, with error code 0.
    const Raised r = Catch([&] { ReadSegMem(SEG_DS, 0, &byte, 1); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(r.errorCode, 0u);
}

TEST_F(GuestSegments, NullStackSelectorOnlyIn64BitCodeBelowCpl3)
{
    env.SetMode(DcTest::Mode::Long64);
    EXPECT_FALSE(Catch([&] { SetSegReg(SEG_SS, 0x0000); }).raised);
    EXPECT_EQ(Cached(SEG_SS).bValid, 0u);
    // Loading SS also has to request a mode check, which is recorded as a bit in the VCPU's state.
    EXPECT_TRUE(MonState.Vcpu[VCPU].uModeCheckReq & 0x4);
    // A null SS also needs an RPL equal to the CPL: RPL 1 at CPL 0 is refused with error code 0.
    const Raised rpl = Catch([&] { SetSegReg(SEG_SS, 0x0001); });
    EXPECT_TRUE(rpl.raised);
    EXPECT_EQ(rpl.errorCode, 0u);
    env.SetMode(DcTest::Mode::Long64);
    env.SetCpl(3);
    // Here RPL and CPL are both 3, so the mismatch rule is met and the refusal comes from running
    // at CPL 3.
    EXPECT_TRUE(Catch([&] { SetSegReg(SEG_SS, 0x0003); }).raised);
}

TEST_F(GuestSegments, LongModeCodeWithLAndDIsRefused)
{
    env.SetMode(DcTest::Mode::Long64);
    PutDescriptor(kGdt, 0x18, Descriptor(0, 0xFFFFF, 0x9B, 0x60));   // L and D
    DESCRIPTOR_INFO d{};
    // The last two arguments are the vectors to raise: VEC_TS for a failed check and VEC_NP for a
    // segment that is not present. The caller picks them, so one routine serves both plain loads
    // and task switches.
    const Raised r = Catch([&] { CheckDescriptor(7, 0x18, &d, DCF_FETCH | DCF_CODE, 0, VEC_TS, VEC_NP); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_TS);
    EXPECT_EQ(r.errorCode, 0x18u);
    // Flags 0xA0 drop D and keep L, which leaves a valid 64-bit code segment.
    PutDescriptor(kGdt, 0x18, Descriptor(0, 0xFFFFF, 0x9B, 0xA0));   // L and G
    EXPECT_FALSE(Catch([&] { CheckDescriptor(7, 0x18, &d, DCF_FETCH | DCF_CODE, 0, VEC_TS, VEC_NP); }).raised);
}

TEST_F(GuestSegments, CheckDescriptorRules)
{
    // DPL is bits 5 and 6 of the access byte: 0x9B has 0, 0xDB and 0xDF have 2, 0xFB has 3. RPL is
    // the low two bits of the selector, so 0x1B has 3. In the third row, non-conforming code of
    // DPL 2 fails against level 0. With DCF_DPL_GE_MAX the DPL is held against the larger of level
    // and RPL, so 0x93 with selector 0x1B fails as 0 < 3.
    struct {
        u32 access;
        u16 selector;
        u32 flags, level;
        bool passes;
    } const cases[] = {
        {0x9B, 0x18, DCF_TRANSFER_PRIV, 0, true},           // non-conforming: DPL = level, RPL <= level
        {0x9B, 0x1B, DCF_TRANSFER_PRIV, 0, false},
        {0xDB, 0x18, DCF_TRANSFER_PRIV, 0, false},
        {0x9F, 0x1B, DCF_TRANSFER_PRIV, 2, true},           // conforming: DPL <= level
        {0xDF, 0x18, DCF_TRANSFER_PRIV, 1, false},
        {0xFB, 0x1B, DCF_RETURN_PRIV, 3, true},
        {0xFB, 0x18, DCF_RETURN_PRIV, 3, false},            // level above RPL
        {0xDB, 0x1B, DCF_RETURN_RPL_PRIV, 0, false},        // DPL must equal RPL
        {0xFB, 0x1B, DCF_RETURN_RPL_PRIV, 0, true},
        {0x93, 0x1B, DCF_DPL_GE_MAX, 0, false},
        {0xF3, 0x1B, DCF_DPL_GE_MAX, 0, true},
        {0x93, 0x18, DCF_DPL_EQ_RPL | DCF_DPL_LE_LEVEL, 0, true},
        {0x89, 0x18, DCF_TSS_AVAILABLE, 0, true},
        {0x8B, 0x18, DCF_TSS_AVAILABLE, 0, false},
        {0x8B, 0x18, DCF_TSS_BUSY, 0, true},
        {0x81, 0x18, DCF_TSS_AVAILABLE, 0, true},           // 16-bit TSS outside long mode
        {0x99, 0x18, DCF_TSS_AVAILABLE, 0, false},          // a code segment of type 9 is no TSS
        {0x89, 0x1C, DCF_TSS_AVAILABLE, 0, false},          // in the LDT
        {0x92, 0x18, DCF_WRITABLE_DATA, 0, true},
        {0x9A, 0x18, DCF_WRITABLE_DATA, 0, false},
    };
    // The LDT is laid over the GDT, so selector 0x1C finds the very descriptor that 0x18 finds.
    // That case is then refused for its TI bit and not for a missing descriptor.
    SetLdt(0x40, kGdt, 0x7F);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.access) + " " + std::to_string(c.flags));
        PutDescriptor(kGdt, 0x18, Descriptor(0, 0xFFFF, c.access));
        DESCRIPTOR_INFO d{};
        const Raised r = Catch([&] { CheckDescriptor(1, c.selector, &d, DCF_FETCH | c.flags, c.level, VEC_GP, VEC_NP); });
        EXPECT_EQ(!r.raised, c.passes);
        if (r.raised) {
            EXPECT_EQ(r.vector, VEC_GP);
            // The mask keeps TI and drops RPL: 0x1B reports 0x18, while 0x1C stays 0x1C.
            EXPECT_EQ(r.errorCode, c.selector & 0xFFFCu);
        }
    }
    // Without DCF_FETCH the caller's record is checked; a null selector
    // with DCF_NOT_NULL faults with error code 0.
    DESCRIPTOR_INFO d{};
    d.Descr64[0] = Descriptor(0, 0xFFFF, 0x93);
    EXPECT_TRUE(Catch([&] { CheckDescriptor(1, 0x18, &d, 0, 0, VEC_GP, VEC_NP); }).raised) << "bValid clear";
    // Decoding sets bValid along with base and limit, so the same record that was just refused now
    // passes.
    GatherDescriptorInfo(&d);
    EXPECT_FALSE(Catch([&] { CheckDescriptor(1, 0x18, &d, 0, 0, VEC_GP, VEC_NP); }).raised);
    const Raised null = Catch([&] { CheckDescriptor(1, 0x3, &d, DCF_NOT_NULL, 0, VEC_TS, VEC_NP); });
    EXPECT_EQ(null.vector, VEC_TS);
    EXPECT_EQ(null.errorCode, 0u);
}

TEST_F(GuestSegments, AccessedBitIsWrittenBeforeTheRegisterChanges)
{
    // The GDT page read-only with WP: a descriptor whose accessed bit is
    // set loads without a write; one whose bit is clear faults on the
    // write and leaves DS as it was.
    LongMode(false);
    // Leaves out the write permission, so the table can be read through the page but setting an
    // accessed bit faults.
    Map(kGdt, kGdt, GPTE_P);
    PutDescriptor(kGdt, 0x18, Descriptor(0x1000, 0xFFFF, 0x93));
    PutDescriptor(kGdt, 0x20, Descriptor(0x2000, 0xFFFF, 0x92));
    EXPECT_FALSE(Catch([&] { SetSegReg(SEG_DS, 0x18); }).raised);
    EXPECT_EQ(Cached(SEG_DS).uBase, 0x1000u);
    const Raised r = Catch([&] { SetSegReg(SEG_DS, 0x20); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_PF);
    // The page is present and the access was a write, so this is a protection fault and not a
    // missing page.
    EXPECT_EQ(r.errorCode, PF_ERR_P | PF_ERR_WRITE);
    // The write to the table comes before the commit, so the fault leaves both the selector and
    // the base from the first load in place.
    EXPECT_EQ(Selector(SEG_DS), 0x18);
    EXPECT_EQ(Cached(SEG_DS).uBase, 0x1000u);
}

TEST_F(GuestSegments, RealModeLoadsKeepTheDataLimitAndResetCs)
{
    // A 4 GB DS set up in protected mode survives a real-mode load.
    ASSERT_FALSE(Catch([&] { SetSegReg(SEG_DS, 0x10); }).raised);
    // The switch has to follow the DS load: a real-mode load replaces the base but keeps the
    // cached limit, so the 4 GB limit must already be there.
    env.SetMode(DcTest::Mode::Real);
    ASSERT_FALSE(Catch([&] {
        SetSegReg(SEG_DS, 0x1234);
        SetSegReg(SEG_CS, 0xF000);
    }).raised);
    EXPECT_EQ(Cached(SEG_DS).uBase, 0x12340u);
    // Flat limits are held sign-extended to 64 bits, so the low half is compared.
    EXPECT_EQ((u32)Cached(SEG_DS).uLimitInBytes, 0xFFFFFFFFu);
    EXPECT_EQ(DescrAccess(Cached(SEG_DS).Descr64[0]), 0x93u);
    // CS gets its base from the selector too, 0xF000 << 4, but its limit and type are reset to 64
    // KB and accessed readable code.
    EXPECT_EQ(Cached(SEG_CS).uBase, 0xF0000u);
    EXPECT_EQ(Cached(SEG_CS).uLimitInBytes, 0xFFFFu);
    EXPECT_EQ(DescrType(Cached(SEG_CS).Descr64[0]), 0xBu);
    EXPECT_EQ(Cached(SEG_CS).Descr64[0] & DESCR_L_BIT, 0u);

    // Virtual-8086 mode: every segment from its selector alone.
    env.SetMode(DcTest::Mode::V86);
    ASSERT_FALSE(Catch([&] { SetSegReg(SEG_ES, 0xB800); }).raised);
    EXPECT_EQ(Cached(SEG_ES).uBase, 0xB8000u);
    EXPECT_EQ(Cached(SEG_ES).uLimitInBytes, 0xFFFFu);
    // 0xF3 is present, DPL 3, writable and accessed data, matching the fixed CPL 3 of virtual-8086
    // mode.
    EXPECT_EQ(DescrAccess(Cached(SEG_ES).Descr64[0]), 0xF3u);
}

TEST_F(GuestSegments, GranularLimits)
{
    // A page-granular limit becomes (limit << 12) | 0xFFF, so 0xF gives 0xFFFF. Expand-down
    // segments keep the low 12 bits clear, so 0x7FFFF gives 0x7FFFF000. The 32-bit result is then
    // sign-extended, which turns 0xFFFFE000 into 0xFFFFFFFFFFFFE000.
    struct {
        u32 limit, access;
        u64 bytes;
    } const cases[] = {
        {0x7FFFF, 0x97, 0x7FFFF000ull},                       // expand-down: low bits clear
        {0xFFFFF, 0x93, 0xFFFFFFFFFFFFFFFFull},               // flat: sign-extended
        {0xFFFFE, 0x97, 0xFFFFFFFFFFFFE000ull},
        {0x0000F, 0x93, 0xFFFFull},
    };
    for (const auto& c : cases) {
        DESCRIPTOR_INFO d{};
        d.Descr64[0] = Descriptor(0x12345678, c.limit, c.access, 0x80);
        GatherDescriptorInfo(&d);
        EXPECT_EQ(d.uLimitInBytes, c.bytes) << c.limit;
        EXPECT_EQ(d.uBase, 0x12345678u);
        EXPECT_EQ(d.bValid, 1u);
        const u64 raw = d.Descr64[0];
        // Wipes the limit fields, base bits 0 to 15 and base bits 24 to 31, so PackDescriptorInfo
        // has to rebuild them from uBase and uLimitInBytes. Base bits 16 to 23, the access byte
        // and the flags stay.
        d.Descr64[0] &= ~0xFF0F0000FFFFFFFFull;
        PackDescriptorInfo(&d);
        // Selects everything but expand-down data, whose type has bit 2 set and bit 3 clear; for
        // 0x97 the masked value is 4.
        if ((c.access & 0xC) != 0x4) {
            EXPECT_EQ(d.Descr64[0], raw) << "packed back";
        }
    }
}

TEST_F(GuestSegments, SystemDescriptorsDecodeByMode)
{
    // A 64-bit TSS: 16 bytes from 64-bit code, 8 (32-bit base) from
    // compatibility mode.
    LongMode(true);
    Map(kGdt, kGdt, GPTE_P | GPTE_RW);
    PutDescriptor(kGdt, 0x30, Descriptor(0x00345000, 0x67, 0x89));
    // The second half of a 16-byte system descriptor holds base bits 32 to 63, so the full base is
    // 0xFFFF8000 followed by 0x00345000.
    Poke<u64>(kGdt + 0x38, 0xFFFF8000ull);
    DESCRIPTOR_INFO d{};
    ASSERT_EQ(LoadDescriptor(0x30, d.Descr64, VEC_GP, 1), 1u);
    GatherDescriptorInfo(&d);
    EXPECT_EQ(d.uBase, 0xFFFF800000345000ull);
    EXPECT_EQ(d.uLimitInBytes, 0x67u);
    // The cached CS decides between 64-bit code and compatibility mode, so clearing its L bit
    // switches the size of the fetch without a mode change.
    MonStateShare[VCPU].aSegRegDescrs[SEG_CS].Descr64[0] &= ~DESCR_L_BIT;
    // Clearing the record matters: the upper half from the first load would otherwise still be
    // there and spoil the check below.
    d = {};
    ASSERT_EQ(LoadDescriptor(0x30, d.Descr64, VEC_GP, 1), 1u);
    EXPECT_EQ(d.Descr64[1], 0u) << "the upper half is not fetched";
    GatherDescriptorInfo(&d);
    EXPECT_EQ(d.uBase, 0x345000u);

    // Reserved legacy types are unusable without a fault; in long mode an
    // invalid system type raises #GP(0).
    UsePaging(Paging::Off);
    env.SetMode(DcTest::Mode::Prot32);
    d = {};
    d.Descr64[0] = Descriptor(0, 0xFFFF, 0x8D);
    EXPECT_FALSE(Catch([&] { GatherDescriptorInfo(&d); }).raised);
    EXPECT_EQ(d.bValid, 0u);
    env.SetMode(DcTest::Mode::Long64);
    const Raised r = Catch([&] { GatherDescriptorInfo(&d); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.vector, VEC_GP);
    EXPECT_EQ(r.errorCode, 0u);
}

TEST_F(GuestSegments, StaleEntriesLoadFromTheirSource)
{
    // The monitor's slots point into this local array, so SregMod must be reset before the test
    // returns, as the last statement does.
    u64 frameSelectors[SEG_COUNT] = {};
    for (u32 s = 0; s < SEG_COUNT; s++)
        MonState.Vcpu[VCPU].SregMod.apSelectorSlot[s] = &frameSelectors[s];

    // From the guest GDT, with the accessed bit set in the cache only.
    PutDescriptor(kGdt, 0x18, Descriptor(0x4000, 0xFFF, 0x92));
    frameSelectors[SEG_DS] = 0x18;
    Stale(SEG_DS);
    EXPECT_EQ(SegCacheGet(VCPU, SEG_DS)->uBase, 0x4000u);
    EXPECT_EQ(Selector(SEG_DS), 0x18);
    EXPECT_EQ(DescrAccess(Cached(SEG_DS).Descr64[0]), 0x93u);
    // The refill leaves guest memory alone: the table keeps 0x92 while the cached copy has 0x93.
    // SetSegReg, in contrast, updates the table.
    EXPECT_EQ(AccessOf(0x18), 0x92u);
    EXPECT_EQ(Cpu().uSegModifiedMask & (1u << SEG_DS), 0u) << "a load is no modification";

    // A selector outside the table leaves an unusable entry.
    frameSelectors[SEG_ES] = 0x78 | 4;
    R().ldtrValid = 0;
    Stale(SEG_ES);
    EXPECT_EQ(SegCacheGet(VCPU, SEG_ES)->bValid, 0u);

    // Null selectors: the null model in protected mode, flat data in real
    // mode.
    frameSelectors[SEG_FS] = 0;
    Stale(SEG_FS);
    EXPECT_EQ(std::memcmp(SegCacheGet(VCPU, SEG_FS), &NullSegmentModel, sizeof NullSegmentModel), 0);
    // With PE clear, the same null selector yields a 64 KB data segment. PE is set again below,
    // before the refills from descriptor tables.
    R().cr0 = 0;
    Stale(SEG_FS);
    EXPECT_EQ(SegCacheGet(VCPU, SEG_FS)->uLimitInBytes, 0xFFFFu);
    EXPECT_EQ(DescrAccess(Cached(SEG_FS).Descr64[0]), 0xB3u);

    // The real/V86 segment model rebuilds from the selector alone.
    MonState.Vcpu[VCPU].uGuestCodeExecMode = 1u << 4;
    frameSelectors[SEG_GS] = 0x1234;
    Stale(SEG_GS);
    EXPECT_EQ(SegCacheGet(VCPU, SEG_GS)->uBase, 0x12340u);
    MonState.Vcpu[VCPU].uGuestCodeExecMode = 0;
    R().cr0 = CR0_PE;

    // From the shadow tables.
    static DESCR_TAB_STATE dts;
    static ShadowDescr shadow{};
    shadow.uGuestCopy = Descriptor(0x7000, 0xFFFF, 0xF2);
    // Selector 0x20 is index 4, the first subscript used in aShadow. The test leaves the guest's
    // own slot at 0x20 unwritten, so base 0x7000 can only come from the shadow's guest copy.
    shadow.uSelector = 0x20;
    dts.aShadow[4][0] = &shadow;
    g_apDescrTabState[VCPU] = &dts;
    MonState.Vcpu[VCPU].SregMod.uFlags = 1;
    frameSelectors[SEG_DS] = 0x23;
    Stale(SEG_DS);
    EXPECT_EQ(SegCacheGet(VCPU, SEG_DS)->uBase, 0x7000u);
    EXPECT_EQ(DescrAccess(Cached(SEG_DS).Descr64[0]), 0xF3u);
    // GDT indexes the monitor's own descriptors occupy have no shadow: the
    // guest's table answers, and a selector past its limit is unusable.
    frameSelectors[SEG_DS] = 0xFF60;
    Stale(SEG_DS);
    // The refill runs under the abort catcher because an index without a shadow must end in an
    // unusable segment and not bring the monitor down.
    EXPECT_FALSE(TestHost::RunCatchingAbort([&] { SegCacheGet(VCPU, SEG_DS); }).aborted);
    EXPECT_EQ(Cached(SEG_DS).bValid, 0u);
    // A limit of 0xFFFF brings the last slot, 0xFFF8, inside the table. Selector 0xFFFB is that
    // slot with RPL 3, and now the guest's descriptor is used.
    SetGdt(kGdt, 0xFFFF);
    PutDescriptor(kGdt, 0xFFF8, Descriptor(0x9000, 0xFFFF, 0xF2));
    frameSelectors[SEG_DS] = 0xFFFB;
    Stale(SEG_DS);
    EXPECT_FALSE(TestHost::RunCatchingAbort([&] { SegCacheGet(VCPU, SEG_DS); }).aborted);
    EXPECT_EQ(Cached(SEG_DS).uBase, 0x9000u);
    EXPECT_EQ(Cached(SEG_DS).bValid, 1u);
    g_apDescrTabState[VCPU] = nullptr;
    MonState.Vcpu[VCPU].SregMod = {};
}

TEST_F(GuestSegments, CsAndSsInstallersRecordTheOldValueForRollback)
{
    DESCRIPTOR_INFO code{}, stack{};
    code.Descr64[0] = Descriptor(0, 0xFFFFF, 0xFA, FLAGS_4G);
    stack.Descr64[0] = Descriptor(0, 0xFFFFF, 0xF2, FLAGS_4G);
    GatherDescriptorInfo(&code);
    GatherDescriptorInfo(&stack);
    const u16 oldCs = Selector(SEG_CS);
    // Cached returns a reference to the live entry, so a copy is needed to keep the old value
    // across the load.
    const DESCRIPTOR_INFO oldCsDescr = Cached(SEG_CS);
    const Raised r = Catch([&] {
        // The third argument is the new CPL and also becomes the RPL of the stored selector, so
        // 0x18 turns into 0x1B.
        LoadCsDescriptor(0x18, &code, 3);
        LoadSsDescriptor(0x20, &stack, 3);
        EXPECT_EQ(Selector(SEG_CS), 0x1B);
        EXPECT_EQ(GetGuestCpl(VCPU), 3u);
        EXPECT_EQ(DescrAccess(Cached(SEG_CS).Descr64[0]), 0xFBu);
        // Raising after both installs must undo them: the checks above see the new state, those
        // after Catch see the old selector, descriptor and CPL.
        RaiseException(VEC_GP, 0);
    });
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(Selector(SEG_CS), oldCs);
    EXPECT_EQ(Cached(SEG_CS).Descr64[0], oldCsDescr.Descr64[0]);
    EXPECT_EQ(GetGuestCpl(VCPU), 0u);

    code.bValid = 0;
    // An invalid code record is treated as an internal error and aborts the monitor instead of
    // raising a guest exception.
    auto abort = TestHost::RunCatchingAbort([&] { LoadCsDescriptor(0x18, &code, 0); });
    EXPECT_EQ(abort.message, "PANIC@80.2");
    stack = {};
    EXPECT_FALSE(Catch([&] { LoadSsDescriptor(0, &stack, 0); }).raised) << "a null SS can be installed";
}

TEST_F(GuestSegments, ReturnsToOuterRingsNullTheInaccessibleDataSegments)
{
    struct {
        u32 seg;
        u64 descriptor;
        u16 selector;
        u32 code;       // SegRegUsableAtCpl at CPL 3
    } const cases[] = {
        {SEG_ES, Descriptor(0, 0xFFFF, 0xF3), 0x2B, 0},
        {SEG_DS, Descriptor(0, 0xFFFF, 0x93), 0x30, 4},       // DPL 0
        {SEG_FS, Descriptor(0, 0xFFFF, 0x9F), 0x38, 0},       // conforming code
        {SEG_GS, Descriptor(0, 0xFFFF, 0xF8), 0x43, 3},       // execute-only
    };
    for (const auto& c : cases) {
        DESCRIPTOR_INFO d{};
        d.Descr64[0] = c.descriptor;
        GatherDescriptorInfo(&d);
        // The records are installed directly, without descriptors in the GDT for these selectors,
        // while the CPL is still 0. The change to CPL 3 comes after, as on a return to an outer
        // ring.
        CommitSegReg(c.seg, c.selector, &d);
    }
    env.SetCpl(3);
    for (const auto& c : cases)
        EXPECT_EQ(SegRegUsableAtCpl(c.seg), c.code) << c.seg;
    Cached(SEG_ES);
    // Clears the present bit in the cache alone. ES was usable a moment ago, so the code changes
    // from 0 to 5 and ES is nulled along with DS and GS.
    MonStateShare[VCPU].aSegRegDescrs[SEG_ES].Descr64[0] &= ~DESCR_PRESENT;
    EXPECT_EQ(SegRegUsableAtCpl(SEG_ES), 5u);
    NullifyInaccessibleSegRegs();
    EXPECT_EQ(Selector(SEG_ES), 0);
    EXPECT_EQ(Selector(SEG_DS), 0);
    // Conforming code is exempt from the DPL rule, so FS survives although its DPL is 0.
    EXPECT_EQ(Selector(SEG_FS), 0x38);
    EXPECT_EQ(Selector(SEG_GS), 0);
    EXPECT_EQ(Cached(SEG_DS).bValid, 0u);
    EXPECT_EQ(DescrAccess(Cached(SEG_DS).Descr64[0]), 0x95u);
}

TEST_F(GuestSegments, DiagnosticDescriptorReadRaisesNothing)
{
    UsePaging(Paging::Long);
    // The table's linear page 0x10 maps to physical page 0x30, so the descriptor is poked at
    // 0x30018 and the returned page must be the physical one.
    Map(kGdt, 0x30000, GPTE_P | GPTE_RW);
    Poke<u64>(0x30000 + 0x18, Descriptor(0x4000, 0xFFF, 0x92));
    u64 raw = 0;
    u32 page = 0;
    GuestFaultInfo fault{};
    ASSERT_EQ(ReadGuestDescriptor(0x18, &raw, &page, &fault), 1u);
    EXPECT_EQ(raw, Descriptor(0x4000, 0xFFF, 0x92));
    EXPECT_EQ(page, 0x30u);
    // Faults are described in the caller's record instead of being raised, and the page number is
    // set to all ones when nothing was read.
    EXPECT_EQ(ReadGuestDescriptor(0x80, &raw, &page, &fault), 0u);
    EXPECT_EQ(fault.uVector, VEC_GP);
    EXPECT_EQ(fault.uErrorCode, 0x80u);
    EXPECT_EQ(page, ~0u);
    SetGdt(0x00500000, 0xFF);    // not mapped
    EXPECT_EQ(ReadGuestDescriptor(0x18, &raw, &page, &fault), 0u);
    EXPECT_EQ(fault.uVector, VEC_PF);
    // The reported address is that of the descriptor, table base plus 0x18, and not the base of
    // the table.
    EXPECT_EQ(fault.uFaultAddress, 0x00500018u);
}

} // namespace
