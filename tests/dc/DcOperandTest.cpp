// Operand resolution and the operand accessors: effective addresses and
// default segments, register numbers and sizes, immediates, and reads and
// writes of the guest registers.
#include <gtest/gtest.h>

#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Dc/Dc.h"
#include "dc/DcTestEnv.h"
#include "support/TestHost.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

// The order is the processor's own register numbering. The values index env.Gpr, fill uReg in
// hand-built operands and are compared with the decoded uReg, so an enumerator moved or inserted
// here would silently change the meaning of both tables.
enum Reg : u32 { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };

// Every general register holds a value of its own, so a sum tells which
// registers it took.
void FillRegisters(Env& env)
{
    // RSI, number 6, becomes 0x7777777700007060. The upper half is nonzero in all sixteen
    // registers, so a sum that should have been cut to 16 or 32 bits and was not gives a different
    // result. For R15 the product overflows 64 bits and wraps, which still leaves a value of its
    // own.
    for (u32 n = 0; n < 16; n++)
        env.Gpr(n) = 0x1111111100000000ull * (n + 1) + 0x1000 * (n + 1) + 0x10 * n;
}

u64 RegValue(Env& env, u32 n) { return env.Gpr(n); }

// Builds a register operand without decoding anything, so that a test can pair it with an
// instruction of its choice. The size is not checked here; the test of size 3 relies on that.
DcOperand RegOp(u32 size, u32 reg)
{
    DcOperand op{};
    op.uKind = DC_OPERAND_REGISTER;
    op.uSize = (u8)size;
    op.uReg = (u8)reg;
    return op;
}

// A row names registers instead of an expected number. The test rebuilds the offset from whatever
// those registers hold, so the rows stay valid if FillRegisters changes its values.
struct EaCase {
    const char* name;
    Mode mode;
    const char* bytes;
    u32 operand;      // the memory operand
    // The segment expected after the default rules and any override prefix have both been applied.
    u32 segment;
    // expected offset: sum of the registers named, plus a displacement,
    // truncated to the address size; or, for RIP-relative, address + length + disp
    u32 base, index, scale;
    // Signed, so a negative displacement wraps correctly when it is added as u64. [EBP-4] with EBP
    // at 0x6666666600006050 gives 0x666666660000604C, and the 32-bit mask leaves 0x604C.
    i64 disp;
    // Follows the address size, not the operand size, so a 67 prefix changes it. M64 cuts nothing
    // off.
    u64 mask;
    bool ripRelative;
};

// Lies outside the register numbers 0 to 15, since 0 already means RAX. It must be tested for
// before RegValue is called, because env.Gpr has no such register.
constexpr u32 NONE = 99;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EaCase. Without it a failing row is shown as a dump of its bytes.
void PrintTo(const EaCase& c, std::ostream* os) { *os << c.name; }

class EffectiveAddress : public ::testing::TestWithParam<EaCase> {};

// Decodes one row in a fresh Env, recomputes the offset independently from the registers, and
// compares it with the operand and, for ModRM memory forms, with the instruction's own effective
// address.
TEST_P(EffectiveAddress, OffsetAndSegment)
{
    const EaCase& c = GetParam();
    Env env(c.mode);
    // Has to come before Decode, because the operands are resolved there and their offsets are
    // computed from the register values of that moment.
    FillRegisters(env);
    DcInstruction* i = env.Decode(Bytes(c.bytes));
    ASSERT_EQ(i->uStatus, DC_STATUS_RESOLVED) << c.name;
    const DcOperand& op = i->aOperands[c.operand];
    ASSERT_EQ(op.uKind, DC_OPERAND_MEMORY) << c.name;
    u64 want;
    if (c.ripRelative) {
        // The displacement counts from the end of the instruction. 48 8B 05 F0 FF FF FF is 7 bytes
        // long with displacement -16, so the offset is the code address minus 9.
        want = (env.CodeAddress() + i->uLength + c.disp) & c.mask;
    } else {
        want = (u64)c.disp;
        if (c.base != NONE)
            want += RegValue(env, c.base);
        // Rows without an index carry scale 0, which is never read. For [EBP+EDI*8] the low halves
        // give 0x6050 + 0x8070 * 8 = 0x463D0.
        if (c.index != NONE)
            want += RegValue(env, c.index) * c.scale;
        // The mask goes on once, after the full sum, so a carry out of the address size is
        // dropped. [BX+SI+0xFFFF] sums in its low part to 0x4030 + 0x7060 + 0xFFFF = 0x1B08F and
        // wraps to 0xB08F.
        want &= c.mask;
    }
    EXPECT_EQ(op.uOffset, want) << c.name;
    // uEffAddr is compared only where ModRM encodes memory. String instructions, moffs and XLAT
    // have no ModRM byte, and MONITOR's C8 has mod 3, so for those rows the operand's offset alone
    // is checked.
    if ((i->pOpcodeEntry->uFlags & DC_OPF_MODRM) && DcModRmMod(i) != 3) {
        EXPECT_EQ(i->uEffAddr, want) << c.name;
    }
    EXPECT_EQ(op.uSegment, c.segment) << c.name;
}

constexpr u64 M16 = 0xFFFF, M32 = 0xFFFFFFFF, M64 = ~0ull;

// The operand column follows the instruction's operand order: a load such as 8B has its memory
// operand at 1, while STOS and the destination of MOVS have it at 0. The XLAT row expects offset
// 0, so resolution does not add rBX and AL into the operand.
const EaCase kEaCases[] = {
    {"[BP+SI] defaults to SS", Mode::Prot16, "8B 02", 1, SEG_SS, RBP, RSI, 1, 0, M16, false},
    {"[BP+SI] with a DS prefix", Mode::Prot16, "3E 8B 02", 1, SEG_DS, RBP, RSI, 1, 0, M16, false},
    {"[BX+SI+0xFFFF] wraps at 16 bits", Mode::Prot16, "8B 80 FF FF", 1, SEG_DS, RBX, RSI, 1, 0xFFFF, M16, false},
    {"[BX+DI+disp8] sign-extends", Mode::Real, "8B 41 80", 1, SEG_DS, RBX, RDI, 1, -0x80, M16, false},
    {"[BP+disp8] defaults to SS", Mode::Prot16, "8B 46 04", 1, SEG_SS, RBP, NONE, 0, 4, M16, false},
    {"[disp16]", Mode::Prot16, "8B 06 34 12", 1, SEG_DS, NONE, NONE, 0, 0x1234, M16, false},
    {"[SI] under 67 in 32-bit code", Mode::Prot32, "67 8B 04", 1, SEG_DS, RSI, NONE, 0, 0, M16, false},
    {"[ESP] reads SS", Mode::Prot32, "8B 04 24", 1, SEG_SS, RSP, NONE, 0, 0, M32, false},
    {"[disp32] reads DS", Mode::Prot32, "8B 05 78 56 34 12", 1, SEG_DS, NONE, NONE, 0, 0x12345678, M32, false},
    {"[EBP+disp8]", Mode::Prot32, "8B 45 FC", 1, SEG_SS, RBP, NONE, 0, -4, M32, false},
    {"[EAX+ECX*4+disp32]", Mode::Prot32, "8B 84 88 00 01 00 00", 1, SEG_DS, RAX, RCX, 4, 0x100, M32, false},
    {"[EBP+EDI*8] SIB base 5 with mod 1", Mode::Prot32, "8B 44 FD 00", 1, SEG_SS, RBP, RDI, 8, 0, M32, false},
    {"[ESI*2+disp32] SIB base 5 with mod 0", Mode::Prot32, "8B 04 75 00 00 00 80", 1, SEG_DS, NONE, RSI, 2,
     (i64)0xFFFFFFFF80000000ll, M32, false},
    {"[EBX] SIB index 4 is no index", Mode::Prot32, "8B 04 23", 1, SEG_DS, RBX, NONE, 0, 0, M32, false},
    {"[ESP+disp8] by SIB defaults to SS", Mode::Prot32, "8B 44 24 08", 1, SEG_SS, RSP, NONE, 0, 8, M32, false},
    {"FS override", Mode::Prot32, "64 8B 04 24", 1, SEG_FS, RSP, NONE, 0, 0, M32, false},
    {"RIP-relative", Mode::Long64, "8B 05 10 00 00 00", 1, SEG_DS, NONE, NONE, 0, 0x10, M64, true},
    {"RIP-relative backwards", Mode::Long64, "48 8B 05 F0 FF FF FF", 1, SEG_DS, NONE, NONE, 0, -0x10, M64, true},
    {"[R13+0] defaults to DS", Mode::Long64, "41 8B 45 00", 1, SEG_DS, R13, NONE, 0, 0, M64, false},
    {"[RBP+0] defaults to SS", Mode::Long64, "8B 45 00", 1, SEG_SS, RBP, NONE, 0, 0, M64, false},
    {"REX.X index 4 is R12", Mode::Long64, "42 8B 04 24", 1, SEG_SS, RSP, R12, 1, 0, M64, false},
    {"index 4 without REX.X is none", Mode::Long64, "8B 04 24", 1, SEG_SS, RSP, NONE, 0, 0, M64, false},
    {"[R12] by SIB defaults to DS", Mode::Long64, "41 8B 04 24", 1, SEG_DS, R12, NONE, 0, 0, M64, false},
    {"[R15+R9*8+disp32]", Mode::Long64, "43 8B 84 CF 00 00 00 80", 1, SEG_DS, R15, R9, 8, (i64)-0x80000000ll, M64,
     false},
    {"[disp32] by SIB in 64-bit code", Mode::Long64, "8B 04 25 00 10 00 00", 1, SEG_DS, NONE, NONE, 0, 0x1000, M64,
     false},
    {"[RSI+RBX]", Mode::Long64, "48 8B 04 1E", 1, SEG_DS, RSI, RBX, 1, 0, M64, false},
    {"67 in 64-bit code: 32-bit sum", Mode::Long64, "67 8B 04 1E", 1, SEG_DS, RSI, RBX, 1, 0, M32, false},
    {"67 in 64-bit code: REX.B and REX.X still extend", Mode::Long64, "67 43 8B 04 1E", 1, SEG_DS, R14, R11, 1, 0, M32,
     false},
    {"67 in 64-bit code: mod 0 rm 5 is EIP-relative", Mode::Long64, "67 8B 05 10 00 00 00", 1, SEG_DS, NONE, NONE, 0,
     0x10, M32, true},
    {"moffs takes the override", Mode::Prot32, "65 A1 78 56 34 12", 1, SEG_GS, NONE, NONE, 0, 0x12345678, M64, false},
    {"LODS reads the override", Mode::Prot32, "26 AC", 0, SEG_ES, RSI, NONE, 0, 0, M32, false},
    {"LODS without override reads DS", Mode::Prot16, "AC", 0, SEG_DS, RSI, NONE, 0, 0, M16, false},
    {"STOS writes ES whatever the override", Mode::Long64, "64 48 AB", 0, SEG_ES, RDI, NONE, 0, 0, M64, false},
    {"MOVS source and destination", Mode::Prot32, "64 A5", 1, SEG_FS, RSI, NONE, 0, 0, M32, false},
    {"MOVS destination", Mode::Prot32, "64 A5", 0, SEG_ES, RDI, NONE, 0, 0, M32, false},
    {"MONITOR addresses DS:rAX", Mode::Prot32, "0F 01 C8", 0, SEG_DS, RAX, NONE, 0, 0, M32, false},
    {"MONITOR takes an override", Mode::Long64, "65 0F 01 C8", 0, SEG_GS, RAX, NONE, 0, 0, M64, false},
    {"XLAT has offset 0 and DS", Mode::Prot32, "D7", 0, SEG_DS, NONE, NONE, 0, 0, M32, false},
};

INSTANTIATE_TEST_SUITE_P(Dc, EffectiveAddress, ::testing::ValuesIn(kEaCases));

struct RegCase {
    const char* name;
    Mode mode;
    const char* bytes;
    u32 operand;
    // A number within regClass: 3 is RBX among the general registers and CR3 among the control
    // registers. For a byte register without REX, 4 to 7 stand for AH to BH, and the number is
    // stored as encoded.
    u32 reg;
    u32 regClass;
    // In bytes. The YMM row expects 16 as the XMM rows do, so the class tells the two apart, not
    // the size.
    u32 size;
};

void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

class RegisterOperand : public ::testing::TestWithParam<RegCase> {};

// Checks only which register an operand names, not what it holds, so the registers need no
// prepared values. The number is compared together with its class, since neither identifies a
// register alone.
TEST_P(RegisterOperand, NumberClassAndSize)
{
    const RegCase& c = GetParam();
    Env env(c.mode);
    DcInstruction* i = env.Decode(Bytes(c.bytes));
    ASSERT_EQ(i->uStatus, DC_STATUS_RESOLVED) << c.name;
    const DcOperand& op = i->aOperands[c.operand];
    ASSERT_EQ(op.uKind, DC_OPERAND_REGISTER) << c.name;
    EXPECT_EQ(op.uReg, c.reg) << c.name;
    EXPECT_EQ(op.uRegClass, c.regClass) << c.name;
    EXPECT_EQ(op.uSize, c.size) << c.name;
}

// In the first row 4C sets REX.W and REX.R, and ModRM C8 has reg 1, which R extends to 9. VEX
// stores its extension bits inverted: in C4 41 7C 58 C1 the clear B bit extends rm 1 to 9.
const RegCase kRegCases[] = {
    {"ModRM.reg with REX.R", Mode::Long64, "4C 89 C8", 1, R9, DC_REG_GENERAL, 8},
    {"ModRM.rm with REX.B", Mode::Long64, "41 89 C8", 0, R8, DC_REG_GENERAL, 4},
    {"opcode register with REX.B", Mode::Long64, "41 5F", 0, R15, DC_REG_GENERAL, 8},
    {"PUSH r16 in 64-bit code", Mode::Long64, "66 50", 0, RAX, DC_REG_GENERAL, 2},
    {"MOV r8, imm8 with REX.B is R8B", Mode::Long64, "41 B0 01", 0, R8, DC_REG_GENERAL, 1},
    {"MOV r8, imm8 without REX is AH..BH", Mode::Prot32, "B4 01", 0, 4, DC_REG_GENERAL, 1},
    {"the accumulator ignores REX.B", Mode::Long64, "49 05 01 00 00 00", 0, RAX, DC_REG_GENERAL, 8},
    {"AL ignores REX.R", Mode::Long64, "44 04 01", 0, RAX, DC_REG_GENERAL, 1},
    {"PUSH FS ignores REX.R", Mode::Long64, "44 0F A0", 0, SEG_FS, DC_REG_SEGMENT, 2},
    {"shift count CL", Mode::Long64, "41 D3 E0", 1, RCX, DC_REG_GENERAL, 1},
    {"IN eAX, DX", Mode::Prot32, "ED", 1, RDX, DC_REG_GENERAL, 2},
    {"MOV to a segment register", Mode::Prot32, "8E D8", 0, SEG_DS, DC_REG_SEGMENT, 2},
    {"MOV from CR3 in 64-bit code", Mode::Long64, "0F 20 D8", 1, 3, DC_REG_CONTROL, 8},
    {"MOV to DR7 in 32-bit code", Mode::Prot32, "0F 23 F8", 0, 7, DC_REG_DEBUG, 4},
    {"MOVSXD destination is 64-bit", Mode::Long64, "63 C1", 0, RAX, DC_REG_GENERAL, 8},
    {"MOVSXD source is 32-bit", Mode::Long64, "63 C1", 1, RCX, DC_REG_GENERAL, 4},
    {"MMX register", Mode::Prot32, "0F 6E C0", 0, 0, DC_REG_MMX, 8},
    {"XMM register", Mode::Prot32, "66 0F 58 CA", 0, 1, DC_REG_XMM, 16},
    {"W register form is general", Mode::Prot32, "66 0F 58 CA", 1, 2, DC_REG_GENERAL, 16},
    {"VEX register is XMM", Mode::Long64, "C5 F8 50 C1", 0, 0, DC_REG_XMM, 16},
    {"VEX.L register is YMM", Mode::Long64, "C4 41 7C 58 C1", 1, 9, DC_REG_YMM, 16},
    {"RDFSBASE register", Mode::Long64, "F3 49 0F AE C3", 0, R11, DC_REG_GENERAL, 8},
    {"RDRAND register", Mode::Prot32, "66 0F C7 F3", 0, RBX, DC_REG_GENERAL, 2},
};

INSTANTIATE_TEST_SUITE_P(Dc, RegisterOperand, ::testing::ValuesIn(kRegCases));

// Checks that an immediate keeps its raw bits in uValue and, where the opcode sign-extends it, a
// 64-bit widened copy in uSignedValue.
TEST(DcOperand, Immediates)
{
    Env env(Mode::Long64);
    DcInstruction* i = env.Decode(Bytes("C1 E0 FF"));   // SHL EAX, imm8
    ASSERT_EQ(i->uOperandCount, 2u);
    const DcOperand* imm = &i->aOperands[1];
    EXPECT_EQ(imm->uKind, DC_OPERAND_IMMEDIATE);
    EXPECT_EQ(imm->uSize, 1u);
    EXPECT_EQ(imm->bSigned, 1u);
    EXPECT_EQ(imm->uValue, 0xFFu);
    EXPECT_EQ(imm->uSignedValue, ~0ull);

    // The immediate stays 4 bytes although the operation is 8 bytes wide; the processor
    // sign-extends 0x80000000 to 0xFFFFFFFF80000000.
    i = env.Decode(Bytes("48 05 00 00 00 80"));         // ADD RAX, sIz
    EXPECT_EQ(i->aOperands[1].uSize, 4u);
    EXPECT_EQ(i->aOperands[1].uSignedValue, 0xFFFFFFFF80000000ull);

    i = env.Decode(Bytes("04 80"));                     // ADD AL, Ib is not signed
    EXPECT_EQ(i->aOperands[1].bSigned, 0u);
    EXPECT_EQ(i->aOperands[1].uValue, 0x80u);

    // These bytes hold no immediate. The count 1 is implied by the opcode and still appears as a
    // one-byte operand.
    i = env.Decode(Bytes("D1 E0"));                     // SHL EAX, 1
    EXPECT_EQ(i->aOperands[1].uValue, 1u);
    EXPECT_EQ(i->aOperands[1].uSize, 1u);
    i = env.Decode(Bytes("C3"));                        // RET has the constant 0
    ASSERT_EQ(i->uOperandCount, 1u);
    EXPECT_EQ(i->aOperands[0].uValue, 0u);

    // The far call with opcode 9A does not exist in 64-bit code, so the mode has to change before
    // the last cases.
    env.SetMode(Mode::Prot32);
    i = env.Decode(Bytes("C8 10 20 03"));               // ENTER 0x2010, 3
    EXPECT_EQ(i->aOperands[0].uValue, 0x2010u);
    EXPECT_EQ(i->aOperands[1].uValue, 3u);
    EXPECT_EQ(i->aOperands[1].uSize, 2u) << "immediate 2 has the size of immediate 1";
    // The 66 prefix shrinks the offset to 2 bytes in 32-bit code, so 34 12 is the offset and 08 00
    // the selector. Without it the offset would take all four bytes.
    i = env.Decode(Bytes("66 9A 34 12 08 00"));         // CALLF 0008:1234
    EXPECT_EQ(i->aOperands[0].uValue, 0x1234u);
    EXPECT_EQ(i->aOperands[1].uValue, 8u);
    EXPECT_EQ(i->aOperands[1].uSize, 2u);
}

// The high digit is the width in bytes of the count register, taken from the address size; the low
// digit is 3 for F3 and 2 for F2. With 67 in 64-bit code the count is ECX, so F2 gives 0x42. With
// no repeat prefix the whole byte is 0, width included.
TEST(DcOperand, RepeatByteCarriesTheCountWidth)
{
    Env env(Mode::Long64);
    EXPECT_EQ(env.Decode(Bytes("F3 A4"))->uRepeat, 0x83);
    EXPECT_EQ(env.Decode(Bytes("67 F2 AE"))->uRepeat, 0x42);
    env.SetMode(Mode::Real);
    EXPECT_EQ(env.Decode(Bytes("F3 AA"))->uRepeat, 0x23);
    EXPECT_EQ(env.Decode(Bytes("AA"))->uRepeat, 0x00);
}

// Decode has already resolved the operands, so the second call must report the same status and
// leave the count at 2 instead of appending the operands again.
TEST(DcOperand, ResolvingTwiceDoesNothing)
{
    Env env;
    DcInstruction* i = env.Decode(Bytes("89 C8"));
    EXPECT_EQ(DcResolveOperands(i), (u32)DC_STATUS_RESOLVED);
    EXPECT_EQ(i->uOperandCount, 2u);
}

// The accessors act for the instruction being executed.
class Accessors : public ::testing::Test {
protected:
    // Makes a decoded instruction the current one without executing it. The operands under test
    // are built by hand; the instruction supplies the context, such as a REX prefix or the code
    // size. Call it again after a change of mode, since the earlier decode belongs to the old one.
    DcInstruction* Current(const char* bytes)
    {
        DcInstruction* i = env.Decode(Bytes(bytes));
        g_DcContext[DcTest::VCPU].pCurInstr = i;
        return i;
    }
    // The context is global and outlives the fixture, so the pointer is cleared to keep a later
    // test from finding this one's instruction.
    void TearDown() override { g_DcContext[DcTest::VCPU].pCurInstr = nullptr; }
    Env env{Mode::Long64};
};

TEST_F(Accessors, ByteRegistersFourToSevenDependOnRex)
{
    env.Gpr(RCX) = 0x1122334455667788;
    env.Gpr(RBP) = 0xAABBCCDDEEFF0099;
    // The same operand is read under both instructions, so only the REX prefix can account for the
    // difference. Without REX, byte number n from 4 to 7 is bits 8 to 15 of register n - 4: here
    // RCX, whose second byte is 0x77.
    DcOperand op = RegOp(1, 5);
    Current("88 E8");   // no REX: number 5 is CH
    EXPECT_EQ(DcArgRead(&op), 0x77u);
    Current("40 88 E8");   // REX: number 5 is BPL
    EXPECT_EQ(DcArgRead(&op), 0x99u);

    env.Gpr(RDX) = 0x1111111111111111;
    env.Gpr(RSI) = 0x2222222222222222;
    DcOperand six = RegOp(1, 6);
    Current("88 F0");
    // Number 6 without REX is the second byte of RDX. The write must change that byte alone and
    // leave RSI, which the same number names under REX, untouched.
    DcArgWrite(&six, 0xAB);
    EXPECT_EQ(env.Gpr(RDX), 0x111111111111AB11u) << "DH";
    EXPECT_EQ(env.Gpr(RSI), 0x2222222222222222u);
    Current("40 88 F0");
    DcArgWrite(&six, 0xCD);
    EXPECT_EQ(env.Gpr(RSI), 0x22222222222222CDu) << "SIL";
    EXPECT_EQ(env.Gpr(RDX), 0x111111111111AB11u);
}

TEST_F(Accessors, WidthsOfWrites)
{
    // Used in both modes unchanged: whether the upper half is cleared depends on the current
    // instruction's mode, not on the operand.
    DcOperand eax = RegOp(4, RAX);
    env.Gpr(RAX) = 0xFFFFFFFFFFFFFFFF;
    Current("89 C0");
    DcArgWrite(&eax, 0x12345678);
    EXPECT_EQ(env.Gpr(RAX), 0x12345678u) << "a 32-bit write in 64-bit code zero-extends";

    env.SetMode(Mode::Prot32);
    env.Gpr(RAX) = 0xFFFFFFFFFFFFFFFF;
    Current("89 C0");
    DcArgWrite(&eax, 0x12345678);
    EXPECT_EQ(env.Gpr(RAX), 0xFFFFFFFF12345678u) << "outside 64-bit code the upper half stays";

    // The accessor takes the register number as it stands, so R9 is reached even though the
    // current instruction is 32-bit code. Writes of 1 and 2 bytes keep the remaining bits.
    DcOperand r9w = RegOp(2, R9);
    env.Gpr(R9) = 0x9999999999999999;
    DcArgWrite(&r9w, 0x1234);
    EXPECT_EQ(env.Gpr(R9), 0x9999999999991234u);
    DcOperand r10 = RegOp(8, R10);
    DcArgWrite(&r10, 0x0102030405060708);
    EXPECT_EQ(env.Gpr(R10), 0x0102030405060708u);
    // Bit 15 of 0x1234 is clear, so the signed read adds nothing. The byte 0x80 below has its top
    // bit set and reads as 0xFFFFFFFFFFFFFF80.
    EXPECT_EQ(DcArgReadSigned(&r9w), 0x1234u);
    DcOperand r9b = RegOp(1, R9);
    DcArgWrite(&r9b, 0x80);
    EXPECT_EQ(DcArgReadSigned(&r9b), 0xFFFFFFFFFFFFFF80u);
    EXPECT_EQ(DcArgRead(&r9b), 0x80u);
}

TEST_F(Accessors, RspGoesThroughTheRegisterTableAndIsRecorded)
{
    env.R().rsp = 0x0000123400005678;
    env.Frame().uSavedEip = 0xBAD;   // the frame's RSP slot is never used
    DcOperand sp = RegOp(2, RSP);
    Current("66 89 C4");
    EXPECT_EQ(DcArgRead(&sp), 0x5678u);
    DcArgWrite(&sp, 0xAAAA);
    EXPECT_EQ(env.R().rsp, 0x000012340000AAAAu);
    GuestRegCache& rc = MonState.Emulate.Cpu[DcTest::VCPU].RegCache;
    EXPECT_TRUE(rc.uFlags & REGCACHE_RSP);
    // The cache holds the whole 64-bit RSP from before the first write, although that write
    // changed only two bytes.
    EXPECT_EQ(rc.uRsp, 0x0000123400005678u);
    DcOperand spl = RegOp(1, RSP);
    Current("40 88 C4");
    DcArgWrite(&spl, 0x11);
    EXPECT_EQ(env.R().rsp, 0x000012340000AA11u);
    EXPECT_EQ(rc.uRsp, 0x0000123400005678u) << "the first value stays recorded";
    EXPECT_EQ(env.Frame().uSavedEip, 0xBADu);
}

// Sets the raw and the widened value apart so that the result shows which one the read took:
// bSigned selects uSignedValue, otherwise uValue is returned.
TEST_F(Accessors, ImmediatesReadTheirValueAndCannotBeWritten)
{
    DcOperand imm{};
    imm.uKind = DC_OPERAND_IMMEDIATE;
    imm.uSize = 1;
    imm.uValue = 0xFF;
    imm.uSignedValue = ~0ull;
    imm.bSigned = 1;
    EXPECT_EQ(DcArgRead(&imm), ~0ull);
    imm.bSigned = 0;
    EXPECT_EQ(DcArgRead(&imm), 0xFFu);
    // RunCatchingAbort hands the panic back as a result, so the test can check its message and go
    // on to the next case.
    auto r = TestHost::RunCatchingAbort([&] { DcArgWrite(&imm, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.message, "PANIC@58.4(3)");
    // Registers are accessed in widths of 1, 2, 4 or 8 bytes; 3 must panic instead of being
    // rounded to a neighbour.
    DcOperand odd = RegOp(3, RAX);
    Current("89 C0");
    r = TestHost::RunCatchingAbort([&] { DcArgRead(&odd); });
    EXPECT_EQ(r.message, "PANIC@77.1");
    r = TestHost::RunCatchingAbort([&] { DcArgWrite(&odd, 0); });
    EXPECT_EQ(r.message, "PANIC@77.3");
    // A 16-byte memory operand does not fit the accessors' 8-byte value.
    DcOperand wide{};
    wide.uKind = DC_OPERAND_MEMORY;
    wide.uSize = 16;
    wide.uSegment = SEG_DS;
    // The messages match those of the 3-byte register, so a size that does not fit is reported
    // alike for registers and memory, with one message for reads and another for writes.
    r = TestHost::RunCatchingAbort([&] { DcArgRead(&wide); });
    EXPECT_EQ(r.message, "PANIC@77.1");
    r = TestHost::RunCatchingAbort([&] { DcArgWrite(&wide, 0); });
    EXPECT_EQ(r.message, "PANIC@77.3");
}

} // namespace
