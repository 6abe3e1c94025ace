// The instructions that load and store segment registers and the
// descriptor-table registers, and those that inspect selectors: the faults
// and flag results the processor manual gives them, over a guest GDT in
// guest RAM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/Em_inline.h"
#include "dc/DcTestEnv.h"
#include "support/GuestMachine.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

constexpr u32 RAX = 0, RCX = 1, RBX = 3, RSP = 4, RSI = 6;
constexpr u64 ZF = RFLAGS_ZF;

constexpr u64 kGdt = 0x30000;
constexpr u64 kLdt = 0x31000;
constexpr u64 kTss = 0x32000;
constexpr u64 kData = 0x20000;
constexpr u64 kStack = 0x28000;

// The guest GDT of every test.
constexpr u16 CODE = 0x08, DATA = 0x10, DATA3 = 0x18, READ_ONLY = 0x20, EXEC_ONLY = 0x28, CONFORMING = 0x30,
              LDT = 0x38, TSS = 0x40, TSS_BUSY = 0x48, NOT_PRESENT = 0x50, LDT_NOT_PRESENT = 0x58,
              CALL_GATE = 0x60, INT_GATE = 0x68, SMALL_DATA = 0x70, TSS16 = 0x78, GDT_END = 0x80;

class SegmentInstr : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        UsePaging(Paging::Off);
        env.SetMode(Mode::Prot32);
        BuildGdt();
        env.Gpr(RSP) = kStack;
        R().rip = 0x1000;
    }

    void BuildGdt()
    {
        SetGdt(kGdt, GDT_END - 1);
        PutDescriptor(kGdt, CODE, Descriptor(0, 0xFFFFF, 0x9B, 0xC0));
        PutDescriptor(kGdt, DATA, Descriptor(0, 0xFFFFF, 0x93, 0xC0));
        PutDescriptor(kGdt, DATA3, Descriptor(0, 0xFFFFF, 0xF2, 0xC0));   // not yet accessed
        PutDescriptor(kGdt, READ_ONLY, Descriptor(0, 0xFFFFF, 0x91, 0xC0));
        PutDescriptor(kGdt, EXEC_ONLY, Descriptor(0, 0xFFFFF, 0x99, 0xC0));
        PutDescriptor(kGdt, CONFORMING, Descriptor(0, 0xFFFFF, 0x9F, 0xC0));
        PutDescriptor(kGdt, LDT, Descriptor((u32)kLdt, 0xFF, 0x82));
        PutDescriptor(kGdt, TSS, Descriptor((u32)kTss, 0x67, 0x89));
        PutDescriptor(kGdt, TSS_BUSY, Descriptor((u32)kTss, 0x67, 0x8B));
        PutDescriptor(kGdt, NOT_PRESENT, Descriptor(0, 0xFFFFF, 0x13, 0xC0));
        PutDescriptor(kGdt, LDT_NOT_PRESENT, Descriptor((u32)kLdt, 0xFF, 0x02));
        PutDescriptor(kGdt, CALL_GATE, Descriptor(0x1234, 0x5678, 0xEC));
        PutDescriptor(kGdt, INT_GATE, Descriptor(0x1234, 0x5678, 0x8E));
        PutDescriptor(kGdt, SMALL_DATA, Descriptor(0x40000, 0x1234, 0x93, 0x40));
        PutDescriptor(kGdt, TSS16, Descriptor((u32)kTss, 0x2B, 0x81));
    }

    Raised Run(const char* bytes)
    {
        const Env::Outcome out = env.Execute(Bytes(bytes));
        Raised r;
        r.raised = out.raised;
        r.vector = out.vector;
        r.errorCode = out.errorCode;
        return r;
    }

    void ExpectFault(const char* bytes, u32 vector, u32 errorCode)
    {
        SCOPED_TRACE(bytes);
        const u64 rip = R().rip;
        const Raised r = Run(bytes);
        EXPECT_TRUE(r.raised);
        EXPECT_EQ(r.vector, vector);
        EXPECT_EQ(r.errorCode, errorCode);
        EXPECT_EQ(R().rip, rip) << "RIP stays on the faulting instruction";
    }

    u8 AccessByte(u16 selector) { return Peek<u8>(kGdt + (selector & 0xFFF8) + 5); }
};

// --- LAR, LSL, VERR, VERW, ARPL ---

struct InspectCase {
    const char* name;
    const char* bytes;       // the selector in CX, the result in (E)AX
    u16 selector;
    u32 cpl;
    bool zf;
    u64 eax;                 // EAX afterwards (it starts as FFFFFFFFh)
};

void PrintTo(const InspectCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* LAR = "0F 02 C1";
constexpr const char* LAR16 = "66 0F 02 C1";
constexpr const char* LSL = "0F 03 C1";
constexpr const char* VERR = "0F 00 E1";
constexpr const char* VERW = "0F 00 E9";

const InspectCase kInspectCases[] = {
    {"LAR of flat data", LAR, DATA, 0, true, 0x00CF9300},
    {"LAR with a 16-bit operand keeps the upper word", LAR16, DATA, 0, true, 0xFFFF9300},
    {"LAR of DPL 0 data at CPL 3", LAR, DATA, 3, false, 0xFFFFFFFF},
    {"LAR with RPL 3 above DPL 0", LAR, DATA | 3, 0, false, 0xFFFFFFFF},
    {"LAR of conforming code skips the privilege test", LAR, CONFORMING | 3, 3, true, 0x00CF9F00},
    {"LAR of a call gate outside long mode", LAR, CALL_GATE, 0, true, 0xEC00},
    {"LAR of an interrupt gate fails", LAR, INT_GATE, 0, false, 0xFFFFFFFF},
    {"LAR of a busy TSS", LAR, TSS_BUSY, 0, true, 0x8B00},
    {"LAR of a null selector", LAR, 0, 0, false, 0xFFFFFFFF},
    {"LAR past the GDT limit", LAR, GDT_END, 0, false, 0xFFFFFFFF},
    {"LAR of a not-present segment still succeeds", LAR, NOT_PRESENT, 0, true, 0x00CF1300},
    {"LSL of a 4 KB-granular segment", LSL, DATA, 0, true, 0xFFFFFFFF},
    {"LSL of a byte-granular segment", LSL, SMALL_DATA, 0, true, 0x1234},
    {"LSL of a TSS", LSL, TSS, 0, true, 0x67},
    {"LSL of an LDT", LSL, LDT, 0, true, 0xFF},
    {"LSL of a 16-bit TSS", LSL, TSS16, 0, true, 0x2B},
    {"LSL of a call gate fails", LSL, CALL_GATE, 0, false, 0xFFFFFFFF},
    {"LSL of a TSS needs the privilege", LSL, TSS, 3, false, 0xFFFFFFFF},
    {"VERR of data", VERR, DATA, 0, true, 0xFFFFFFFF},
    {"VERR of execute-only code", VERR, EXEC_ONLY, 0, false, 0xFFFFFFFF},
    {"VERR of readable conforming code at CPL 3", VERR, CONFORMING, 3, true, 0xFFFFFFFF},
    {"VERR of DPL 0 data at CPL 3", VERR, DATA, 3, false, 0xFFFFFFFF},
    {"VERR of DPL 3 data at CPL 3", VERR, DATA3 | 3, 3, true, 0xFFFFFFFF},
    {"VERR of a not-present segment", VERR, NOT_PRESENT, 0, false, 0xFFFFFFFF},
    {"VERR of a TSS", VERR, TSS, 0, false, 0xFFFFFFFF},
    {"VERW of writable data", VERW, DATA, 0, true, 0xFFFFFFFF},
    {"VERW of read-only data", VERW, READ_ONLY, 0, false, 0xFFFFFFFF},
    {"VERW of code", VERW, CODE, 0, false, 0xFFFFFFFF},
    {"VERW with RPL 3 above DPL 0", VERW, DATA | 3, 0, false, 0xFFFFFFFF},
};

class SelectorInspection : public SegmentInstr, public ::testing::WithParamInterface<InspectCase> {};

TEST_P(SelectorInspection, ReportsInZf)
{
    const InspectCase& c = GetParam();
    env.SetCpl(c.cpl);
    env.Gpr(RAX) = 0xFFFFFFFF;
    env.Gpr(RCX) = c.selector;
    R().rflags = c.zf ? 0x2 : 0x2 | ZF;
    ASSERT_FALSE(Run(c.bytes).raised);
    EXPECT_EQ((R().rflags & ZF) != 0, c.zf);
    EXPECT_EQ(env.Gpr(RAX), c.eax);
}

INSTANTIATE_TEST_SUITE_P(Em, SelectorInspection, ::testing::ValuesIn(kInspectCases));

TEST_F(SegmentInstr, InspectionInLongModeTakesSixteenByteSystemDescriptors)
{
    env.SetMode(Mode::Long64);
    UsePaging(Paging::Long);
    Map(kGdt, kGdt, GPTE_P | GPTE_RW);
    // A 64-bit call gate and TSS take two slots; a 16-bit TSS type is not
    // valid in long mode.
    PutDescriptor(kGdt, CALL_GATE, Descriptor(0x1234, 0x5678, 0xEC));
    PutDescriptor(kGdt, CALL_GATE + 8, 0);
    PutDescriptor(kGdt, TSS, Descriptor((u32)kTss, 0x67, 0x89));
    PutDescriptor(kGdt, TSS + 8, 0);
    struct {
        const char* bytes;
        u16 selector;
        bool zf;
        u64 rax;
    } cases[] = {
        {LAR, CALL_GATE, true, 0xEC00},
        {LSL, TSS, true, 0x67},
        {LAR, TSS16, false, ~0ull},
        {LSL, CALL_GATE, false, ~0ull},
        {"48 0F 03 C1", DATA, true, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        env.Gpr(RAX) = ~0ull;
        env.Gpr(RCX) = c.selector;
        ASSERT_FALSE(Run(c.bytes).raised);
        EXPECT_EQ((R().rflags & ZF) != 0, c.zf);
        EXPECT_EQ(env.Gpr(RAX), c.rax);
    }
}

TEST_F(SegmentInstr, ArplRaisesTheRplOfTheWordOnly)
{
    struct {
        const char* bytes;
        u64 rax, rcx;
        bool zf;
        u64 raxAfter;
    } cases[] = {
        {"63 C8", 0xAAAA0010, 3, true, 0xAAAA0013},     // ARPL AX, CX: 0 < 3
        {"63 C8", 0xAAAA0013, 1, false, 0xAAAA0013},    // 3 >= 1: nothing written
        {"63 C8", 0xAAAA0012, 2, false, 0xAAAA0012},    // equal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rax);
        env.Gpr(RAX) = c.rax;
        env.Gpr(RCX) = c.rcx;
        ASSERT_FALSE(Run(c.bytes).raised);
        EXPECT_EQ((R().rflags & ZF) != 0, c.zf);
        EXPECT_EQ(env.Gpr(RAX), c.raxAfter);
    }
    // A memory destination.
    Poke<u32>(kData, 0xBBBB0008);
    env.Gpr(RBX) = kData;
    env.Gpr(RCX) = 2;
    ASSERT_FALSE(Run("63 0B").raised);
    EXPECT_EQ(Peek<u32>(kData), 0xBBBB000Au);
    EXPECT_TRUE(R().rflags & ZF);
}

// --- LGDT, LIDT, SGDT, SIDT ---

TEST_F(SegmentInstr, PseudoDescriptorsBySize)
{
    const u8 image[10] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
    Poke(kData, image, sizeof image);
    env.Gpr(RBX) = kData;
    // 32-bit: six bytes.
    ASSERT_FALSE(Run("0F 01 13").raised);     // LGDT [EBX]
    EXPECT_EQ(R().gdtrLimit, 0x1234u);
    EXPECT_EQ(R().gdtrBase, 0x12345678u);
    EXPECT_EQ(MonStateShare[VCPU].uGuestGdtBase, 0x12345678u);
    EXPECT_EQ(MonStateShare[VCPU].uGuestGdtLimit, 0x1234u);
    // 16-bit operand size: a 24-bit base.
    ASSERT_FALSE(Run("66 0F 01 1B").raised);  // LIDT [EBX]
    EXPECT_EQ(R().idtrLimit, 0x1234u);
    EXPECT_EQ(R().idtrBase, 0x345678u);
    // The stores write six bytes, the whole 32-bit base also under 66.
    std::vector<u8> pattern(10, 0xEE);
    Poke(kData, pattern.data(), 10);
    ASSERT_FALSE(Run("66 0F 01 03").raised);  // SGDT [EBX]
    EXPECT_EQ(Peek(kData, 10), (std::vector<u8>{0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE}));
    ASSERT_FALSE(Run("0F 01 0B").raised);     // SIDT [EBX]
    EXPECT_EQ(Peek(kData, 6), (std::vector<u8>{0x34, 0x12, 0x78, 0x56, 0x34, 0x00}));

    // 64-bit code: ten bytes, also with an operand-size prefix; a base
    // that is not canonical is #GP(0) and loads nothing.
    env.SetMode(Mode::Long64);
    UsePaging(Paging::Long);
    Map(kData, kData, GPTE_P | GPTE_RW);
    Poke(kData, image, sizeof image);
    ExpectFault("0F 01 1B", VEC_GP, 0);
    EXPECT_EQ(R().idtrBase, 0x345678u);
    Poke<u64>(kData + 2, 0xFFFF800012345678);
    ASSERT_FALSE(Run("66 0F 01 1B").raised);  // LIDT [RBX]
    EXPECT_EQ(R().idtrBase, 0xFFFF800012345678u);
    EXPECT_EQ(R().idtrLimit, 0x1234u);
    Poke(kData, pattern.data(), 10);
    ASSERT_FALSE(Run("0F 01 0B").raised);     // SIDT [RBX]
    EXPECT_EQ(Peek<u64>(kData + 2), 0xFFFF800012345678u);
}

TEST_F(SegmentInstr, SgdtAtCplThreeRaisesTheEmulationScore)
{
    env.Gpr(RBX) = kData;
    u32& score = MonState.Vcpu[VCPU].uSmartAppCounter;
    score = 0;
    ASSERT_FALSE(Run("0F 01 03").raised);
    EXPECT_EQ(score, 0u) << "CPL 0";
    env.SetCpl(3);
    ASSERT_FALSE(Run("0F 01 03").raised);
    EXPECT_EQ(score, 1u);
    R().rip = 0x28C8;
    ASSERT_FALSE(Run("0F 01 03").raised);
    EXPECT_EQ(score, 102u);
    score = 0;
}

// --- LLDT, LTR, SLDT, STR ---

TEST_F(SegmentInstr, LldtChecksAndLoads)
{
    env.Gpr(RCX) = LDT;
    ASSERT_FALSE(Run("0F 00 D1").raised);     // LLDT CX
    EXPECT_EQ(R().ldtrSel, LDT);
    EXPECT_EQ(R().ldtrBase, kLdt);
    EXPECT_EQ(R().ldtrLimit, 0xFFu);
    EXPECT_EQ(R().ldtrValid, 1u);
    EXPECT_EQ(MonStateShare[VCPU].uGuestLdtBase, kLdt);
    EXPECT_EQ(MonStateShare[VCPU].uGuestLdtLimit, 0xFFu);
    // A selector in the new LDT now resolves through it.
    Poke<u64>(kLdt + 8, Descriptor(0x50000, 0xFFFF, 0x93));
    env.Gpr(RCX) = 0x0C;
    ASSERT_FALSE(Run("8E D9").raised);         // MOV DS, CX
    EXPECT_EQ(MonStateShare[VCPU].aSegRegDescrs[SEG_DS].uBase, 0x50000u);

    struct {
        u16 selector;
        u32 vector, errorCode;
    } faults[] = {
        {0x0004, VEC_GP, 0x0004},                     // TI set
        {TSS | 3, VEC_GP, TSS},                       // not an LDT
        {DATA, VEC_GP, DATA},
        {LDT_NOT_PRESENT, VEC_NP, LDT_NOT_PRESENT},
        {GDT_END, VEC_GP, GDT_END},                   // past the GDT limit
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.selector);
        env.Gpr(RCX) = f.selector;
        ExpectFault("0F 00 D1", f.vector, f.errorCode);
        EXPECT_EQ(R().ldtrSel, LDT) << "LDTR unchanged";
        EXPECT_EQ(R().ldtrBase, kLdt);
    }

    // A null selector leaves the LDT unusable.
    env.Gpr(RCX) = 3;
    ASSERT_FALSE(Run("0F 00 D1").raised);
    EXPECT_EQ(R().ldtrSel, 3u);
    EXPECT_EQ(R().ldtrValid, 0u);
}

TEST_F(SegmentInstr, LtrMarksTheTssBusy)
{
    env.Gpr(RCX) = TSS;
    ASSERT_FALSE(Run("0F 00 D9").raised);     // LTR CX
    EXPECT_EQ(R().trSel, TSS);
    EXPECT_EQ(R().trBase, kTss);
    EXPECT_EQ(R().trLimit, 0x67u);
    EXPECT_EQ((R().trAttr >> 40) & 0xFF, 0x8Bu);
    EXPECT_EQ(AccessByte(TSS), 0x8B) << "the guest GDT entry is busy";

    struct {
        u16 selector;
        u32 vector, errorCode;
    } faults[] = {
        {TSS, VEC_GP, TSS},               // busy now
        {0, VEC_GP, 0},                   // null
        {TSS | 4, VEC_GP, TSS | 4},       // in the LDT
        {LDT, VEC_GP, LDT},               // not a TSS
        {GDT_END, VEC_GP, GDT_END},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.selector);
        env.Gpr(RCX) = f.selector;
        ExpectFault("0F 00 D9", f.vector, f.errorCode);
        EXPECT_EQ(R().trSel, TSS) << "TR unchanged";
    }
    // Not present: #NP, and the GDT entry stays available.
    PutDescriptor(kGdt, TSS16, Descriptor((u32)kTss, 0x2B, 0x01));
    env.Gpr(RCX) = TSS16;
    ExpectFault("0F 00 D9", VEC_NP, TSS16);
    EXPECT_EQ(AccessByte(TSS16), 0x01);
    // A 16-bit TSS outside long mode.
    PutDescriptor(kGdt, TSS16, Descriptor((u32)kTss, 0x2B, 0x81));
    ASSERT_FALSE(Run("0F 00 D9").raised);
    EXPECT_EQ(AccessByte(TSS16), 0x83);
    EXPECT_EQ(R().trLimit, 0x2Bu);
}

TEST_F(SegmentInstr, SldtAndStrStoreTheSelector)
{
    R().ldtrSel = LDT;
    R().trSel = TSS;
    env.Gpr(RAX) = ~0ull;
    ASSERT_FALSE(Run("0F 00 C0").raised);     // SLDT EAX
    EXPECT_EQ(env.Gpr(RAX), 0xFFFFFFFF00000000ull | LDT) << "zero-extended to 32 bits";
    ASSERT_FALSE(Run("66 0F 00 C8").raised);  // STR AX
    EXPECT_EQ(env.Gpr(RAX), 0xFFFFFFFF00000000ull | TSS);
    Poke<u32>(kData, 0xEEEEEEEE);
    env.Gpr(RBX) = kData;
    ASSERT_FALSE(Run("0F 00 0B").raised);     // STR [EBX]
    EXPECT_EQ(Peek<u32>(kData), 0xEEEE0000u | TSS) << "a word of memory";
    // Neither exists in real mode.
    env.SetMode(Mode::Real);
    ExpectFault("0F 00 C0", VEC_UD, 0);
}

// --- MOV, PUSH and POP of segment registers, LES and its kin ---

TEST_F(SegmentInstr, MovToSegmentRegisters)
{
    env.Gpr(RCX) = DATA3 | 3;
    env.SetCpl(3);
    ASSERT_FALSE(Run("8E D9").raised);         // MOV DS, CX
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_DS], DATA3 | 3);
    EXPECT_EQ(AccessByte(DATA3), 0xF3) << "accessed bit set";
    env.SetCpl(0);

    // The upper half of a 32-bit source is not part of the selector.
    env.Gpr(RCX) = 0xFFFF0000u | DATA;
    ASSERT_FALSE(Run("8E C1").raised);         // MOV ES, ECX
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_ES], DATA);

    // MOV SS blocks interrupts for one instruction.
    Cpu().Interruptibility = 0;
    ASSERT_FALSE(Run("8E D1").raised);         // MOV SS, CX
    EXPECT_EQ(Cpu().Interruptibility & INTERRUPTIBILITY_MOV_SS, INTERRUPTIBILITY_MOV_SS);

    struct {
        const char* bytes;
        u16 selector;
        u32 vector, errorCode;
    } faults[] = {
        {"8E C9", DATA, VEC_UD, 0},                   // MOV CS
        {"8E F1", DATA, VEC_UD, 0},                   // no segment register 6
        {"8E D9", EXEC_ONLY, VEC_GP, EXEC_ONLY},
        {"8E D9", TSS, VEC_GP, TSS},
        {"8E D9", NOT_PRESENT, VEC_NP, NOT_PRESENT},
        {"8E D9", GDT_END | 3, VEC_GP, GDT_END},
        {"8E D1", 0, VEC_GP, 0},                      // null SS
        {"8E D1", READ_ONLY, VEC_GP, READ_ONLY},
        {"8E D1", DATA3 | 3, VEC_GP, DATA3},          // RPL and DPL other than CPL
        {"8E D1", NOT_PRESENT, VEC_SS, NOT_PRESENT},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(std::string(f.bytes) + " " + std::to_string(f.selector));
        env.Gpr(RCX) = f.selector;
        ExpectFault(f.bytes, f.vector, f.errorCode);
    }
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_DS], DATA3 | 3) << "no fault changed DS";
}

TEST_F(SegmentInstr, MovFromSegmentRegisters)
{
    env.SetSegment(SEG_DS, DATA, 0);
    env.Gpr(RAX) = ~0ull;
    ASSERT_FALSE(Run("8C D8").raised);         // MOV EAX, DS
    EXPECT_EQ(env.Gpr(RAX), 0xFFFFFFFF00000000ull | DATA);
    env.Gpr(RAX) = ~0ull;
    ASSERT_FALSE(Run("66 8C D8").raised);      // MOV AX, DS
    EXPECT_EQ(env.Gpr(RAX), ~0ull << 16 | DATA);
    Poke<u64>(kData, ~0ull);
    env.Gpr(RBX) = kData;
    ASSERT_FALSE(Run("8C 1B").raised);         // MOV [EBX], DS
    EXPECT_EQ(Peek<u64>(kData), ~0ull << 16 | DATA);

    // In 64-bit code a register gets the selector zero-extended; memory a
    // word, also under REX.W.
    env.SetMode(Mode::Long64);
    UsePaging(Paging::Long);
    Map(kData, kData, GPTE_P | GPTE_RW);
    env.SetSegment(SEG_DS, DATA, 0);
    env.Gpr(RAX) = ~0ull;
    ASSERT_FALSE(Run("48 8C D8").raised);      // MOV RAX, DS
    EXPECT_EQ(env.Gpr(RAX), DATA);
    ASSERT_FALSE(Run("48 8C 1B").raised);      // MOV [RBX], DS
    EXPECT_EQ(Peek<u64>(kData), ~0ull << 16 | DATA);
}

TEST_F(SegmentInstr, PushAndPopOfSegmentRegisters)
{
    env.SetSegment(SEG_FS, DATA, 0);
    std::vector<u8> pattern(16, 0xEE);
    Poke(kStack - 16, pattern.data(), 16);
    ASSERT_FALSE(Run("0F A0").raised);         // PUSH FS
    EXPECT_EQ(env.Gpr(RSP), kStack - 4);
    EXPECT_EQ(Peek<u32>(kStack - 4), (u32)DATA) << "zero-extended";
    ASSERT_FALSE(Run("66 0F A0").raised);      // PUSH FS, 16-bit
    EXPECT_EQ(env.Gpr(RSP), kStack - 6);

    // POP: the selector from the stack; a refused one leaves ESP.
    Poke<u32>(kStack - 4, 0xABCD0000u | DATA3 | 3);
    env.Gpr(RSP) = kStack - 4;
    env.SetCpl(3);
    ASSERT_FALSE(Run("0F A9").raised);         // POP GS
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_GS], DATA3 | 3);
    EXPECT_EQ(env.Gpr(RSP), kStack);
    env.SetCpl(0);
    Poke<u32>(kStack - 4, 0);
    env.Gpr(RSP) = kStack - 4;
    Cpu().Interruptibility = 0;
    ExpectFault("17", VEC_GP, 0);              // POP SS of a null selector
    EXPECT_EQ(env.Gpr(RSP), kStack - 4);
    Poke<u32>(kStack - 4, DATA);
    ASSERT_FALSE(Run("17").raised);
    EXPECT_EQ(Cpu().Interruptibility & INTERRUPTIBILITY_MOV_SS, INTERRUPTIBILITY_MOV_SS);
    EXPECT_EQ(env.Gpr(RSP), kStack);

    // 64-bit code: eight bytes, the selector in the low word.
    env.SetMode(Mode::Long64);
    UsePaging(Paging::Long);
    Map(kStack - 0x1000, kStack - 0x1000, GPTE_P | GPTE_RW);
    env.SetSegment(SEG_FS, DATA, 0);
    Poke(kStack - 16, pattern.data(), 16);
    env.Gpr(RSP) = kStack;
    ASSERT_FALSE(Run("0F A0").raised);
    EXPECT_EQ(env.Gpr(RSP), kStack - 8);
    EXPECT_EQ(Peek<u64>(kStack - 8), (u64)DATA);
}

TEST_F(SegmentInstr, LoadFarPointer)
{
    // LDS SI, [EBX]: the offset keeps the upper bits of ESI.
    Poke<u16>(kData, 0x5678);
    Poke<u16>(kData + 2, DATA);
    env.Gpr(RBX) = kData;
    env.Gpr(RSI) = 0xAAAAAAAA11111111;
    ASSERT_FALSE(Run("66 C5 33").raised);
    EXPECT_EQ(env.Gpr(RSI), 0xAAAAAAAA11115678u);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_DS], DATA);
    // LSS ESP, [EBX] with a selector SS refuses: ESP and SS unchanged.
    Poke<u32>(kData, 0x12345678);
    Poke<u16>(kData + 4, READ_ONLY);
    const u16 ss = MonStateShare[VCPU].aSegRegSels[SEG_SS];
    ExpectFault("0F B2 23", VEC_GP, READ_ONLY);
    EXPECT_EQ(env.Gpr(RSP), kStack);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_SS], ss);
    Poke<u16>(kData + 4, DATA);
    ASSERT_FALSE(Run("0F B2 23").raised);
    EXPECT_EQ(env.Gpr(RSP), 0x12345678u);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegSels[SEG_SS], DATA);
    // A pointer read that faults changes neither register.
    env.Gpr(RBX) = 0xFFFFFFFE;
    env.Gpr(RSI) = 7;
    MonStateShare[VCPU].aSegRegDescrs[SEG_DS].uLimitInBytes = 0xFFFFFF00;
    ExpectFault("0F B4 33", VEC_GP, 0);       // LFS ESI, [EBX]
    EXPECT_EQ(env.Gpr(RSI), 7u);

    // Real mode: the segment is selector x 16.
    env.SetMode(Mode::Real);
    env.SetSegment(SEG_DS, 0x2000, 0x20000, 0xFFFF);
    Poke<u16>(kData + 0x10, 0x1234);
    Poke<u16>(kData + 0x12, 0x3000);
    env.Gpr(RBX) = 0x10;
    ASSERT_FALSE(Run("C4 37").raised);         // LES SI, [BX]
    EXPECT_EQ(env.Gpr(RSI) & 0xFFFF, 0x1234u);
    EXPECT_EQ(MonStateShare[VCPU].aSegRegDescrs[SEG_ES].uBase, 0x30000u);
}

} // namespace
