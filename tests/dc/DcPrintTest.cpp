// The instruction printer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Dc/Dc.h"
#include "dc/DcTestEnv.h"
#include "support/LogCapture.h"

using namespace Mon;
using DcTest::Bytes;
using DcTest::Env;
using DcTest::Mode;

namespace {

std::string Hex16(uint64_t v)
{
    // Sixteen digits and the terminating zero. The format matches the printer's zero-padded
    // lower-case addresses, for expectations that depend on values Env chose.
    char s[17];
    snprintf(s, sizeof s, "%016llx", (unsigned long long)v);
    return s;
}

// Registers and segments must be set before the call, because the text includes the address
// resolved from them. The status check is an EXPECT because GoogleTest's ASSERT macros return
// without a value and cannot be used in a function returning a string.
std::string Printed(Env& env, const char* bytes)
{
    DcInstruction* i = env.Decode(Bytes(bytes));
    EXPECT_EQ(i->uStatus, DC_STATUS_RESOLVED) << bytes;
    return env.Print();
}

TEST(DcPrint, MemoryOperandWithDisplacementAndOffset)
{
    Env env(Mode::Prot32);
    // With EBP at 0 the displacement -4 wraps at 32 bits, so the address shows fffffffc under a
    // zero upper half.
    env.Gpr(5) = 0;
    EXPECT_EQ(Printed(env, "89 45 FC"), "mov dword ptr SS:[EBP][-4](00000000fffffffc), EAX");
    env.Gpr(5) = 0x2000;
    env.Gpr(6) = 0x10;
    env.SetMode(Mode::Prot16);
    EXPECT_EQ(Printed(env, "8B 42 10"), "mov AX, word ptr SS:[BP+SI][16](0000000000002020)");
    // The displacement prints in decimal and the address in hexadecimal: 4660 is 0x1234.
    EXPECT_EQ(Printed(env, "8B 06 34 12"), "mov AX, word ptr DS:[4660](0000000000001234)");
}

TEST(DcPrint, AddressForms)
{
    Env env(Mode::Prot32);
    // ECX * 4 + 0x100 is 0x40 + 0x100 = 0x140. With no base register the index prints with its
    // leading plus sign.
    env.Gpr(1) = 0x10;
    EXPECT_EQ(Printed(env, "8B 04 8D 00 01 00 00"), "mov EAX, dword ptr DS:[+ECX*4][256](0000000000000140)");
    EXPECT_EQ(Printed(env, "A1 78 56 34 12"), "mov EAX, dword ptr DS:[0000000012345678](0000000012345678)");
    // A nonzero segment base is printed as a separate number before the offset; the two are not
    // added up.
    env.SetSegment(SEG_FS, 0x33, 0x10000);
    env.Gpr(3) = 0x24;
    EXPECT_EQ(Printed(env, "64 8B 03"), "mov EAX, dword ptr FS:[EBX](0000000000010000+0000000000000024)");
    env.SetMode(Mode::Real);
    // Wider than 16 bits on purpose: real-mode addressing takes SI alone, so the address is 2345.
    env.Gpr(6) = 0x12345;
    EXPECT_EQ(Printed(env, "AC"), "lods byte ptr DS:SI(0000000000002345), AL");
    EXPECT_EQ(Printed(env, "F3 A4"), "REPE movs byte ptr ES:DI(0000000000000000), byte ptr DS:SI(0000000000002345)");

    env.SetMode(Mode::Long64);
    env.SetSegment(SEG_DS, 0x2B, 0x5000);
    env.Gpr(6) = 0x100;
    env.Gpr(3) = 0x20;
    EXPECT_EQ(Printed(env, "48 8B 04 1E"), "mov RAX, qword ptr DS:[RSI+RBX*1](0000000000000120)")
        << "the DS base does not count in 64-bit code";
    // SIB byte E5 has scale 8, index 4 and base 5. REX.X extends the index to R12, and F8 is the
    // displacement -8.
    EXPECT_EQ(Printed(env, "4A 8B 44 E5 F8"),
              "mov RAX, qword ptr SS:[RBP+R12*8][-8](" + Hex16(env.Gpr(5) + env.Gpr(12) * 8 - 8) + ")");
    // The instruction is 6 bytes long and its displacement 16, both counted from the code address.
    EXPECT_EQ(Printed(env, "8B 05 10 00 00 00"),
              "mov EAX, dword ptr DS:[RIP][16](" + Hex16(env.CodeAddress() + 6 + 16) + ")");
    EXPECT_EQ(Printed(env, "0F 01 C8"), "monitor byte ptr DS:RAX(" + Hex16(env.Gpr(0)) + ")");
    EXPECT_EQ(Printed(env, "67 41 8B 00"), "mov EAX, dword ptr DS:[R8D](" + Hex16((u32)env.Gpr(8)) + ")")
        << "an address-size prefix keeps the REX registers";
}

TEST(DcPrint, PrefixesMnemonicsAndConditions)
{
    Env env(Mode::Prot32);
    // Gives the memory operands below a known address, 0x40.
    env.Gpr(0) = 0x40;
    EXPECT_EQ(Printed(env, "F0 01 00"), "LOCK add dword ptr DS:[EAX](0000000000000040), EAX");
    EXPECT_EQ(Printed(env, "2E 74 00"), "BranchNotTaken jz 0x0000000000000000");
    EXPECT_EQ(Printed(env, "3E 0F 8F 00 00 00 00"), "BranchTaken jnle 0x0000000000000000");
    EXPECT_EQ(Printed(env, "2E 0F 94 C0"), "setz AL") << "a hint prints only on a Jcc";
    EXPECT_EQ(Printed(env, "0F 44 C1"), "movz EAX, ECX");
    EXPECT_EQ(Printed(env, "F4"), "hlt ");
    EXPECT_EQ(Printed(env, "F2 AE"), "REPNE scas AL, byte ptr ES:EDI(0000000000000000)");
    EXPECT_EQ(Printed(env, "F3 0F 10 00"), "movss XMM0, dqword ptr DS:[EAX](0000000000000040)")
        << "a media instruction prints its own name for the prefix";
    EXPECT_EQ(Printed(env, "0F C7 F3"), "rdrand EBX");
    EXPECT_EQ(Printed(env, "B4 12"), "mov AH, 0x0000000000000012");
}

TEST(DcPrint, Immediates)
{
    Env env(Mode::Long64);
    // The immediate is one byte long, so only ff is shown, although the addition uses the value
    // extended to 32 bits.
    EXPECT_EQ(Printed(env, "83 C0 FF"), "add EAX, 0x00000000000000ff") << "sign-extended, shown in its size";
    EXPECT_EQ(Printed(env, "48 05 00 00 00 80"), "add RAX, 0x0000000080000000");
    EXPECT_EQ(Printed(env, "48 B8 08 07 06 05 04 03 02 01"), "mov RAX, 0x0102030405060708");
    EXPECT_EQ(Printed(env, "41 B0 01"), "mov R8L, 0x0000000000000001");
    // Register number 4 under a REX prefix, even an empty one, is SPL; the same opcode without REX
    // names AH.
    EXPECT_EQ(Printed(env, "40 B4 01"), "mov SPL, 0x0000000000000001");
    EXPECT_EQ(Printed(env, "D1 E0"), "shl EAX, 0x0000000000000001");
}

TEST(DcPrint, VexRegisters)
{
    Env env(Mode::Long64);
    EXPECT_EQ(Printed(env, "C5 F0 58 C2"), "vaddps XMM0, XMM1, XMM2");
    // The second source register is stored inverted: the third byte, 44, holds 1000, which gives
    // 7. Its L bit selects YMM, and the clear R and B bits of 41 extend 0 and 1 to 8 and 9.
    EXPECT_EQ(Printed(env, "C4 41 44 58 C1"), "vaddps YMM8, YMM7, YMM9");
    EXPECT_EQ(Printed(env, "C5 F8 77"), "vzeroall ");
}

TEST(DcPrint, UnknownRegistersPrintEmpty)
{
    Env env(Mode::Long64);
    LogCapture log;
    EXPECT_EQ(Printed(env, "0F 20 C0"), "movcr RAX, ");
    EXPECT_TRUE(log.Contains("[DcPrint] Unknown registry 4104?\n"));
    env.SetMode(Mode::Prot32);
    EXPECT_EQ(Printed(env, "0F 20 D8"), "movcr EAX, CR3");
    // The code packs the class in its top digit, the number in the next and the size in bytes in
    // the low byte: 0x2704 is class 2, number 7, 4 bytes. The 4104 logged above is 0x1008, number
    // 0 with 8 bytes. The second argument picks SPL over AH, as a REX prefix does.
    EXPECT_EQ(DcPrintRegName(0x5602, 0), std::string(""));
    EXPECT_EQ(DcPrintRegName(0x0401, 0), std::string("AH"));
    EXPECT_EQ(DcPrintRegName(0x0401, 1), std::string("SPL"));
    EXPECT_EQ(DcPrintRegName(0x2704, 0), std::string("DR7"));
}

TEST(DcPrint, SmallBuffersEndWithZero)
{
    Env env(Mode::Prot32);
    env.Decode(Bytes("89 45 FC"));
    char text[12];
    std::memset(text, 'x', sizeof text);
    // The size passed is smaller than the array, so the x at index 8 shows whether the printer
    // wrote past it. Seven characters and the zero fill the 8 bytes.
    DcPrintInstruction(&g_DcContext[DcTest::VCPU].Instr, text, 8);
    EXPECT_EQ(std::string(text), "mov dwo");
    EXPECT_EQ(text[8], 'x');
}

TEST(DcPrint, DisassembleToText)
{
    Env env(Mode::Prot32);
    char text[120];
    // Used here to place the bytes at the code address; DcDisassembleToText then fetches and
    // decodes them from there itself.
    env.Decode(Bytes("CC"), false);
    EXPECT_EQ(DcDisassembleToText(env.CodeAddress(), DC_FETCH_MONITOR, text, sizeof text), (u32)DC_STATUS_RESOLVED);
    EXPECT_STREQ(text, "int3 ");
    env.Decode(Bytes("0F FF"), false);
    EXPECT_EQ(DcDisassembleToText(env.CodeAddress(), DC_FETCH_MONITOR, text, sizeof text), (u32)DC_STATUS_INVALID);
    // The buffer still held the text of the first case, so an empty string shows that a failed
    // decode clears it.
    EXPECT_STREQ(text, "");
    // A register form of a memory-only operand prints with DS as its segment.
    env.Decode(Bytes("8D C0"), false);
    EXPECT_EQ(DcDisassembleToText(env.CodeAddress(), DC_FETCH_MONITOR, text, sizeof text), (u32)DC_STATUS_RESOLVED);
    EXPECT_STREQ(text, "lea EAX, dword ptr DS:(0000000000000000)");
}

} // namespace
